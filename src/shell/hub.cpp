/*
 * Carries requests from pages to the code that runs them and brings the answers back. A frame is
 * parsed into a PageMessage, invoke wraps it in an Invocation, and submit queues that for the
 * single command thread; secret operations have their own queue and thread. One mutex guards both
 * queues, the page list, the handler, the vault and the stop flag, and it is released before a
 * handler, a secret job or a page's send runs. Pages are held weakly, so an answer to a destroyed
 * page is dropped.
 */
#include "shell/hub.h"

#include <openssl/evp.h>
#include <pthread.h>

#include <algorithm>

#include "base/json.h"
#include "base/log.h"

#include "shell/secrets.h"

namespace gw::shell {
namespace {

// Standard alphabet; padding may be left off, and bits past the last whole byte are ignored.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // OpenSSL's block decoder passes over blanks that the page protocol does not allow.
  const bool alphabet = std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  });
  // Each character carries 6 bits, so a single one left over after whole groups of four cannot
  // fill a byte.
  if (!alphabet || text.size() % 4 == 1) return std::nullopt;
  std::string padded(text);
  // Two leftover characters get "==", three get "=", and the outer remainder keeps a full group
  // from gaining four more.
  padded.append((4 - padded.size() % 4) % 4, '=');
  // Sized for whole groups, as the block decoder writes three bytes for every four characters.
  // "QQ" is decoded as "QQ==" into three bytes, and the resize below keeps 2 * 3 / 4 = 1 of them.
  std::vector<std::uint8_t> out(padded.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(padded.data()),
                                static_cast<int>(padded.size()));
  if (n < 0) return std::nullopt;
  // The block decoder counts padding as zero bytes.
  out.resize(text.size() * 3 / 4);
  return out;
}

}  // namespace

