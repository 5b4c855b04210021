#pragma once
// The page's protect and unprotect operation beside the commands: short secrets (the web service's
// bearer token) sealed with AES-256-GCM under a per-user key that the platform keeps (the desktop's
// secret service, else a key file). A sealed text names its key's place and opens only with that key.
//
// Page to core:  {"id":N,"op":"secret:protect","args":{"text":"..."}}   -> "gwsecret1:<place>:<base64>"
//                {"id":N,"op":"secret:unprotect","args":{"text":"gwsecret1:..."}} -> the clear text

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "platform/secret_key.h"
#include "shell/shell.h"

namespace gw::shell {

inline constexpr std::string_view kProtectOp = "secret:protect";
inline constexpr std::string_view kUnprotectOp = "secret:unprotect";
inline constexpr std::string_view kSealedPrefix = "gwsecret1:";

bool is_secret_op(std::string_view op);

class SecretVault {
 public:
  // The first store whose key answers seals; each sealed text is opened by the store it names.
  explicit SecretVault(std::vector<std::unique_ptr<platform::SecretKeyStore>> stores);

  Result<std::string> protect(std::string_view clear);
  Result<std::string> unprotect(std::string_view sealed);

  // One page operation: its answer (the text as a JSON string, or the error).
  Answer run(std::string_view op, const nlohmann::json& args);

 private:
  std::vector<std::unique_ptr<platform::SecretKeyStore>> stores_;
};

// The secret service under the application's identifier, else the key file in its configuration folder.
std::shared_ptr<SecretVault> make_user_vault(const std::string& identifier, const std::string& folder);

}  // namespace gw::shell
