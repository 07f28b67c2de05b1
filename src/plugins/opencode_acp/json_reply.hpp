#pragma once
// A coding-agent route's answer: a response record as compact JSON, or the
// error body of the failure.

#include <expected>

#include "http/message.hpp"
#include "json/writer.hpp"
#include "plugins/opencode_acp/api_error.hpp"

namespace relay::plugins::opencode_acp {

// `status` with `body` written compactly; a record that cannot be written (a
// path that is not UTF-8) is answered 500 `internal`.
template <class T>
relay::http::Response json_reply(unsigned status, const T& body) {
  auto text = json::to_text(body);
  if (!text) return AcpApiError::make(AcpErrorCode::Internal, text.error().message()).into_response();
  relay::http::Response res;
  res.status = status;
  res.headers.add("content-type", "application/json");
  res.body = std::move(*text);
  return res;
}

}  // namespace relay::plugins::opencode_acp
