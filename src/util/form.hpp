#pragma once
// application/x-www-form-urlencoded text, as URL queries carry it.

#include <string>
#include <string_view>
#include <vector>

namespace relay::util {

// '+' is a space and "%XX" a byte; a '%' not followed by two hex digits stays
// as it is. Decoded bytes that are not UTF-8 are replaced as `utf8_lossy` does.
std::string form_decode(std::string_view text);

struct FormPair {
  std::string name;
  std::string value;
};

// The pairs of a query, decoded, in order: pieces between '&' that are empty
// are skipped, a piece without '=' is a name with the empty value.
std::vector<FormPair> form_pairs(std::string_view query);

}  // namespace relay::util
