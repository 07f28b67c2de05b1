// Which Transfer-Encoding of a parsed request head the listener refuses, and with what.
#include "server/request_head.hpp"

#include <boost/asio/buffer.hpp>
#include <gtest/gtest.h>

namespace relay::server {
namespace {

// The refusal of the head with these extra fields, or -1 when the parser itself refuses the head.
int refusal_of(std::string_view fields) {
  const std::string head = "POST /x HTTP/1.1\r\nHost: t\r\n" + std::string(fields) + "\r\n";
  RequestParser parser;
  prepare_parser(parser);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(head), ec);
  if (ec || !parser.is_header_done()) return -1;
  return static_cast<int>(framing_refusal(parser).value_or(0));
}

TEST(FramingRefusal, OnlyExactlyChunkedIsReadAndAnUnknownCodingBeforeItIs501) {
  const std::pair<std::string_view, int> cases[] = {
      {"", 0},
      {"Content-Length: 3\r\n", 0},
      {"Transfer-Encoding: chunked\r\n", 0},
      {"Transfer-Encoding: Chunked\r\n", 0},
      {"Transfer-Encoding:  chunked \r\n", 0},
      // Where the body ends cannot be told: 400.
      {"Transfer-Encoding: chunked, identity\r\n", 400},
      {"Transfer-Encoding: identity\r\n", 400},
      {"Transfer-Encoding: gzip\r\n", 400},
      {"Transfer-Encoding: chunked, gzip\r\n", 400},
      {"Transfer-Encoding:\r\n", 400},
      {"Transfer-Encoding: , chunked\r\n", 400},
      {"Transfer-Encoding: chunked;x=1\r\n", 400},
      {"Transfer-Encoding: b@d, chunked\r\n", 400},
      {"Transfer-Encoding: gzip, chunked, chunked\r\n", 400},
      // Chunked ends it, after a coding not implemented here: 501.
      {"Transfer-Encoding: gzip, chunked\r\n", 501},
      {"Transfer-Encoding: x-unknown ,chunked\r\n", 501},
      {"Transfer-Encoding: gzip;level=1, chunked\r\n", 501},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 501},
      // A Transfer-Encoding beside a Content-Length, or chunked twice, the parser refuses (the listener answers 400).
      {"Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", -1},
      {"Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", -1},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", -1},
  };
  for (const auto& [fields, status] : cases) EXPECT_EQ(refusal_of(fields), status) << fields;
}

}  // namespace
}  // namespace relay::server
