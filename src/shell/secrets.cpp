/*
 * Seals short texts with AES-256-GCM and opens them again for the page. run() checks the arguments
 * and passes the text to protect() or unprotect(). Sealing walks the stores in order until one
 * gives a key, while opening goes straight to the store whose tag the text names. Both sides rely
 * on one layout: prefix, place, a colon, then base64 of nonce, encrypted text and tag.
 */
#include "shell/secrets.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "shell/hub.h"

namespace gw::shell {
namespace {

// 12 bytes is OpenSSL's default nonce length for GCM, so neither side sets a length; another value
// here would need that call.
constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;
constexpr std::size_t kMaxSecret = 64 * 1024;  // a token, not a file

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::string base64(const std::vector<std::uint8_t>& bytes) {
  // Four characters for every three bytes begun: 28 bytes give 4 * (30 / 3) = 40. EVP_EncodeBlock
  // also writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::vector<std::uint8_t>> unbase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  // EVP_DecodeBlock tolerates white space at the ends of its input; this check refuses it
  // beforehand.
  const bool alphabet = std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
  });
  if (!alphabet) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  const int n =
      EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t padding = 0;
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++padding;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

// The prefix and the key's place are bound to the text: a sealed text moved to another place fails.
std::string associated(char place) { return std::string(kSealedPrefix) + place; }

const Error kDamaged("the protected text is damaged");

}  // namespace

bool is_secret_op(std::string_view op) { return op == kProtectOp || op == kUnprotectOp; }

SecretVault::SecretVault(std::vector<std::unique_ptr<platform::SecretKeyStore>> stores) : stores_(std::move(stores)) {}

Result<std::string> SecretVault::protect(std::string_view clear) {
  // The limit also keeps the sizes below well within the int that OpenSSL takes.
  if (clear.size() > kMaxSecret) return err("the text to protect is too long");
  // Returned as it stands when there are no stores; otherwise the last store's error replaces it.
  std::string why = "no place for the key of protected texts";
  for (const auto& store : stores_) {
    auto key = store->key(true);
    if (!key.ok()) {
      why = key.error_text();
      continue;
    }
    // For a 5-byte text: 12 + 5 + 16 = 33 bytes, with the encrypted text at offset 12 and the tag
    // at 17.
    std::vector<std::uint8_t> out(kNonce + clear.size() + kTag);
    // Each text needs a fresh nonce: repeating one under the same key breaks GCM's protection.
    if (RAND_bytes(out.data(), static_cast<int>(kNonce)) != 1) return err("no random bytes for protecting a text");
    CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    const std::string aad = associated(store->tag());
    int len = 0;
    int tail = 0;
    // The order is fixed: key and nonce, then the associated data (no output buffer), then the
    // text, and the tag only after the final step. GCM does not pad, so the encrypted text is as
    // long as the clear one.
    const bool sealed =
        ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), out.data()) == 1 &&
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                          static_cast<int>(aad.size())) == 1 &&
        EVP_EncryptUpdate(ctx.get(), out.data() + kNonce, &len, reinterpret_cast<const unsigned char*>(clear.data()),
                          static_cast<int>(clear.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonce + len, &tail) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTag),
                            out.data() + kNonce + clear.size()) == 1;
    if (!sealed) return err("the text could not be protected");
    return aad + ":" + base64(out);
  }
  return err(why);
}

Result<std::string> SecretVault::unprotect(std::string_view sealed) {
  // The prefix has 10 characters, so the place is at index 10, the colon at 11 and the base64
  // starts at 12.
  if (!sealed.starts_with(kSealedPrefix) || sealed.size() < kSealedPrefix.size() + 2 ||
      sealed[kSealedPrefix.size() + 1] != ':')
    return kDamaged;
  const char place = sealed[kSealedPrefix.size()];
  auto bytes = unbase64(sealed.substr(kSealedPrefix.size() + 2));
  // Keeps the subtraction below from wrapping. Exactly 28 bytes is a valid length: a sealed empty
  // text.
  if (!bytes || bytes->size() < kNonce + kTag) return kDamaged;
  auto it = std::find_if(stores_.begin(), stores_.end(), [&](const auto& s) { return s->tag() == place; });
  if (it == stores_.end()) return err("the text was protected in a place this program does not know");
  // A store that gives no key reports its own error, so the page can tell that from a damaged
  // text.
  GW_TRY(auto key, (*it)->key(false));
  const std::size_t size = bytes->size() - kNonce - kTag;
  std::string clear(size, '\0');
  CipherContext ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const std::string aad = associated(place);
  int len = 0;
  int tail = 0;
  // The clear text is written before the tag is verified; only the final step does that, so
  // `clear` must not be used unless the whole chain succeeds.
  const bool opened =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), bytes->data()) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(clear.data()), &len, bytes->data() + kNonce,
                        static_cast<int>(size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTag), bytes->data() + kNonce + size) ==
          1 &&
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(clear.data()) + len, &tail) == 1;
  if (!opened) return kDamaged;
  return clear;
}

Answer SecretVault::run(std::string_view op, const nlohmann::json& args) {
  const auto text = args.is_object() ? args.find("text") : args.end();
  if (!args.is_object() || text == args.end() || !text->is_string()) return {false, std::string(op) + " needs a text"};
  const auto& value = text->get_ref<const std::string&>();
  // Any other operation name would be taken as unprotect, so callers ask is_secret_op() first.
  auto result = op == kProtectOp ? protect(value) : unprotect(value);
  if (!result.ok()) return {false, result.error_text()};
  return {true, json_string(*result)};
}

// The order is the preference: protect() uses the key file only when the secret service gives no
// key.
std::shared_ptr<SecretVault> make_user_vault(const std::string& identifier, const std::string& folder) {
  std::vector<std::unique_ptr<platform::SecretKeyStore>> stores;
  stores.push_back(platform::make_secret_service_key_store(identifier));
  stores.push_back(platform::make_key_file_store(platform::default_key_file(folder)));
  return std::make_shared<SecretVault>(std::move(stores));
}

}  // namespace gw::shell
