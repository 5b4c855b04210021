/*
 * Drives one libcurl easy handle per client for blocking GET and PUT calls. Both take the same
 * path: a fresh Transfer on the stack, prepare() to reset the handle and set the shared options,
 * the options of the method itself, then curl_easy_perform() and finish(), which turns curl's code
 * and the Transfer into an Outcome. While curl runs, static callbacks get the Transfer back
 * through their user pointer and note in it the head, the bytes sent and the reason for stopping.
 * Handle, error buffer and root certificates serve successive calls, so one client must not run
 * two transfers at once.
 */
#include "cloud_transfer/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "cloud_transfer/trust_roots.h"

namespace gw::cloud_transfer {
namespace {

constexpr long kUploadBuffer = 1048576;
// Bytes of a response body handed over at a time; memory stays at one such piece whatever the size.
constexpr long kReceiveBuffer = 262144;

// Folds ASCII letters only, by setting bit 0x20 ('A' 0x41 becomes 'a' 0x61), so the locale plays
// no part and other bytes must match exactly. The lengths are compared first because std::equal
// takes b to be as long as a.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c; };
           return lower(x) == lower(y);
         });
}

// The back also loses CR and LF, so the bare "\r\n" that closes a head becomes empty, and " x\r\n"
// becomes "x". The result points into the argument's storage and must not outlive it.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Joined once, on first use; initialisation of a function's static is thread-safe, so clients may
// be created from several threads.
const std::string& builtin_roots() {
  static const std::string roots = [] {
    std::string all;
    for (auto pem : kTrustRoots) {
      all += pem;
      // Without a line break between them, one certificate's END line would run into the next
      // one's BEGIN line.
      if (!all.ends_with('\n')) all += '\n';
    }
    return all;
  }();
  return roots;
}

// The result is kept for the life of the process: after a failure, later calls answer false
// without trying again.
bool global_init() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

// Frees the list from the node it is given onward, so a Slist has to own the first node.
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

}  // namespace

TransferSettings default_transfer_settings() {
  TransferSettings settings;
#ifdef GW_TEST_HOOKS
  // An empty variable counts as unset. A file that cannot be opened inserts no characters, so the
  // extra roots stay empty then too.
  if (const char* path = std::getenv("GW_TEST_TRUST_ROOTS"); path && *path) {
    std::ostringstream pem;
    pem << std::ifstream(path, std::ios::binary).rdbuf();
    settings.extra_roots_pem = pem.str();
  }
#endif
  return settings;
}

std::string status_text(long status) {
  // The reason phrases of the IANA HTTP status code registry.
  static constexpr std::pair<long, std::string_view> kReasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Content Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Content"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  // The first match wins and the table's order carries no meaning, so a new code can go anywhere
  // in it.
  for (const auto& [code, reason] : kReasons)
    if (code == status) return std::to_string(status) + " " + std::string(reason);
  return std::to_string(status) + " <unknown status code>";
}

ProxyChoice proxy_from_environment(std::string_view scheme, const std::function<const char*(const char*)>& getenv_fn) {
  const auto either = [&](const char* lower, const char* upper) -> std::string {
    for (const char* name : {lower, upper})
      if (const char* v = getenv_fn(name); v && *v) return v;
    return "";
  };
  ProxyChoice choice;
  if (scheme == "http") choice.proxy = either("http_proxy", "HTTP_PROXY");
  if (scheme == "https") choice.proxy = either("https_proxy", "HTTPS_PROXY");
  if (choice.proxy.empty()) choice.proxy = either("all_proxy", "ALL_PROXY");
  choice.no_proxy = either("no_proxy", "NO_PROXY");
  return choice;
}

// Null when no header has the name. The pointer leads into headers, so it is valid only while this
// head lives and its list is unchanged.
const std::string* ResponseHead::find(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return &h.value;
  return nullptr;
}

