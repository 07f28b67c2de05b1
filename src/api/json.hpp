#pragma once
// The JSON request-body extractor: a typed record from a request that declares
// a JSON content type, or the reason for refusing it (always answered 400).

#include <cstdint>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api/types.hpp"
#include "http/message.hpp"
#include "json/bind.hpp"

namespace relay::api {

// The body limit of handlers whose plugin sets none of its own.
inline constexpr std::uint64_t kDefaultExtractorLimit = 2097152;

struct JsonBodyError {
  enum class Kind { missing_content_type, body_unreadable, syntax, data } kind;
  std::string text;

  const std::string& message() const { return text; }
  // 400 with {"error": message}.
  http::Response into_response() const { return error_response(400, text); }
};

// True for "application/json" and "application/<anything>+json", parameters allowed.
bool has_json_content_type(const http::Request& req);

// The reader's refusal as the extractor reports it: "path: message", or the message alone.
JsonBodyError from_read_error(const json::ReadError& error);

namespace detail {
boost::asio::awaitable<std::expected<std::string_view, JsonBodyError>> json_bytes(http::Request& req,
                                                                                  std::uint64_t limit);
}

// Reads the body as T: only the first JSON value is read, what follows is ignored.
template <class T>
boost::asio::awaitable<std::expected<T, JsonBodyError>> json_body(http::Request& req,
                                                                  std::uint64_t limit = kDefaultExtractorLimit) {
  auto bytes = co_await detail::json_bytes(req, limit);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  auto value = json::from_prefix<T>(*bytes);
  if (!value) co_return std::unexpected(from_read_error(value.error()));
  co_return std::move(*value);
}

}  // namespace relay::api
