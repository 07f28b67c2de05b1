#include "dynamic_connector/dispatch.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "http/answer_room.hpp"
#include "logging.hpp"
#include "util/ascii.hpp"
#include "util/base64.hpp"

namespace relay::dynamic_connector {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "quorvane_relay::dynamic_connector";

// More pairs than any real client sends; a request beyond it is refused
// rather than handed to layers that scan the headers once per lookup.
constexpr std::size_t kMaxRequestHeaders = 1000;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_unreserved(char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool is_sub_delim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// Unreserved and sub-delimiter characters, those of `extra`, and well-formed
// percent escapes (kept as they are: nothing here decodes them).
bool is_uri_text(std::string_view text, std::string_view extra) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size() || !is_hex(text[i + 1]) || !is_hex(text[i + 2])) return false;
      i += 2;
    } else if (!is_unreserved(c) && !is_sub_delim(c) && extra.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// A byte the HTTP server's request-line parser takes in a target: anything
// but control characters, the space and DEL. The broker road accepts the same
// targets, so both roads see the same requests.
bool is_target_byte(char c) {
  auto b = static_cast<unsigned char>(c);
  return b > 0x20 && b != 0x7F;
}

bool is_target_text(std::string_view text) {
  for (char c : text)
    if (!is_target_byte(c)) return false;
  return true;
}

bool is_scheme(std::string_view text) {
  if (text.empty() || !is_alpha(text.front())) return false;
  for (char c : text)
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

// [userinfo "@"] host [":" port], with a host that is not empty.
bool is_authority(std::string_view text) {
  if (auto at = text.rfind('@'); at != std::string_view::npos) {
    if (!is_uri_text(text.substr(0, at), ":")) return false;
    text.remove_prefix(at + 1);
  }
  std::string_view host = text;
  std::string_view port;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    if (!is_uri_text(text.substr(1, close - 1), ":")) return false;
    host = text.substr(0, close + 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else {
    if (auto colon = text.find(':'); colon != std::string_view::npos) {
      host = text.substr(0, colon);
      port = text.substr(colon + 1);
    }
    if (host.empty() || !is_uri_text(host, "")) return false;
  }
  for (char c : port)
    if (!is_digit(c)) return false;
  return true;
}

struct Target {
  std::string_view path;  // as written; may be empty for an absolute URI
  std::optional<std::string_view> query;
};

// A request target in origin form ("/path?query") or absolute form
// ("scheme://authority/path?query"). Like the server's parser, nothing is
// decoded and "#" is an ordinary byte of the path or query.
std::optional<Target> parse_target(std::string_view text) {
  std::string_view rest = text;
  if (!text.starts_with('/')) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos || !is_scheme(text.substr(0, colon))) return std::nullopt;
    rest = text.substr(colon + 1);
    if (!rest.starts_with("//")) return std::nullopt;
    rest.remove_prefix(2);
    auto end = rest.find_first_of("/?");
    if (!is_authority(rest.substr(0, end))) return std::nullopt;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  Target target;
  auto question = rest.find('?');
  target.path = rest.substr(0, question);
  if (question != std::string_view::npos) target.query = rest.substr(question + 1);
  if (!is_target_text(rest)) return std::nullopt;
  return target;
}

// Any text but control characters; tab allowed, non-ASCII too.
bool is_request_header_value(std::string_view value) {
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
  }
  return true;
}

// The decoded body, handed over the way the listener hands over a body still
// on the connection: the authentication layer reads it with the path's limit,
// or drops it for a method whose body is not signed.
class DecodedBody final : public http::BodySource {
 public:
  explicit DecodedBody(std::string bytes) : bytes_(std::move(bytes)) {}
  asio::awaitable<Result<std::string>> read(std::uint64_t limit) override {
    if (bytes_.size() > limit) co_return fail("length limit exceeded");
    co_return std::move(bytes_);
  }

 private:
  std::string bytes_;
};

Result<http::Request> build_request(std::string_view method, std::string_view path, const HeaderPairs& headers,
                                    std::string_view body_base64) {
  auto decoded = util::base64_decode(body_base64);
  if (!decoded) return fail(std::move(decoded.error()).context("invalid dynamic relay request body"));

  auto target = parse_target(path);
  if (!target) return fail("invalid dynamic relay request path");
  if (!target->path.starts_with("/api/")) return fail("dynamic relay request path must start with /api/");

  if (!http::is_token(method)) return fail("invalid dynamic relay method");

  http::Request req;
  req.method = std::string(method);
  req.target = target->path.empty() ? std::string("/") : std::string(target->path);
  if (target->query) req.target.append("?").append(*target->query);
  if (!decoded->empty())
    req.set_pending_body(std::make_shared<DecodedBody>(std::string(decoded->begin(), decoded->end())));

  if (headers.size() > kMaxRequestHeaders) return fail("invalid dynamic relay request header");
  for (const auto& [name, value] : headers) {
    if (!http::is_token(name) || !is_request_header_value(value)) return fail("invalid dynamic relay request header");
    req.headers.add(util::to_lower_ascii(name), value);
  }
  return req;
}

}  // namespace

asio::awaitable<Result<DispatchedResponse>> dispatch_request(const http::Handler& router, std::string_view method,
                                                             std::string_view path, const HeaderPairs& headers,
                                                             std::string_view body_base64,
                                                             std::shared_ptr<http::AnswerBudget> budget) {
  auto req = build_request(method, path, headers, body_base64);
  if (!req) co_return std::unexpected(std::move(req.error()));
  if (!budget) budget = http::AnswerBudget::for_process();
  req->answer_budget = budget;
  req->answer_form = http::AnswerForm::base64;

  http::Response answered = co_await router(std::move(*req));
  if (answered.body.size() > kMaxDispatchResponseBytes) co_return fail("failed to read dynamic relay response");
  // (Named: g++ 12 may destroy a temporary of a co_await expression twice.)
  auto holding = http::hold_room(std::move(answered), budget, http::AnswerForm::base64);
  http::Response res = co_await std::move(holding);

  DispatchedResponse out;
  out.status = static_cast<std::uint16_t>(res.status);
  for (const auto& field : res.headers.all())
    if (http::is_valid_header_value(field.value)) out.headers.emplace_back(util::to_lower_ascii(field.name), field.value);
  out.body = std::move(res.body);
  out.share = std::move(res.share);
  co_return std::move(out);
}

asio::awaitable<void> run_request_task(http::Handler router, BrokerRequest request, OutgoingSender sender) {
  RELAY_DEBUG(kTarget, "dispatching dynamic relay request locally", log::field("request_id", request.id),
              log::field("method", request.method), log::field("path", request.path));

  auto answer = co_await dispatch_request(router, request.method, request.path, request.headers, request.body_base64);

  ClientMessage reply;
  if (answer) {
    RELAY_DEBUG(kTarget, "dynamic relay request dispatched locally", log::field("request_id", request.id),
                log::field("status", answer->status));
    std::string encoded = util::base64_encode(answer->body);
    std::string().swap(answer->body);  // the message holds the answer from now on
    reply.kind = ClientMessage::Response{std::move(request.id), answer->status, std::move(answer->headers),
                                         std::move(encoded), std::move(answer->share)};
  } else {
    const std::string& message = answer.error().message();
    RELAY_WARN(kTarget, "dynamic relay request dispatch failed", log::field("request_id", request.id),
               log::field("error", message));
    reply.kind = ClientMessage::Error{std::move(request.id), message};
  }
  // A closed queue means the session that asked has ended; nobody is left to answer.
  sender->push(std::move(reply));
}

}  // namespace relay::dynamic_connector
