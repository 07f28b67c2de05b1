// Reading the pairing API's answers: the success record, and the text and
// message of a refusal.
#include "cli/dynamic/pairing.hpp"

#include <iconv.h>

#include <cerrno>
#include <vector>

#include "json/bind.hpp"
#include "util/ascii.hpp"
#include "util/quote.hpp"
#include "util/utf8.hpp"

namespace relay::json {

template <>
struct Binding<cli::dynamic::OperationAuth> {
  using T = cli::dynamic::OperationAuth;
  static constexpr std::string_view name = "OperationAuth";
  static constexpr auto members = std::tuple{required("api_key", &T::api_key),
                                             required("workspace_public_key", &T::workspace_public_key),
                                             required("key_name", &T::key_name)};
};

template <>
struct Binding<cli::dynamic::PairResponse> {
  using T = cli::dynamic::PairResponse;
  static constexpr std::string_view name = "PairResponse";
  static constexpr auto members = std::tuple{
      required("workspace_id", &T::workspace_id), required("connection_id", &T::connection_id),
      required("relay_identity_id", &T::relay_identity_id), required("websocket_url", &T::websocket_url),
      required("operation_auth", &T::operation_auth)};
};

}  // namespace relay::json

namespace relay::cli::dynamic {
namespace {

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The "charset" parameter of a media type, unquoted; empty when there is none.
std::string charset_of(std::string_view content_type) {
  std::size_t semi = content_type.find(';');
  while (semi != std::string_view::npos) {
    content_type.remove_prefix(semi + 1);
    semi = content_type.find(';');
    std::string_view param = trim_ows(content_type.substr(0, semi));
    std::size_t eq = param.find('=');
    if (eq == std::string_view::npos || util::to_lower_ascii(trim_ows(param.substr(0, eq))) != "charset") continue;
    std::string_view value = trim_ows(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return {};
}

bool is_utf8_label(std::string_view label) {
  std::string l = util::to_lower_ascii(label);
  return l.empty() || l == "utf-8" || l == "utf8" || l == "unicode-1-1-utf-8";
}

// Converts with iconv; a byte that does not decode becomes U+FFFD and is skipped.
// None when iconv does not know the character set.
std::optional<std::string> iconv_to_utf8(std::string_view body, const std::string& charset) {
  iconv_t cd = ::iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  std::vector<char> buffer(4096);
  char* in = const_cast<char*>(body.data());  // iconv's signature; the input is only read
  std::size_t in_left = body.size();
  // Every round consumes input, skips a byte or fills the buffer, so the loop ends.
  while (in_left > 0) {
    char* next = buffer.data();
    std::size_t out_left = buffer.size();
    std::size_t rc = ::iconv(cd, &in, &in_left, &next, &out_left);
    int err = errno;
    out.append(buffer.data(), static_cast<std::size_t>(next - buffer.data()));
    if (rc != static_cast<std::size_t>(-1) || err == E2BIG) continue;
    // EILSEQ, or EINVAL for a sequence cut off at the end: replace one byte.
    out += "\xEF\xBF\xBD";
    ++in;
    --in_left;
    ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  // The closing shift sequence of a stateful encoding.
  for (int round = 0; round < 4; ++round) {
    char* next = buffer.data();
    std::size_t out_left = buffer.size();
    std::size_t rc = ::iconv(cd, nullptr, nullptr, &next, &out_left);
    int err = errno;
    out.append(buffer.data(), static_cast<std::size_t>(next - buffer.data()));
    if (rc != static_cast<std::size_t>(-1) || err != E2BIG) break;
  }
  ::iconv_close(cd);
  return out;
}

}  // namespace

Result<PairResponse> parse_pair_response(std::string_view body) {
  auto parsed = json::from_text<PairResponse>(body);
  if (!parsed) return fail(json::to_error(parsed.error()));
  return std::move(*parsed);
}

std::string pairing_error_message(std::string_view body) {
  auto parsed = json::from_text<json::Value>(body);
  if (!parsed) return std::string(body);
  const json::Value& value = *parsed;
  const json::Value* candidate = nullptr;
  if (value.is_object()) {
    auto error = value.find("error");
    if (error != value.end() && error->is_object()) {
      auto message = error->find("message");
      if (message != error->end() && message->is_string()) candidate = &*message;
    }
    if (candidate == nullptr) {
      auto message = value.find("message");
      if (message != value.end() && message->is_string()) candidate = &*message;
    }
  }
  if (candidate != nullptr) {
    const std::string& text = candidate->get_ref<const std::string&>();
    if (!util::trim_unicode_space(text).empty()) return text;
  }
  return std::string(body);
}

std::string decode_body_text(std::string_view body, std::string_view content_type) {
  std::string charset = charset_of(content_type);
  if (!is_utf8_label(charset)) {
    // Some of glibc's decoders (UCS-4, WCHAR_T) pass values beyond U+10FFFF
    // through as overlong sequences, so the result is checked like any text.
    if (auto converted = iconv_to_utf8(body, charset)) return util::utf8_lossy(*converted);
  }
  return util::utf8_lossy(body);
}

}  // namespace relay::cli::dynamic
