#pragma once
// Shared by both transports: the one command thread, the connected pages, and the page protocol.
//
// Page to core:  {"id":N,"cmd":"name","args":{...}}  or  {"id":N,"cmd":"name","bytes":"<base64>"}
//                {"id":N,"op":"name","args":{...}}   (window operations; the window answers them)
// Core to page:  {"id":N,"ok":VALUE} | {"id":N,"error":"text"} | {"event":"name","payload":VALUE}
//                | {"channel":C,"message":VALUE}

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "shell/shell.h"

namespace gw::shell {

class SecretVault;

// One connected page. send() may be called from any thread; frames sent after the page went away
// are dropped.
class PageLink {
 public:
  virtual ~PageLink() = default;
  virtual void send(std::string frame) = 0;
  // The page has gone (closed, replaced, or cut off for not reading): what it asked is no longer wanted.
  virtual bool gone() const { return false; }
  // Room for one answer in what the page may hold unsent; null when the page has no such bound.
  virtual std::shared_ptr<AnswerRoom> answer_room() { return nullptr; }
  // Sends an answer's frame for which `held` bytes were held already (handed over from its room).
  virtual void send_held(std::string frame, std::size_t /*held*/) { send(std::move(frame)); }
};

struct PageMessage {
  nlohmann::json id;  // echoed in the answer
  std::string cmd;    // a command, or
  std::string op;     // a window operation
  Arguments args;
};

// Reads one page frame. On failure the error text and, when the frame carried one, the id to answer.
struct PageMessageError {
  std::string text;
  std::optional<nlohmann::json> id;
};
// `require_id`: frames over a page connection carry an id to answer; a request body does not.
std::variant<PageMessage, PageMessageError> parse_page_message(std::string_view frame, bool require_id = true);

std::string answer_frame(const nlohmann::json& id, const Answer& answer);
std::string event_frame(std::string_view event, std::string_view payload_json);
std::string channel_frame(std::int64_t channel, std::string_view message_json);
std::string json_string(std::string_view text);  // a JSON string literal; invalid UTF-8 replaced

std::string not_found_text(std::string_view command);

class Hub final : public EventSink, public std::enable_shared_from_this<Hub> {
 public:
  Hub();
  ~Hub() override;

  void set_handler(CommandHandler handler);
  // Holds the hub weakly: invocations and tasks keeping a handle must not keep the hub alive.
  PageEvents handle();

  void attach(const std::shared_ptr<PageLink>& page);
  void emit(std::string_view event, std::string payload_json) override;

  // A command message of `page`: answered on the same page, channels lead back to it.
  void invoke(PageMessage message, const std::shared_ptr<PageLink>& page);
  // Queues an invocation for the command thread, in arrival order.
  void submit(std::shared_ptr<Invocation> invocation);

  // Stops the command thread after the running command; queued invocations are dropped.
  void stop();

  // Invocations waiting for the command thread.
  std::size_t queued() const;

  // The page's protect and unprotect operation (shell/secrets.h); without a vault it is refused.
  void set_vault(std::shared_ptr<SecretVault> vault);
  // Answers a secret operation of `page` on a thread of its own: the secret service may take long or ask
  // the user to unlock it, and commands must not wait behind it.
  void secret_operation(PageMessage message, const std::shared_ptr<PageLink>& page);

 private:
  void command_loop();
  void secret_loop();

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Invocation>> queue_;
  bool stopping_ = false;
  CommandHandler handler_;
  std::vector<std::weak_ptr<PageLink>> pages_;
  std::once_flag events_once_;
  std::shared_ptr<EventSink> events_;
  std::shared_ptr<SecretVault> vault_;
  std::deque<std::function<void()>> secret_jobs_;
  std::condition_variable secret_wake_;
  std::thread secret_thread_;  // started with the first secret operation
  std::thread thread_;
};

}  // namespace gw::shell
