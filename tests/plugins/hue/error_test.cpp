#include "plugins/hue/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include "logging.hpp"
#include "plugins/hue/pairing.hpp"

namespace relay::plugins::hue {
namespace {

using E = HueError;

json::ReadError read_error(std::string_view text) {
  return json::from_text<HueResponse<Light>>(text).error();
}

HueApiErrors errors(std::initializer_list<std::string> descriptions) {
  HueApiErrors out;
  for (const auto& d : descriptions) out.entries.push_back(HueApiError{d});
  return out;
}

TEST(HueErrorTest, EveryKindHasItsStatusMessageAndDiagnosticForm) {
  struct Case {
    HueError error;
    unsigned status;
    std::string message;
    std::string debug;
    bool logged;
  };
  const http::ClientError timeout{http::ClientError::Kind::timeout, "https://192.168.1.2/clip/v2/resource/light",
                                  "Operation timed out"};
  const Case cases[] = {
      {E::BridgeNotPaired{}, 428, "No Hue bridge is paired", "BridgeNotPaired", false},
      {E::Store{Error("database is locked").context("Failed to read")}, 500,
       R"(Hue bridge store failed: Error { message: "Failed to read", causes: ["database is locked"] })",
       R"(Store(Error { message: "Failed to read", causes: ["database is locked"] }))", true},
      {E::Store{Error::from_errno(EMFILE).context("Failed to connect")}, 503,
       "Hue bridge store failed: too many open files",
       R"x(Store(Error { message: "Failed to connect", causes: ["Too many open files (os error 24)"] }))x", true},
      {E::StoredAddress{Error("invalid IP address syntax")}, 500,
       R"(Stored Hue bridge address is not an IP address: Error { message: "invalid IP address syntax" })",
       R"(StoredAddress(Error { message: "invalid IP address syntax" }))", true},
      {E::Transport{timeout}, 502,
       R"(Failed to reach the Hue bridge: HttpError { kind: Timeout, url: "https://192.168.1.2/clip/v2/resource/light", source: "Operation timed out" })",
       R"(Transport(HttpError { kind: Timeout, url: "https://192.168.1.2/clip/v2/resource/light", source: "Operation timed out" }))",
       true},
      {E::BridgeStatus{ResourceKind::Light, 503, "busy"}, 502,
       "Hue bridge returned HTTP 503 Service Unavailable for light: busy",
       R"(BridgeStatus { resource: Light, status: 503, body: "busy" })", true},
      {E::BridgeStatus{ResourceKind::Scene, 299, "odd"}, 502,
       "Hue bridge returned HTTP 299 <unknown status code> for scene: odd",
       R"(BridgeStatus { resource: Scene, status: 299, body: "odd" })", true},
      {E::CommandStatus{HueOperation::SetGroupAction, 400, "bad\n"}, 502,
       "Hue bridge rejected set group action: HTTP 400 Bad Request: bad\n",
       R"(CommandStatus { operation: SetGroupAction, status: 400, body: "bad\n" })", true},
      {E::Api{ResourceKind::GroupedLight, errors({"a", "b"})}, 502, "Hue bridge reported for grouped_light: a; b",
       R"(Api { resource: GroupedLight, errors: [HueApiError { description: "a" }, HueApiError { description: "b" }] })",
       true},
      {E::NotFound{ResourceKind::Light, "abc"}, 404, "Hue light abc not found",
       R"(NotFound { resource: Light, id: "abc" })", false},
      {E::NotExactlyOne{ResourceKind::Bridge, 0}, 502,
       "Hue bridge returned 0 bridge entries where exactly one was expected",
       "NotExactlyOne { resource: Bridge, count: 0 }", true},
      {E::Decode{ResourceKind::Other, read_error(R"({"errors":[]})")}, 502,
       R"(Failed to parse the Hue unknown response: ReadError { description: "missing field `data`", line: 1, column: 13 })",
       R"(Decode { resource: Other, source: ReadError { description: "missing field `data`", line: 1, column: 13 } })",
       true},
      {E::Validation{api::ValidationError(api::ValidationError::Kind::EmptyRequest)}, 400,
       "a state request must set at least one of on, brightness, brightness_delta, color", "Validation(EmptyRequest)",
       false},
      {E::InvalidBody{read_error("{")}, 400, "Invalid request JSON: EOF while parsing an object at line 1 column 1",
       R"(InvalidBody(ReadError { description: "EOF while parsing an object", line: 1, column: 1 }))", false},
  };

  log::init(log::Filter::at_least(log::Level::info), false);
  const bool logging = log::enabled(log::Level::error, "quorvane_relay::plugins::hue::error");
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.status(), c.status) << c.debug;
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
    ::testing::internal::CaptureStderr();
    http::Response answer = c.error.into_response();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, json::to_compact(json::Value{{"error", c.message}}));
    const std::string* retry = answer.headers.find("Retry-After");
    EXPECT_EQ(retry ? *retry : "", c.status == 503 ? "3" : "") << c.debug;
    if (logging) {
      EXPECT_EQ(log.find("Hue request failed") != std::string::npos, c.logged) << c.debug << "\n" << log;
      if (c.logged) {
        EXPECT_NE(log.find("quorvane_relay::plugins::hue::error"), std::string::npos) << log;
      }
    }
  }
}

