// `dynamic pair` and `dynamic status` as a user runs them: the real program on a
// temporary home against a fake pairing API on loopback, the settings file,
// the key file and the state database looked at afterwards.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <array>
#include <fstream>
#include <regex>
#include <set>

#include "auth/key_store.hpp"
#include "cli/run_binary.hpp"
#include "config/model.hpp"
#include "json/bind.hpp"
#include "support/files.hpp"
#include "support/pairing_api.hpp"
#include "support/relay_server.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "util/base64.hpp"

namespace relay::testing {
namespace {

std::string public_key_of_seed(std::string_view seed_base64) {
  auto seed = util::base64_decode(seed_base64);
  if (!seed || seed->size() != 32) return "not a seed";
  std::array<std::uint8_t, 32> pk{};
  std::array<std::uint8_t, 64> sk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed->data());
  return util::base64_encode(pk);
}

using Answer = PairingAnswer;

struct Recorded {
  std::string method, path, body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (std::equal(n.begin(), n.end(), name.begin(), name.end(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        return v;
    }
    return std::nullopt;
  }
};

class DynamicPairTest : public ::testing::Test {
 protected:
  std::string base(std::string_view rest = "") const { return api_.base(rest); }

  void reply(unsigned status, std::string body, std::optional<std::string> content_type = "application/json",
             json::Value extra = json::Value::object()) {
    json::Value r = {{"status", status}, {"body", std::move(body)}};
    r["content_type"] = content_type ? json::Value(*content_type) : json::Value(nullptr);
    r.update(extra);
    api_.reply(r);
  }
  void reply(const Answer& answer) { api_.reply(answer); }

  std::vector<Recorded> requests() const {
    std::vector<Recorded> out;
    std::ifstream in(api_.requests_file());
    for (std::string line; std::getline(in, line);) {
      auto v = json::Value::parse(line);
      Recorded r{v["method"], v["path"], v["body"], {}};
      for (const auto& h : v["headers"]) r.headers.emplace_back(h[0], h[1]);
      out.push_back(std::move(r));
    }
    return out;
  }

  RunResult relay(std::vector<std::string> args) {
    // The pairing API is on loopback: no proxy from the caller's environment.
    return run_relay(args, home_.env({{"http_proxy", std::nullopt},
                                      {"HTTP_PROXY", std::nullopt},
                                      {"https_proxy", std::nullopt},
                                      {"HTTPS_PROXY", std::nullopt},
                                      {"all_proxy", std::nullopt},
                                      {"ALL_PROXY", std::nullopt}}));
  }
  RunResult pair(std::vector<std::string> extra) {
    extra.insert(extra.begin(), {"dynamic", "pair"});
    return relay(std::move(extra));
  }

  std::filesystem::path key_file() const { return home_.config_dir() / "dynamic-relay-ed25519.key"; }

  config::Config settings() const {
    auto parsed = config::from_text(slurp(home_.config_file()));
    EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().report());
    return parsed ? *parsed : config::Config{};
  }

  // Names in the configuration folder: no temporary key file may stay behind.
  std::vector<std::string> folder() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(home_.config_dir()))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::optional<std::string> bound_key(const std::string& api_key) const {
    using Found = std::optional<std::string>;
    return run_sync([](std::filesystem::path db, std::string key) -> boost::asio::awaitable<Found> {
      auto store = co_await auth::KeyStore::open(db);
      if (!store) co_return std::nullopt;
      auto found = co_await store->find_active_public_key(key);
      if (!found || !*found) co_return std::nullopt;
      co_return util::base64_encode((*found)->bytes());
    }(home_.state_db(), api_key));
  }

  // An earlier successful pairing; answers its key file's content.
  std::string pair_once(const Answer& answer = {}) {
    reply(answer);
    auto r = pair({"earlier-code", "--api-base-url", base()});
    EXPECT_EQ(r.status, 0) << r.err;
    return slurp(key_file());
  }

