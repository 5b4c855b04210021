#pragma once
// The command plumbing: how one invocation's supplied values and JSON arguments are read, where the
// command runs, and how its one answer goes back.
//
// A command is one row: its name, where it runs, its handler and the values the handler takes, in the
// order they are read (supplied states and the application handle first, then the JSON arguments):
//
//   run_sync("audio_seek", audio_seek, engine_state, arg<double>("seconds"))
//
// calls `Reply audio_seek(std::shared_ptr<audio::AudioEngine>, double)` on the command thread once both
// values are read; the first value that cannot be read answers its error and nothing else runs. Task
// rows (`run_task`) take handlers returning `rt::Task<Reply>`; pool rows (`run_on_pool`) take plain
// handlers returning `Reply` that block. Both read their values inside the task. Later-answered rows
// (`run_sync_answer_later`) are called on the command thread, in delivery order, with a `Later` first, and
// hand their work on (to a queue of their own) instead of waiting for it there.
//
// Each area keeps its rows beside its handlers (commands/<area>_table.cpp); command_table() joins them.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/handle/app_handle.h"
#include "app/shared_device_layer.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"
#include "base/runtime.h"
#include "dataio/project_text.h"
#include "shell/shell.h"

namespace gw::platform {
class Opener;
}

namespace gw::app {

// Where a command's handler runs: on the thread that delivered the invocation (Sync), in a task of the
// runtime (Task; a handler that has a blocking step awaits rt::run_blocking itself), or on the runtime's
// blocking pool, awaited by a task that holds no worker meanwhile (Pool).
enum class Runs { Sync, Task, Pool };

// What commands use besides their states: the platform services and their settings.
struct CommandServices {
  std::shared_ptr<platform::Opener> opener;
  std::uint64_t project_text_limit = dataio::kProjectTextLimit;
  rt::Runtime* runtime = nullptr;  // null: the process's runtime
  std::shared_ptr<const clock::Clock> clock = clock::system_clock();
  std::shared_ptr<SharedDeviceLayer> device_layer = std::make_shared<SharedDeviceLayer>();
};

// A command's answer: a JSON value, or the error text.
using Reply = Result<json::OrderedValue>;
inline Reply null_reply() { return json::OrderedValue(nullptr); }
// Answers a later-answered command, once, from any thread; dropped unanswered it answers an internal error.
using Later = std::function<void(Reply)>;

// One invocation while its values are read.
class Call {
 public:
  Call(std::shared_ptr<shell::Invocation> invocation, AppHandle app, std::shared_ptr<const CommandServices> services)
      : invocation_(std::move(invocation)), app_(std::move(app)), services_(std::move(services)) {}

  const std::string& name() const { return invocation_->command(); }
  const AppHandle& app() const { return app_; }
  const std::shared_ptr<const CommandServices>& services() const { return services_; }
  const shell::Invocation& invocation() const { return *invocation_; }
  const std::shared_ptr<shell::Invocation>& shared_invocation() const { return invocation_; }

  // The JSON member `key`: null when absent; the bytes-payload error when the page sent bytes.
  Result<const json::Value*> member(std::string_view key) const;
  Error missing(std::string_view key) const;
  Error invalid(std::string_view key, std::string_view reason) const;
  Error state_not_managed(std::string_view field) const;

 private:
  std::shared_ptr<shell::Invocation> invocation_;
  AppHandle app_;
  std::shared_ptr<const CommandServices> services_;
};

// ---------------------------------------------------------------------------------------------------
// Values a command takes

// An argument key as the page sends it; an optional one may be absent or null.
struct ArgKey {
  std::string_view key;
  bool optional = false;
  bool operator==(const ArgKey&) const = default;
};

namespace detail {
// The system cuts a path at its first NUL, so "a.json\0.png" would name a.json.
bool holds_nul(const std::string& text);
bool holds_nul(const std::optional<std::string>& text);
bool holds_nul(const std::vector<std::string>& texts);
}  // namespace detail

// A JSON argument read with its JSON reader; `std::optional<T>` may be absent or null.
template <class T>
struct Arg {
  using value_type = T;
  std::string_view key;
  bool is_path = false;  // refused when it holds a NUL

  void describe(std::vector<ArgKey>& keys) const { keys.push_back({key, json::detail::IsOptional<T>::value}); }

  Result<T> read(const Call& call) const {
    GW_TRY(const json::Value* v, call.member(key));
    if (!v) {
      if constexpr (json::detail::IsOptional<T>::value)
        return T();
      else
        return call.missing(key);
    }
    auto r = json::read<T>(*v);
    if (!r) return call.invalid(key, r.error_text());
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::optional<std::string>> ||
                  std::is_same_v<T, std::vector<std::string>>) {
      if (is_path && detail::holds_nul(*r)) return call.invalid(key, "the path contains a NUL character");
    }
    return r;
  }
};
template <class T>
constexpr Arg<T> arg(std::string_view key) {
  return {key};
}
// A file or folder path, or a list of them.
template <class T>
constexpr Arg<T> path_arg(std::string_view key) {
  return {key, true};
}

