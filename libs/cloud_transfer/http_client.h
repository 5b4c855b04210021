#pragma once
// The HTTP client of cloud transfers: one per call, redirects never followed by itself, no headers of its
// own beyond what HTTP/1.1 needs (Host, Content-Length), no content decoding, servers checked against
// the root certificates built into the program (never the system's store), proxies from the environment.
// Calls block: run them on the blocking pool.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "url/url.h"

namespace gw::cloud_transfer {

struct TransferSettings {
  // Trusted besides the built-in roots; only tests set it.
  std::string extra_roots_pem;
  std::chrono::seconds connect_timeout{30};
  // A transfer during which no byte moves for this long fails, so a server that stops answering cannot
  // hold the call forever.
  std::chrono::seconds stall_time{60};
  // A download whose body falls below this average rate over a window, or that is not done by the
  // deadline, is given up: a server that drips, or sends a body without end, can hold the call and fill
  // the disk only that long. The window is shorter than the stall time, so that a body that stops is
  // reported as too slow.
  std::uint64_t min_download_rate = 4096;  // bytes per second
  std::chrono::milliseconds download_rate_window{std::chrono::seconds(30)};
  std::chrono::milliseconds download_deadline{std::chrono::hours(2)};
  // A download whose length nobody states is given up past this many bytes, so that a body without end
  // cannot fill the disk for the whole deadline. No song's audio comes near it: a RIFF header's 32-bit size
  // ends a WAV at 4 GiB and its 8 header bytes (over four hours of 24-bit stereo at 48 kHz), and compressed
  // formats are far smaller.
  std::uint64_t unstated_size_limit = (std::uint64_t{1} << 32) + 8;
};

// How fast a GET must go, and by when it must be done.
struct Pace {
  std::chrono::steady_clock::time_point deadline;
  std::uint64_t min_rate = 0;  // body bytes per second, averaged over each window in turn from the head on
  std::chrono::milliseconds window{0};
};

// The settings of this build. Builds with test hooks also trust the PEM file that GW_TEST_TRUST_ROOTS
// names.
TransferSettings default_transfer_settings();

// "404 Not Found": the code and its registered reason phrase, or "<unknown status code>" in its place.
std::string status_text(long status);

// The proxy for a request: http_proxy or https_proxy by scheme, else all_proxy, each in lower case first,
// then upper case; "" for none.
struct ProxyChoice {
  std::string proxy;
  std::string no_proxy;
};
ProxyChoice proxy_from_environment(std::string_view scheme, const std::function<const char*(const char*)>& getenv_fn);

struct Header {
  std::string name;
  std::string value;
};

struct ResponseHead {
  long status = 0;
  std::vector<Header> headers;  // as received, in order

  // The first header of that name (ASCII case-insensitive), as received without surrounding blanks.
  const std::string* find(std::string_view name) const;
};

// A transfer ended for going too slowly or for too long.
enum class Cutoff { none, too_slow, too_long };

// How a transfer ended.
struct Outcome {
  std::optional<ResponseHead> head;  // nothing: no response arrived
  // The client's description of the failure; empty when the transfer completed, or when it was ended on
  // purpose (a skipped body, a sink that failed, or a cutoff: the caller keeps its own text).
  std::string failure;
  Cutoff cutoff = Cutoff::none;
};

class HttpClient {
 public:
  // Failure: the client's own text.
  static Result<HttpClient> create(const TransferSettings& settings);

  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // GET. `on_head` sees the final response head and tells whether to read its body; each piece of the
  // body goes to `on_chunk`, whose failure stops the transfer. With a pace, the transfer is cut off when
  // it falls behind it.
  Outcome get(const url::Url& url, const std::vector<Header>& headers,
              const std::function<bool(const ResponseHead&)>& on_head,
              const std::function<Status(std::span<const std::uint8_t>)>& on_chunk,
              const std::optional<Pace>& pace = std::nullopt);

  // PUT of `length` bytes drawn from `read` (which answers how many it wrote into the buffer, 0 at the
  // end). A failed read ends the transfer with its text as the failure. The response body is not read.
  Outcome put(const url::Url& url, const std::vector<Header>& headers, std::uint64_t length,
              const std::function<Result<std::size_t>(std::span<std::uint8_t>)>& read);

 private:
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace gw::cloud_transfer