  RelayHome home_;
  FakePairingApi api_;
};

std::string human_text(const Answer& a, const std::string& machine_id) {
  return "Dynamic Relay paired successfully.\n\nConnection: " + a.connection_id + "\nRelay identity: " +
         a.relay_identity_id + "\n\nMachine: " + machine_id + "\nBroker websocket: " + a.websocket_url +
         "\nOperation key: " + a.key_name + "\n\nNext: run `quorvane-relay serve` on this machine.\n";
}

TEST_F(DynamicPairTest, PairsSavesTheSectionStoresTheKeyAndPrintsTheText) {
  Answer answer;
  reply(answer);
  const std::string typed = base("//");
  auto r = pair({" code 42 ", "--api-base-url", typed});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");  // nothing logged

  auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].path, "/api/relay/dynamic/pair");
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  EXPECT_EQ(sent[0].header("authorization"), std::nullopt);
  auto body = json::Value::parse(sent[0].body);
  std::vector<std::string> members;
  for (const auto& [name, value] : body.items()) members.push_back(name);
  EXPECT_EQ(members, (std::vector<std::string>{"pairing_code", "machine_id", "machine_label", "public_key_alg",
                                               "public_key", "capabilities"}));
  EXPECT_EQ(body["pairing_code"], " code 42 ");
  const std::string machine_id = body["machine_id"];
  EXPECT_TRUE(std::regex_match(machine_id, std::regex("machine_[A-Za-z0-9_-]{16}"))) << machine_id;
  EXPECT_TRUE(body["machine_label"].is_null());
  EXPECT_EQ(body["public_key_alg"], "ed25519");
  EXPECT_EQ(body["capabilities"], json::Value::array());
  // Compact, exactly as the members were checked above.
  EXPECT_EQ(sent[0].body, json::to_compact(body));

  EXPECT_EQ(r.out, human_text(answer, machine_id));
  EXPECT_EQ(r.out.find(answer.api_key), std::string::npos);

  config::DynamicConfig expected{.enabled = true,
                                 .api_base_url = typed,
                                 .websocket_url = answer.websocket_url,
                                 .relay_identity_id = answer.relay_identity_id,
                                 .connection_id = answer.connection_id,
                                 .workspace_id = answer.workspace_id,
                                 .machine_id = machine_id,
                                 .private_key_path = key_file()};
  EXPECT_EQ(settings().dynamic, expected);
  EXPECT_EQ(slurp(home_.config_file()).find(answer.api_key), std::string::npos);

  struct stat st {};
  ASSERT_EQ(::stat(key_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::string key_text = slurp(key_file());
  ASSERT_EQ(key_text.size(), 45u);
  EXPECT_EQ(key_text.back(), '\n');
  EXPECT_EQ(public_key_of_seed(key_text.substr(0, 44)), body["public_key"]);

  EXPECT_EQ(bound_key(answer.api_key), answer.workspace_public_key);
  EXPECT_EQ(folder(), (std::vector<std::string>{"config.json", "config.json.lock", "dynamic-relay-ed25519.key", "state.db"}));

  auto status = relay({"dynamic", "status"});
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out, "{\n"
                        "  \"enabled\": true,\n"
                        "  \"configured\": true,\n"
                        "  \"api_base_url\": \"" + typed + "\",\n"
                        "  \"websocket_url\": \"wss://broker.example.com/ws\",\n"
                        "  \"workspace_id\": \"ws_123\",\n"
                        "  \"connection_id\": \"conn_456\",\n"
                        "  \"relay_identity_id\": \"rid_789\",\n"
                        "  \"machine_id\": \"" + machine_id + "\",\n"
                        "  \"private_key_configured\": true\n"
                        "}\n");
}

TEST_F(DynamicPairTest, TheRequestCarriesNoHeaderButTheContentTypeAndWhatHttpNeeds) {
  reply(Answer{});
  auto r = pair({"code", "--api-base-url", base()});
  ASSERT_EQ(r.status, 0) << r.err;
  auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  std::set<std::string> names;
  for (auto [name, value] : sent[0].headers) {
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    names.insert(name);
  }
  EXPECT_EQ(names, (std::set<std::string>{"content-length", "content-type", "host"}));
}

