/*
 * Finds the row for an invocation's command name and runs it, and gives the header's templates
 * their shared lookups and error texts. An invocation enters at handle_invoke and goes to the
 * row's closure, which reads its values through Call and ends in a rejection or in detail::answer.
 * The rows are fixed at construction; handle_invoke changes neither them nor the stored context.
 */
#include "app/dispatch.h"

#include <algorithm>

namespace gw::app {

Result<const json::Value*> Call::member(std::string_view key) const {
  // Checked per key, so a command that reads no JSON argument still runs on a bytes payload.
  if (invocation_->has_bytes())
    return invalid(key, "command " + name() + " expected a value for key " + std::string(key) +
                            " but the IPC call used a bytes payload");
  const auto& args = invocation_->args();
  // Arguments that are not an object count as an absent key: an optional argument reads as empty,
  // a required one as missing.
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  if (it == args.end()) return nullptr;
  return &*it;
}

Error Call::missing(std::string_view key) const {
  return invalid(key, "command " + name() + " missing required key " + std::string(key));
}

Error Call::invalid(std::string_view key, std::string_view reason) const {
  return err("invalid args `" + std::string(key) + "` for command `" + name() + "`: " + std::string(reason));
}

Error Call::state_not_managed(std::string_view field) const {
  return err("state not managed for field `" + std::string(field) + "` on command `" + name() +
             "`. You must register the state with the application before using this command");
}

Result<shell::Channel> ChannelArg::read(const Call& call) const {
  GW_TRY(const json::Value* v, call.member(key));
  // A null pointer means the key is absent; a JSON null is a present value and gets the
  // invalid-type error below.
  if (!v) return call.missing(key);
  if (auto c = call.invocation().channel(*v)) return *c;
  return call.invalid(key, json::invalid_type(*v, "a progress channel").text);
}

namespace detail {

bool holds_nul(const std::string& text) { return text.find('\0') != std::string::npos; }
bool holds_nul(const std::optional<std::string>& text) { return text && holds_nul(*text); }
bool holds_nul(const std::vector<std::string>& texts) {
  return std::any_of(texts.begin(), texts.end(), [](const std::string& t) { return holds_nul(t); });
}

void answer(shell::Invocation& invocation, Reply reply) {
  if (reply.ok()) return invocation.resolve_value(reply.value());
  // A failure makes no error text once the asker has gone.
  if (!invocation.drop_if_abandoned()) invocation.reject(reply.error_text());
}

rt::Runtime& runtime_of(const CommandContext& ctx) {
  return ctx.services && ctx.services->runtime ? *ctx.services->runtime : rt::Runtime::global();
}

}  // namespace detail

Dispatcher::Dispatcher(AppHandle app, std::shared_ptr<const CommandServices> services,
                       const std::vector<CommandRow>& table)
    : ctx_{std::move(app), std::move(services)} {
  // The map's keys view the same characters as the rows' names, which must outlive the dispatcher.
  // A repeated name would keep its first row.
  for (const auto& row : table) rows_.emplace(row.name, row);
}

bool Dispatcher::handle_invoke(std::shared_ptr<shell::Invocation> invocation) const {
  auto it = rows_.find(invocation->command());
  if (it == rows_.end()) return false;
  const CommandRow& row = it->second;
  // A dropped invocation still counts as handled; false would have the shell report an unknown
  // command.
  if (row.answer_only && invocation->drop_if_abandoned()) return true;
  if (!row.answer_only) {
    row.run(std::move(invocation), ctx_);
    return true;
  }
  // The copy carries the flag into the row's task, which asks again before it reads any value.
  CommandContext ctx = ctx_;
  ctx.answer_only = true;
  row.run(std::move(invocation), ctx);
  return true;
}

}  // namespace gw::app
