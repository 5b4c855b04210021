#pragma once
// Downloading one audio file from a storage link into the media library: the link and name rules, a
// file already there, redirects followed by our own rules, and the body streamed through SHA-256 into a
// temporary file that takes the final name only when the checksum holds. A body longer than the length
// the repertoire states (without one, longer than any audio file), one that comes too slowly or one that
// takes too long is given up.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/runtime.h"
#include "cloud_transfer/http_client.h"
#include "url/url.h"

namespace gw::cloud_transfer {

inline constexpr std::string_view kTooManyRedirects = "Облако отправило слишком много перенаправлений.";
inline constexpr std::string_view kNoConnection = "Не удалось подключиться к облаку. Проверьте соединение.";
inline constexpr std::string_view kRedirectWithoutAddress = "Облако вернуло перенаправление без адреса.";
inline constexpr std::string_view kTooSlow = "Облако передаёт файл слишком медленно. Проверьте соединение.";
inline constexpr std::string_view kTooLong = "Облако не передало файл за отведённое время. Проверьте соединение.";
// With the file name.
std::string larger_than_stated(const std::string& file_name);
std::string smaller_than_stated(const std::string& file_name);
// A body of no stated length past the transfer settings' unstated_size_limit.
std::string larger_than_any_audio(const std::string& file_name);

struct DownloadRequest {
  std::string url;
  std::string authorization;  // the Authorization header's value; empty: none
  std::string folder;         // created when missing
  std::string file_name;
  std::string checksum;                     // expected SHA-256 in hexadecimal; empty: none
  std::optional<std::uint64_t> size_bytes;  // the length the repertoire gives the file; nothing: unknown
};

// Answers the stored file's path: the folder joined with the file name.
rt::Task<Result<std::string>> download_audio_to_folder(DownloadRequest request, TransferSettings settings);

// Everything after the link and name checks, on the calling thread.
Result<std::string> download_blocking(const url::Url& link, const DownloadRequest& request,
                                      const TransferSettings& settings);

}  // namespace gw::cloud_transfer
