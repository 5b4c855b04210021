/*
 * Downloads one audio file into a folder, under limits on its size, its speed and the whole time
 * it takes. After the address and name are checked, a blocking job looks for a fitting file
 * already there and otherwise sends requests, following redirects itself. Callbacks refuse an
 * oversized body, from its declared length or while counting its bytes, and hash what they write
 * to a temporary file. Only a body that passes the checks on status, length and checksum gets the
 * final name.
 */
#include "cloud_transfer/download.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "base/files.h"
#include "cloud_transfer/rules.h"
#include "dataio/digest.h"
#include "dataio/sha256.h"
#include "dataio/temporaries.h"

namespace gw::cloud_transfer {
namespace {

namespace fs = std::filesystem;

// Counts redirects, not requests: with the first request, up to six are sent for one download.
constexpr int kMaxRedirects = 5;

Error other_file_there(const std::string& file_name) {
  return err("В медиатеке уже есть другой файл «" + file_name +
             "». Выберите отдельную папку для получения репертуара.");
}

// A header value may hold TAB and any byte from 0x20 up but DEL.
bool header_value_ok(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

// A Location we follow is visible ASCII, blanks and TAB.
bool location_ok(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

// A Content-Length of plain digits; nothing for any other value.
std::optional<std::uint64_t> declared_length(const ResponseHead& head) {
  const std::string* value = head.find("content-length");
  // Nineteen digits always fit in 64 bits, while twenty may not and would make stoull throw. A
  // length that is missing or not understood is no error here: the bytes are counted as they come
  // anyway.
  if (!value || value->empty() || value->size() > 19 || value->find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::stoull(*value);
}

}  // namespace

std::string larger_than_stated(const std::string& file_name) {
  return "Облако прислало файл «" + file_name + "» больше заявленного размера.";
}

// For a request that states no size, where the limit comes from the settings.
std::string larger_than_any_audio(const std::string& file_name) {
  return "Облако прислало файл «" + file_name + "» больше, чем бывает аудиофайл.";
}

std::string smaller_than_stated(const std::string& file_name) {
  return "Облако прислало файл «" + file_name + "» не полностью. Проверьте соединение.";
}

// Blocks for the whole transfer, so the coroutine below runs it as a blocking job. It does not
// check the file name itself; the caller must have done so.
Result<std::string> download_blocking(const url::Url& link, const DownloadRequest& request,
                                      const TransferSettings& settings) {
  const fs::path folder(request.folder);
  if (!request.folder.empty()) {
    // An empty folder skips this and leaves the target relative to the working directory. A folder
    // that already exists is no error.
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return err(request.folder + ": " + os_error_text(ec.value()));
  }
  const fs::path target = folder / request.file_name;
  const std::string target_text = target.string();

  // Only a regular file can be the file asked for; a folder or device of that name is somebody else's.
  struct stat st{};
  if (::stat(target.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return other_file_there(request.file_name);
    if (request.checksum.empty()) return target_text;
    // The existing file is read in full to compare it; if it differs, it is left as it is and the
    // download is refused.
    GW_TRY(auto digest, dataio::hash_file_blocking(target_text));
    if (dataio::same_checksum(digest.checksum, request.checksum)) return target_text;
    return other_file_there(request.file_name);
  }

  GW_TRY(HttpClient client, HttpClient::create(settings));
  // The deadline is fixed once, before the first request, so redirects use up the same time: of a
  // ten-minute limit, one minute spent on redirects leaves nine. The steady clock keeps it unmoved
  // when the system time is changed.
  const Pace pace{.deadline = std::chrono::steady_clock::now() + settings.download_deadline,
                  .min_rate = settings.min_download_rate,
                  .window = settings.download_rate_window};
  url::Url current = link;
  bool attached = !request.authorization.empty();
  for (int redirects = 0;; ++redirects) {
    if (redirects > kMaxRedirects) return err(std::string(kTooManyRedirects));
    std::vector<Header> headers;
    if (attached) {
      // A line break in the value would end this header and begin another, so such a value is
      // refused before anything is sent.
      if (!header_value_ok(request.authorization)) return err(std::string(kNoConnection));
      headers.push_back({"Authorization", request.authorization});
    }

    std::optional<TempFile> temp;
    std::optional<Error> failed;  // our own failure while receiving, which ended the transfer
    dataio::Sha256 sha;
    std::uint64_t received = 0;
    // The length the repertoire states, or else one no audio file reaches, so that no body runs on unbounded.
    const std::uint64_t most = request.size_bytes.value_or(settings.unstated_size_limit);
    const auto too_large = [&] {
      return err(request.size_bytes ? larger_than_stated(request.file_name) : larger_than_any_audio(request.file_name));
    };
    const auto on_head = [&](const ResponseHead& head) {
      if (head.status < 200 || head.status > 299) return false;
      // Refuses by the declared length before any file is made: with 5,000,000 bytes stated,
      // 5,000,001 is refused and 5,000,000 passes. A shorter length passes too and is caught after
      // the transfer.
      if (const auto length = declared_length(head); length && *length > most) {
        failed = too_large();
        return false;
      }
      // Reached only when a body is about to be stored, so a redirect or a refused answer does not
      // sweep the folder.
      dataio::sweep_stale_temporaries(folder);
      auto created = TempFile::create_in(folder, {.prefix = std::string(dataio::kTempPrefix), .mode = 0666});
      if (!created.ok()) {
        failed = std::move(created).error();
        return false;
      }
      temp.emplace(std::move(created).value());
      return true;
    };
    const auto on_chunk = [&](std::span<const std::uint8_t> bytes) -> Status {
      // Counted before writing, so no byte past the limit reaches the disk: with a limit of 100
      // and 90 received, a chunk of 20 makes 110 and is dropped whole.
      received += bytes.size();
      if (received > most) {
        failed = too_large();
        return *failed;
      }
      sha.update(bytes);
      auto written = temp->write_all(bytes);
      if (!written.ok()) failed = written.error();
      return written;
    };
    const Outcome outcome = client.get(current, headers, on_head, on_chunk, pace);

    // From here on every return drops `temp`, which deletes the temporary file unless it was moved.
    if (outcome.cutoff == Cutoff::too_slow) return err(std::string(kTooSlow));
    if (outcome.cutoff == Cutoff::too_long) return err(std::string(kTooLong));
    if (!outcome.head) return err(std::string(kNoConnection));
    const long status = outcome.head->status;
    if (status >= 300 && status <= 399) {
      const std::string* location = outcome.head->find("location");
      if (!location || !location_ok(*location)) return err(std::string(kRedirectWithoutAddress));
      // A Location may be relative, so it is resolved against the address just asked, not the
      // first link.
      GW_TRY(Redirect next, resolve_redirect(current, *location, attached));
      current = std::move(next.next);
      attached = next.keep_authorization;
      continue;
    }
    if (status < 200 || status > 299) return err("облако отказало: " + status_text(status));
    // Set only in a 2xx answer, so the status check above cannot hide it. It comes before the
    // client's own failure text, which would not name the real cause.
    if (failed) return std::move(*failed);
    if (!outcome.failure.empty()) return err(outcome.failure);
    // A longer body was already stopped in on_chunk, so past this line a stated size has been met
    // exactly. Without one, a short body shows only as a transfer failure or a wrong checksum.
    if (request.size_bytes && received < *request.size_bytes) return err(smaller_than_stated(request.file_name));
    if (!request.checksum.empty() && !dataio::same_checksum(sha.finish_hex(), request.checksum))
      return err("контрольная сумма " + request.file_name + " не совпала");
    // The last step, so that a file under the final name has passed every check above.
    GW_TRY_STATUS(temp->persist(target));
    return target_text;
  }
}

rt::Task<Result<std::string>> download_audio_to_folder(DownloadRequest request, TransferSettings settings) {
  auto link = parse_storage_url(request.url);
  if (!link.ok()) co_return std::move(link).error();
  if (!check_file_name(request.file_name).ok()) co_return err(std::string(kUnsafeName));
  // The job owns the link, the request and the settings, so it does not depend on the coroutine's
  // own copies.
  auto job = co_await rt::run_blocking(
      [link = std::move(link).value(), request = std::move(request), settings = std::move(settings)] {
        return download_blocking(link, request, settings);
      });
  // Covers a job that did not run to its end; errors of the download itself are in the value
  // returned below.
  if (!job.ok()) co_return err("не удалось скачать аудиофайл: " + job.error_text());
  co_return std::move(job).value();
}

}  // namespace gw::cloud_transfer
