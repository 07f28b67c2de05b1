#include "server/listener.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http.hpp>

#include "http/answer_room.hpp"
#include "logging.hpp"
#include "platform/descriptor_limit.hpp"
#include "platform/hangup_watch.hpp"
#include "platform/physical_memory.hpp"
#include "platform/sockets.hpp"
#include "runtime.hpp"
#include "server/body_budget.hpp"
#include "server/connection_table.hpp"
#include "server/handshake_slots.hpp"
#include "server/request_head.hpp"
#include "server/tls_stream.hpp"
#include "task_log.hpp"
#include "util/deadline.hpp"
#include "util/task.hpp"

namespace relay::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "quorvane_relay::server";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;

using Parser = RequestParser;
using TlsStream = TlsServerStream;

tcp::socket& lowest(tcp::socket& s) { return s; }
tcp::socket& lowest(TlsStream& s) { return s.next_layer(); }

// The one timer of a connection, for every limit on it. Setting a limit only
// stores its time: the timer is never armed further ahead than the shortest
// usual limit (`horizon`), and when it fires it looks at the stored times.
// Past the closing time (`expires_at`) it closes the socket (what waits on it
// then fails); past the cutting time (`cuts_at`, a body's whole time) it only
// stops what waits on the socket, which stays open for an answer. So a
// request costs no timer operation; only a limit shorter than the horizon
// (the linger, a body's grace) re-arms it at once.
class Deadline : public std::enable_shared_from_this<Deadline> {
 public:
  // Starts watching `socket`, which must stay open until finish().
  static std::shared_ptr<Deadline> start(const asio::any_io_executor& ex, tcp::socket& socket,
                                         Clock::duration horizon) {
    auto d = std::shared_ptr<Deadline>(new Deadline(ex, socket, horizon));
    // Named, not a temporary of the call (see serve_plain).
    auto watching = watch(d);
    // A watch that fails can no longer enforce a limit: the connection ends.
    auto failed = [weak = std::weak_ptr<Deadline>(d)](const util::TaskFailure&) {
      if (auto self = weak.lock()) self->expire_now();
    };
    util::spawn_task(ex, {.name = "server.deadline", .report = log::task_failed, .on_failure = std::move(failed)},
                     std::move(watching));
    return d;
  }

  void expires_at(Clock::time_point at) {
    at_ = at;
    look_again_by(at);
  }
  void expires_after(Clock::duration d) { expires_at(Clock::now() + d); }
  void expires_never() { at_ = Clock::time_point::max(); }

  // Once cut, a later bound is not watched for: it has passed, and the watch
  // would wake on it again and again until the body's read ends.
  void cuts_at(Clock::time_point at) {
    if (cut_) return;
    cut_at_ = at;
    look_again_by(at);
  }
  void cuts_never() { cut_at_ = Clock::time_point::max(); }

  // Closes the socket now, as a passed limit would (the connection gives way to another).
  void expire_now() {
    if (stopped_ || expired_) return;
    at_ = Clock::time_point::min();
    expired_ = true;
    beast::error_code ignored;
    socket_.close(ignored);
    timer_.cancel();
  }
  // Stops what waits on the socket now, as a passed cutting time would (a
  // body reader gives way to another connection); `held` is kept until finish().
  void cut_now(std::shared_ptr<void> held = nullptr) {
    if (held) held_ = std::move(held);
    if (stopped_ || expired_ || cut_) return;
    cut_ = true;
    cut_at_ = Clock::time_point::max();
    beast::error_code ignored;
    socket_.cancel(ignored);
  }
  // Counts as cut without stopping anything (nothing waits on the socket).
  void mark_cut() { cut_ = true; }

  // True once a limit passed and the socket was closed for it.
  bool expired() const { return expired_; }
  // True once the cutting time passed or the connection was cut.
  bool cut() const { return cut_; }
  // The error an operation cut short by the limit reports.
  beast::error_code reported(beast::error_code ec) const {
    return expired_ || cut_ ? beast::error_code(beast::error::timeout) : ec;
  }

  // Ends the watch and closes the socket; what a cut kept is let go after.
  void finish() {
    stopped_ = true;
    timer_.cancel();
    beast::error_code ignored;
    socket_.close(ignored);
    held_.reset();
  }

 private:
  Deadline(const asio::any_io_executor& ex, tcp::socket& socket, Clock::duration horizon)
      : timer_(ex, Clock::time_point::max()), socket_(socket), horizon_(horizon) {}

  void look_again_by(Clock::time_point at) {
    if (at < timer_.expiry()) timer_.cancel();  // sooner than the timer looks: look again
  }