std::string json_string(std::string_view text) {
  // With its default error handler dump throws on invalid UTF-8; replacing keeps error texts of
  // unknown origin sendable.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string not_found_text(std::string_view command) { return "Command " + std::string(command) + " not found"; }

std::variant<PageMessage, PageMessageError> parse_page_message(std::string_view frame, bool require_id) {
  // Arguments keep a key's later value; the records that refuse a member given twice still see it.
  auto parsed = gw::json::parse(frame, {.mark_duplicate_keys = true});
  if (!parsed.ok()) return PageMessageError{"invalid message: " + parsed.error_text(), {}};
  auto& doc = *parsed;
  if (!doc.is_object()) return PageMessageError{"invalid message: not a JSON object", {}};
  PageMessage m;
  auto id = doc.find("id");
  std::optional<nlohmann::json> answer_to;
  // Copied before the other members are checked, so that later errors can still be matched to
  // their request.
  if (id != doc.end()) answer_to = *id;
  if (require_id) {
    // An id of another type counts as missing, and the error then carries none.
    if (!answer_to || !(answer_to->is_number() || answer_to->is_string()))
      return PageMessageError{"invalid message: missing id", std::nullopt};
    m.id = *answer_to;
  }

  auto cmd = doc.find("cmd");
  auto op = doc.find("op");
  // A string "cmd" wins when both are present; a "cmd" of another type falls through to "op".
  if (cmd != doc.end() && cmd->is_string()) {
    m.cmd = cmd->get<std::string>();
  } else if (op != doc.end() && op->is_string()) {
    m.op = op->get<std::string>();
  } else {
    return PageMessageError{"invalid message: missing cmd", answer_to};
  }

  auto bytes = doc.find("bytes");
  // A byte body takes the place of the arguments: when "bytes" is present, "args" is not looked
  // at.
  if (bytes != doc.end()) {
    if (!bytes->is_string()) return PageMessageError{"invalid message: bytes must be base64 text", answer_to};
    auto decoded = decode_base64(bytes->get_ref<const std::string&>());
    if (!decoded) return PageMessageError{"invalid message: bytes must be base64 text", answer_to};
    m.args = std::move(*decoded);
    return m;
  }
  auto args = doc.find("args");
  // Missing arguments become an empty object, while an explicit null stays null.
  m.args = args == doc.end() ? nlohmann::json::object() : std::move(*args);
  return m;
}

// On success the text is already JSON and is inserted as it stands; an error is plain text and is
// quoted first. Value 1 for id 5 gives {"id":5,"ok":1}.
std::string answer_frame(const nlohmann::json& id, const Answer& answer) {
  std::string out = R"({"id":)" + id.dump();
  if (answer.ok) {
    out += R"(,"ok":)";
    out += answer.text;
  } else {
    out += R"(,"error":)";
    out += json_string(answer.text);
  }
  out += '}';
  return out;
}

// The payload is spliced in unparsed, so the caller must pass complete JSON text.
std::string event_frame(std::string_view event, std::string_view payload_json) {
  std::string out = R"({"event":)" + json_string(event) + R"(,"payload":)";
  out += payload_json;
  out += '}';
  return out;
}

std::string channel_frame(std::int64_t channel, std::string_view message_json) {
  std::string out = R"({"channel":)" + std::to_string(channel) + R"(,"message":)";
  out += message_json;
  out += '}';
  return out;
}

// The thread uses the other members at once, which works because thread_ is declared last and so
// is constructed after them.
Hub::Hub() : thread_([this] { command_loop(); }) {}

Hub::~Hub() {
  // Both loops return only once the stop flag is set, so joining without this call would wait
  // forever.
  stop();
  for (std::thread* t : {&secret_thread_, &thread_}) {
    // The secret thread may never have been started.
    if (!t->joinable()) continue;
    if (t->get_id() == std::this_thread::get_id())
      t->detach();  // the last owner was a command or a secret operation
    else
      t->join();
  }
}

PageEvents Hub::handle() {
  class WeakSink final : public EventSink {
   public:
    explicit WeakSink(std::weak_ptr<Hub> hub) : hub_(std::move(hub)) {}
    void emit(std::string_view event, std::string payload_json) override {
      if (auto hub = hub_.lock()) hub->emit(event, std::move(payload_json));
    }

   private:
    std::weak_ptr<Hub> hub_;
  };
  // Made on first use, because weak_from_this is empty during construction. The hub must already
  // be owned by a shared_ptr here, or the one sink made would stay without a hub.
  std::call_once(events_once_, [this] { events_ = std::make_shared<WeakSink>(weak_from_this()); });
  return PageEvents(events_);
}

void Hub::set_handler(CommandHandler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

void Hub::attach(const std::shared_ptr<PageLink>& page) {
  std::lock_guard lock(mu_);
  std::erase_if(pages_, [](const auto& w) { return w.expired(); });
  pages_.push_back(page);
}

void Hub::emit(std::string_view event, std::string payload_json) {
  // Strong references are gathered under the lock and used after it, so a slow send does not block
  // the hub and a page cannot vanish halfway through.
  std::vector<std::shared_ptr<PageLink>> live;
  {
    std::lock_guard lock(mu_);
    std::erase_if(pages_, [](const auto& w) { return w.expired(); });
    for (auto& w : pages_)
      if (auto p = w.lock()) live.push_back(std::move(p));
  }
  if (live.empty()) return;
  const std::string frame = event_frame(event, payload_json);
  for (auto& p : live) p->send(frame);
}

void Hub::invoke(PageMessage message, const std::shared_ptr<PageLink>& page) {
  // The callbacks below outlive this call with the invocation; a weak reference keeps a waiting
  // command from holding its page alive.
  std::weak_ptr<PageLink> weak = page;
  auto gone = [weak] {
    auto p = weak.lock();
    return !p || p->gone();
  };
  // Obtained before queueing, so it is tied to the answer from arrival on. The responder passes
  // what it held to send_held, or 0 for a page without a bound.
  auto room = page->answer_room();
  auto responder = [weak, room, id = std::move(message.id)](Answer a) {
    if (auto p = weak.lock()) p->send_held(answer_frame(id, a), room ? room->hand_over() : 0);
  };
  auto channels = [weak](std::int64_t channel, std::string msg) {
    auto p = weak.lock();
    // False tells the sender that nobody receives its channel messages any more.
    if (!p || p->gone()) return false;
    p->send(channel_frame(channel, msg));
    return true;
  };
  submit(Invocation::create(std::move(message.cmd), std::move(message.args), std::move(responder), std::move(channels),
                            handle(), std::move(gone), std::move(room)));
}

void Hub::submit(std::shared_ptr<Invocation> invocation) {
  {
    std::lock_guard lock(mu_);
    if (!stopping_) {
      queue_.push_back(std::move(invocation));
      wake_.notify_one();
      return;
    }
  }
  // Reached only when stopping, and after the lock is released, since rejecting runs the responder
  // and may send to a page.
  invocation->try_reject("internal error: the application is shutting down");
}

void Hub::stop() {
  // Both queues are swapped into locals so that rejections and the destruction of queued work
  // happen outside the lock. A second call, such as the destructor's, finds them empty.
  std::deque<std::shared_ptr<Invocation>> dropped;
  std::deque<std::function<void()>> dropped_secrets;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(queue_);
    dropped_secrets.swap(secret_jobs_);
    wake_.notify_all();
    secret_wake_.notify_all();
  }
  for (auto& inv : dropped) inv->try_reject("internal error: the application is shutting down");
}

std::size_t Hub::queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void Hub::set_vault(std::shared_ptr<SecretVault> vault) {
  std::lock_guard lock(mu_);
  vault_ = std::move(vault);
}

void Hub::secret_operation(PageMessage message, const std::shared_ptr<PageLink>& page) {
  std::weak_ptr<PageLink> weak = page;
  auto answer = [weak, id = message.id](const Answer& a) {
    if (auto p = weak.lock()) p->send(answer_frame(id, a));
  };
  // Null for a byte body; the vault then receives a null JSON value as arguments.
  const nlohmann::json* args = std::get_if<nlohmann::json>(&message.args);
  std::optional<Answer> refused;
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      refused = Answer{false, "internal error: the application is shutting down"};
    } else if (!vault_) {
      refused = Answer{false, "protected texts are not available here"};
    } else {
      // The job owns its vault reference, operation and arguments, so a later set_vault does not
      // affect work already queued.
      secret_jobs_.push_back([vault = vault_, op = std::move(message.op), args = args ? *args : nlohmann::json(),
                              answer] { answer(vault->run(op, args)); });
      // Started under the lock, so two first operations arriving together cannot both create the
      // thread.
      if (!secret_thread_.joinable()) secret_thread_ = std::thread([this] { secret_loop(); });
      secret_wake_.notify_one();
    }
  }
  if (refused) answer(*refused);
}

