#pragma once
// Serving one broker request through the relay's own router, the same one
// (with the same authentication) that serves HTTP.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "dynamic_connector/messages.hpp"
#include "dynamic_connector/outgoing_queue.hpp"
#include "error.hpp"
#include "http/answer_budget.hpp"
#include "http/router.hpp"

namespace relay::dynamic_connector {

// The largest local answer body that is carried back to the broker.
inline constexpr std::size_t kMaxDispatchResponseBytes = 10485760;

// The local answer: status, the headers whose values are visible ASCII or tab
// (names in lower case), the body, and the room it holds in the answer budget.
struct DispatchedResponse {
  std::uint16_t status = 0;
  HeaderPairs headers;
  std::string body;
  http::AnswerBudget::Share share;
};

// Turns the broker's request into an HTTP request, calls the router once and
// reads its answer. Errors carry one of the fixed dispatch messages. The
// answer takes its room in `budget` (none: the process's own) as it will be
// held until the link writes it, beside its base64 text; one that finds none
// in time is answered 503 with Retry-After in its place.
boost::asio::awaitable<Result<DispatchedResponse>> dispatch_request(
    const http::Handler& router, std::string_view method, std::string_view path, const HeaderPairs& headers,
    std::string_view body_base64, std::shared_ptr<http::AnswerBudget> budget = nullptr);

// The task of one broker request: dispatches it, logs, and queues exactly one
// `response` or `error` (dropped silently when the session has ended).
boost::asio::awaitable<void> run_request_task(http::Handler router, BrokerRequest request,
                                              OutgoingSender sender);

}  // namespace relay::dynamic_connector