  static asio::awaitable<void> watch(std::shared_ptr<Deadline> self) {
    while (!self->stopped_) {
      const auto now = Clock::now();
      if (now >= self->at_) {
        self->expired_ = true;
        beast::error_code ignored;
        self->socket_.close(ignored);
        co_return;
      }
      if (now >= self->cut_at_) self->cut_now();
      const auto next = std::min(self->at_, self->cut_at_);
      self->timer_.expires_at(next - now < self->horizon_ ? next : now + self->horizon_);
      co_await self->timer_.async_wait(kTuple);
    }
  }

  asio::steady_timer timer_;
  tcp::socket& socket_;
  const Clock::duration horizon_;
  Clock::time_point at_ = Clock::time_point::max();
  Clock::time_point cut_at_ = Clock::time_point::max();
  bool expired_ = false;
  bool cut_ = false;
  bool stopped_ = false;
  std::shared_ptr<void> held_;
};

// Finishes a connection's deadline however its coroutine ends.
struct StopDeadline {
  std::shared_ptr<Deadline> deadline;
  ~StopDeadline() { deadline->finish(); }
};

// A connection's place in its listener's ConnectionTable, from its admission
// to its end.
class Membership {
 public:
  Membership(std::shared_ptr<ConnectionTable> table, std::unique_ptr<ConnectionTable::Member> member)
      : table_(std::move(table)), member_(std::move(member)) {}
  Membership(Membership&&) = default;
  Membership& operator=(Membership&&) = delete;
  ~Membership() {
    if (member_) table_->leave(*member_);
  }

  // First thing on the connection's executor: giving way closes it through
  // its deadline, or cuts its body's read (it is then answered 408).
  void start(const asio::any_io_executor& executor, Deadline& deadline) {
    auto give_way = [weak = std::weak_ptr<Deadline>(deadline.shared_from_this())](bool reading,
                                                                                   std::shared_ptr<void> held) {
      auto d = weak.lock();
      if (!d) return;
      if (reading) d->cut_now(std::move(held));
      else d->expire_now();
    };
    table_->start(*member_, executor, std::move(give_way));
  }
  bool head_holds(std::size_t bytes) { return table_->head_holds(*member_, bytes); }
  bool begin_request() { return table_->begin_request(*member_); }
  void end_request() { table_->end_request(*member_); }
  bool begin_body(Clock::time_point due) { return table_->begin_body(*member_, due); }
  bool body_progress(Clock::time_point due) { return table_->body_progress(*member_, due); }
  bool end_body() { return table_->end_body(*member_); }
  bool begin_answer() { return table_->begin_answer(*member_); }
  bool linger() { return table_->linger(*member_); }

 private:
  std::shared_ptr<ConnectionTable> table_;
  std::unique_ptr<ConnectionTable::Member> member_;
};

// The time a request body has (ListenerLimits::body_grace, body_min_rate,
// body_ahead): `due`, when the bytes that arrived were due at the minimum
// rate, counted from the start of its reading but never further ahead than
// `body_ahead` past the latest of them, and the grace on top. So a burst
// earns a bounded time, and the pace is judged on what arrived recently.
class BodyPace {
 public:
  explicit BodyPace(const ListenerLimits& limits)
      : due_(Clock::now()),
        grace_(clamped(limits.body_grace)),
        ahead_(clamped(limits.body_ahead)),
        rate_(static_cast<double>(std::max<std::uint64_t>(1, limits.body_min_rate))) {}

  // `bytes` more arrived at `now` (no earlier than the last arrival). `due`
  // only moves later: it is at most the last arrival's cap, and this one's
  // is no earlier.
  void arrived(std::uint64_t bytes, Clock::time_point now) {
    const Clock::time_point cap = now + ahead_;
    if (due_ >= cap) return;
    const double room = std::chrono::duration<double>(cap - due_).count();
    const double earned = static_cast<double>(bytes) / rate_;
    due_ = earned >= room ? cap : due_ + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(earned));
  }
  // When the bytes so far were due (the earlier, the further behind).
  Clock::time_point due() const { return due_; }
  // When the whole body must be there.
  Clock::time_point bound() const { return due_ + grace_; }

 private:
  // Beyond about 30 years every time is as good as never; sums of such
  // times stay far within what the clock holds.
  static Clock::duration clamped(std::chrono::milliseconds d) {
    constexpr std::chrono::milliseconds kLongest = std::chrono::seconds(1'000'000'000);
    return std::clamp(d, std::chrono::milliseconds::zero(), kLongest);
  }

  Clock::time_point due_;
  Clock::duration grace_;
  Clock::duration ahead_;
  double rate_;
};