TEST(HueErrorTest, CausesChainBelowTheMessage) {
  EXPECT_FALSE(HueError(E::NotFound{ResourceKind::Light, "x"}).cause());
  EXPECT_EQ(HueError(E::Transport{{http::ClientError::Kind::connect, "u", "refused"}}).cause(), "refused");
  const HueError store(E::Store{Error("disk I/O error").context("Failed to prepare")});
  EXPECT_EQ(store.to_error().chain(),
            (std::vector<std::string>{store.message(), "Failed to prepare", "disk I/O error"}));
  EXPECT_EQ(HueError(E::BridgeNotPaired{}).to_error().chain(), (std::vector<std::string>{"No Hue bridge is paired"}));
}

TEST(HueErrorTest, ApiErrorsJoinCutDescriptions) {
  EXPECT_EQ(errors({}).message(), "");
  EXPECT_EQ(errors({"a", "b"}).message(), "a; b");
  const std::string long_text(250, 'd');
  EXPECT_EQ(errors({long_text, "é"}).message(), std::string(200, 'd') + "...; é");
  const std::string wide = std::string(199, 'x') + "éé";  // the cut counts characters, not bytes
  EXPECT_EQ(errors({wide}).message(), std::string(199, 'x') + "é...");
}

TEST(HueErrorTest, EnvelopesReduceToDataOrOneItem) {
  auto envelope = [](std::size_t items, std::initializer_list<std::string> errs) {
    HueResponse<int> r;
    for (std::size_t i = 0; i < items; ++i) r.items.push_back(static_cast<int>(i) + 7);
    r.errors = errors(errs);
    return r;
  };
  auto outcome = [](auto result) -> std::string {
    if (result) return "ok";
    return result.error().message();
  };
  EXPECT_EQ(envelope(0, {}).data(ResourceKind::Light).value(), std::vector<int>{});
  EXPECT_EQ(envelope(2, {"x"}).data(ResourceKind::Light).value(), (std::vector<int>{7, 8}));
  EXPECT_EQ(outcome(envelope(0, {"x", "y"}).data(ResourceKind::Light)), "Hue bridge reported for light: x; y");
  EXPECT_EQ(envelope(1, {"x"}).single(ResourceKind::Scene).value(), 7);
  EXPECT_EQ(outcome(envelope(0, {"x"}).single(ResourceKind::Scene)), "Hue bridge reported for scene: x");
  EXPECT_EQ(outcome(envelope(0, {}).single(ResourceKind::Scene)),
            "Hue bridge returned 0 scene entries where exactly one was expected");
  EXPECT_EQ(outcome(envelope(2, {}).single(ResourceKind::Scene)),
            "Hue bridge returned 2 scene entries where exactly one was expected");
}

TEST(HueErrorTest, PairingErrorsAnswerWithThePairingBody) {
  struct Case {
    PairError error;
    unsigned status;
    std::string message;
  };
  const Case cases[] = {
      {PairError::NoBridgeFound{}, 503,
       "No Hue Bridge found on network. Ensure bridge is powered on and connected to the same network."},
      {PairError::Discovery{Error("socket refused").context("Failed to bind UDP socket for SSDP discovery")}, 500,
       "Discovery failed: Failed to bind UDP socket for SSDP discovery"},
      {PairError::ButtonNotPressed{}, 428, "Please press the button on your Hue Bridge and try again"},
      {PairError::BridgeError{"Empty response from bridge"}, 502, "Bridge error: Empty response from bridge"},
      {PairError::RequestFailed{"refused"}, 502, "Failed to communicate with bridge: refused"},
      {PairError::Store{HueError(E::Store{Error("full")})}, 500,
       R"(Failed to store bridge credentials: Hue bridge store failed: Error { message: "full" })"},
      {PairError::Store{HueError(E::Store{Error::from_errno(ENOMEM)})}, 503,
       "Failed to store bridge credentials: Hue bridge store failed: out of memory"},
      {PairError::InvalidBody{read_error("[")}, 400,
       "Invalid pairing request JSON: EOF while parsing a list at line 1 column 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.status(), c.status);
    EXPECT_EQ(c.error.message(), c.message);
    auto answer = c.error.into_response();
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, R"({"success":false,"error":)" + json::to_compact(json::Value(c.message)) + "}");
    // A store short of descriptors or memory may be tried again soon; no bridge found is no such thing.
    const std::string* retry = answer.headers.find("Retry-After");
    EXPECT_EQ(retry ? *retry : "", c.status == 503 && c.error.is<PairError::Store>() ? "3" : "") << c.message;
  }

  const PairingError failed(PairingError::RequestFailed{{http::ClientError::Kind::connect, "http://[fe80::1]:80/api",
                                                         "Couldn't connect to server"}});
  struct StepCase {
    PairingError error;
    std::string message, debug, pair_message;
  };
  const StepCase steps[] = {
      {PairingError::ButtonNotPressed{}, "Button not pressed on bridge", "ButtonNotPressed",
       "Please press the button on your Hue Bridge and try again"},
      {PairingError::BridgeError{"Bridge returned 404 Not Found: "}, "Bridge error: Bridge returned 404 Not Found: ",
       R"(BridgeError("Bridge returned 404 Not Found: "))", "Bridge error: Bridge returned 404 Not Found: "},
      {failed, "Request failed: Couldn't connect to server",
       R"(RequestFailed(HttpError { kind: Connect, url: "http://[fe80::1]:80/api", source: "Couldn't connect to server" }))",
       "Failed to communicate with bridge: Couldn't connect to server"},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(s.error.message(), s.message);
    EXPECT_EQ(s.error.debug(), s.debug);
    EXPECT_EQ(s.error.to_pair_error().message(), s.pair_message);
  }
  EXPECT_EQ(failed.cause(), "Couldn't connect to server");
  EXPECT_FALSE(PairingError(PairingError::ButtonNotPressed{}).cause());
}

}  // namespace
}  // namespace relay::plugins::hue
