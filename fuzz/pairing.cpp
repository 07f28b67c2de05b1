// The hosted service's answers to a pairing request. The input is the
// answer's content type (first line) and body (the rest). A success body that
// reads names every member; a refusal's body decodes, in whatever character
// set the content type names, to valid UTF-8 (UTF-8 bodies unchanged), and the
// message shown for it is valid UTF-8 too.
#include "check.hpp"
#include "cli/dynamic/pairing.hpp"
#include "util/utf8.hpp"

namespace dynamic = relay::cli::dynamic;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::string_view input = as_text(data, size);
  const auto end = input.find('\n');
  const std::string_view content_type = input.substr(0, end);
  const std::string_view body = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);

  if (auto pair = dynamic::parse_pair_response(body)) {
    FUZZ_CHECK(relay::util::is_valid_utf8(pair->workspace_id) && relay::util::is_valid_utf8(pair->websocket_url) &&
                   relay::util::is_valid_utf8(pair->operation_auth.api_key),
               "an answer's texts are not UTF-8");
  } else {
    FUZZ_CHECK(!pair.error().message().empty(), "a refusal without a reason");
  }

  const std::string text = dynamic::decode_body_text(body, content_type);
  FUZZ_CHECK(relay::util::is_valid_utf8(text), "a decoded body is not UTF-8");
  if (content_type.find(';') == std::string_view::npos && relay::util::is_valid_utf8(body))
    FUZZ_CHECK(text == body, "a UTF-8 body without a character set was changed");
  const std::string message = dynamic::pairing_error_message(text);
  FUZZ_CHECK(relay::util::is_valid_utf8(message), "a refusal's message is not UTF-8");
  FUZZ_CHECK(message == text || text.find('{') != std::string::npos, "a message taken from a body that is no object");
  return 0;
}