// The body of the request being served, read from the connection on demand.
// While it is read the connection may give way to a new one, furthest behind
// its pace first, and the body to another that needs room in the budget
// (BodyBudget); either way it is answered 408, as when its time passes. Its
// share of the body budget is taken before any of its bytes are read and
// held until the body is dropped: its connection keeps it until its request
// has been handled.
template <class Stream>
class ConnectionBody : public http::BodySource {
 public:
  ConnectionBody(Stream& stream, beast::flat_buffer& buffer, Parser& parser, bool expect_continue,
                 const ListenerLimits& limits, BodyBudget::Share share, Deadline& deadline, Membership& membership)
      : stream_(stream),
        buffer_(buffer),
        parser_(parser),
        expect_continue_(expect_continue),
        limits_(limits),
        share_(std::move(share)),
        deadline_(deadline),
        membership_(membership) {}

  asio::awaitable<Result<std::string>> read(std::uint64_t limit) override {
    const auto length = parser_.content_length();
    if (length && *length > limit) co_return fail("length limit exceeded");
    // An announced length is what the parser will hold (it reserves it with
    // the first bytes); a chunked body takes room as it grows.
    bool room = false;
    if (length) {
      auto taking = take_share(*length);  // named: see serve_plain
      room = co_await std::move(taking);
    } else {
      room = make_room(limit);
    }
    if (!room) co_return no_room();
    // Another body that needs room may cut this one's read, as its pace would.
    share_.reading([ex = stream_.get_executor(), weak = std::weak_ptr<Deadline>(deadline_.shared_from_this())] {
      asio::post(ex, [weak] {
        if (auto d = weak.lock()) d->cut_now();
      });
    });
    BodyPace pace(limits_);
    Result<std::string> body = fail("the connection gave way");
    if (membership_.begin_body(pace.due())) {
      deadline_.cuts_at(pace.bound());
      auto receiving = receive(limit, pace);  // named: see serve_plain
      body = co_await std::move(receiving);
      deadline_.cuts_never();
    }
    // Given way as the read ended: answered like one cut in the middle.
    if (!membership_.end_body()) deadline_.mark_cut();
    if (!share_.read_done()) deadline_.mark_cut();
    if (deadline_.cut()) co_return fail("the body did not arrive in time");
    co_return body;
  }

  // True when the body budget had no room for it: none of it was read.
  bool refused() const { return refused_; }

 private:
  // Takes the share of an announced length. While no body may give way to
  // it yet but one that looks slow is about to be judged, it waits for that,
  // at most kWaitForRoom in all.
  asio::awaitable<bool> take_share(std::uint64_t length) {
    const auto give_up = Clock::now() + kWaitForRoom;
    while (!share_.grow_to(length)) {
      const auto chance = share_.next_chance();
      if (!chance || *chance > give_up) co_return false;
      asio::steady_timer timer(co_await asio::this_coro::executor, *chance);
      auto [ec] = co_await timer.async_wait(kTuple);
      if (ec) co_return false;
    }
    co_return true;
  }

  Result<std::string> no_room() {
    refused_ = true;
    return fail("no room for the body");
  }

  // A chunked body's string has room for what the next read can add (all
  // that the buffer holds after it) within the body's share, or is given it
  // when the budget has that much; false when it has not. The string is
  // made anew at the size the share counts, so that it holds no more.
  bool make_room(std::uint64_t limit) {
    std::string& held = parser_.get().body();
    const std::uint64_t needed = held.size() + buffer_.size() + kMostReadAtOnce;
    if (held.capacity() >= needed || held.capacity() >= limit) return true;
    const std::uint64_t room = std::min<std::uint64_t>(std::max<std::uint64_t>(2 * held.capacity(), needed), limit);
    if (!share_.grow_to(room)) return false;
    std::string larger;
    larger.reserve(static_cast<std::size_t>(room));
    larger.append(held);
    held = std::move(larger);
    return true;
  }

