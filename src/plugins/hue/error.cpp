#include "plugins/hue/error.hpp"

#include <fmt/format.h>

#include "logging.hpp"
#include "text.hpp"
#include "util/quote.hpp"
#include "util/visitor.hpp"

namespace relay::plugins::hue {

namespace {

constexpr std::string_view kTarget = "quorvane_relay::plugins::hue::error";

using util::Visitor;

// The lack of descriptors or memory that made the store fail, if that was it.
std::optional<Shortage> store_shortage(const HueError::Store& e) { return shortage_of(e.error); }

}  // namespace

std::string debug_error(const Error& error) {
  std::string out = fmt::format("Error {{ message: {}", util::debug_quoted(error.message()));
  auto causes = error.causes();
  if (!causes.empty()) {
    out += ", causes: [";
    for (std::size_t i = 0; i < causes.size(); ++i) out += (i ? ", " : "") + util::debug_quoted(causes[i]);
    out += "]";
  }
  return out + " }";
}

std::string HueApiErrors::message() const {
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += "; ";
    out += text::truncate_str(entries[i].description, 200);
  }
  return out;
}

std::string HueApiErrors::debug() const {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i)
    out += fmt::format("{}HueApiError {{ description: {} }}", i ? ", " : "", util::debug_quoted(entries[i].description));
  return out + "]";
}

unsigned HueError::status() const {
  return std::visit(Visitor{
                        [](const BridgeNotPaired&) { return 428u; },
                        [](const Store& e) { return store_shortage(e) ? 503u : 500u; },
                        [](const StoredAddress&) { return 500u; },
                        [](const NotFound&) { return 404u; },
                        [](const Validation&) { return 400u; },
                        [](const InvalidBody&) { return 400u; },
                        [](const auto&) { return 502u; },
                    },
                    kind_);
}

std::string HueError::message() const {
  return std::visit(
      Visitor{
          [](const BridgeNotPaired&) -> std::string { return "No Hue bridge is paired"; },
          [](const Store& e) {
            // A shortage is named in the relay's own words, without the system's text.
            auto shortage = store_shortage(e);
            return fmt::format("Hue bridge store failed: {}",
                               shortage ? std::string(shortage_text(*shortage)) : debug_error(e.error));
          },
          [](const StoredAddress& e) {
            return fmt::format("Stored Hue bridge address is not an IP address: {}", debug_error(e.error));
          },
          [](const Transport& e) { return fmt::format("Failed to reach the Hue bridge: {}", e.error.debug()); },
          [](const BridgeStatus& e) {
            return fmt::format("Hue bridge returned HTTP {} for {}: {}", http::status_text(e.status),
                               display_name(e.resource), e.body);
          },
          [](const CommandStatus& e) {
            return fmt::format("Hue bridge rejected {}: HTTP {}: {}", display_text(e.operation),
                               http::status_text(e.status), e.body);
          },
          [](const Api& e) {
            return fmt::format("Hue bridge reported for {}: {}", display_name(e.resource), e.errors.message());
          },
          [](const NotFound& e) { return fmt::format("Hue {} {} not found", display_name(e.resource), e.id); },
          [](const NotExactlyOne& e) {
            return fmt::format("Hue bridge returned {} {} entries where exactly one was expected", e.count,
                               display_name(e.resource));
          },
          [](const Decode& e) {
            return fmt::format("Failed to parse the Hue {} response: {}", display_name(e.resource),
                               e.source.debug());
          },
          [](const Validation& e) { return std::string(e.error.message()); },
          [](const InvalidBody& e) { return fmt::format("Invalid request JSON: {}", e.error.message()); },
      },
      kind_);
}

