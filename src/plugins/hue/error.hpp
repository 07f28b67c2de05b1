#pragma once
// The errors of the Hue plugin, and the bridge's reply envelope that the
// bridge client reduces to its data or to an error.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "api/types.hpp"
#include "error.hpp"
#include "http/client.hpp"
#include "http/message.hpp"
#include "json/bind.hpp"
#include "json/reader.hpp"
#include "plugins/hue/types.hpp"

namespace relay::plugins::hue {

// One error entry of a bridge envelope.
struct HueApiError {
  std::string description;
};

// The error entries of one envelope, read as a plain JSON array.
struct HueApiErrors {
  std::vector<HueApiError> entries;

  bool empty() const { return entries.empty(); }
  // The descriptions, each cut to 200 characters, joined with "; "; "" for none.
  std::string message() const;
  // "[HueApiError { description: \"a\" }, ...]".
  std::string debug() const;
};

// The error of every bridge and store operation: a kind with a fixed status and message.
class HueError {
 public:
  struct BridgeNotPaired {};
  struct Store {
    Error error;  // the database failure (or the protected key's)
  };
  struct StoredAddress {
    Error error;  // the address parse failure
  };
  struct Transport {
    http::ClientError error;
  };
  struct BridgeStatus {
    ResourceKind resource;
    std::uint16_t status;
    std::string body;  // cut to 500 characters by the producer
  };
  struct CommandStatus {
    HueOperation operation;
    std::uint16_t status;
    std::string body;
  };
  struct Api {
    ResourceKind resource;
    HueApiErrors errors;
  };
  struct NotFound {
    ResourceKind resource;
    std::string id;
  };
  struct NotExactlyOne {
    ResourceKind resource;
    std::uint64_t count;
  };
  struct Decode {
    ResourceKind resource;
    json::ReadError source;
  };
  struct Validation {
    api::ValidationError error;
  };
  struct InvalidBody {
    json::ReadError error;
  };
  using Kind = std::variant<BridgeNotPaired, Store, StoredAddress, Transport, BridgeStatus, CommandStatus, Api,
                            NotFound, NotExactlyOne, Decode, Validation, InvalidBody>;

  template <class K>
    requires std::is_constructible_v<Kind, K>
  HueError(K kind) : kind_(std::move(kind)) {}

  const Kind& kind() const { return kind_; }
  template <class K>
  bool is() const {
    return std::holds_alternative<K>(kind_);
  }
  template <class K>
  const K* get() const {
    return std::get_if<K>(&kind_);
  }

  // 428, 500, 502, 404 or 400 by kind; 503 for a store that lacked descriptors or memory.
  unsigned status() const;
  // "No Hue bridge is paired", "Hue bridge returned HTTP 503 Service Unavailable for light: busy", ...
  std::string message() const;
  // The kind's name with its values: "NotFound { resource: Light, id: \"abc\" }", "Transport(HttpError { ... })".
  std::string debug() const;
  // The plain message of the wrapped failure (Store, StoredAddress, Transport, Decode,
  // Validation, InvalidBody), or none.
  std::optional<std::string> cause() const;
  // The message with the wrapped failure's chain below it, for command-line reports.
  Error to_error() const;
  // Logs "Hue request failed" at ERROR (except BridgeNotPaired, NotFound, Validation and
  // InvalidBody), then answers the status with {"error": message} (a 503 with Retry-After).
  http::Response into_response() const;

 private:
  Kind kind_;
};

template <class T>
using HueResult = std::expected<T, HueError>;

// The envelope of every reply of the bridge's resource interface.
template <class T>
struct HueResponse {
  std::vector<T> items;  // "data"
  HueApiErrors errors;

  // A non-empty data list (errors dropped); Api for no data with errors; else empty.
  HueResult<std::vector<T>> data(ResourceKind resource) && {
    if (items.empty() && !errors.empty()) return std::unexpected(HueError(HueError::Api{resource, std::move(errors)}));
    return std::move(items);
  }
  // Exactly one item (errors dropped); Api for no data with errors; else NotExactlyOne.
  HueResult<T> single(ResourceKind resource) && {
    if (items.empty() && !errors.empty()) return std::unexpected(HueError(HueError::Api{resource, std::move(errors)}));
    if (items.size() != 1) return std::unexpected(HueError(HueError::NotExactlyOne{resource, items.size()}));
    return std::move(items.front());
  }
};

// The error of the pairing route, answered with the pairing body.
class PairError {
 public:
  struct NoBridgeFound {};
  struct Discovery {
    Error error;  // only its outermost message is shown
  };
  struct ButtonNotPressed {};
  struct BridgeError {
    std::string text;
  };
  struct RequestFailed {
    std::string text;
  };
  struct Store {
    HueError error;
  };
  struct InvalidBody {
    json::ReadError error;
  };
  using Kind = std::variant<NoBridgeFound, Discovery, ButtonNotPressed, BridgeError, RequestFailed, Store, InvalidBody>;

  template <class K>
    requires std::is_constructible_v<Kind, K>
  PairError(K kind) : kind_(std::move(kind)) {}

  const Kind& kind() const { return kind_; }
  template <class K>
  bool is() const {
    return std::holds_alternative<K>(kind_);
  }

  // 503, 500, 428, 502 or 400 by kind (a store short of descriptors or memory: 503 with Retry-After).
  unsigned status() const;
  std::string message() const;
  // The status with {"success": false, "error": message}; nothing is logged.
  http::Response into_response() const;

 private:
  Kind kind_;
};

// A relay error's diagnostic form: `Error { message: "...", causes: ["..."] }`.
std::string debug_error(const Error& error);

}  // namespace relay::plugins::hue

namespace relay::json {

template <>
struct Binding<plugins::hue::HueApiError> {
  using T = plugins::hue::HueApiError;
  static constexpr std::string_view name = "HueApiError";
  static constexpr auto members = std::tuple{required("description", &T::description)};
};

template <>
struct Binding<plugins::hue::HueApiErrors> {
  static bool read(Reader& r, plugins::hue::HueApiErrors& out) { return json::read(r, out.entries); }
};

template <class T>
struct Binding<plugins::hue::HueResponse<T>> {
  using R = plugins::hue::HueResponse<T>;
  static constexpr std::string_view name = "HueResponse";
  static constexpr auto members = std::tuple{required("data", &R::items), member("errors", &R::errors)};
};

}  // namespace relay::json