  asio::awaitable<Result<std::string>> receive(std::uint64_t limit, BodyPace& pace) {
    if (expect_continue_) {
      bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, parser_.get().version()};
      deadline_.expires_after(limits_.io_timeout);
      auto [ec, n] = co_await bhttp::async_write(stream_, cont, kTuple);
      deadline_.expires_never();
      if (ec) co_return fail(deadline_.reported(ec).message());
    }
    parser_.body_limit(limit);
    const bool chunked = !parser_.content_length();
    std::uint64_t counted = 0;  // of the body's bytes, those the pace has seen arrive
    // The limit is on silence: every chunk that arrives gives the next one the whole time again.
    while (!parser_.is_done()) {
      // A cut that came while the last read's completion was on its way
      // found nothing to stop: it is seen here, before the next read.
      if (deadline_.cut()) break;
      if (chunked && !make_room(limit)) {
        if (!share_.read_done()) break;  // it gave way to another body: cut
        // Read in part: the rest of it cannot be told from what follows.
        co_return no_room();
      }
      deadline_.expires_after(limits_.io_timeout);
      auto [ec, n] = co_await bhttp::async_read_some(stream_, buffer_, parser_, kTuple);
      if (ec) {
        deadline_.expires_never();
        if (ec == bhttp::error::body_limit) co_return fail("length limit exceeded");
        co_return fail(deadline_.reported(ec).message());
      }
      // Only what arrived extends the bound, and only so far ahead of now:
      // the bound only moves later, so no timer is touched.
      const std::uint64_t received = parser_.get().body().size();
      pace.arrived(received - counted, Clock::now());
      share_.arrived(received);
      counted = received;
      deadline_.cuts_at(pace.bound());
      if (!membership_.body_progress(pace.due())) break;  // it gave way
    }
    deadline_.expires_never();
    co_return std::move(parser_.get().body());
  }

  // What one read of the connection takes in at most (Beast reads a body
  // 64 KiB at a time).
  static constexpr std::uint64_t kMostReadAtOnce = 65536;
  // A body waits at most this long for bodies that look slow to be judged.
  static constexpr auto kWaitForRoom = std::chrono::seconds(1);

  Stream& stream_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  bool expect_continue_;
  const ListenerLimits& limits_;
  BodyBudget::Share share_;
  bool refused_ = false;
  Deadline& deadline_;
  Membership& membership_;
};

// Writes a message piece by piece, each piece within `silence` of the last
// one: a slow reader that keeps reading gets the whole answer.
template <class Stream, class Serializer>
asio::awaitable<bool> write_with_progress(Stream& stream, Serializer& serializer, Clock::duration silence,
                                          Deadline& deadline) {
  bool written = true;
  while (!serializer.is_done()) {
    deadline.expires_after(silence);
    auto [ec, n] = co_await bhttp::async_write_some(stream, serializer, kTuple);
    if (ec) {
      written = false;
      break;
    }
  }
  deadline.expires_never();
  co_return written;
}

// False when the answer could not be written.
template <class Stream>
asio::awaitable<bool> write_response(Stream& stream, http::Response res, bool head, unsigned version,
                                     bool keep_alive, Clock::duration silence, Deadline& deadline) {
  if (head) {
    bhttp::response<bhttp::empty_body> out{static_cast<bhttp::status>(res.status), version};
    for (const auto& h : res.headers.all()) out.insert(h.name, h.value);
    if (!res.headers.find("content-length")) out.content_length(0);
    out.keep_alive(keep_alive);
    bhttp::response_serializer<bhttp::empty_body> serializer(out);
    co_return co_await write_with_progress(stream, serializer, silence, deadline);
  }
  bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(res.status), version};
  for (const auto& h : res.headers.all()) out.insert(h.name, h.value);
  out.body() = std::move(res.body);
  out.prepare_payload();
  out.keep_alive(keep_alive);
  bhttp::response_serializer<bhttp::string_body> serializer(out);
  co_return co_await write_with_progress(stream, serializer, silence, deadline);
}

// Watches a connection for its client leaving, from its first request to its
// end, and cancels the handler that runs when that happens (its process
// groups are killed, its waits end). A handler that shields itself
// (http::keep_running_when_caller_leaves) runs to its end all the same.
class ClientWatch : public std::enable_shared_from_this<ClientWatch> {
 public:
  // Starts watching; `socket` must stay open until stop().
  static std::shared_ptr<ClientWatch> start(const asio::any_io_executor& ex, tcp::socket& socket) {
    auto w = std::shared_ptr<ClientWatch>(new ClientWatch(ex, socket));
    auto watching = watch(w);
    // A watch that fails only stops watching: the request goes on as if its client stayed.
    util::spawn_task(ex, {.name = "server.client_watch", .report = log::task_failed}, std::move(watching),
                     w->stop_.slot());
    return w;
  }

  // Runs the router on `req`; nothing when the client left before the answer.
  asio::awaitable<std::optional<http::Response>> handle(const http::Handler& router, http::Request req) {
    auto ex = co_await asio::this_coro::executor;
    running_ = true;
    // Gone already: cancelled as soon as it has started.
    if (gone_) asio::post(ex, [self = shared_from_this()] { self->cancel_running(); });
    auto handler = router(std::move(req));
    auto [error, response] =
        co_await asio::co_spawn(ex, std::move(handler), asio::bind_cancellation_slot(cancel_.slot(), kTuple));
    running_ = false;
    if (error) std::rethrow_exception(error);
    if (gone_) {
      RELAY_DEBUG(kTarget, "the client left before its answer; the handler was cancelled");
      co_return std::nullopt;
    }
    co_return std::move(response);
  }

  void stop() {
    stopped_ = true;
    stop_.emit(asio::cancellation_type::terminal);
  }

