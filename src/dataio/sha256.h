#pragma once
// SHA-256 fed piece by piece, written as 64 lower-case hexadecimal digits.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace gw::dataio {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::span<const std::uint8_t> bytes);
  // The digest of everything fed so far; the hasher is spent afterwards.
  std::string finish_hex();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// Checksums written in either letter case are the same checksum; any other byte must match exactly.
bool same_checksum(std::string_view a, std::string_view b);

}  // namespace gw::dataio
