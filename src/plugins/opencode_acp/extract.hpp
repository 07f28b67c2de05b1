#pragma once
// The request extractors of the coding-agent routes: the JSON body and the URL
// query read into a record, their refusals answered as `invalid_request` with
// these routes' own error body.

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api/json.hpp"
#include "http/message.hpp"
#include "plugins/opencode_acp/api_error.hpp"

namespace relay::plugins::opencode_acp {

// The body as T through the relay's JSON body extractor; its refusal's text
// becomes the message ("Expected request with `Content-Type: application/json`",
// the reader's message with the failing member's path in front, ...).
template <class T>
boost::asio::awaitable<std::expected<T, AcpApiError>> acp_json(relay::http::Request& req) {
  auto body = co_await api::json_body<T>(req);
  if (!body) co_return std::unexpected(AcpApiError::make(AcpErrorCode::InvalidRequest, body.error().message()));
  co_return std::move(*body);
}

// The request's query as T (through `T::parse`, which takes the query without
// its "?", or none); the body is not looked at.
template <class T>
std::expected<T, AcpApiError> acp_query(const relay::http::Request& req) {
  auto query = T::parse(req.query());
  if (!query) {
    return std::unexpected(
        AcpApiError::make(AcpErrorCode::InvalidRequest, "Failed to deserialize query string: " + query.error()));
  }
  return std::move(*query);
}

}  // namespace relay::plugins::opencode_acp