 private:
  ClientWatch(const asio::any_io_executor& ex, tcp::socket& socket) : hangup_(ex, socket) {}

  static asio::awaitable<void> watch(std::shared_ptr<ClientWatch> self) {
    co_await self->hangup_.wait();
    if (self->stopped_) co_return;
    self->gone_ = true;
    self->cancel_running();
  }

  void cancel_running() {
    if (running_) cancel_.emit(asio::cancellation_type::terminal);
  }

  platform::HangupWatch hangup_;
  asio::cancellation_signal stop_;
  asio::cancellation_signal cancel_;  // bound to each handler in turn
  bool running_ = false;
  bool gone_ = false;
  bool stopped_ = false;
};

struct StopWatch {
  std::shared_ptr<ClientWatch> watch;
  ~StopWatch() {
    if (watch) watch->stop();
  }
};

// Reads and drops what the client still sends, until it closes or `limits.linger`
// has passed. Closing a socket with unread data resets the connection, and the
// client can then lose the answer that was just written (a refusal of a large body).
asio::awaitable<void> linger(tcp::socket& socket, const ListenerLimits& limits, Deadline& deadline) {
  std::array<char, 16384> sink;
  deadline.expires_after(limits.linger);
  while (!deadline.expired()) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), kTuple);
    if (ec) break;
  }
  deadline.expires_never();
}

// A connection that gave way holds one of the accept loop's closing places
// while it is told 408: this long at most.
constexpr auto kAnswerWhenGivingWay = std::chrono::seconds(1);

// Drops what has arrived and not been read, without waiting: closing a socket
// with unread data resets the connection, which can lose the answer before it.
void drop_pending_input(tcp::socket& socket) {
  std::array<char, 16384> sink;
  beast::error_code ec;
  socket.non_blocking(true, ec);
  for (int i = 0; i < 16 && !ec; ++i) socket.read_some(asio::buffer(sink), ec);
}

// Its body did not arrive in its time, or it gave way while reading it
// (408), or the body budget had no room for it (503): answer, then close. One
// that is still counted lingers (and gives way first); one that gave way
// closes at once, so that its descriptor is soon free.
template <class Stream>
asio::awaitable<void> answer_unread_body(Stream& stream, http::Response answer, unsigned version,
                                         const ListenerLimits& limits, Deadline& deadline, Membership& membership) {
  const bool counted = membership.linger();
  const Clock::duration silence = counted ? Clock::duration(limits.io_timeout) : kAnswerWhenGivingWay;
  if (!co_await write_response(stream, std::move(answer), false, version, false, silence, deadline)) co_return;
  beast::error_code ignored;
  lowest(stream).shutdown(tcp::socket::shutdown_send, ignored);
  if (counted) co_await linger(lowest(stream), limits, deadline);
  else drop_pending_input(lowest(stream));
}

enum class Head { complete, too_large, bad_framing, ended };

// Reads the next request's head into `parser`: the wait for its first bytes
// is `limits.idle_timeout`, the head must then be complete within
// `limits.head_timeout`, and while it is not, the bytes it holds count
// against the listener's budget for unfinished heads. Any other fault (the
// client left, a limit passed, a head Beast refuses for another reason) ends
// the connection without an answer.
template <class Stream>
asio::awaitable<Head> read_head(Stream& stream, beast::flat_buffer& buffer, Parser& parser,
                                const ListenerLimits& limits, Deadline& deadline, Membership& membership) {
  const auto idle_until = Clock::now() + limits.idle_timeout;
  deadline.expires_at(idle_until);
  bool begun = false;
  beast::error_code ec;
  for (;;) {
    if (buffer.size() > 0) {
      // The parser takes nothing of a head until all of it is there.
      buffer.consume(parser.put(buffer.data(), ec));
      if (parser.is_header_done() || (ec && ec != bhttp::error::need_more)) break;
      ec = {};
      if (!begun) {
        begun = true;
        deadline.expires_at(std::min(idle_until, Clock::now() + limits.head_timeout));
      }
      if (!membership.head_holds(buffer.capacity())) break;
    }
    auto [rec, n] = co_await stream.async_read_some(buffer.prepare(beast::read_size(buffer, 65536)), kTuple);
    buffer.commit(n);
    if (rec) {
      ec = rec;
      break;
    }
  }
  deadline.expires_never();
  if (parser.is_header_done()) co_return Head::complete;
  if (ec == bhttp::error::header_limit) co_return Head::too_large;
  // A Transfer-Encoding beside a Content-Length, or chunked twice.
  if (ec == bhttp::error::bad_transfer_encoding || (ec == bhttp::error::bad_content_length && parser.chunked()))
    co_return Head::bad_framing;
  co_return Head::ended;
}