// A managed state, known to the command under the parameter name `field`.
template <class T>
struct State {
  using value_type = std::shared_ptr<T>;
  std::string_view field;

  void describe(std::vector<ArgKey>&) const {}
  Result<value_type> read(const Call& call) const {
    if (auto s = call.app().try_state<T>()) return s;
    return call.state_not_managed(field);
  }
};
template <class T>
constexpr State<T> state(std::string_view field = "state") {
  return {field};
}

// The application handle: states and events for what the command starts.
struct AppParam {
  using value_type = AppHandle;
  void describe(std::vector<ArgKey>&) const {}
  Result<AppHandle> read(const Call& call) const { return call.app(); }
};
inline constexpr AppParam app_handle{};

// Room for the command's answer in what its asker may hold unsent: a command that makes a large answer
// holds it before making it, so that nothing is made for a page that has stopped reading.
class ReplyRoom {
 public:
  explicit ReplyRoom(std::shared_ptr<shell::Invocation> invocation) : invocation_(std::move(invocation)) {}
  // False when the asker has not that much room left: it is cut off, and the answer would be dropped.
  bool hold(std::size_t bytes) const { return invocation_->hold_answer_room(bytes); }

 private:
  std::shared_ptr<shell::Invocation> invocation_;
};
struct ReplyRoomParam {
  using value_type = ReplyRoom;
  void describe(std::vector<ArgKey>&) const {}
  Result<ReplyRoom> read(const Call& call) const { return ReplyRoom(call.shared_invocation()); }
};
inline constexpr ReplyRoomParam reply_room{};

// The platform services.
struct ServicesParam {
  using value_type = std::shared_ptr<const CommandServices>;
  void describe(std::vector<ArgKey>&) const {}
  Result<value_type> read(const Call& call) const { return call.services(); }
};
inline constexpr ServicesParam services{};

// A progress channel the page passed as {"__channel": C}.
struct ChannelArg {
  using value_type = shell::Channel;
  std::string_view key;
  void describe(std::vector<ArgKey>& keys) const { keys.push_back({key, false}); }
  Result<shell::Channel> read(const Call& call) const;
};
constexpr ChannelArg channel(std::string_view key) { return {key}; }

// ---------------------------------------------------------------------------------------------------
// Rows

struct CommandContext {
  AppHandle app;
  std::shared_ptr<const CommandServices> services;
  // The command's one product is its answer: once whoever asked has gone, it is dropped unrun.
  bool answer_only = false;
};

struct CommandRow {
  std::string_view name;
  Runs runs;
  // The JSON argument keys in reading order (supplied states and services are not among them).
  std::vector<ArgKey> args;
  // Answers the invocation, now (Sync) or from the task it starts.
  std::function<void(std::shared_ptr<shell::Invocation>, const CommandContext&)> run;
  bool answer_only = false;
};

// Marks a command that changes nothing: asked by a page that has gone by the time it would start (on the
// command thread or in its task), it is dropped instead of run for nobody. Commands that change anything
// always run; only their answers are dropped.
inline CommandRow answer_only(CommandRow row) {
  row.answer_only = true;
  return row;
}

namespace detail {

// Answers with the reply; an answer nobody is left to take is not even made into text, and room for the
// text is held before it is made (shell::Invocation::resolve_value).
void answer(shell::Invocation& invocation, Reply reply);

// Reads the values in order; the first failure ends the reading.
template <class... Params>
Result<std::tuple<typename Params::value_type...>> read_values(const Call& call, const std::tuple<Params...>& params) {
  std::tuple<std::optional<typename Params::value_type>...> slots;
  std::optional<Error> failure;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)([&] {
      auto r = std::get<I>(params).read(call);
      if (!r) {
        failure = std::move(r).error();
        return false;
      }
      std::get<I>(slots).emplace(std::move(r).value());
      return true;
    }() && ...);
  }(std::index_sequence_for<Params...>{});
  if (failure) return std::move(*failure);
  return std::apply([](auto&... s) { return std::tuple<typename Params::value_type...>(std::move(*s)...); }, slots);
}

template <class... Params>
std::vector<ArgKey> keys_of(const Params&... params) {
  std::vector<ArgKey> keys;
  (params.describe(keys), ...);
  return keys;
}

template <class Handler, class... Params>
CommandRow here(std::string_view name, Handler handler, Params... params) {
  static_assert(std::is_same_v<std::invoke_result_t<Handler, typename Params::value_type...>, Reply>,
                "a sync handler returns Reply and takes the row's values in order");
  return {name, Runs::Sync, keys_of(params...),
          [handler, params = std::make_tuple(params...)](std::shared_ptr<shell::Invocation> invocation,
                                                         const CommandContext& ctx) {
            Call call(invocation, ctx.app, ctx.services);
            auto values = read_values(call, params);
            if (!values) return invocation->reject(values.error_text());
            answer(*invocation, std::apply(handler, std::move(values).value()));
          }};
}

