// What the signed-request check decided when a request's head arrived is
// decided again once its body is in, however long it took: a copy of an
// accepted request is still a replay though the window moved on while its
// body was held back, and a key revoked or replaced while a body arrives runs
// nothing of it. Against the real `serve`, with clients that hold their bodies.
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "cli/run_binary.hpp"
#include "support/raw_client.hpp"
#include "support/relay_server.hpp"
#include "support/text.hpp"

namespace relay::testing {
namespace {

using namespace std::chrono_literals;

// Sleeps until the wall clock reads `second` (Unix seconds) and a little more.
void sleep_until_second(std::int64_t second) {
  std::this_thread::sleep_until(std::chrono::system_clock::time_point(std::chrono::seconds(second)) + 100ms);
}

TEST(SignedBodyWait, ACopyHeldAcrossTheWindowsEdgeIsStillAReplay) {
  constexpr std::int64_t kWindow = 4;
  auto started = RelayServer::start(ServeOptions{.env = {{"QUORVANE_RELAY_TEST_REPLAY_WINDOW_S", "4"}}});
  ASSERT_TRUE(started) << started.error().message();
  auto& server = **started;
  auto key = bind_new_key(server.home());
  ASSERT_TRUE(key) << key.error().report();

  const std::int64_t stamped = unix_now() + 1;
  sleep_until_second(stamped);
  const std::string body = "seen on the wire";
  auto headers = signed_headers(server, *key,
                                SignedCall{.method = "POST", .body = body, .timestamp = std::to_string(stamped)});
  ASSERT_TRUE(headers) << headers.error().report();
  headers->emplace_back("Connection", "close");
  const std::string head = signed_post_head("/api/status", *headers, body.size());

  // Accepted once: the route has no POST, so 405 after the check.
  RawClient first(server.port());
  ASSERT_TRUE(first.send(head + body));
  EXPECT_TRUE(first.read_to_end(5s).value_or("").starts_with("HTTP/1.1 405 ")) << server.log();

  // The copy's head comes inside the window; its body is held back while a
  // fresh request arrives once the copy's second has left the window.
  sleep_until_second(stamped + kWindow - 1);
  RawClient copy(server.port());
  ASSERT_TRUE(copy.send(head + body.substr(0, 1)));
  sleep_until_second(stamped + kWindow + 1);
  auto fresh = signed_once(server, *key, SignedCall{.target = "/api/status?fresh"});
  ASSERT_TRUE(fresh) << fresh.error().report();
  EXPECT_EQ(fresh->status, 200u);

  ASSERT_TRUE(copy.send(body.substr(1)));
  const std::string answer = copy.read_to_end(5s).value_or("<not closed>");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 401 ")) << answer;
  EXPECT_EQ(count_of(server.log(), "Replay detected for signed Relay request"), 1u) << server.log();
}

TEST(SignedBodyWait, AKeyRevokedOrReplacedWhileItsBodyArrivesRunsNothing) {
  constexpr std::string_view kWrite = "/api/filesystem/work/write";
  TempDir mount;
  config::Config config;
  config.filesystem.mounts = {{"work", mount.path(), false}};
  auto started = RelayServer::start(ServeOptions{.config = config});
  ASSERT_TRUE(started) << started.error().message();
  auto& server = **started;
  auto other = bind_new_key(server.home(), "other");
  ASSERT_TRUE(other) << other.error().report();

  auto in_state_db = [&](const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(server.home().state_db().c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    EXPECT_EQ(sqlite3_changes(db), 1);
    sqlite3_close(db);
  };
  struct Case {
    std::string name;
    std::function<void(const Credentials&)> change;  // while the body is on its way
    bool written;
  };
  const Case cases[] = {
      {"unchanged", [](const Credentials&) {}, true},
      {"key revoke",
       [&](const Credentials& key) {
         auto r = run_relay({"key", "revoke", "--", key.binding_id}, server.home().env());
         EXPECT_EQ(r.status, 0) << r.err;
       },
       false},
      {"public key replaced",
       [&](const Credentials& key) {
         in_state_db("UPDATE authorized_key_bindings SET public_key = (SELECT public_key FROM "
                     "authorized_key_bindings WHERE id = '" + other->binding_id + "') WHERE id = '" +
                     key.binding_id + "'");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = bind_new_key(server.home(), c.name);
    ASSERT_TRUE(key) << key.error().report();
    const std::string file = c.name + ".txt";
    const std::string body = R"({"path": ")" + file + R"(", "content": "written"})";
    auto headers = signed_headers(server, *key,
                                  SignedCall{.method = "POST", .target = std::string(kWrite), .body = body,
                                             .headers = {"Content-Type: application/json"}});
    ASSERT_TRUE(headers) << headers.error().report();
    headers->emplace_back("Connection", "close");
    headers->emplace_back("Expect", "100-continue");
    RawClient client(server.port());
    ASSERT_TRUE(client.send(signed_post_head(kWrite, *headers, body.size())));
    // Continue comes once the key was found and the timestamp checked: the body is awaited.
    ASSERT_TRUE(client.read_until("HTTP/1.1 100 Continue\r\n\r\n", std::chrono::steady_clock::now() + 5s));
    c.change(*key);
    ASSERT_TRUE(client.send(body));
    const std::string answer = client.read_to_end(5s).value_or("<not closed>");
    EXPECT_TRUE(answer.starts_with(c.written ? "HTTP/1.1 200 " : "HTTP/1.1 401 ")) << answer;
    EXPECT_EQ(std::filesystem::exists(mount.path() / file), c.written);
  }
}

}  // namespace
}  // namespace relay::testing