// A waiting connection keeps at most this much buffer; more is given back
// (a large head or body leaves a large buffer behind).
constexpr std::size_t kKeptBuffer = 8192;

// Serves requests on one connection until it closes, fails or stops being kept alive.
template <class Stream>
asio::awaitable<void> serve_connection(Stream& stream, const http::Handler& router, const ListenerLimits& limits,
                                       Deadline& deadline, Membership& membership) {
  // Awaited apart: g++ 12 destroys temporaries of a full expression that
  // holds a co_await twice (a shared_ptr's count would drop by two).
  const auto ex = co_await asio::this_coro::executor;
  beast::flat_buffer buffer;
  bool unread_input = false;
  StopWatch watch;  // made with the first request
  while (true) {
    Parser parser;
    prepare_parser(parser);  // the body's limit is ConnectionBody::read's to choose
    const Head head = co_await read_head(stream, buffer, parser, limits, deadline, membership);
    if (head == Head::ended) co_return;
    if (!membership.begin_request()) co_return;  // it gave way meanwhile

    std::optional<unsigned> refusal = head == Head::too_large     ? std::optional<unsigned>(431)
                                      : head == Head::bad_framing ? std::optional<unsigned>(400)
                                                                  : framing_refusal(parser);
    if (refusal) {
      // What follows this head cannot be told from a request: answer, then
      // close. A new connection may take its place from now on.
      if (!membership.linger()) co_return;
      auto answer = http::Response::empty(*refusal);
      if (!co_await write_response(stream, std::move(answer), false, 11, false, limits.io_timeout, deadline))
        co_return;
      unread_input = true;
      break;
    }

    const auto& header = parser.get();
    bool expect_continue = beast::iequals(header[bhttp::field::expect], "100-continue");
    bool has_body = parser.chunked() || (parser.content_length() && *parser.content_length() > 0);
    http::Request req = to_request(header);
    req.answer_budget = limits.answer_budget;
    // Kept here, not only by the request: its share of the budget is held
    // until the handler is done with the bytes.
    std::shared_ptr<ConnectionBody<Stream>> body;
    if (has_body) {
      body = std::make_shared<ConnectionBody<Stream>>(stream, buffer, parser, expect_continue, limits,
                                                      limits.body_budget->share(), deadline, membership);
      req.set_pending_body(body);
    }
    bool head_only = header.method() == bhttp::verb::head;
    bool keep_alive = header.keep_alive();
    unsigned version = header.version();

    if (!watch.watch) watch.watch = ClientWatch::start(ex, lowest(stream));
    auto res = co_await watch.watch->handle(router, std::move(req));
    if (!res) co_return;  // the client is gone
    // What the body held in memory went with the request.
    const bool no_room = body && body->refused();
    body.reset();
    if (deadline.cut()) {
      co_await answer_unread_body(stream, http::Response::empty(408), version, limits, deadline, membership);
      co_return;
    }
    if (no_room) {
      co_await answer_unread_body(stream, http::no_room(), version, limits, deadline, membership);
      co_return;
    }

    // A body that nobody read is still on the connection: it cannot carry another request.
    unread_input = has_body && !parser.is_done();
    if (unread_input) keep_alive = false;
    // The answer holds its room in the answer budget until it is written;
    // one that finds none in time is answered 503 in its place.
    http::Response answer = std::move(*res);
    if (!http::hold_room_now(answer, limits.answer_budget, http::AnswerForm::plain)) {
      // (Named: see serve_plain.)
      auto holding = http::hold_room(std::move(answer), limits.answer_budget, http::AnswerForm::plain);
      answer = co_await std::move(holding);
    }
    // A client that does not read its answer holds it here: it may give way.
    if (!membership.begin_answer()) co_return;
    if (!co_await write_response(stream, std::move(answer), head_only, version, keep_alive, limits.io_timeout,
                                 deadline))
      co_return;
    if (!keep_alive) break;
    if (buffer.size() == 0 && buffer.capacity() > kKeptBuffer) buffer.shrink_to_fit();
    membership.end_request();
  }
  beast::error_code ignored;
  lowest(stream).shutdown(tcp::socket::shutdown_send, ignored);
  if (unread_input && membership.linger()) co_await linger(lowest(stream), limits, deadline);
}

bool concerns_one_connection(const beast::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::connection_refused || ec == asio::error::interrupted ||
         ec == asio::error::try_again;
}

// Accepting failed for lack of descriptors or memory, in the process or the
// system: what a connection that gives way frees.
bool lacks_room(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == beast::error_code(ENFILE, asio::error::get_system_category());
}

// How long the accept loop waits at most for a connection that gave way for
// a descriptor to close it.
constexpr auto kClosingWithin = std::chrono::seconds(1);

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(kTuple);
}

