#include "plugins/hue/exchange.hpp"

#include <fmt/format.h>

#ifdef RELAY_TESTING
#include <cstdlib>

#include "util/decimal.hpp"
#include "util/quote.hpp"
#endif

namespace relay::plugins::hue {

namespace {

bool unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

std::string path_segment(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (unreserved(c)) out += c;
    else out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
  }
  return out;
}

bool is_success(unsigned status) { return status >= 200 && status <= 299; }

std::expected<std::uint16_t, http::ClientError> bridge_port([[maybe_unused]] const char* hook, std::uint16_t port) {
#ifdef RELAY_TESTING
  if (const char* text = std::getenv(hook); text && *text) {
    auto named = util::parse_u64(text);
    if (!named || *named == 0 || *named > 65535)
      return std::unexpected(http::ClientError{
          http::ClientError::Kind::builder, "",
          fmt::format("invalid {} {}", hook, util::debug_quoted(std::string_view(text)))});
    return static_cast<std::uint16_t>(*named);
  }
#endif
  return port;
}

}  // namespace relay::plugins::hue
