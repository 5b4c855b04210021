#include "cloud_transfer/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string_view>

#include "base/files.h"
#include "cloud_transfer/rules.h"
#include "dataio/digest.h"
#include "dataio/unique_fd.h"

namespace gw::cloud_transfer {
namespace {

constexpr std::string_view kNoLength = "the file does not state its length";

bool is_token_char(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
  return s;
}

// Headers that describe the connection or the message framing belong to the HTTP client; a storage
// service that asks for them would corrupt or hijack the request.
bool framing_header(const std::string& lower) {
  static constexpr std::string_view kNames[] = {"transfer-encoding", "host",   "connection", "upgrade", "te",
                                                "trailer",           "expect", "keep-alive"};
  for (auto name : kNames)
    if (lower == name) return true;
  return lower.starts_with("proxy-");
}

// The headers as they go out (names in lower case), or the text that refuses the request.
Result<std::vector<Header>> build_headers(const std::map<std::string, std::string>& asked, std::uint64_t length) {
  std::vector<Header> out;
  for (const auto& [name, value] : asked) {
    const auto bad_name = [&] { return err("хранилище запросило неверный заголовок: " + name); };
    if (name.empty()) return bad_name();
    for (unsigned char c : name)
      if (!is_token_char(c)) return bad_name();
    for (unsigned char c : value)
      if ((c < 0x20 && c != '\t') || c == 0x7F) return err("хранилище запросило неверное значение заголовка");
    std::string lower = lower_ascii(name);
    if (framing_header(lower)) return bad_name();
    if (lower == "content-length") {
      // Our own Content-Length already says this; any other length would contradict the body.
      std::string_view v = value;
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      const bool digits = !v.empty() && v.find_first_not_of("0123456789") == std::string_view::npos;
      const auto first = v.find_first_not_of('0');
      const std::string_view number = first == std::string_view::npos ? "0" : v.substr(first);
      if (digits && number == std::to_string(length)) continue;
      return bad_name();
    }
    out.push_back({std::move(lower), value});
  }
  return out;
}

// Files of the kernel's own (under /proc, for one) say they are empty and still give bytes: the request
// would declare a length that is not the file's.
bool truly_empty(int fd) {
  char byte;
  for (;;) {
    const ssize_t n = ::pread(fd, &byte, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    return n <= 0;
  }
}

}  // namespace

json::OrderedValue to_json(const UploadProgress& progress) {
  json::OrderedValue v = json::OrderedValue::object();
  v["sentBytes"] = progress.sentBytes;
  v["totalBytes"] = progress.totalBytes;
  return v;
}

Status upload_blocking(const url::Url& link, const UploadRequest& request, const ProgressSink& on_progress,
                       const TransferSettings& settings) {
  struct stat st{};
  auto opened = dataio::open_regular_file(request.path, st);
  if (!opened) return err(request.path + ": " + opened.error_text());
  const dataio::UniqueFd file = std::move(opened).value();
  if (st.st_size == 0 && !truly_empty(file.get())) return err(request.path + ": " + std::string(kNoLength));
  UploadProgress progress{.sentBytes = 0, .totalBytes = static_cast<std::uint64_t>(st.st_size)};
  on_progress(progress);

  GW_TRY(auto client, HttpClient::create(settings));
  GW_TRY(auto headers, build_headers(request.headers, progress.totalBytes));

  const auto read = [&](std::span<std::uint8_t> buffer) -> Result<std::size_t> {
    for (;;) {
      const ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return err(os_error_text(errno));
      if (n > 0) {
        const auto added = static_cast<std::uint64_t>(n);
        const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - progress.sentBytes;
        progress.sentBytes += added < room ? added : room;
        on_progress(progress);
      }
      return static_cast<std::size_t>(n);
    }
  };
  const auto outcome = client.put(link, headers, progress.totalBytes, read);
  if (!outcome.head) return err("хранилище недоступно: " + outcome.failure);
  const long status = outcome.head->status;
  if (status < 200 || status > 299) return err("хранилище отказало: " + status_text(status));
  return {};
}

rt::Task<Status> upload_file(UploadRequest request, ProgressSink on_progress, TransferSettings settings) {
  auto link = parse_storage_url(request.url);
  if (!link.ok()) co_return std::move(link).error();
  const std::string path = request.path;
  auto job = co_await rt::run_blocking(
      [link = std::move(link).value(), request = std::move(request), on_progress = std::move(on_progress),
       settings = std::move(settings)] { return upload_blocking(link, request, on_progress, settings); });
  if (!job.ok()) co_return err(path + ": background task failed");
  co_return std::move(job).value();
}

}  // namespace gw::cloud_transfer
