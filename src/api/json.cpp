#include "api/json.hpp"

#include <algorithm>

#include "util/ascii.hpp"

namespace relay::api {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool has_json_content_type(const http::Request& req) {
  auto value = req.headers.find_valid("content-type");
  if (!value) return false;
  std::string_view essence = trim(value->substr(0, value->find(';')));
  auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  std::string type = util::to_lower_ascii(essence.substr(0, slash));
  std::string subtype = util::to_lower_ascii(essence.substr(slash + 1));
  if (!http::is_token(type) || !http::is_token(subtype)) return false;
  if (type != "application") return false;
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

JsonBodyError from_read_error(const json::ReadError& error) {
  return JsonBodyError{error.is_data() ? JsonBodyError::Kind::data : JsonBodyError::Kind::syntax,
                       error.message_with_path()};
}

namespace detail {

boost::asio::awaitable<std::expected<std::string_view, JsonBodyError>> json_bytes(http::Request& req,
                                                                                  std::uint64_t limit) {
  if (!has_json_content_type(req))
    co_return std::unexpected(JsonBodyError{JsonBodyError::Kind::missing_content_type,
                                            "Expected request with `Content-Type: application/json`"});
  auto bytes = co_await req.read_body(limit);
  if (!bytes) co_return std::unexpected(JsonBodyError{JsonBodyError::Kind::body_unreadable, bytes.error().message()});
  co_return *bytes;
}

}  // namespace detail
}  // namespace relay::api
