#pragma once
// The output configuration's companion requests, sent over the companion connection.

#include "ab_host/ab_host_core.h"
#include "audio/output/output_config.h"

namespace gw::app {

class CompanionAudio final : public audio::Companion {
 public:
  explicit CompanionAudio(ab_host::AbHostCore& core) : core_(core) {}

  // Never superseded: the output setup always wants its answer. The reply goes on in its front-end form.
  Result<json::Value> send_command(const json::Value& request) override;

 private:
  ab_host::AbHostCore& core_;
};

}  // namespace gw::app
