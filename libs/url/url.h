#pragma once
// URLs as browsers parse them (the WHATWG URL Standard): absolute parsing and parsing against a base,
// with the standard's host handling (IPv4 shorthand such as 127.1, compressed IPv6, internationalised
// domains through UTS 46) and its serialisation. No state override: the setters of the standard's API
// are not needed here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gw::url {

class Url {
 public:
  // The scheme in lower case, without ":".
  const std::string& scheme() const { return scheme_; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  // The serialised host: a domain, dotted IPv4, bracketed IPv6, an opaque host, or "" (file URLs);
  // nothing when the URL has no host at all.
  const std::optional<std::string>& host() const { return host_; }
  // The explicit port; a scheme's default port is never kept.
  std::optional<std::uint16_t> port() const { return port_; }
  // The explicit port, else the scheme's default (80, 443, 21), else nothing.
  std::optional<std::uint16_t> port_or_default() const;
  bool is_special() const;
  bool has_opaque_path() const { return opaque_path_; }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  // The serialisations the standard's URL object reports.
  std::string href() const;
  std::string href_without_fragment() const;
  std::string protocol() const { return scheme_ + ":"; }
  std::string host_and_port() const;  // the "host" attribute
  std::string hostname() const { return host_.value_or(""); }
  std::string port_text() const { return port_ ? std::to_string(*port_) : ""; }
  std::string pathname() const;
  std::string search() const;
  std::string hash() const;

 private:
  friend class Parser;

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::vector<std::string> path_;  // segments; one element holding the whole path when opaque
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// The URL, or nothing when the input is not a valid URL (alone, or relative to `base`). Input that is
// not valid UTF-8 is read with U+FFFD in place of each invalid sequence.
std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

// The standard's scheme default port: 80 for http and ws, 443 for https and wss, 21 for ftp.
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace gw::url
