// `hue pair` against the fake bridges and discovery: the retries while the
// link button is not pressed, the bridge question, the record stored and both
// report forms. The application key shows in no output.
#include <regex>

#include <fmt/format.h>

#include "cli/hue.hpp"
#include "cli/hue/hue_cli.hpp"
#include "auth/key_store.hpp"
#include "support/run.hpp"
#include "util/ip.hpp"

namespace relay::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::string_view kButton = "Press the link button on your Hue Bridge, then press Enter to continue... ";
constexpr std::string_view kRetry = "Bridge says the link button was not pressed; retrying in 5s ({}/{})\n";
constexpr std::string_view kNeverAccepted =
    "Error: The Hue Bridge never accepted the pairing; press the link button and run this again.\n";

std::size_t key_requests(const hue::FakeBridge& bridge) {
  std::size_t n = 0;
  for (const auto& r : bridge.requests()) n += r["method"] == "POST" && r["path"] == "/api";
  return n;
}

// The human block, with the record id it printed.
std::optional<std::string> paired_block(const std::string& text, std::string_view address, std::string_view id) {
  const std::regex form(fmt::format("Paired with Hue Bridge:\n\n  Record ID: ([A-Za-z0-9_-]{{21}})\n"
                                    "  Address:   {}\n  Bridge ID: {}\n$",
                                    address, id));
  std::smatch m;
  if (!std::regex_search(text, m, form)) return std::nullopt;
  return m[1].str();
}

class HuePairTest : public HueCliTest {
 protected:
  // The hooks for a run inside this process, removed again at the end of the test.
  void set_hooks() {
    for (const auto& [name, value] : env()) {
      if (!name.starts_with("QUORVANE_RELAY_TEST_")) continue;
      ::setenv(name.c_str(), value->c_str(), 1);
      set_.push_back(name);
    }
    ::setenv("no_proxy", "127.0.0.1,127.0.0.2,127.0.0.3", 1);
  }
  void TearDown() override {
    for (const auto& name : set_) ::unsetenv(name.c_str());
  }
  std::vector<std::string> set_;

  void expect_no_key(const RunResult& r) const {
    EXPECT_EQ(r.out.find(hue::kAppKey), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(hue::kAppKey), std::string::npos) << r.err;
  }
  void answer_discovery(const json& entries) const { discovery().answer(200, entries.dump()); }
};

TEST_F(HuePairTest, RetriesEveryFiveSecondsUntilTheButtonIsPressedThenStoresTheRecord) {
  store(record("127.0.0.3", hue::kOtherConfigBridgeId));  // replaced by the new pairing
  main().press_button(2);                                 // the third request succeeds
  const auto started = std::chrono::steady_clock::now();
  auto r = hue({"pair", "--ip", "127.0.0.2"}, "\n");
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string lines = std::string(kButton) + fmt::format(kRetry, 1, 6) + fmt::format(kRetry, 2, 6);
  ASSERT_TRUE(r.out.starts_with(lines)) << r.out;  // no search, no list: the question comes first
  auto id = paired_block(r.out.substr(lines.size()), "127.0.0.2", hue::kConfigBridgeId);
  ASSERT_TRUE(id) << r.out;
  EXPECT_GE(took, 10s);
  EXPECT_EQ(key_requests(main()), 3u);
  expect_no_key(r);

  auto kept = stored();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->id, *id);
  EXPECT_EQ(util::ip_text(kept->ip_address), "127.0.0.2");
  EXPECT_EQ(kept->api_key, hue::kAppKey);
  EXPECT_EQ(kept->bridge_id, hue::kConfigBridgeId);
  EXPECT_EQ(kept->last_connected_at, kept->paired_at);
  EXPECT_GE(kept->paired_at, util::utc_now() - 1min);
}

struct FailureCase {
  std::string name;
  std::vector<std::string> args;
  json script;          // the main fake's answers
  std::string err;      // what the program reports
  std::size_t requests;  // key requests the main fake received
};