struct HttpClient::Impl {
  CURL* curl = nullptr;
  // Built-in and extra roots as one PEM text. Curl is given a pointer to these bytes, not a copy,
  // so they must stay in place and unchanged while the handle uses them.
  std::string roots;
  TransferSettings settings;
  // Curl writes its message here during a transfer. Impl sits behind a unique_ptr, so this address
  // holds even when the HttpClient is moved.
  char error[CURL_ERROR_SIZE] = {};

  // One transfer's state, read by the callbacks.
  struct Transfer {
    std::vector<Header> pending;  // headers of the response being received
    // Set once, at the blank line that closes the final head; header lines after that are taken
    // for trailers.
    std::optional<ResponseHead> head;
    // These point to the caller's functions, which outlive the transfer because get() and put()
    // block. put() leaves on_head and on_chunk null, and a null on_head means that the body is not
    // wanted.
    const std::function<bool(const ResponseHead&)>* on_head = nullptr;
    const std::function<Status(std::span<const std::uint8_t>)>* on_chunk = nullptr;
    const std::function<Result<std::size_t>(std::span<std::uint8_t>)>* read = nullptr;
    // The declared length of an upload, and below it the bytes already handed to curl. The read
    // function must not answer more than the span it got, or given could pass length and the
    // subtraction in on_read() would wrap.
    std::uint64_t length = 0;
    std::uint64_t given = 0;
    bool stopped = false;      // ended on purpose: skipped body or a failed sink
    std::string read_failure;  // the text of a failed read
    CURL* curl = nullptr;
    // The pace and where the current window of the body began.
    std::optional<Pace> pace;
    std::chrono::steady_clock::time_point window_start;
    std::uint64_t window_bytes = 0;  // body bytes received before the window began
    Cutoff cutoff = Cutoff::none;
  };

  ~Impl() {
    if (curl) curl_easy_cleanup(curl);
  }

