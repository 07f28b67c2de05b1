#pragma once
// How answers take their room in the answer budget (AnswerBudget): the road a
// request came by names its budget and form, a handler whose answer may be
// large takes its share before it builds it, and the road makes sure every
// answer holds room for its body before the first byte of it is written.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/answer_budget.hpp"
#include "http/message.hpp"

namespace relay::http {

// 503 with Retry-After and no body: the answer of a request whose body or
// answer found no room in its budget in time. Nothing of the answer it stands
// for was written.
Response no_room();

// A JSON answer of `status` whose body is `text`, made within `share`,
// which it holds; what the share holds beyond the text is given back.
Response json_answer(unsigned status, std::string text, AnswerBudget::Share share);

// Makes `answer` hold room for its body before it is written: taken now for
// an answer that took none while it was built (a small one at once, a large
// one waiting its turn), and what it holds beyond its body given back. One
// that finds no room is replaced by no_room().
boost::asio::awaitable<Response> hold_room(Response answer, const std::shared_ptr<AnswerBudget>& budget,
                                           AnswerForm form);
// The same when it needs no wait (an answer whose room is taken, an empty
// one, a small one that finds room): false, `answer` as it was, when
// hold_room must wait or refuse it.
bool hold_room_now(Response& answer, const std::shared_ptr<AnswerBudget>& budget, AnswerForm form);

// What a blocking operation asks as its answer grows: true when the answer
// may now hold `bytes` (Share::try_grow_to). The empty one allows anything.
using AnswerRoom = std::function<bool(std::uint64_t bytes)>;

inline bool has_room(const AnswerRoom& room, std::uint64_t bytes) { return !room || room(bytes); }

}  // namespace relay::http
