#pragma once
// The per-user key that seals the page's secrets (the web service's bearer token) on this computer:
// held by the desktop's secret service where one answers, else in a key file only the user can read.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "base/result.h"

namespace gw::platform {

using SecretKey = std::array<std::uint8_t, 32>;

class SecretKeyStore {
 public:
  virtual ~SecretKeyStore() = default;
  // One letter naming where the key lives; sealed texts carry it so they are opened with the same key.
  virtual char tag() const = 0;
  // The key; made and kept first when `create` is set and none exists yet.
  virtual Result<SecretKey> key(bool create) = 0;
};

// The desktop's secret service (libsecret), under the application's identifier. Tag 's'.
std::unique_ptr<SecretKeyStore> make_secret_service_key_store(std::string application);

// A file of 32 random bytes, mode 0600 in a folder of mode 0700; a file others may read is refused.
// Tag 'f'.
std::unique_ptr<SecretKeyStore> make_key_file_store(std::filesystem::path file);

// $XDG_CONFIG_HOME (else ~/.config) / folder / "secret.key"; empty when the user has neither.
std::filesystem::path default_key_file(const std::string& folder);

}  // namespace gw::platform