  // Curl calls this for each complete header line, the status line and the closing blank line
  // included. Answering anything but n makes curl abort, which is how an unwanted body is skipped.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (t->head) return n;  // trailers
    const std::string_view line(data, n);
    if (trim_blanks(line).empty()) {
      long status = 0;
      curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
      if (status >= 100 && status < 200) {  // an interim response: the real one follows
        t->pending.clear();
        return n;
      }
      // Stored before on_head is asked, so the Outcome carries the head even when the body is
      // refused.
      t->head = ResponseHead{.status = status, .headers = std::move(t->pending)};
      t->window_start = std::chrono::steady_clock::now();  // the body's pace is measured from here
      if (t->on_head && (*t->on_head)(*t->head)) return n;
      // Curl will report the abort as an error; this mark tells finish() that it was intended.
      t->stopped = true;
      return 0;
    }
    // A status line opens a new head, so headers gathered before it belong to an earlier response.
    if (line.starts_with("HTTP/")) {
      t->pending.clear();
      return n;
    }
    if (const auto colon = line.find(':'); colon != std::string_view::npos && colon > 0)
      t->pending.push_back({std::string(line.substr(0, colon)), std::string(trim_blanks(line.substr(colon + 1)))});
    return n;
  }

  // Curl takes any answer other than n as a failed write and ends the transfer, so a piece that
  // nobody wants still has to be reported as consumed.
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (!t->on_chunk) return n;
    if (!(*t->on_chunk)(std::span(reinterpret_cast<const std::uint8_t*>(data), n)).ok()) {
      t->stopped = true;
      return 0;
    }
    return n;
  }

  static std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    // Never more than was declared: a file that grew meanwhile would otherwise corrupt the connection.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size * count, t->length - t->given));
    // For curl 0 is the normal end of the body. With length 10 and given 10, want is 0 and the
    // read function is not asked again.
    if (want == 0) return 0;
    auto n = (*t->read)(std::span(reinterpret_cast<std::uint8_t*>(buffer), want));
    // Abort, not 0: a failed read must not look like a finished body. The text is kept here
    // because curl would report only its own wording.
    if (!n.ok()) {
      t->read_failure = n.error_text();
      return CURL_READFUNC_ABORT;
    }
    t->given += *n;
    return *n;
  }

  // Called while the transfer runs, at least about once a second even when nothing arrives. Until the
  // response head is in, the connection's own time limits apply besides the deadline.
  static int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    const auto now = std::chrono::steady_clock::now();
    // The deadline is tested before the rate, so a transfer that breaks both is reported as too
    // long. The pace is always present here, as get() sets it before it registers this callback.
    if (now >= t->pace->deadline) {
      t->cutoff = Cutoff::too_long;
    } else if (const auto spent = now - t->window_start; t->head && spent >= t->pace->window) {
      // The real time spent counts, since the call may come after the window's end: at 4096 bytes
      // per second and 30.5 seconds, 124928 bytes are needed.
      const double seconds = std::chrono::duration<double>(spent).count();
      // Curl's figure covers the whole transfer, so the total at the window's start is taken off.
      const auto bytes = static_cast<std::uint64_t>(received) - t->window_bytes;
      if (static_cast<double>(bytes) < static_cast<double>(t->pace->min_rate) * seconds) {
        t->cutoff = Cutoff::too_slow;
      } else {
        // The next window starts from now with its own count, so a fast beginning cannot make up
        // for a slow stretch later.
        t->window_start = now;
        t->window_bytes = static_cast<std::uint64_t>(received);
      }
    }
    if (t->cutoff == Cutoff::none) return 0;
    t->stopped = true;
    return 1;
  }

  // Sets from scratch what GET and PUT share. The caller adds the options of its method
  // afterwards, because the reset would erase them. list and t belong to the caller since curl
  // keeps bare pointers to both until the perform is over; string options such as the URL are
  // copied, so locals will do for them.
  Status prepare(const url::Url& url, const std::vector<Header>& headers, Slist& list, Transfer& t) {
    curl_easy_reset(curl);
    // A message left from an earlier transfer would otherwise be reported for a failure that curl
    // gives no text for.
    error[0] = '\0';
    const std::string target = url.href_without_fragment();
    const ProxyChoice proxy = proxy_from_environment(url.scheme(), [](const char* n) { return std::getenv(n); });
    const auto append = [&](const std::string& line) {
      // On failure the old list is untouched and still owned by list. On success the answer is the
      // head of the same nodes, so ownership is released before the reset, which would otherwise
      // free them.
      curl_slist* grown = curl_slist_append(list.get(), line.c_str());
      if (!grown) return false;
      (void)list.release();
      list.reset(grown);
      return true;
    };
    // Headers curl would add by itself are switched off by naming them without a value; a header with an
    // empty value is written "name;".
    bool listed = append("Accept:") && append("Expect:");
    for (const auto& h : headers) listed = listed && append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    if (!listed) return err("out of memory");
    curl_blob blob{.data = roots.data(), .len = roots.size(), .flags = CURL_BLOB_NOCOPY};
    // The chain stops at the first refused option, so no transfer starts half configured. The null
    // CAINFO and CAPATH leave the blob as the one source of roots, for the proxy too. An empty
    // proxy string switches proxies off, while an unset one would let curl read the environment
    // itself. PATH_AS_IS keeps curl from collapsing "/../" in the path. SUPPRESS_CONNECT_HEADERS
    // hides a proxy's answer to CONNECT, which on_header() would take for the final head.
    const bool ok =
        curl_easy_setopt(curl, CURLOPT_URL, target.c_str()) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO, nullptr) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_PROXY_CAPATH, nullptr) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_PROXY_CAINFO_BLOB, &blob) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_PROXY, proxy.proxy.c_str()) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_NOPROXY, proxy.no_proxy.c_str()) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list.get()) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(settings.connect_timeout.count())) ==
            CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(settings.stall_time.count())) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Impl::on_header) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Impl::on_body) == CURLE_OK &&
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t) == CURLE_OK;
    if (!ok) return err("the HTTP client refused its settings");
    // on_header() asks this handle for the status code.
    t.curl = curl;
    return {};
  }

  // A deliberate stop also gives an error code, so stopped is tested before a failure is
  // described. The text of a failed read goes first, then curl's detailed message, then the
  // general text for the code.
  Outcome finish(CURLcode code, Transfer& t) {
    Outcome out;
    out.head = std::move(t.head);
    out.cutoff = t.cutoff;
    if (code == CURLE_OK || t.stopped) return out;
    if (!t.read_failure.empty())
      out.failure = t.read_failure;
    else
      out.failure = error[0] ? std::string(error) : std::string(curl_easy_strerror(code));
    return out;
  }
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defined here because unique_ptr needs the complete Impl to
// destroy it.
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

