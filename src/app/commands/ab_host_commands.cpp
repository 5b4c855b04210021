#include "app/commands/ab_host_commands.h"

namespace gw::app::commands {

using OptText = std::optional<std::string>;
using OptIndex = std::optional<std::uint32_t>;

rt::Task<Reply> ab_host_open(AppHandle, OptText) { co_return not_available("ab_host_open"); }
rt::Task<Reply> ab_host_status(AbHost) { co_return not_available("ab_host_status"); }
rt::Task<Reply> ab_host_launch(AppHandle, AbHost, OptText) { co_return not_available("ab_host_launch"); }
rt::Task<Reply> ab_host_prepare(AbHost, AudioState, std::string, std::uint8_t, std::vector<ab_host::AbControl>,
                                OptText, OptIndex) {
  co_return not_available("ab_host_prepare");
}
rt::Task<Reply> ab_host_control(AbHost, AudioState, std::string, std::vector<ab_host::AbControl>, OptText, OptIndex) {
  co_return not_available("ab_host_control");
}
rt::Task<Reply> ab_host_activate(AbHost, AudioState, std::string, std::uint64_t, OptText, OptIndex) {
  co_return not_available("ab_host_activate");
}
rt::Task<Reply> ab_host_load_bank(AbHost, AudioState, std::string, std::vector<ab_host::AbBankSlot>, OptText,
                                  OptIndex) {
  co_return not_available("ab_host_load_bank");
}
rt::Task<Reply> ab_host_activate_bank_slot(AbHost, AudioState, std::uint8_t, OptText, OptText, OptIndex) {
  co_return not_available("ab_host_activate_bank_slot");
}

}  // namespace gw::app::commands
