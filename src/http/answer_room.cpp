#include "http/answer_room.hpp"

#include <string>

namespace relay::http {

namespace {

// Bodies and answers held elsewhere are read and written meanwhile: the client may try again after this long.
constexpr std::string_view kRetryAfterSeconds = "5";

}  // namespace

Response no_room() {
  auto answer = Response::empty(503);
  answer.headers.add("Retry-After", std::string(kRetryAfterSeconds));
  return answer;
}

Response json_answer(unsigned status, std::string text, AnswerBudget::Share share) {
  Response answer = Response::empty(status);
  answer.headers.add("content-type", "application/json");
  answer.body = std::move(text);
  share.shrink_to(answer.body.capacity());
  answer.share = std::move(share);
  return answer;
}

bool hold_room_now(Response& answer, const std::shared_ptr<AnswerBudget>& budget, AnswerForm form) {
  const std::uint64_t bytes = answer.body.size();
  if (!answer.share) {
    if (bytes == 0) return true;
    answer.share = budget->share(form);
  }
  if (!answer.share.try_grow_to(bytes)) return false;
  answer.share.shrink_to(bytes);
  return true;
}

boost::asio::awaitable<Response> hold_room(Response answer, const std::shared_ptr<AnswerBudget>& budget,
                                           AnswerForm form) {
  if (hold_room_now(answer, budget, form)) co_return std::move(answer);
  const std::uint64_t bytes = answer.body.size();
  if (!co_await answer.share.grow_to(bytes)) co_return no_room();
  answer.share.shrink_to(bytes);
  co_return std::move(answer);
}

}  // namespace relay::http
