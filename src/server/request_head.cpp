#include "server/request_head.hpp"

#include <limits>

namespace relay::server {

void prepare_parser(RequestParser& parser) {
  parser.header_limit(64 * 1024);
  // The body's limit is the reader's to choose; the parser's default of 1 MiB
  // would refuse a larger Content-Length with the head already.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
}

http::Request to_request(const boost::beast::http::request<boost::beast::http::string_body>& head) {
  http::Request out;
  out.method = std::string(head.method_string());
  out.target = std::string(head.target());
  out.version = head.version();
  for (const auto& field : head) out.headers.add(std::string(field.name_string()), std::string(field.value()));
  return out;
}

}  // namespace relay::server
