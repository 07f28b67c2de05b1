#pragma once
// The messages of the broker link: what the relay sends (`ClientMessage`) and
// what it accepts from the broker (`ServerMessage`), each one JSON object
// tagged by "type" and carried in one WebSocket text frame.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "error.hpp"
#include "events/relay_event.hpp"
#include "http/answer_budget.hpp"
#include "json/reader.hpp"

namespace relay::dynamic_connector {

// Header fields as (name, value) pairs in order; a JSON array of two-string arrays.
using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// The broker's login challenge; its texts are signed exactly as received.
struct Challenge {
  std::string session_id;
  std::string nonce;
  std::string issued_at;
  std::string expires_at;
  bool operator==(const Challenge&) const = default;
};

// The broker's answer to a good signature.
struct Authenticated {
  std::uint64_t session_generation = 0;
  std::uint64_t heartbeat_interval_ms = 0;
  bool operator==(const Authenticated&) const = default;
};

// A request of the broker for the relay's API ("type": "request").
struct BrokerRequest {
  std::string id;
  std::string method;
  std::string path;
  HeaderPairs headers;      // empty when the member is absent
  std::string body_base64;  // empty when the member is absent
  bool operator==(const BrokerRequest&) const = default;
};

// An error the broker reports ("type": "error").
struct BrokerError {
  std::string code;
  std::string message;
  bool operator==(const BrokerError&) const = default;
};

// A message from the broker.
struct ServerMessage {
  std::variant<Challenge, Authenticated, BrokerRequest, BrokerError> kind;
};

// A message to the broker.
struct ClientMessage {
  // The first message of a session; its texts are views of values that outlive the message.
  struct Hello {
    std::string_view relay_identity_id;
    std::string_view machine_id;
    std::string_view public_key_alg;
    std::string_view version;
    json::Value capabilities;
  };
  struct Authenticate {
    std::string signature;
  };
  struct Heartbeat {
    std::uint64_t session_generation = 0;
    std::string sent_at;
    json::Value capabilities;
  };
  // The local answer to a broker request.
  struct Response {
    std::string id;
    std::uint16_t status = 0;
    HeaderPairs headers;
    std::string body_base64;
    // What the answer holds of the answer budget, until the link has written
    // this message (or dropped it with its session).
    http::AnswerBudget::Share share{};
  };
  // A broker request that could not be served.
  struct Error {
    std::string id;
    std::string message;
  };
  struct Event {
    events::RelayEvent event;
  };

  std::variant<Hello, Authenticate, Heartbeat, Response, Error, Event> kind;
};

// The message as compact JSON: "type" first, then the kind's members in order.
// Fails when a text cannot be written as JSON (it is not valid UTF-8).
Result<std::string> write_client_message(const ClientMessage& message);

// Reads one received text frame. The error describes what was wrong with the
// text (the caller wraps it; the detail goes neither to the broker nor the log).
Result<ServerMessage> read_server_message(std::string_view text);

}  // namespace relay::dynamic_connector
