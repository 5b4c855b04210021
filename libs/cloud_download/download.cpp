/*
 * Fetches one file over HTTP into a folder and answers with its path. The coroutine checks the
 * address and the file name, then hands the work to a blocking job. That job takes a file already
 * there if it fits the request; otherwise it follows redirects itself and hashes the body while
 * writing it to a temporary file. The final name is given only after status, transfer and checksum
 * have passed, so a failed download leaves no partial file under it.
 */
#include "cloud_download/download.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "base/files.h"
#include "cloud_download/rules.h"
#include "dataio/digest.h"
#include "dataio/sha256.h"

namespace gw::cloud_download {
namespace {

namespace fs = std::filesystem;

constexpr int kMaxRedirects = 5;

Error other_file_there(const std::string& file_name) {
  return err("В медиатеке уже есть другой файл «" + file_name +
             "». Выберите отдельную папку для получения репертуара.");
}

// A header value may hold TAB and any byte from 0x20 up but DEL.
bool header_value_ok(std::string_view v) {
  // Read as unsigned, so that a byte such as 0xD0 counts as 208 and passes; as a signed char it
  // would be negative and fall below 0x20.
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

}  // namespace

// Expects a file name that is already checked: it is joined to the folder as it stands, and an
// absolute one would replace the folder.
Result<std::string> download_blocking(const url::Url& link, const DownloadRequest& request,
                                      const TransferSettings& settings) {
  const fs::path folder(request.folder);
  if (!request.folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return err(request.folder + ": " + os_error_text(ec.value()));
  }
  const fs::path target = folder / request.file_name;
  const std::string target_text = target.string();

  // Only a regular file can be the file asked for; a folder or device of that name is somebody else's.
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return other_file_there(request.file_name);
    // Without a checksum there is nothing to compare, so the file there is accepted unread.
    if (request.checksum.empty()) return target_text;
    GW_TRY(auto digest, dataio::hash_file_blocking(target_text));
    if (dataio::same_checksum(digest.checksum, request.checksum)) return target_text;
    return other_file_there(request.file_name);
  }

  GW_TRY(HttpClient client, HttpClient::create(settings));
  url::Url current = link;
  bool attached = !request.authorization.empty();
  for (int redirects = 0;; ++redirects) {
    // Passes 0 to 5 each send a request, so five redirects are followed and a sixth ends in this
    // error.
    if (redirects > kMaxRedirects) return err(std::string(kTooManyRedirects));
    std::vector<Header> headers;
    if (attached) {
      if (!header_value_ok(request.authorization)) return err(std::string(kNoConnection));
      headers.push_back({"Authorization", request.authorization});
    }

    std::optional<TempFile> temp;
    std::optional<Error> failed;  // our own failure while receiving, which ended the transfer
    dataio::Sha256 sha;
    const auto on_head = [&](const ResponseHead& head) {
      // A redirect or refusal gets no temporary file; its status is read from the outcome after
      // the transfer.
      if (head.status < 200 || head.status > 299) return false;
      auto created = TempFile::create_in(folder, {.prefix = ".tmp", .mode = 0666});
      if (!created.ok()) {
        failed = std::move(created).error();
        return false;
      }
      temp.emplace(std::move(created).value());
      return true;
    };
    // Relies on on_head having returned true, since only then does `temp` hold a file.
    const auto on_chunk = [&](std::span<const std::uint8_t> bytes) -> Status {
      sha.update(bytes);
      auto written = temp->write_all(bytes);
      if (!written.ok()) failed = written.error();
      return written;
    };
    const Outcome outcome = client.get(current, headers, on_head, on_chunk);

    if (!outcome.head) return err(std::string(kNoConnection));
    const long status = outcome.head->status;
    if (status >= 300 && status <= 399) {
      const std::string* location = outcome.head->find("location");
      if (!location || !location_ok(*location)) return err(std::string(kRedirectWithoutAddress));
      GW_TRY(Redirect next, resolve_redirect(current, *location, attached));
      current = std::move(next.next);
      // The next request carries the authorization only if the redirect's rules keep it.
      attached = next.keep_authorization;
      continue;
    }
    if (status < 200 || status > 299) return err("облако отказало: " + status_text(status));
    // From here on every return drops `temp`, which deletes the temporary file unless it was moved.
    if (failed) return std::move(*failed);
    // Checked after `failed`, so an error of our own, such as a full disk, is reported in its own
    // words.
    if (!outcome.failure.empty()) return err(outcome.failure);
    if (!request.checksum.empty() && !dataio::same_checksum(sha.finish_hex(), request.checksum))
      return err("контрольная сумма " + request.file_name + " не совпала");
    GW_TRY_STATUS(temp->persist(target));
    return target_text;
  }
}

// The arguments are taken by value and moved into the job, so nothing refers to the caller's
// objects while the coroutine is suspended.
rt::Task<Result<std::string>> download_audio_to_folder(DownloadRequest request, TransferSettings settings) {
  auto link = parse_storage_url(request.url);
  if (!link.ok()) co_return std::move(link).error();
  if (!check_file_name(request.file_name).ok()) co_return err(std::string(kUnsafeName));
  auto job = co_await rt::run_blocking([link = std::move(link).value(), request = std::move(request),
                                        settings = std::move(settings)] {
    return download_blocking(link, request, settings);
  });
  // Two results are nested: this one tells whether the job itself ran, the inner one how the
  // download went.
  if (!job.ok()) co_return err("не удалось скачать аудиофайл: " + job.error_text());
  co_return std::move(job).value();
}

}  // namespace gw::cloud_download
