// The `key` command as a user runs it: the real program on a temporary home,
// the key fed on standard input, the state database looked at directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "auth/key_store.hpp"
#include "db/connection.hpp"
#include "json/bind.hpp"
#include "run_binary.hpp"
#include "support/keys.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"
#include "util/base64.hpp"
#include "util/time.hpp"

namespace relay::testing {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;

constexpr std::string_view kPrompt = "Paste Tamsek public key: ";
// The public key of RFC 8032's first test vector.
constexpr std::string_view kFixedKey = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
constexpr const char* kLogKeys = "quorvane_relay::cli::keys=info";

// What the human form of `key create` shows.
struct Shown {
  std::string id, name, api_key, api_key_hash, public_key;
};

std::optional<Shown> parse_created(const std::string& out) {
  static const std::regex form(
      "\nCreated authorized key binding:\n\n"
      "  ID:           ([A-Za-z0-9_-]{21})\n"
      "  Name:         (.*)\n"
      "  API Key:      (relay_[A-Za-z0-9_-]{32})\n"
      "  API Key Hash: ([0-9a-f]{64})\n"
      "  Public Key:   (.*)\n\n");
  std::smatch m;
  if (!std::regex_match(out, m, form)) return std::nullopt;
  return Shown{m[1], m[2], m[3], m[4], m[5]};
}

class KeysCommandTest : public ::testing::Test {
 protected:
  std::filesystem::path config_dir() const { return home_ / "config" / "quorvane-relay"; }
  std::filesystem::path db_path() const { return config_dir() / "state.db"; }

  Env env(Env extra = {}) const {
    extra.try_emplace("HOME", home_.path().string());
    extra.try_emplace("XDG_CONFIG_HOME", (home_ / "config").string());
    extra.try_emplace("RUST_LOG", std::nullopt);
    extra.try_emplace("NO_COLOR", "1");
    return extra;
  }
  RunResult key(std::vector<std::string> args, Env extra = {}) {
    args.insert(args.begin(), "key");
    return run_relay(args, env(std::move(extra)));
  }
  RunResult key_with_input(std::vector<std::string> args, const std::string& input, Env extra = {}) {
    args.insert(args.begin(), "key");
    return run_relay_with_input(args, input, env(std::move(extra)));
  }
  // `key create --public-key-stdin -n NAME` with `public_key`; the id it printed.
  std::string create(const std::string& name, std::string_view public_key) {
    auto r = key_with_input({"create", "--public-key-stdin", "-n", name}, std::string(public_key) + "\n");
    EXPECT_EQ(r.status, 0) << r.err;
    auto shown = parse_created(r.out);
    EXPECT_TRUE(shown) << r.out;
    return shown ? shown->id : "";
  }

  std::vector<auth::AuthorizedKeyBinding> stored() const {
    auto store = run_sync(auth::KeyStore::open(db_path()));
    EXPECT_TRUE(store) << store.error().report();
    if (!store) return {};
    auto list = run_sync(store->list_key_bindings());
    EXPECT_TRUE(list) << list.error().report();
    return list ? *list : std::vector<auth::AuthorizedKeyBinding>{};
  }
  void sql(const std::string& script) const {
    auto c = db::Connection::open(db_path(), 1s);
    ASSERT_TRUE(c) << c.error().report();
    auto done = c->exec(script);
    ASSERT_TRUE(done) << done.error().report();
  }

