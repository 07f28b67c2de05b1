#include "api/types.hpp"

namespace relay::api {

json::Value ErrorResponse::to_json() const {
  json::Value body = json::Value::object();
  body["error"] = error;
  if (details) body["details"] = *details;
  return body;
}

http::Response ErrorResponse::into_response(unsigned status) const { return http::Response::json(status, to_json()); }

http::Response error_response(unsigned status, std::string message) {
  return ErrorResponse::make(std::move(message)).into_response(status);
}

}  // namespace relay::api