Result<tcp::acceptor> bind(asio::any_io_executor ex, const tcp::endpoint& address) {
  tcp::acceptor acceptor(ex);
  beast::error_code ec = platform::open_acceptor(acceptor, address.protocol());
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(address, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(Error::from_errno(ec.value()));
  return acceptor;
}

// What the kernel keeps of a connection's answers not yet sent: a client that
// reads nothing holds this much of the machine's socket memory, not the
// megabytes the kernel grows a send buffer to. A fast reader loses nothing:
// what is in flight is bounded by its window alone, and the writer is woken
// as soon as the queue drains below this.
constexpr int kUnsentPerConnection = 64 << 10;

// Connections given way whose descriptors may still be open, at most: the
// accept loop waits for one of them to close before it lets another give way.
constexpr std::size_t kClosingAtOnce = 32;
// A place per connection closing (what it holds is of no account).
using ClosingSlots = asio::experimental::concurrent_channel<void(beast::error_code)>;

// Told once a connection that gave way has closed its descriptor.
using Closed = asio::experimental::concurrent_channel<void(beast::error_code)>;

// One of the accept loop's closing slots, free again when dropped (its
// descriptor is closed by then), and who is to be told so.
struct ClosingSlot {
  std::shared_ptr<ClosingSlots> slots;
  std::shared_ptr<Closed> closed;
  ~ClosingSlot() {
    slots->try_receive([](beast::error_code) {});
    if (closed) closed->try_send(beast::error_code{});
  }
};

// Has the connection that gives way end on its own executor, taking one of
// the accept loop's closing slots until its descriptor is closed; `closed`,
// when given, is told then.
asio::awaitable<void> close_there(ConnectionTable::GivingWay giving_way, std::shared_ptr<ClosingSlots> slots,
                                  std::shared_ptr<Closed> closed = nullptr) {
  if (!slots->try_send(beast::error_code{})) co_await slots->async_send(beast::error_code{}, kTuple);
  std::shared_ptr<void> held = std::make_shared<ClosingSlot>(std::move(slots), std::move(closed));
  asio::post(giving_way.closer.executor, [close = std::move(giving_way.closer.close), reading = giving_way.reading,
                                          held = std::move(held)]() mutable { close(reading, std::move(held)); });
}

// Accepts connections for ever, handing each with its membership to
// `serve_one` on the next worker, where its whole life runs; a failed accept
// that concerns more than one connection is followed by `pause_after_error`.
template <class ServeOne>
asio::awaitable<Status> accept_loop(tcp::endpoint address, std::chrono::milliseconds pause_after_error,
                                    bool skip_connection_errors, std::uint64_t per_connection, ListenerLimits limits,
                                    ServeOne serve_one) {
  auto ex = co_await asio::this_coro::executor;
  RELAY_CO_TRY(acceptor, bind(ex, address));
  if (limits.on_listening) {
    beast::error_code ec;
    auto bound = acceptor.local_endpoint(ec);
    auto listening = limits.on_listening(ec ? address : bound);  // named: see serve_plain
    co_await std::move(listening);
  }
  // Every worker's hang-up poller now, so that later connections open nothing else.
  for (const auto& worker : runtime::workers()) platform::HangupWatch::prepare(worker);
  if (runtime::workers().empty()) platform::HangupWatch::prepare(ex);
  const std::size_t cap = limits.max_connections != 0
                              ? limits.max_connections
                              : connection_cap(platform::descriptor_limit(), platform::physical_memory_bytes(),
                                               per_connection);
  auto table = std::make_shared<ConnectionTable>(cap, limits.head_budget);
  auto closing = std::make_shared<ClosingSlots>(ex, kClosingAtOnce);
  RELAY_DEBUG(kTarget, "accepting connections", log::field("max_connections", cap));
  while (true) {
    // The connection's operations and its deadline's timer never run at once.
    auto worker = runtime::next_serial_worker(ex);
    auto [ec, accepted] = co_await platform::accept(acceptor, worker);
    if (ec) {
      if (skip_connection_errors && concerns_one_connection(ec)) continue;
      // No descriptor left for it: a connection gives way as at the cap, and
      // once its descriptor is closed the waiting one is accepted.
      ConnectionTable::GivingWay evicted;
      if (lacks_room(ec) && table->make_room(evicted)) {
        RELAY_DEBUG(kTarget, "no descriptor for a new connection; one gives way", log::field("error", ec.message()));
        auto closed = std::make_shared<Closed>(ex, 1);
        auto giving_way = close_there(std::move(evicted), closing, closed);  // named: see serve_plain
        co_await std::move(giving_way);
        co_await util::before_deadline(closed->async_receive(asio::deferred), Clock::now() + kClosingWithin);
        continue;
      }
      RELAY_ERROR(kTarget, "accept error", log::field("error", ec.message()));
      co_await pause(pause_after_error);
      continue;
    }
    ConnectionTable::GivingWay evicted;
    auto admission = table->admit(evicted);
    if (admission == ConnectionTable::Admission::full) {
      RELAY_DEBUG(kTarget, "every connection is running a handler; a new one is refused");
      continue;  // `accepted` closes here
    }
    if (admission == ConnectionTable::Admission::evicting) {
      RELAY_DEBUG(kTarget, "a connection gives way to a new one", log::field("reading_body", evicted.reading));
      auto giving_way = close_there(std::move(evicted), closing);  // named: see serve_plain
      co_await std::move(giving_way);
    }
    accepted.set_option(tcp::no_delay(true), ec);
    platform::limit_unsent(accepted, kUnsentPerConnection);
    Membership membership(table, std::make_unique<ConnectionTable::Member>());
    auto connection = serve_one(std::move(accepted), std::move(membership));
    // The connection's socket closes with its task, however it ends.
    util::spawn_task(worker, {.name = "server.connection", .report = log::task_failed}, std::move(connection));
  }
}

// The shortest of the limits a connection sets again and again.
Clock::duration horizon(const ListenerLimits& limits) { return std::min(limits.idle_timeout, limits.io_timeout); }

}  // namespace