Result<HttpClient> HttpClient::create(const TransferSettings& settings) {
  if (!global_init()) return err("the HTTP client could not be initialised");
  auto impl = std::make_unique<Impl>();
  impl->curl = curl_easy_init();
  if (!impl->curl) return err("the HTTP client could not be created");
  impl->settings = settings;
  // The built-in text ends with a line break, so the extra roots begin on a line of their own.
  impl->roots = builtin_roots() + settings.extra_roots_pem;
  return HttpClient(std::move(impl));
}

// Both functions run on the calling thread, before this returns. When the settings are refused
// nothing is sent, and the Outcome has a failure but no head.
Outcome HttpClient::get(const url::Url& url, const std::vector<Header>& headers,
                        const std::function<bool(const ResponseHead&)>& on_head,
                        const std::function<Status(std::span<const std::uint8_t>)>& on_chunk,
                        const std::optional<Pace>& pace) {
  Impl::Transfer t;
  t.on_head = &on_head;
  t.on_chunk = &on_chunk;
  Slist list;
  if (auto s = impl_->prepare(url, headers, list, t); !s.ok()) return Outcome{.head = {}, .failure = s.error_text()};
  curl_easy_setopt(impl_->curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(impl_->curl, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  // Curl calls the progress function only while NOPROGRESS is 0. Without a pace it stays off, and
  // the connect timeout and stall time are the limits left.
  if (pace) {
    t.pace = pace;
    if (curl_easy_setopt(impl_->curl, CURLOPT_XFERINFOFUNCTION, &Impl::on_progress) != CURLE_OK ||
        curl_easy_setopt(impl_->curl, CURLOPT_XFERINFODATA, &t) != CURLE_OK ||
        curl_easy_setopt(impl_->curl, CURLOPT_NOPROGRESS, 0L) != CURLE_OK)
      return Outcome{.head = {}, .failure = "the HTTP client refused its settings"};
  }
  return impl_->finish(curl_easy_perform(impl_->curl), t);
}

// As no on_head is set, on_header() ends the transfer once the final head is in, even if part of
// the body is still unsent. The Outcome then has the head and an empty failure, so the caller must
// judge the status.
Outcome HttpClient::put(const url::Url& url, const std::vector<Header>& headers, std::uint64_t length,
                        const std::function<Result<std::size_t>(std::span<std::uint8_t>)>& read) {
  Impl::Transfer t;
  t.read = &read;
  t.length = length;
  Slist list;
  if (auto s = impl_->prepare(url, headers, list, t); !s.ok()) return Outcome{.head = {}, .failure = s.error_text()};
  curl_easy_setopt(impl_->curl, CURLOPT_UPLOAD, 1L);
  // With the size known, curl declares it as Content-Length instead of sending the body in chunks.
  curl_easy_setopt(impl_->curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(length));
  curl_easy_setopt(impl_->curl, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBuffer);
  curl_easy_setopt(impl_->curl, CURLOPT_READFUNCTION, &Impl::on_read);
  curl_easy_setopt(impl_->curl, CURLOPT_READDATA, &t);
  return impl_->finish(curl_easy_perform(impl_->curl), t);
}

}  // namespace gw::cloud_transfer
