#include "server/request_head.hpp"

#include <iterator>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "util/ascii.hpp"

namespace relay::server {

namespace {

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

void prepare_parser(RequestParser& parser) {
  parser.header_limit(64 * 1024);
  // The body's limit is the reader's to choose; the parser's default of 1 MiB
  // would refuse a larger Content-Length with the head already.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
}

std::optional<unsigned> framing_refusal(const RequestParser& parser) {
  const auto& head = parser.get();
  auto [first, last] = head.equal_range(boost::beast::http::field::transfer_encoding);
  if (first == last) return std::nullopt;
  if (std::next(first) == last && util::iequals_ascii(first->value(), "chunked"))
    return parser.chunked() ? std::nullopt : std::optional<unsigned>(400);

  // The codings of every field in order: each element as written, and its name.
  std::vector<std::pair<std::string_view, std::string_view>> codings;
  for (auto field = first; field != last; ++field) {
    std::string_view rest = field->value();
    for (;;) {
      auto comma = rest.find(',');
      std::string_view element = trim_ows(rest.substr(0, comma));
      if (!element.empty()) {
        std::string_view name = trim_ows(element.substr(0, element.find(';')));
        if (!http::is_token(name)) return 400;
        codings.emplace_back(element, name);
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (codings.empty() || !util::iequals_ascii(codings.back().first, "chunked")) return 400;
  for (std::size_t i = 0; i + 1 < codings.size(); ++i)
    if (util::iequals_ascii(codings[i].second, "chunked")) return 400;  // chunked applies once
  // Chunked alone but written otherwise (empty list elements) is not read either.
  return codings.size() > 1 ? 501 : 400;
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