TEST_F(HuePairTest, FailedAttemptsEndAtOnceAndKeepTheEarlierBridge) {
  const std::vector<FailureCase> cases = {
      {"no attempt count still asks once", {"pair", "--ip", "127.0.0.2", "--attempts", "0"}, json::object(),
       std::string(kNeverAccepted), 1},
      {"one attempt asks once", {"pair", "--ip", "127.0.0.2", "--attempts", "1"}, json::object(),
       std::string(kNeverAccepted), 1},
      {"another bridge error is not retried", {"pair", "--ip", "127.0.0.2"},
       {{"POST /api", {{"body", R"([{"error":{"type":7,"address":"/","description":"invalid value"}}])"}}}},
       "Error: Bridge error: invalid value\n", 1},
      {"an error status is not retried", {"pair", "--ip", "127.0.0.2"},
       {{"POST /api", {{"status", 503}, {"body", "busy"}}}}, "Error: Bridge error: Bridge returned 503 Service Unavailable: busy\n", 1},
      {"a closed port is not retried", {"pair", "--ip", "127.0.0.4"}, json::object(), "Error: Request failed: ", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    store(record("127.0.0.3", hue::kOtherConfigBridgeId));
    main().script(c.script);
    auto r = hue(c.args, "\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kButton);  // no retry line
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_EQ(key_requests(main()), c.requests);
    auto kept = stored();
    ASSERT_TRUE(kept);
    EXPECT_EQ(util::ip_text(kept->ip_address), "127.0.0.3");
  }
}

TEST_F(HuePairTest, TheLastAttemptRefusedEndsTheCommandAfterOneRetryLine) {
  auto r = hue({"pair", "--ip", "127.0.0.2", "--attempts", "2"}, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, std::string(kButton) + fmt::format(kRetry, 1, 2));
  EXPECT_EQ(r.err, kNeverAccepted);
  EXPECT_EQ(key_requests(main()), 2u);
  EXPECT_FALSE(stored());
}

TEST_F(HuePairTest, AnUnreadableIdentifierLeavesTheBridgeIdUnknownInBothForms) {
  const json failing = {{fmt::format("GET /api/{}/config", hue::kAppKey), {{"status", 500}, {"body", "no"}}}};
  main().script(failing);
  main().press_button();
  auto human = hue({"pair", "--ip", "127.0.0.2"}, "\n");
  ASSERT_EQ(human.status, 0) << human.err;
  EXPECT_TRUE(paired_block(human.out, "127.0.0.2", "unknown")) << human.out;
  ASSERT_TRUE(stored());
  EXPECT_EQ(stored()->bridge_id, std::nullopt);

  auto json_run = hue({"pair", "--ip", "127.0.0.2", "--format", "json"}, "\n");
  ASSERT_EQ(json_run.status, 0) << json_run.err;
  ASSERT_TRUE(json_run.out.starts_with(kButton)) << json_run.out;
  const auto line = json_run.out.substr(kButton.size());
  auto kept = stored();
  ASSERT_TRUE(kept);
  EXPECT_NE(kept->id, human.out.substr(human.out.find("Record ID: ") + 11, 21));  // a new record
  EXPECT_EQ(line, fmt::format(R"({{"id":"{}","ip_address":"127.0.0.2","bridge_id":null,"paired_at":"{}"}})" "\n",
                              kept->id, util::format_rfc3339(kept->paired_at, util::TimeStyle::z_auto)));
  expect_no_key(json_run);
}

TEST_F(HuePairTest, OneDiscoveredBridgeIsTakenWithoutAQuestionAndLendsItsIdWhenTheBridgeGivesNone) {
  answer_discovery(json::array({{{"id", hue::kBridgeId}, {"internalipaddress", "127.0.0.2"}}}));
  main().script({{fmt::format("GET /api/{}/config", hue::kAppKey), {{"status", 404}}}});
  main().press_button();
  auto r = hue({"pair"}, "");  // the end of input answers the link-button question
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string head = "Searching for Hue Bridges\u2026\nFound bridge at 127.0.0.2\n" + std::string(kButton);
  ASSERT_TRUE(r.out.starts_with(head)) << r.out;
  EXPECT_TRUE(paired_block(r.out.substr(head.size()), "127.0.0.2", hue::kBridgeId)) << r.out;
  EXPECT_EQ(discovery().requests(), std::vector<std::string>{"GET /"});
  EXPECT_TRUE(ssdp().requests().empty());
}

struct ChoiceCase {
  std::string name;
  std::string input;
  std::size_t refusals;      // "Enter a number" lines before the outcome
  std::optional<int> paired;  // the bridge chosen, or none when the command gives up
};

TEST_F(HuePairTest, SeveralBridgesAreListedAndAskedForUntilANumberInRangeIsGiven) {
  const std::string listing = fmt::format("Searching for Hue Bridges\u2026\n  1) 127.0.0.2 ({})\n  2) 127.0.0.3 ({})\n",
                                          hue::kBridgeId, hue::kOtherBridgeId);
  const std::string question = "Select a bridge [1-2]: ";
  const std::string refused = question + "Enter a number between 1 and 2.\n";
  const std::vector<ChoiceCase> cases = {
      {"numbers out of range and words are asked again", "0\nabc\n-1\n1.5\n3\n+\n 2 \n\n", 6, 2},
      {"a plus sign and leading zeros", "+02\n", 0, 2},
      {"the first bridge", "1\n\n", 0, 1},
      {"a blank line gives up", " \n2\n", 0, std::nullopt},
      {"the end of input gives up", "5\n", 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    answer_discovery(json::array({{{"id", hue::kBridgeId}, {"internalipaddress", "127.0.0.2"}},
                                  {{"id", hue::kOtherBridgeId}, {"internalipaddress", "127.0.0.3"}}}));
    main().press_button();
    other().press_button();
    store(record("127.0.0.4"));  // what a command that gives up leaves in place
    auto r = hue({"pair"}, c.input);
    std::string expected = listing;
    for (std::size_t i = 0; i < c.refusals; ++i) expected += refused;
    expected += question;
    if (!c.paired) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, expected);
      EXPECT_EQ(r.err, "Error: stdin closed while choosing a bridge; pass --ip <address> instead.\n");
      EXPECT_EQ(key_requests(main()) + key_requests(other()), 0u);
      EXPECT_EQ(util::ip_text(stored().value().ip_address), "127.0.0.4");
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    expected += kButton;
    ASSERT_TRUE(r.out.starts_with(expected)) << r.out;
    const bool second = *c.paired == 2;
    EXPECT_TRUE(paired_block(r.out.substr(expected.size()), second ? "127.0.0.3" : "127.0.0.2",
                             second ? hue::kOtherConfigBridgeId : hue::kConfigBridgeId))
        << r.out;
    EXPECT_EQ(key_requests(main()), second ? 0u : 1u);
    EXPECT_EQ(key_requests(other()), second ? 1u : 0u);
  }
}

TEST_F(HuePairTest, WithJsonTheQuestionsStillShowAndTheRecordIsTheLastLine) {
  answer_discovery(json::array({{{"internalipaddress", "127.0.0.2"}}, {{"internalipaddress", "127.0.0.2"}}}));
  main().press_button(1);
  auto r = hue({"pair", "--format", "json"}, "2\n\n");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string head = "Searching for Hue Bridges\u2026\n  1) 127.0.0.2\n  2) 127.0.0.2\nSelect a bridge [1-2]: " +
                           std::string(kButton) + fmt::format(kRetry, 1, 6);
  ASSERT_TRUE(r.out.starts_with(head)) << r.out;
  const std::regex form(R"(\{"id":"[A-Za-z0-9_-]{21}","ip_address":"127\.0\.0\.2",)"
                          R"("bridge_id":"ECB5FAFFFE0A1B2C","paired_at":"[0-9T:.-]+Z"\}\n)");
  EXPECT_TRUE(std::regex_match(r.out.substr(head.size()), form)) << r.out;
  expect_no_key(r);
}

// In process, with a short discovery time-out: nothing answers the search.
TEST_F(HuePairTest, NoBridgeFoundEndsTheCommandAndStoresNothing) {
  set_hooks();
  auto keys = run_sync(auth::KeyStore::open(home_.state_db())).value();
  const plugins::hue::HueBridgeStore bridges(keys.pool());
  const cli::hue::HuePairCommand command;
  auto result = run_sync(command.run(bridges, cli::hue::PairTiming{200ms, 10ms}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "No Hue Bridge found on the network. Check the bridge is powered on and on this network, or pass --ip "
            "<address>.");
  EXPECT_EQ(discovery().requests(), std::vector<std::string>{"GET /"});
  EXPECT_EQ(ssdp().requests().size(), 1u);  // the search went to the responder, which stays silent
  EXPECT_FALSE(run_sync(bridges.get_bridge()).value());
}

// In process, with short waits: the default six requests, five waits between them.
TEST_F(HuePairTest, ByDefaultTheBridgeIsAskedSixTimes) {
  set_hooks();
  const cli::hue::HuePairCommand command;
  auto result = run_sync(command.pair_with_retries({std::nullopt, util::parse_ip_literal("127.0.0.2").value()}, 10ms));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "The Hue Bridge never accepted the pairing; press the link button and run this again.");
  EXPECT_EQ(key_requests(main()), 6u);
}

}  // namespace
}  // namespace relay::testing