TEST_F(DynamicPairTest, JsonSummaryWithALabelAndABaseUrlWithAPath) {
  Answer answer;
  answer.key_name = "ops \"key\"";
  reply(answer);
  const std::string typed = base("/tenant/v1/");
  auto r = pair({"code", "--api-base-url", typed, "--label", "Kitchen PC", "--format", "json"});
  ASSERT_EQ(r.status, 0) << r.err;

  auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/tenant/v1/api/relay/dynamic/pair");
  auto body = json::Value::parse(sent[0].body);
  EXPECT_EQ(body["machine_label"], "Kitchen PC");
  const std::string machine_id = body["machine_id"];
  EXPECT_EQ(r.out, "{\n"
                   "  \"enabled\": true,\n"
                   "  \"workspace_id\": \"ws_123\",\n"
                   "  \"connection_id\": \"conn_456\",\n"
                   "  \"relay_identity_id\": \"rid_789\",\n"
                   "  \"machine_id\": \"" + machine_id + "\",\n"
                   "  \"api_base_url\": \"" + typed + "\",\n"
                   "  \"websocket_url\": \"wss://broker.example.com/ws\",\n"
                   "  \"operation_key_name\": \"ops \\\"key\\\"\"\n"
                   "}\n");
  EXPECT_EQ(settings().dynamic.api_base_url, typed);
}

TEST_F(DynamicPairTest, ASecondPairingReusesTheMachineIdAndReplacesTheKey) {
  std::string first_key = pair_once();
  Answer second;
  second.connection_id = "conn_second";
  second.api_key = "relay_second_operation_key";
  reply(second);
  auto r = pair({"code-2", "--api-base-url", base()});
  ASSERT_EQ(r.status, 0) << r.err;

  auto sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  auto first_body = json::Value::parse(sent[0].body), second_body = json::Value::parse(sent[1].body);
  EXPECT_EQ(second_body["machine_id"], first_body["machine_id"]);
  EXPECT_NE(second_body["public_key"], first_body["public_key"]);
  std::string key_text = slurp(key_file());
  EXPECT_NE(key_text, first_key);
  EXPECT_EQ(public_key_of_seed(key_text.substr(0, 44)), second_body["public_key"]);
  EXPECT_EQ(settings().dynamic.connection_id, "conn_second");
  EXPECT_EQ(settings().dynamic.machine_id, first_body["machine_id"].get<std::string>());
  EXPECT_EQ(bound_key(second.api_key), second.workspace_public_key);
}

