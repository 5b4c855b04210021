/*
 * Sends a request to the companion core and re-reads its front-end reply as a json::Value.
 */
#include "app/companion_audio.h"

namespace gw::app {

Result<json::Value> CompanionAudio::send_command(const json::Value& request) {
  GW_TRY(ab_host::AbHostResponse reply, core_.request_prepared(request).into_result());
  return json::parse(json::write(ab_host::to_front_end(reply)));
}

}  // namespace gw::app