void Hub::secret_loop() {
  pthread_setname_np(pthread_self(), "gw-secrets");
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      secret_wake_.wait(lock, [&] { return stopping_ || !secret_jobs_.empty(); });
      // Stopping wins over jobs that are still queued.
      if (stopping_) return;
      job = std::move(secret_jobs_.front());
      secret_jobs_.pop_front();
    }
    job();
  }
}

void Hub::command_loop() {
  pthread_setname_np(pthread_self(), "gw-commands");
  for (;;) {
    std::shared_ptr<Invocation> inv;
    CommandHandler handler;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      inv = std::move(queue_.front());
      queue_.pop_front();
      // Copied under the lock, so set_handler may replace the handler while this command runs.
      handler = handler_;
    }
    const std::string name = inv->command();
    bool handled = false;
    // An exception leaving a thread function ends the process, so failures become answers here.
    // try_reject is used because the handler may have answered before it threw.
    try {
      handled = handler && handler(inv);
    } catch (const std::exception& e) {
      gw::log::error("shell", "command {} threw: {}", name, e.what());
      inv->try_reject("internal error: command " + name + " failed: " + e.what());
      continue;
    } catch (...) {
      gw::log::error("shell", "command {} threw", name);
      inv->try_reject("internal error: command " + name + " failed");
      continue;
    }
    // True means the handler took the invocation, even if it answers later. An empty handler
    // counts as not handled, and a failed try_reject shows that an answer had already been given.
    if (!handled && !inv->try_reject(not_found_text(name)))
      gw::log::error("shell", "command {} was answered but reported as not handled", name);
  }
}

}  // namespace gw::shell