template <class Handler, class... Params>
CommandRow here_answer_later(std::string_view name, Handler handler, Params... params) {
  static_assert(std::is_same_v<std::invoke_result_t<Handler, Later, typename Params::value_type...>, void>,
                "a later-answered handler takes the Later and the row's values in order");
  return {name, Runs::Sync, keys_of(params...),
          [handler, params = std::make_tuple(params...)](std::shared_ptr<shell::Invocation> invocation,
                                                         const CommandContext& ctx) {
            Call call(invocation, ctx.app, ctx.services);
            auto values = read_values(call, params);
            if (!values) return invocation->reject(values.error_text());
            Later later = [invocation](Reply reply) { answer(*invocation, std::move(reply)); };
            std::apply(handler, std::tuple_cat(std::make_tuple(std::move(later)), std::move(values).value()));
          }};
}

rt::Runtime& runtime_of(const CommandContext& ctx);

template <class Handler, class... Params>
CommandRow as_task(std::string_view name, Handler handler, Params... params) {
  static_assert(std::is_same_v<std::invoke_result_t<Handler, typename Params::value_type...>, rt::Task<Reply>>,
                "a task handler returns rt::Task<Reply> and takes the row's values in order");
  return {name, Runs::Task, keys_of(params...),
          [handler, params = std::make_tuple(params...)](std::shared_ptr<shell::Invocation> invocation,
                                                         const CommandContext& ctx) {
            // The dispatcher keeps nothing of the task: it answers the invocation itself.
            runtime_of(ctx).spawn([handler, params, invocation, ctx]() -> rt::Task<void> {
              if (ctx.answer_only && invocation->drop_if_abandoned()) co_return;
              Call call(invocation, ctx.app, ctx.services);
              auto values = read_values(call, params);
              if (!values) {
                invocation->reject(values.error_text());
                co_return;
              }
              Reply reply = co_await std::apply(handler, std::move(values).value());
              answer(*invocation, std::move(reply));
            });
          }};
}

template <class Handler, class... Params>
CommandRow on_pool(std::string_view name, std::string_view failure_phrase, Handler handler, Params... params) {
  static_assert(std::is_same_v<std::invoke_result_t<Handler, typename Params::value_type...>, Reply>,
                "a pool handler returns Reply and takes the row's values in order");
  return {name, Runs::Pool, keys_of(params...),
          [handler, failure_phrase, params = std::make_tuple(params...)](std::shared_ptr<shell::Invocation> invocation,
                                                                         const CommandContext& ctx) {
            rt::Runtime& runtime = runtime_of(ctx);
            runtime.spawn([handler, failure_phrase, params, invocation, ctx, &runtime]() -> rt::Task<void> {
              if (ctx.answer_only && invocation->drop_if_abandoned()) co_return;
              Call call(invocation, ctx.app, ctx.services);
              auto values = read_values(call, params);
              if (!values) {
                invocation->reject(values.error_text());
                co_return;
              }
              auto job = co_await runtime.run_blocking([handler, values = std::move(values).value()]() mutable {
                return std::apply(handler, std::move(values));
              });
              if (!job.ok()) {
                invocation->reject(std::string(failure_phrase) + job.error_text());
                co_return;
              }
              answer(*invocation, std::move(job).value());
            });
          }};
}

}  // namespace detail

template <class Handler, class... Params>
CommandRow run_sync(std::string_view name, Handler handler, Params... params) {
  return detail::here(name, handler, params...);
}
template <class Handler, class... Params>
CommandRow run_sync_answer_later(std::string_view name, Handler handler, Params... params) {
  return detail::here_answer_later(name, handler, params...);
}
template <class Handler, class... Params>
CommandRow run_task(std::string_view name, Handler handler, Params... params) {
  return detail::as_task(name, handler, params...);
}
// When the job ends abnormally (it threw, or the runtime dropped it), the answer is `failure_phrase`
// followed by the runtime's description.
template <class Handler, class... Params>
CommandRow run_on_pool(std::string_view name, std::string_view failure_phrase, Handler handler, Params... params) {
  return detail::on_pool(name, failure_phrase, handler, params...);
}

// ---------------------------------------------------------------------------------------------------
// Dispatch

// The 75 commands: every area's rows, joined. A name given twice ends the process.
const std::vector<CommandRow>& command_table();
// Joins the areas' rows; a name given twice is a programming error and ends the process.
std::vector<CommandRow> join_rows(std::vector<std::vector<CommandRow>> areas);

class Dispatcher {
 public:
  Dispatcher(AppHandle app, std::shared_ptr<const CommandServices> services,
             const std::vector<CommandRow>& table = command_table());
  const AppHandle& app() const { return ctx_.app; }

  // True when the name is a command: the invocation is then answered, now or by the task started for
  // it. False leaves it unanswered for the shell ("Command {name} not found").
  bool handle_invoke(std::shared_ptr<shell::Invocation> invocation) const;

 private:
  CommandContext ctx_;
  std::unordered_map<std::string_view, CommandRow> rows_;
};

}  // namespace gw::app