asio::awaitable<Status> serve_plain(tcp::endpoint address, http::Handler router, ListenerLimits limits) {
  if (!limits.body_budget) limits.body_budget = BodyBudget::for_process();
  if (!limits.answer_budget) limits.answer_budget = http::AnswerBudget::for_process();
  auto shared_router = std::make_shared<http::Handler>(std::move(router));
  auto serve_one = [shared_router, limits](tcp::socket socket, Membership membership) -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    StopDeadline deadline{Deadline::start(ex, socket, horizon(limits))};
    membership.start(ex, *deadline.deadline);
    co_await serve_connection(socket, *shared_router, limits, *deadline.deadline, membership);
  };
  // Named, not a temporary of the co_await expression: g++ 12 destroys such
  // temporaries twice when the awaited coroutine returns at once (a failed bind).
  auto loop = accept_loop(address, std::chrono::seconds(1), true, kPlainConnectionBytes, limits, std::move(serve_one));
  co_return co_await std::move(loop);
}

asio::awaitable<Status> serve_tls(tcp::endpoint address, http::Handler router,
                                  std::shared_ptr<asio::ssl::context> tls, ListenerLimits limits) {
  if (!limits.body_budget) limits.body_budget = BodyBudget::for_process();
  if (!limits.answer_budget) limits.answer_budget = http::AnswerBudget::for_process();
  auto shared_router = std::make_shared<http::Handler>(std::move(router));
  auto handshakes = std::make_shared<HandshakeSlots>(limits.handshakes_at_once);
  auto serve_one = [shared_router, tls, limits, handshakes](tcp::socket socket,
                                                            Membership membership) -> asio::awaitable<void> {
    TlsStream stream(std::move(socket), tls);
    const auto ex = co_await asio::this_coro::executor;
    StopDeadline stop{Deadline::start(ex, stream.next_layer(), horizon(limits))};
    Deadline& deadline = *stop.deadline;
    membership.start(ex, deadline);
    // The handshake counts as waiting for the first request: it may give way.
    // Until the client speaks, nothing of TLS is held.
    deadline.expires_after(limits.io_timeout);
    auto [wec] = co_await stream.async_wait_for_client(kTuple);
    if (wec) co_return;
    // Then it holds one of the listener's handshake places, and gives way to
    // a newer handshake when all are taken.
    auto give_way = [ex, weak = std::weak_ptr<Deadline>(stop.deadline)] {
      asio::post(ex, [weak] {
        if (auto d = weak.lock()) d->expire_now();
      });
    };
    auto slot = HandshakeSlots::enter(handshakes, std::move(give_way));
    deadline.expires_after(limits.handshake_timeout);
    if (stream.begin_session()) co_return;
    auto [hec] = co_await stream.async_handshake(kTuple);
    deadline.expires_never();
    slot.leave();
    if (hec) co_return;
    co_await serve_connection(stream, *shared_router, limits, deadline, membership);
    // Closing the session is a courtesy: it gives way like a linger.
    if (!membership.linger()) co_return;
    deadline.expires_after(std::chrono::seconds(5));
    co_await stream.async_shutdown(kTuple);
  };
  auto loop = accept_loop(address, std::chrono::milliseconds(50), false, kTlsConnectionBytes, limits,
                          std::move(serve_one));
  co_return co_await std::move(loop);
}

}  // namespace relay::server
