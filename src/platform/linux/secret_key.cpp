/*
 * Finds, makes and keeps a 32-byte key, either through libsecret as hex text or in a file as raw
 * bytes. Both stores share a caching base: key() takes the lock, answers from memory if it can,
 * and otherwise calls the store's load(), keeping only a success. load() looks for an existing key
 * first and makes one only when none is there and create is set, so a damaged or refused key gives
 * an error and is not replaced.
 */
#include "platform/secret_key.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

namespace gw::platform {
namespace {

// getrandom may give fewer bytes than asked, so the loop asks for the rest: after 20 of 32 it
// wants 12 more at out + 20. On an error the buffer may be partly filled.
Status fill_random(std::uint8_t* out, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = getrandom(out + got, size - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(std::string("no random bytes: ") + std::strerror(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  return ok_status();
}

constexpr char kHex[] = "0123456789abcdef";

std::string to_hex(const SecretKey& key) {
  std::string out;
  for (std::uint8_t b : key) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Takes lower-case digits only, as to_hex() writes them: "a7" gives 10 * 16 + 7 = 167.
std::optional<SecretKey> from_hex(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  SecretKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char* hi = std::strchr(kHex, text[2 * i]);
    const char* lo = std::strchr(kHex, text[2 * i + 1]);
    // strchr also matches the terminator of kHex when the character is NUL, hence the second pair
    // of tests.
    if (!hi || !lo || !*hi || !*lo) return std::nullopt;
    key[i] = static_cast<std::uint8_t>((hi - kHex) * 16 + (lo - kHex));
  }
  return key;
}

// Asked once per process: a key found or made is kept in memory, a failure is asked again next time.
class CachedStore : public SecretKeyStore {
 public:
  // The lock is held through load(), so two threads cannot both make a key; other callers wait
  // while one asks.
  Result<SecretKey> key(bool create) final {
    std::lock_guard lock(mu_);
    if (cached_) return *cached_;
    auto found = load(create);
    if (found.ok()) cached_ = *found;
    return found;
  }

 protected:
  virtual Result<SecretKey> load(bool create) = 0;

 private:
  std::mutex mu_;
  std::optional<SecretKey> cached_;
};

class SecretServiceStore final : public CachedStore {
 public:
  explicit SecretServiceStore(std::string application) : application_(std::move(application)) {
    schema_ =
        secret_schema_new(application_.c_str(), SECRET_SCHEMA_NONE, "purpose", SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
  }
  ~SecretServiceStore() override { secret_schema_unref(schema_); }
  char tag() const override { return 's'; }

 private:
  Result<SecretKey> load(bool create) override {
    GError* error = nullptr;
    // Null without an error means that nothing is stored, which is why the error is looked at
    // first.
    gchar* stored = secret_password_lookup_sync(schema_, nullptr, &error, "purpose", "page-secrets", nullptr);
    if (error) return failure(error);
    if (stored) {
      auto key = from_hex(stored);
      secret_password_free(stored);
      if (!key) return err("the secret service holds a damaged key");
      return *key;
    }
    if (!create) return err("the secret service holds no key");
    SecretKey key{};
    GW_TRY_STATUS(fill_random(key.data(), key.size()));
    const std::string text = to_hex(key);
    const std::string label = application_ + " page secrets";
    // Stored under the same attribute the lookup uses. When this fails the new key is dropped, so
    // no caller gets a key that was not kept.
    secret_password_store_sync(schema_, SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(), nullptr, &error,
                               "purpose", "page-secrets", nullptr);
    if (error) return failure(error);
    return key;
  }

  static Error failure(GError* error) {
    Error e(std::string("the secret service did not answer: ") + error->message);
    g_error_free(error);
    return e;
  }

  std::string application_;
  SecretSchema* schema_ = nullptr;
};

class KeyFileStore final : public CachedStore {
 public:
  explicit KeyFileStore(std::filesystem::path file) : file_(std::move(file)) {}
  char tag() const override { return 'f'; }

 private:
  Result<SecretKey> load(bool create) override {
    if (file_.empty()) return err("no configuration folder for the key file");
    // The second pass serves a race: open finds no file, make_key() meets EEXIST, and the next
    // open finds the other process's file.
    for (int attempt = 0; attempt < 2; ++attempt) {
      // A symbolic link at this name fails with ELOOP, not ENOENT, so it ends in an error and no
      // key is made.
      const int fd = ::open(file_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) return read_key(fd);
      if (errno != ENOENT) return err(file_.string() + ": " + std::strerror(errno));
      if (!create) return err("no key file " + file_.string());
      auto made = make_key();
      // Another process made it first: read theirs.
      if (made.ok() || errno != EEXIST) return made;
    }
    return err("the key file " + file_.string() + " keeps changing");
  }

  Result<SecretKey> read_key(int fd) {
    struct stat st{};
    SecretKey key{};
    // Goes through the descriptor, so the checks concern the very file that was opened, whatever
    // happens to its name.
    const bool stated = ::fstat(fd, &st) == 0;
    const ssize_t n = stated && S_ISREG(st.st_mode) ? ::read(fd, key.data(), key.size() + 1) : -1;
    ::close(fd);
    if (!stated || !S_ISREG(st.st_mode)) return err(file_.string() + " is not a regular file");
    // A key others could read, or one owned by someone else, protects nothing.
    if ((st.st_mode & 077) != 0 || st.st_uid != ::geteuid()) return err(file_.string() + " may be read by others");
    if (n != static_cast<ssize_t>(key.size())) return err(file_.string() + " holds no key");
    return key;
  }

  Result<SecretKey> make_key() {
    std::error_code ec;
    const auto folder = file_.parent_path();
    if (!folder.empty() && !std::filesystem::exists(folder, ec)) {
      std::filesystem::create_directories(folder, ec);
      if (ec) return err(folder.string() + ": " + ec.message());
      ::chmod(folder.c_str(), 0700);
    }
    SecretKey key{};
    // Drawn before the file exists, so a failure here leaves no empty file behind.
    GW_TRY_STATUS(fill_random(key.data(), key.size()));
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      const int saved = errno;
      Error e(file_.string() + ": " + std::strerror(saved));
      // load() reads errno to recognise EEXIST, and building the message may have changed it.
      errno = saved;
      return e;
    }
    // A short write counts as failure, and fsync puts the key on the disk before the caller gets
    // it.
    const bool written = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
    const int saved = errno;
    ::close(fd);
    // Left in place, a partial file would be found by the next load() and refused, and no new key
    // would be made.
    if (!written) {
      ::unlink(file_.c_str());
      return err(file_.string() + ": " + std::strerror(saved));
    }
    return key;
  }

  std::filesystem::path file_;
};

}  // namespace

std::unique_ptr<SecretKeyStore> make_secret_service_key_store(std::string application) {
  return std::make_unique<SecretServiceStore>(std::move(application));
}

std::unique_ptr<SecretKeyStore> make_key_file_store(std::filesystem::path file) {
  return std::make_unique<KeyFileStore>(std::move(file));
}

// With XDG_CONFIG_HOME unset and HOME=/home/u, the folder "gigwarden" gives
// /home/u/.config/gigwarden/secret.key. KeyFileStore turns an empty path into an error before it
// touches the disk.
std::filesystem::path default_key_file(const std::string& folder) {
  std::filesystem::path base;
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/') {
    base = config;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::filesystem::path(home) / ".config";
  } else {
    return {};  // no folder of the user's own: the store then says so
  }
  return base / folder / "secret.key";
}

}  // namespace gw::platform
