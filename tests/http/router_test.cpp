#include "http/router.hpp"

#include <gtest/gtest.h>

#include "support/run.hpp"

namespace relay::http {
namespace {

namespace asio = boost::asio;

Handler text(std::string body) {
  return [body](Request req) -> asio::awaitable<Response> {
    Response r;
    r.body = body + " " + req.route_path;
    for (const auto& [k, v] : req.params) r.body += " " + k + "=" + v;
    co_return r;
  };
}

Response call(const Handler& h, std::string method, std::string target) {
  Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  return testing::run_sync(h(std::move(req)));
}

TEST(Router, MatchesRoutesNestsAndFallbacks) {
  Router files;
  files.get("/mounts", text("mounts")).post("/:mount/list", text("list"));
  Router off;
  off.fallback(text("off"));
  Router api;
  api.get("/api/status", text("status")).nest("/api/filesystem", std::move(files)).nest("/api/shell", std::move(off));
  Handler h = api.build();

  struct Case {
    std::string method, target;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/api/status", 200, "status /api/status"},
      {"GET", "/api/status?x=1", 200, "status /api/status"},
      {"GET", "/api/status/", 404, ""},
      {"PUT", "/api/status", 405, ""},
      {"GET", "/api/filesystem/mounts", 200, "mounts /mounts"},
      {"POST", "/api/filesystem/my%20docs/list", 200, "list /my%20docs/list mount=my docs"},
      {"GET", "/api/filesystem/docs/list", 405, ""},
      {"POST", "/api/filesystem//list", 404, ""},
      {"GET", "/api/filesystem/nothing/here", 404, ""},
      {"GET", "/api/filesystemx", 404, ""},
      {"DELETE", "/api/shell", 200, "off /"},
      {"POST", "/api/shell/run/deep", 200, "off /run/deep"},
      {"GET", "/nothing", 404, ""},
  };
  for (const auto& c : cases) {
    Response r = call(h, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
  }
}

TEST(Router, PathParametersMustDecodeToUtf8Text) {
  Router files;
  files.post("/:mount/list", text("list"));
  Router api;
  api.nest("/api/filesystem", std::move(files));
  Handler h = api.build();
  const std::string refused = "Invalid URL: path parameter `mount` is not valid UTF-8";
  struct Case {
    std::string method, target;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {"POST", "/api/filesystem/caf%C3%A9/list", 200, "list /caf%C3%A9/list mount=caf\xC3\xA9"},
      {"POST", "/api/filesystem/%FF/list", 400, refused},
      {"POST", "/api/filesystem/a%FFb/list", 400, refused},
      {"POST", "/api/filesystem/%C0%AF/list", 400, refused},     // overlong
      {"POST", "/api/filesystem/%ED%A0%80/list", 400, refused},  // a surrogate
      {"POST", "/api/filesystem/\xFF/list", 400, refused},       // the raw byte, not escaped
      {"GET", "/api/filesystem/%FF/list", 405, ""},             // the method is looked at first
  };
  for (const auto& c : cases) {
    Response r = call(h, c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    if (c.status == 400) {
      ASSERT_NE(r.headers.find("content-type"), nullptr);
      EXPECT_EQ(*r.headers.find("content-type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(Router, HeadAnswersGetRoutesWithoutBody) {
  Router r;
  r.get("/health", text("ok"));
  Response res = call(r.build(), "HEAD", "/health");
  EXPECT_EQ(res.status, 200u);
  EXPECT_TRUE(res.body.empty());
  ASSERT_NE(res.headers.find("content-length"), nullptr);
  EXPECT_EQ(*res.headers.find("content-length"), "10");  // "ok /health"
}

TEST(Router, LayerWrapsRoutesFallbackAndDefaultAnswers) {
  Router api;
  api.get("/api/status", text("status"));
  api.layer([](Request req, Handler next) -> asio::awaitable<Response> {
    if (req.headers.find("authorization") == nullptr) co_return Response::empty(401);
    co_return co_await next(std::move(req));
  });
  Router outer;
  outer.get("/health", text("health")).merge(std::move(api));
  Handler h = outer.build();

  EXPECT_EQ(call(h, "GET", "/health").status, 200u);
  EXPECT_EQ(call(h, "POST", "/health").status, 405u);  // answered before the layer
  EXPECT_EQ(call(h, "GET", "/api/status").status, 401u);
  EXPECT_EQ(call(h, "GET", "/elsewhere").status, 401u);  // even the 404 is behind the layer
  EXPECT_EQ(call(h, "PUT", "/api/status").status, 401u);

  Request signed_put;
  signed_put.method = "PUT";
  signed_put.target = "/api/status";
  signed_put.headers.add("Authorization", "x");
  EXPECT_EQ(testing::run_sync(h(std::move(signed_put))).status, 405u);
}

TEST(Router, MergedFallbackReplacesTheOuterOne) {
  Router a;
  a.fallback(text("a"));
  Router b;
  b.fallback(text("b"));
  a.merge(std::move(b));
  EXPECT_EQ(call(a.build(), "GET", "/x").body, "b /x");
}

TEST(Headers, FirstValidValueCounts) {
  Headers h;
  h.add("X-Relay-Nonce", "first");
  h.add("x-relay-nonce", "second");
  h.add("X-Bad", "a\x01" "b");
  EXPECT_EQ(h.find_valid("X-RELAY-NONCE"), "first");
  EXPECT_EQ(h.find_valid("x-bad"), std::nullopt);
  EXPECT_NE(h.find("x-bad"), nullptr);
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace relay::http
