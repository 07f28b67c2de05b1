// The event-sink routes: registration bodies, refusals and removal.
#include "events/routes.hpp"

#include <gtest/gtest.h>

#include "auth/key_store.hpp"
#include "state/shared_state.hpp"
#include "support/keys.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace relay::events {
namespace {

using namespace std::string_literals;

class SinkRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = testing::run_sync(auth::KeyStore::open(dir / "state.db"));
    ASSERT_TRUE(store);
    state = state::SharedState::from_parts(config::Config::defaults(), {}, std::move(*store));
    router = routes(state).build();
    key = bind("routes");
  }

  struct Key {
    std::string api_key;
    std::string binding_id;
  };
  // A new key binding, as `key create` makes one.
  Key bind(std::string name) {
    auto created = testing::run_sync(state->key_store.create_key_binding(std::move(name), testing::new_public_key()));
    EXPECT_TRUE(created);
    return created ? Key{created->api_key, created->binding.id} : Key{};
  }

  // A request as the signed-request layer passes it on, signed for `key`.
  http::Response call(std::string method, std::string target, std::string body = {}) {
    return call_with(key.binding_id, std::move(method), std::move(target), std::move(body));
  }
  // The same, verified for the binding `binding_id` (none: not passed by the layer).
  http::Response call_with(std::optional<std::string> binding_id, std::string method, std::string target,
                           std::string body = {}) {
    http::Request req;
    req.method = std::move(method);
    req.target = std::move(target);
    req.headers.add("Content-Type", "application/json");
    if (binding_id) req.key_binding_id = *binding_id;
    req.set_body(std::move(body));
    return testing::run_sync(router(std::move(req)));
  }

  testing::TempDir dir;
  std::shared_ptr<state::SharedState> state;
  http::Handler router;
  Key key;
};

TEST_F(SinkRoutesTest, RegistersAndAnswersTheLiveSessionCount) {
  auto r = call("PUT", "/api/events/sink",
                R"({"sink_id": " a ", "url": "HTTP://LOCALHOST:9/x", "token": " ", "lease_secs": 60})");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"live_acp_sessions":0})");
  auto info = state->event_sinks.find(" a ");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->url.href(), "http://localhost:9/x");
  EXPECT_EQ(state->event_sinks.register_sink(" a ", *util::parse_url("http://localhost:9/x"), " ", 60,
                                             key.binding_id),
            Registration::renewed);
  state->live_acp_sessions->store(2);
  EXPECT_EQ(call("PUT", "/api/events/sink", R"([" a ", "http://localhost:9/x", " ", 3600])").body,
            R"({"live_acp_sessions":2})");
}

TEST_F(SinkRoutesTest, RefusesBadRegistrations) {
  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {R"({"sink_id": "   ", "url": "http://h/", "token": "", "lease_secs": 60})", "sink_id must not be empty"},
      {R"({"sink_id": "a", "url": "http://h/", "token": "", "lease_secs": 60})", "token must not be empty"},
      {R"({"sink_id": "a", "url": "ftp://h/", "token": "t", "lease_secs": 60})", "url must use http or https"},
      {R"({"sink_id": "a", "url": "http://h/", "token": "t", "lease_secs": 59})",
       "lease_secs must be between 60 and 3600"},
      {R"({"sink_id": "a", "url": "http://h/", "token": "t", "lease_secs": 3601})",
       "lease_secs must be between 60 and 3600"},
      {R"({"sink_id": "a", "url": "http://h/", "token": "t", "lease_secs": -1})",
       "lease_secs: invalid value: integer `-1`, expected u64 at line 1 column 67"},
      {R"({"sink_id": "a", "url": "nope", "token": "t", "lease_secs": 60})",
       "url: invalid value: string \"nope\", expected relative URL without a base at line 1 column 30"},
      {R"({"sink_id": "a", "url": "http://h/", "token": "t", "lease_secs": 60, "x": 1})",
       "unknown field `x`, expected one of `sink_id`, `url`, `token`, `lease_secs` at line 1 column 72"},
      {R"({"sink_id": "a", "url": "http://h/", "token": "t"})", "missing field `lease_secs` at line 1 column 50"},
  };
  for (const auto& c : cases) {
    auto r = call("PUT", "/api/events/sink", c.body);
    EXPECT_EQ(r.status, 400u) << c.body;
    EXPECT_EQ(r.body, nlohmann::json({{"error", c.error}}).dump()) << c.body;
  }
  EXPECT_TRUE(state->event_sinks.list().empty());
}

TEST_F(SinkRoutesTest, DeleteAnswers204WhetherOrNotRegistered) {
  call("PUT", "/api/events/sink", R"({"sink_id": "a b", "url": "http://h/", "token": "t", "lease_secs": 60})");
  EXPECT_EQ(call("DELETE", "/api/events/sink/a%20b").status, 204u);
  EXPECT_FALSE(state->event_sinks.find("a b"));
  EXPECT_EQ(call("DELETE", "/api/events/sink/a%20b").status, 204u);
}

// A sink belongs to the binding the signed-request layer verified its
// registration for; a renewal by another key moves it to that key. A request
// the layer has not passed registers nothing.
TEST_F(SinkRoutesTest, ARegistrationBelongsToTheBindingThatSignedIt) {
  const std::string body = R"({"sink_id": "a", "url": "http://h/", "token": "t", "lease_secs": 60})";
  const auto other = bind("other");
  EXPECT_EQ(call("PUT", "/api/events/sink", body).status, 200u);
  EXPECT_EQ(state->event_sinks.find("a")->binding_id, key.binding_id);
  EXPECT_EQ(call_with(other.binding_id, "PUT", "/api/events/sink", body).status, 200u);
  EXPECT_EQ(state->event_sinks.find("a")->binding_id, other.binding_id);
  EXPECT_EQ(state->event_sinks.find("a")->generation, 0u);  // a renewal

  // A renewal of "a" and a new sink "b".
  for (const std::string& sink : {body, R"({"sink_id": "b", "url": "http://h/", "token": "t", "lease_secs": 60})"s}) {
    auto r = call_with(std::nullopt, "PUT", "/api/events/sink", sink);
    EXPECT_EQ(r.status, 401u) << sink;
    EXPECT_EQ(r.body, "") << sink;
  }
  EXPECT_FALSE(state->event_sinks.find("b"));
  EXPECT_EQ(state->event_sinks.find("a")->binding_id, other.binding_id);
}

}  // namespace
}  // namespace relay::events