  TempDir home_;
};

TEST_F(KeysCommandTest, CreateFromStdinWithoutANameIsNamedStdin) {
  std::string public_key = new_public_key();
  auto r = key_with_input({"create", "--public-key-stdin"}, public_key + "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto shown = parse_created(r.out);
  ASSERT_TRUE(shown) << r.out;
  EXPECT_EQ(shown->name, "stdin");
  EXPECT_EQ(shown->public_key, public_key);
  EXPECT_EQ(shown->api_key_hash, auth::hash_api_key(shown->api_key));

  auto bindings = stored();
  ASSERT_EQ(bindings.size(), 1u);
  EXPECT_EQ(bindings[0].id, shown->id);
  EXPECT_EQ(bindings[0].name, "stdin");
  EXPECT_EQ(bindings[0].api_key_hash, shown->api_key_hash);
  EXPECT_EQ(util::base64_encode(bindings[0].public_key.bytes()), public_key);
  EXPECT_FALSE(bindings[0].revoked_at);
}

TEST_F(KeysCommandTest, NameIsStoredTrimmedAndLoggedAsGivenWithoutTheApiKey) {
  auto r = key_with_input({"create", "--public-key-stdin", "--name", "  laptop  "}, new_public_key(),
                          {{"RUST_LOG", kLogKeys}});
  ASSERT_EQ(r.status, 0) << r.err;
  auto shown = parse_created(r.out);
  ASSERT_TRUE(shown) << r.out;
  EXPECT_EQ(shown->name, "laptop");
  ASSERT_EQ(stored().size(), 1u);
  EXPECT_EQ(stored()[0].name, "laptop");

  EXPECT_NE(r.err.find(" INFO quorvane_relay::cli::keys: Created authorized key binding: " + shown->id +
                       " (  laptop  )\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find(shown->api_key), std::string::npos);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

TEST_F(KeysCommandTest, BlankNameIsRefusedOnlyAfterTheKeyWasRead) {
  const std::string first_line = new_public_key() + "\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"create", "--public-key-stdin", "-n", "   "}, ""},
      {{"create", "-n", " \t "}, std::string(kPrompt)},
      {{"create", "-n", ""}, std::string(kPrompt)},
  };
  for (const auto& c : cases) {
    auto r = key_with_input(c.args, first_line + "more\n");
    EXPECT_EQ(r.status, 1) << c.args[2];
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "Error: name is required\n");
    EXPECT_EQ(r.input_read, first_line.size()) << "the key line is read first, and nothing after it";
  }
  EXPECT_TRUE(stored().empty());
}

TEST_F(KeysCommandTest, OnlyTheTrimmedFirstLineIsTheKey) {
  const std::string k = new_public_key();
  struct Case {
    std::string input;
    std::size_t first_line;  // bytes up to and including the first line feed
  } cases[] = {
      {k, k.size()},
      {k + "\n", k.size() + 1},
      {"  " + k + "  \n", k.size() + 5},
      {"\t" + k + "\r\n", k.size() + 3},
      {"\u3000" + k + "\u00a0\n", k.size() + 6},  // Unicode white space too
      {k + "\n" + new_public_key() + "\n", k.size() + 1},
      {k + "\nnot a key\n", k.size() + 1},
  };
  for (const auto& c : cases) {
    auto r = key_with_input({"create", "--public-key-stdin", "-n", "n"}, c.input);
    ASSERT_EQ(r.status, 0) << c.input << r.err;
    auto shown = parse_created(r.out);
    ASSERT_TRUE(shown) << r.out;
    EXPECT_EQ(shown->public_key, k);
    EXPECT_EQ(r.input_read, c.first_line) << c.input;
  }
  EXPECT_EQ(stored().size(), std::size(cases));
}

TEST_F(KeysCommandTest, BadKeyInputIsRefusedAndNothingIsStored) {
  struct Case {
    std::string input;
    std::string report;
  } cases[] = {
      {"", "Invalid public key length"},
      {"\n", "Invalid public key length"},
      {"   \n" + std::string(kFixedKey) + "\n", "Invalid public key length"},  // the first line is blank
      {std::string(kFixedKey.substr(0, 43)) + "\n", "Invalid base64 encoding for public key\n\nCaused by:\n"},
      {"AAAA\n", "Invalid public key length"},
      {std::string(kFixedKey) + "\xff\n", "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto r = key_with_input({"create", "--public-key-stdin", "-n", "n"}, c.input);
    EXPECT_EQ(r.status, 1) << c.input;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("Error: " + c.report)) << r.err;
  }
  EXPECT_TRUE(stored().empty());
  // The 44-character padded form of the same key is fine.
  EXPECT_NE(create("n", kFixedKey), "");
}

TEST_F(KeysCommandTest, PromptPrecedesTheResultWhenTheKeyIsPiped) {
  std::string public_key = new_public_key();
  auto r = key_with_input({"create", "-n", "laptop"}, public_key + "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(r.out.starts_with(kPrompt)) << r.out;
  auto shown = parse_created(r.out.substr(kPrompt.size()));
  ASSERT_TRUE(shown) << r.out;
  EXPECT_EQ(shown->public_key, public_key);

  auto failed = key_with_input({"create", "-n", "laptop"}, "");
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, kPrompt);
  EXPECT_EQ(failed.err, "Error: Invalid public key length\n");
}

TEST_F(KeysCommandTest, CreateAsJsonIsOneCompactLineInMemberOrder) {
  std::string public_key = new_public_key();
  auto r = key_with_input({"create", "--public-key-stdin", "-n", " laptop ", "-f", "json"}, " " + public_key + "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(r.out.ends_with("}\n")) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
  auto value = json::from_text<json::Value>(r.out);
  ASSERT_TRUE(value) << r.out;
  EXPECT_EQ(json::to_compact(*value) + "\n", r.out) << "no white space between tokens";

  std::vector<std::string> names;
  for (const auto& [name, _] : value->items()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"id", "name", "api_key", "api_key_hash", "public_key", "created_at",
                                             "revoked_at"}));
  auto bindings = stored();
  ASSERT_EQ(bindings.size(), 1u);
  const auto& b = bindings[0];
  EXPECT_EQ((*value)["id"], b.id);
  EXPECT_EQ((*value)["name"], "laptop");
  EXPECT_EQ((*value)["api_key_hash"], b.api_key_hash);
  EXPECT_EQ(auth::hash_api_key((*value)["api_key"].get<std::string>()), b.api_key_hash);
  EXPECT_EQ((*value)["public_key"], public_key);
  EXPECT_EQ((*value)["created_at"], util::format_rfc3339(b.created_at, util::TimeStyle::z_auto));
  EXPECT_TRUE((*value)["created_at"].get<std::string>().ends_with("Z"));
  EXPECT_TRUE((*value)["revoked_at"].is_null());
}

TEST_F(KeysCommandTest, AnyFormatButExactlyJsonIsTheHumanForm) {
  for (const char* format : {"table", "JSON", "json ", "", "yaml"}) {
    auto r = key_with_input({"create", "--public-key-stdin", "-f", format}, new_public_key());
    EXPECT_EQ(r.status, 0) << format << r.err;
    EXPECT_TRUE(parse_created(r.out)) << format << r.out;
  }
  create("one", new_public_key());
  for (const char* format : {"table", "JSON", "Json"}) {
    auto r = key({"list", "--format", format});
    EXPECT_EQ(r.status, 0) << format << r.err;
    EXPECT_TRUE(r.out.starts_with("\nID ")) << format << r.out;
  }
}

TEST_F(KeysCommandTest, ListOfNothing) {
  auto json = key({"list", "-f", "json"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out, "[]\n");
  EXPECT_EQ(json.err, "");
  auto human = key({"list"});
  EXPECT_EQ(human.status, 0) << human.err;
  EXPECT_EQ(human.out, "No authorized key bindings found.\n");
}

TEST_F(KeysCommandTest, ListAndRevokeCreateTheFolderAndAnEmptyDatabase) {
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {{{"list"}, 0}, {{"revoke", "nothing-has-this-id"}, 1}};
  for (const auto& c : cases) {
    std::filesystem::remove_all(home_ / "config");
    auto r = key(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << r.err;
    EXPECT_TRUE(std::filesystem::is_regular_file(db_path())) << c.args[0];
    EXPECT_TRUE(stored().empty());
  }
}

TEST_F(KeysCommandTest, CreateWithoutNameOrStdinIsRefusedBeforeTheDatabase) {
  auto r = key_with_input({"create"}, new_public_key());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("--name"), std::string::npos) << r.err;
  EXPECT_EQ(r.input_read, 0u);
  EXPECT_FALSE(std::filesystem::exists(config_dir()));
}

// Three bindings with known ids, hashes and times, one of them revoked.
class KeysListTest : public KeysCommandTest {
 protected:
  void SetUp() override {
    set("laptop", "AAAAAAAAAAAAAAAAAAAAA", "0123456789abcdef", "2024-01-02T03:04:05.5+00:00", "NULL");
    set("a name longer than twenty", "BBBBBBBBBBBBBBBBBBBBB", "1111111111111111", "2025-06-07T08:09:10+00:00",
        "'2025-06-08T00:00:00.25+00:00'");
    set("日本語の鍵", "CCCCCCCCCCCCCCCCCCCCC", "fedcba9876543210", "2025-12-31T23:59:59.999999999+00:00", "NULL");
  }
  void set(const std::string& name, const std::string& id, const std::string& hash_start,
           const std::string& created, const std::string& revoked) {
    std::string old_id = create(name, kFixedKey);
    sql("UPDATE authorized_key_bindings SET id = '" + id + "', api_key_hash = '" + hash_start +
        std::string(48, 'a') + "', created_at = '" + created + "', revoked_at = " + revoked + " WHERE id = '" +
        old_id + "'");
  }
};

TEST_F(KeysListTest, TableIsNewestFirstWithOverrunningColumns) {
  auto r = key({"list"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string header = "ID           Name                 API Key Hash         Created At           Revoked";
  ASSERT_EQ(header.size(), 83u);
  EXPECT_EQ(r.out, "\n" + header + "\n" + std::string(95, '-') +
                       "\n"
                       "CCCCCCCCCCCCCCCCCCCCC 日本語の鍵                fedcba9876543210...  2025-12-31 23:59:59  No\n"
                       "BBBBBBBBBBBBBBBBBBBBB a name longer than twenty 1111111111111111...  2025-06-07 08:09:10  Yes\n"
                       "AAAAAAAAAAAAAAAAAAAAA laptop               0123456789abcdef...  2024-01-02 03:04:05  No\n"
                       "\n");
}

TEST_F(KeysListTest, JsonIsPrettyWithPaddedKeysAndRevocationTimes) {
  auto r = key({"list", "-f", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string hash_tail(48, 'a');
  EXPECT_EQ(r.out, R"([
  {
    "id": "CCCCCCCCCCCCCCCCCCCCC",
    "name": "日本語の鍵",
    "api_key_hash": "fedcba9876543210)" + hash_tail + R"(",
    "public_key": "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=",
    "created_at": "2025-12-31T23:59:59.999999999Z",
    "revoked_at": null
  },
  {
    "id": "BBBBBBBBBBBBBBBBBBBBB",
    "name": "a name longer than twenty",
    "api_key_hash": "1111111111111111)" + hash_tail + R"(",
    "public_key": "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=",
    "created_at": "2025-06-07T08:09:10Z",
    "revoked_at": "2025-06-08T00:00:00.250Z"
  },
  {
    "id": "AAAAAAAAAAAAAAAAAAAAA",
    "name": "laptop",
    "api_key_hash": "0123456789abcdef)" + hash_tail + R"(",
    "public_key": "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=",
    "created_at": "2024-01-02T03:04:05.500Z",
    "revoked_at": null
  }
]
)");
}

TEST_F(KeysCommandTest, RevokeOnceThenNeverAgain) {
  std::string id = create("laptop", new_public_key());
  std::string other = create("desktop", new_public_key());

  auto r = key({"revoke", "--", id}, {{"RUST_LOG", kLogKeys}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Revoked key binding: " + id + "\n");
  EXPECT_NE(r.err.find(" INFO quorvane_relay::cli::keys: Revoked key binding: " + id + "\n"), std::string::npos)
      << r.err;

  for (const std::string& wrong : {id, " " + other, other + " ", std::string("no-such-id")}) {
    auto again = key({"revoke", "--", wrong});
    EXPECT_EQ(again.status, 1) << wrong;
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(again.err, "Error: Key binding not found or already revoked: " + wrong + "\n");
  }

  auto bindings = stored();
  ASSERT_EQ(bindings.size(), 2u);
  for (const auto& b : bindings) EXPECT_EQ(b.revoked_at.has_value(), b.id == id) << b.name;
  auto list = key({"list"});
  EXPECT_NE(list.out.find("  Yes\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("  No\n"), std::string::npos) << list.out;
}

}  // namespace
}  // namespace relay::testing