TEST_F(DynamicPairTest, AnExistingMachineIdIsSentAndKeptEvenWithTheLinkOff) {
  for (std::string existing : {"machine_existing", ""}) {
    config::Config preset;
    preset.dynamic.enabled = false;
    preset.dynamic.machine_id = existing;
    home_.write_config(preset);
    reply(Answer{});
    auto r = pair({"code", "--api-base-url", base()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json::Value::parse(requests().back().body)["machine_id"], existing);
    EXPECT_EQ(settings().dynamic.machine_id, existing);
  }
}

TEST_F(DynamicPairTest, ARefusalNamesTheStatusAndTheServiceMessage) {
  struct Case {
    unsigned status;
    std::string body;
    std::optional<std::string> content_type;
    std::string error;
    json::Value extra = json::Value::object();
  } cases[] = {
      {400, R"({"error":{"message":"invalid pairing code"}})", "application/json",
       "Pairing failed (400 Bad Request): invalid pairing code"},
      {403, R"({"message":"workspace locked"})", "application/json",
       "Pairing failed (403 Forbidden): workspace locked"},
      {409, R"({"error":{"message":" "},"message":"taken"})", "application/json",
       R"(Pairing failed (409 Conflict): {"error":{"message":" "},"message":"taken"})"},
      {502, "<html><body>Bad gateway</body></html>", "text/html",
       "Pairing failed (502 Bad Gateway): <html><body>Bad gateway</body></html>"},
      {404, "", std::nullopt, "Pairing failed (404 Not Found): "},
      {599, "odd", "text/plain", "Pairing failed (599 <unknown status code>): odd"},
      {400, "", "text/plain; charset=iso-8859-1", "Pairing failed (400 Bad Request): caf\xC3\xA9",
       {{"body_hex", "636166e9"}}},
      // A redirect is a refusal too; the new location is never asked.
      {307, "moved", "text/plain", "Pairing failed (307 Temporary Redirect): moved",
       {{"headers", json::Value::array({json::Value::array({"Location", "/elsewhere/api/relay/dynamic/pair"})})}}},
  };
  config::Config preset;
  preset.server.port = 4321;
  home_.write_config(preset);
  const std::string before = slurp(home_.config_file());
  std::size_t asked = 0;
  for (const auto& c : cases) {
    reply(c.status, c.body, c.content_type, c.extra);
    auto r = pair({"code", "--api-base-url", base()});
    EXPECT_EQ(r.status, 1) << c.error;
    EXPECT_EQ(r.err, "Error: " + c.error + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(requests().size(), ++asked) << c.error;
    EXPECT_EQ(slurp(home_.config_file()), before) << c.error;
    EXPECT_EQ(folder(), std::vector<std::string>{"config.json"}) << c.error;
  }
}

TEST_F(DynamicPairTest, AnUnreadableAnswerChangesNothing) {
  Answer a;
  std::string full = a.body();
  auto without = [&](std::string_view member) {
    std::string text = full;
    auto at = text.find(member);
    EXPECT_NE(at, std::string::npos);
    return text.erase(at, member.size());
  };
  struct Case {
    unsigned status;
    std::string body, cause_start;
  } cases[] = {
      {204, "", "EOF while parsing a value"},
      {200, without(R"("workspace_id":"ws_123",)"), "missing field `workspace_id`"},
      {201, without(R"(,"key_name":"Tamsek workspace")"), "missing field `key_name`"},
      {200, R"(["ws"])", "invalid length 1, expected struct PairResponse with 5 elements"},
      {200, R"(true)", "invalid type: boolean `true`, expected struct PairResponse"},
  };
  pair_once();
  const std::string settings_before = slurp(home_.config_file()), key_before = slurp(key_file());
  const auto folder_before = folder();
  for (const auto& c : cases) {
    reply(c.status, c.body);
    auto r = pair({"code", "--api-base-url", base()});
    EXPECT_EQ(r.status, 1);
    const std::string head = "Error: failed to parse dynamic relay pairing response\n\nCaused by:\n    ";
    EXPECT_EQ(r.err.substr(0, head.size() + c.cause_start.size()), head + c.cause_start) << r.err;
    EXPECT_EQ(slurp(home_.config_file()), settings_before) << c.body;
    EXPECT_EQ(slurp(key_file()), key_before) << c.body;
    EXPECT_EQ(folder(), folder_before) << c.body;
  }
}

TEST_F(DynamicPairTest, AKeyThatCannotBeStoredRestoresTheEarlierPairing) {
  Answer earlier;
  std::string key_before = pair_once(earlier);
  const std::string settings_before = slurp(home_.config_file());
  struct Case {
    void (*spoil)(Answer&);
    std::string cause;
  } cases[] = {
      {[](Answer& a) { a.workspace_public_key = "not base64!"; }, "Invalid base64 encoding for public key"},
      {[](Answer& a) { a.workspace_public_key = util::base64_encode(std::string(16, 'k')); },
       "Invalid public key length"},
      {[](Answer& a) { a.key_name = "  "; }, "name is required"},
      {[](Answer& a) { a.api_key = ""; }, "api key is required"},
  };
  for (const auto& c : cases) {
    Answer bad;
    bad.connection_id = "conn_never";
    c.spoil(bad);
    reply(bad);
    auto r = pair({"code", "--api-base-url", base("/")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("Error: failed to store dynamic operation auth\n\nCaused by:", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.cause), std::string::npos) << r.err;
    EXPECT_EQ(slurp(home_.config_file()), settings_before) << c.cause;
    EXPECT_EQ(slurp(key_file()), key_before) << c.cause;
    EXPECT_EQ(folder(), (std::vector<std::string>{"config.json", "config.json.lock", "dynamic-relay-ed25519.key", "state.db"}));
  }
  EXPECT_EQ(bound_key(earlier.api_key), earlier.workspace_public_key);
}

TEST_F(DynamicPairTest, PlainHttpToAnotherHostIsRefusedBeforeAnythingElse) {
  // 127.0.0.2 is loopback but not a local host by the rule: were it sent, it
  // would still stay on this machine.
  const std::string refused[] = {"http://127.0.0.2:" + std::to_string(api_.port()) + "/", "ftp://127.0.0.1/"};
  for (const std::string& typed : refused) {
    auto r = pair({"code", "--api-base-url", typed});
    EXPECT_EQ(r.status, 1) << typed;
    EXPECT_EQ(r.err, "Error: dynamic.api_base_url must use https unless host is localhost\n");
    EXPECT_TRUE(folder().empty()) << typed;  // not even the settings file was made
  }
  EXPECT_TRUE(requests().empty());
}

TEST_F(DynamicPairTest, ARequestThatCannotBeSentLeavesTheSettingsAsLoaded) {
  for (const std::string& typed : {std::string("not a url"), "http://127.0.0.1:" + std::to_string(free_port())}) {
    auto r = pair({"code", "--api-base-url", typed});
    EXPECT_EQ(r.status, 1) << typed;
    EXPECT_EQ(r.err.rfind("Error: failed to complete dynamic relay pairing\n\nCaused by:\n    ", 0), 0u) << r.err;
    EXPECT_EQ(settings(), config::Config::defaults()) << typed;
    EXPECT_EQ(folder(), (std::vector<std::string>{"config.json", "config.json.lock"})) << typed;
  }
}

TEST_F(DynamicPairTest, ParserErrorsTouchNothing) {
  const std::vector<std::vector<std::string>> cases = {
      {"dynamic", "pair", "code"},
      {"dynamic", "pair", "--api-base-url", base()},
      {"dynamic", "pair", "code", "--api-base-url", base(), "--format", "JSON"},
      {"dynamic", "pair", "code", "--api-base-url", base(), "-l", "label"},
      {"dynamic"},
  };
  for (const auto& args : cases) {
    auto r = relay(args);
    EXPECT_EQ(r.status, 2) << args.back();
    EXPECT_EQ(r.out, "") << args.back();
    EXPECT_NE(r.err, "") << args.back();
    EXPECT_TRUE(folder().empty()) << args.back();
  }
  EXPECT_TRUE(requests().empty());
}

TEST_F(DynamicPairTest, StatusOnAFreshHomeCreatesTheDefaults) {
  auto r = relay({"dynamic", "status"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\n  \"enabled\": false,\n  \"configured\": false,\n  \"api_base_url\": null,\n"
            "  \"websocket_url\": null,\n  \"workspace_id\": null,\n  \"connection_id\": null,\n"
            "  \"relay_identity_id\": null,\n  \"machine_id\": null,\n  \"private_key_configured\": false\n}\n");
  EXPECT_EQ(settings(), config::Config::defaults());
}

TEST_F(DynamicPairTest, StatusOfABrokenSettingsFileIsTheLoadError) {
  std::ofstream(home_.config_file()) << "{not json";
  auto r = relay({"dynamic", "status"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Error: Failed to parse config file: ", 0), 0u) << r.err;
}

}  // namespace
}  // namespace relay::testing
