#pragma once
// The error body of the plugins' JSON endpoints: {"error": text} (and "details" when present).

#include <optional>
#include <string>

#include "http/message.hpp"

namespace relay::api {

struct ErrorResponse {
  std::string error;
  std::optional<std::string> details;

  static ErrorResponse make(std::string message) { return ErrorResponse{std::move(message), std::nullopt}; }
  json::Value to_json() const;
  // The body as a JSON response with the given status.
  http::Response into_response(unsigned status) const;
};

// A JSON error answer: `status` with {"error": message}.
http::Response error_response(unsigned status, std::string message);

}  // namespace relay::api
