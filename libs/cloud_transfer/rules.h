#pragma once
// Which addresses and names from the front end and from storage servers a transfer accepts: storage
// links, the name a download is stored under, and the targets of redirects.

#include <string_view>

#include "base/result.h"
#include "url/url.h"

namespace gw::cloud_transfer {

inline constexpr std::string_view kBadLink = "Неверная ссылка хранилища";
inline constexpr std::string_view kNeedsHttps = "Хранилище должно использовать HTTPS";
inline constexpr std::string_view kUnsafeName = "Облако вернуло небезопасное имя файла";
inline constexpr std::string_view kBadRedirect = "Облако вернуло неверное перенаправление.";
inline constexpr std::string_view kUnsafeRedirect = "Облако перенаправило на небезопасный адрес.";

// An absolute https link without credentials; plain http only to this machine (localhost, 127.0.0.0/8,
// [::1]).
Result<url::Url> parse_storage_url(std::string_view text);

// A name that is safe as one file name on every system the library may move to.
Status check_file_name(std::string_view name);

struct Redirect {
  url::Url next;
  bool keep_authorization = false;
};

// The Location resolved against the current URL. https anywhere, http only from http, no credentials;
// the authorization goes along only to the same origin.
Result<Redirect> resolve_redirect(const url::Url& current, std::string_view location, bool authorization_attached);

}  // namespace gw::cloud_transfer