std::string HueError::debug() const {
  return std::visit(
      Visitor{
          [](const BridgeNotPaired&) -> std::string { return "BridgeNotPaired"; },
          [](const Store& e) { return "Store(" + debug_error(e.error) + ")"; },
          [](const StoredAddress& e) { return "StoredAddress(" + debug_error(e.error) + ")"; },
          [](const Transport& e) { return "Transport(" + e.error.debug() + ")"; },
          [](const BridgeStatus& e) {
            return fmt::format("BridgeStatus {{ resource: {}, status: {}, body: {} }}", diagnostic_name(e.resource),
                               e.status, util::debug_quoted(e.body));
          },
          [](const CommandStatus& e) {
            return fmt::format("CommandStatus {{ operation: {}, status: {}, body: {} }}",
                               diagnostic_name(e.operation), e.status, util::debug_quoted(e.body));
          },
          [](const Api& e) {
            return fmt::format("Api {{ resource: {}, errors: {} }}", diagnostic_name(e.resource), e.errors.debug());
          },
          [](const NotFound& e) {
            return fmt::format("NotFound {{ resource: {}, id: {} }}", diagnostic_name(e.resource), util::debug_quoted(e.id));
          },
          [](const NotExactlyOne& e) {
            return fmt::format("NotExactlyOne {{ resource: {}, count: {} }}", diagnostic_name(e.resource), e.count);
          },
          [](const Decode& e) {
            return fmt::format("Decode {{ resource: {}, source: {} }}", diagnostic_name(e.resource),
                               e.source.debug());
          },
          [](const Validation& e) { return fmt::format("Validation({})", e.error.debug()); },
          [](const InvalidBody& e) { return "InvalidBody(" + e.error.debug() + ")"; },
      },
      kind_);
}

std::optional<std::string> HueError::cause() const {
  return std::visit(Visitor{
                        [](const Store& e) -> std::optional<std::string> { return e.error.message(); },
                        [](const StoredAddress& e) -> std::optional<std::string> { return e.error.message(); },
                        [](const Transport& e) -> std::optional<std::string> { return e.error.message; },
                        [](const Decode& e) -> std::optional<std::string> { return e.source.message(); },
                        [](const Validation& e) -> std::optional<std::string> {
                          return std::string(e.error.message());
                        },
                        [](const InvalidBody& e) -> std::optional<std::string> { return e.error.message(); },
                        [](const auto&) -> std::optional<std::string> { return std::nullopt; },
                    },
                    kind_);
}

Error HueError::to_error() const {
  std::vector<std::string> chain;  // outermost first
  if (const auto* s = get<Store>()) chain = s->error.chain();
  else if (const auto* a = get<StoredAddress>()) chain = a->error.chain();
  else if (auto c = cause()) chain.push_back(std::move(*c));
  if (chain.empty()) return Error(message());
  Error error(chain.back());
  for (std::size_t i = chain.size() - 1; i-- > 0;) error = std::move(error).context(chain[i]);
  return std::move(error).context(message());
}

http::Response HueError::into_response() const {
  if (!is<BridgeNotPaired>() && !is<NotFound>() && !is<Validation>() && !is<InvalidBody>())
    RELAY_ERROR(kTarget, "Hue request failed", log::field("error", debug()));
  auto answer = api::error_response(status(), message());
  return status() == 503 ? api::retry_after_shortage(std::move(answer)) : answer;
}

unsigned PairError::status() const {
  return std::visit(Visitor{
                        [](const NoBridgeFound&) { return 503u; },
                        [](const Discovery&) { return 500u; },
                        [](const ButtonNotPressed&) { return 428u; },
                        [](const BridgeError&) { return 502u; },
                        [](const RequestFailed&) { return 502u; },
                        [](const Store& e) { return e.error.status() == 503 ? 503u : 500u; },
                        [](const InvalidBody&) { return 400u; },
                    },
                    kind_);
}

std::string PairError::message() const {
  return std::visit(
      Visitor{
          [](const NoBridgeFound&) -> std::string {
            return "No Hue Bridge found on network. Ensure bridge is powered on and connected to the same network.";
          },
          [](const Discovery& e) { return fmt::format("Discovery failed: {}", e.error.message()); },
          [](const ButtonNotPressed&) -> std::string {
            return "Please press the button on your Hue Bridge and try again";
          },
          [](const BridgeError& e) { return fmt::format("Bridge error: {}", e.text); },
          [](const RequestFailed& e) { return fmt::format("Failed to communicate with bridge: {}", e.text); },
          [](const Store& e) { return fmt::format("Failed to store bridge credentials: {}", e.error.message()); },
          [](const InvalidBody& e) { return fmt::format("Invalid pairing request JSON: {}", e.error.message()); },
      },
      kind_);
}

http::Response PairError::into_response() const {
  auto answer = http::Response::json(status(), api::PairResponse::failure(message()).to_json());
  return is<Store>() && status() == 503 ? api::retry_after_shortage(std::move(answer)) : answer;
}

}  // namespace relay::plugins::hue
