#pragma once
// HTTP requests and responses as the router and its handlers see them,
// independent of the connection they came from (a socket or the broker link).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "error.hpp"
#include "http/answer_budget.hpp"
#include "json/reader.hpp"

namespace relay::http {

struct Header {
  std::string name;
  std::string value;
};

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  // The first value of a field, or null.
  const std::string* find(std::string_view name) const;
  // The first value of a field when it is a valid header value (visible ASCII or tab).
  std::optional<std::string_view> find_valid(std::string_view name) const;
  void add(std::string name, std::string value) { fields_.push_back({std::move(name), std::move(value)}); }
  // Replaces every field of that name with one.
  void set(std::string name, std::string value);
  void remove(std::string_view name);
  const std::vector<Header>& all() const { return fields_; }

 private:
  std::vector<Header> fields_;
};

// True when every byte is visible ASCII (32-126) or a tab.
bool is_valid_header_value(std::string_view value);
// True for an HTTP token (a method or a field name): one or more letters, digits or !#$%&'*+-.^_`|~.
bool is_token(std::string_view text);

// A request body that has not been read yet (it is still on the connection).
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads the whole body; "length limit exceeded" when it is longer than `limit`.
  virtual boost::asio::awaitable<Result<std::string>> read(std::uint64_t limit) = 0;
};

struct Request {
  std::string method;
  std::string target;  // as received: the path and query, not percent-decoded
  unsigned version = 11;
  Headers headers;

  // The path of the target before any "?" (undecoded).
  std::string_view path() const;
  // The query without its "?", or none when the target has no "?".
  std::optional<std::string_view> query() const;

  // The whole body, read at most once from the connection; later calls give the same bytes.
  boost::asio::awaitable<Result<std::string_view>> read_body(std::uint64_t limit);
  // Gives the request a body that is already in memory.
  void set_body(std::string bytes);
  // Sets the body still to be read.
  void set_pending_body(std::shared_ptr<BodySource> source) { pending_ = std::move(source); }
  bool has_unread_body() const { return pending_ != nullptr; }
  // Drops a body that nobody read (it stays on the connection).
  void discard_body() { pending_.reset(); }

  // Set by the signed-request layer as it passes the request on: the id of
  // the key binding whose key signed it. Empty on a request it has not passed.
  std::string key_binding_id;

  // Filled by the router: the path as the current nesting level sees it, and the path parameters.
  std::string route_path;
  std::vector<std::pair<std::string, std::string>> params;
  // A path parameter by name ("" when absent).
  std::string_view param(std::string_view name) const;

  // Set by the road the request came by: the budget its answer takes its
  // room in (none: the process's own) and the form the answer is held in
  // until it is written.
  std::shared_ptr<AnswerBudget> answer_budget;
  AnswerForm answer_form = AnswerForm::plain;
  // A share of that budget for the answer, holding nothing yet.
  AnswerBudget::Share answer_share(AnswerSize size = AnswerSize::known) const;

 private:
  std::optional<std::string> body_;
  std::shared_ptr<BodySource> pending_;
};

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;
  // What the answer holds of the answer budget, given back when it is
  // dropped: once it is written, or when it cannot be.
  AnswerBudget::Share share;

  Response() = default;
  Response(Response&&) noexcept = default;
  Response& operator=(Response&&) noexcept = default;
  // A copy holds no room of its own: it takes its room before it is written.
  Response(const Response& other) : status(other.status), headers(other.headers), body(other.body) {}
  Response& operator=(const Response& other) {
    if (this != &other) *this = Response(other);
    return *this;
  }

  // A response with no body.
  static Response empty(unsigned status);
  // A compact JSON body with "content-type: application/json".
  static Response json(unsigned status, const json::Value& body);
};

// The canonical reason phrase of a status ("Not Found"), or "<unknown status code>".
std::string_view reason_phrase(unsigned status);
// "404 Not Found", the way messages quote a status.
std::string status_text(unsigned status);

}  // namespace relay::http
