#pragma once
// application/x-www-form-urlencoded: the name/value pairs of a query as the URL Standard reads and
// writes them.

#include <string>
#include <string_view>
#include <vector>

namespace gw::url {

struct FormPair {
  std::string name;
  std::string value;

  bool operator==(const FormPair&) const = default;
};

// Pairs split at "&" (empty pieces skipped), name and value at the first "="; "+" reads as a space and
// percent escapes are decoded; bytes that do not form UTF-8 become U+FFFD.
std::vector<FormPair> parse_form(std::string_view input);

// Pairs joined by "&" as name "=" value; a space becomes "+", and every byte but ASCII letters, digits
// and "*-._" is percent-encoded with upper-case digits.
std::string serialize_form(const std::vector<FormPair>& pairs);

}  // namespace gw::url
