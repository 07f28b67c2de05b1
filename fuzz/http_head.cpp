// A request as the HTTP server reads it off a connection: the head with the
// listener's parser and limits, then the body under a reader's limit. A head
// that parses gives a request whose method is a token, whose target holds
// only the bytes the broker road also accepts (no control character, space
// or DEL) and splits into path and query, and whose fields carry no line end;
// a body that completes is at most its limit and as long as its length says;
// a Transfer-Encoding that is served is read as chunked.
#include <boost/beast/http/error.hpp>

#include "check.hpp"
#include "server/request_head.hpp"
#include "server/signed_request.hpp"

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

namespace {

constexpr std::size_t kBodyLimit = 1 << 16;

// Feeds `text` to the parser until it stops: none left, an error, or the part wanted is done.
std::string_view feed(relay::server::RequestParser& parser, std::string_view text, bool head_only,
                      boost::beast::error_code& ec) {
  while (!text.empty() && !(head_only ? parser.is_header_done() : parser.is_done())) {
    std::size_t used = parser.put(asio::buffer(text.data(), text.size()), ec);
    text.remove_prefix(used);
    if (ec == bhttp::error::need_more) {
      ec = {};
      if (used == 0) break;  // waits for bytes that are not there
    } else if (ec) {
      break;
    }
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  relay::server::RequestParser parser;
  relay::server::prepare_parser(parser);
  boost::beast::error_code ec;
  std::string_view rest = feed(parser, as_text(data, size), true, ec);
  if (ec || !parser.is_header_done()) return 0;

  const relay::http::Request req = relay::server::to_request(parser.get());
  FUZZ_CHECK(relay::http::is_token(req.method), "a method that is not a token");
  FUZZ_CHECK(!req.target.empty(), "an empty target");
  for (char c : req.target) {
    auto b = static_cast<unsigned char>(c);
    FUZZ_CHECK(b > 0x20 && b != 0x7F, "a target byte that the broker road refuses");
  }
  std::string joined(req.path());
  if (auto query = req.query()) joined.append("?").append(*query);
  FUZZ_CHECK(joined == req.target, "path and query do not make the target");
  FUZZ_CHECK(req.version == 10 || req.version == 11, "a version other than 1.0 or 1.1");
  for (const auto& field : req.headers.all()) {
    FUZZ_CHECK(relay::http::is_token(field.name), "a field name that is not a token");
    FUZZ_CHECK(field.value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos,
               "a field value with a line end or NUL");
  }
  (void)relay::server::read_signed_headers(req.headers);

  // A head whose framing is refused ends the connection; one that is served
  // with a Transfer-Encoding has its body read as chunked, never by length.
  if (auto refusal = relay::server::framing_refusal(parser)) {
    FUZZ_CHECK(*refusal == 400 || *refusal == 501, "a framing refusal other than 400 or 501");
    return 0;
  }
  if (parser.get().count(bhttp::field::transfer_encoding) > 0)
    FUZZ_CHECK(parser.chunked(), "a Transfer-Encoding served but not read as chunked");

  // The body, as ConnectionBody reads it under a limit.
  if (parser.content_length() && *parser.content_length() > kBodyLimit) return 0;  // refused before reading
  parser.body_limit(kBodyLimit);
  rest = feed(parser, rest, false, ec);
  if (!ec && !parser.is_done()) {
    parser.put_eof(ec);
  }
  if (ec || !parser.is_done()) return 0;
  const std::string& body = parser.get().body();
  FUZZ_CHECK(body.size() <= kBodyLimit, "a body beyond its limit");
  if (auto length = parser.content_length()) FUZZ_CHECK(body.size() == *length, "a body of another length than said");
  return 0;
}
