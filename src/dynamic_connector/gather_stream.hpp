#pragma once
// The stream beneath the link's WebSocket (Beast's), between it and TCP or TLS.
//
// Reads fill a buffer of its own: one read of the socket takes every frame
// that has arrived, and the WebSocket parses the next ones from memory.
//
// Writes are gathered: while gathering is on, what the WebSocket writes is
// kept, and its next write with gathering off sends all that was kept and
// itself in one write of the stream below (one TLS record when that is TLS).
// The WebSocket stays the only writer: it makes one write at a time, for its
// messages and for the control frames that its reads answer alike, and every
// write of the stream below happens inside one of its writes, or in its
// teardown, which first sends what is kept. So a close frame answered while a
// batch is kept goes out after the batch, never beside it.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/append.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

namespace relay::dynamic_connector {

template <class Next>
class GatherStream {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  // Bytes read ahead at most; bytes kept for one write at most (a write that
  // would pass it goes out at once, what is kept first).
  static constexpr std::size_t kReadAhead = 64 * 1024;
  static constexpr std::size_t kGatherLimit = 64 * 1024;

  template <class... Args>
  explicit GatherStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  // On: the writes that follow are kept. Off: the next write sends them with itself.
  void gather(bool on) noexcept { gathering_ = on; }
  // Bytes kept for the next write.
  std::size_t kept() const noexcept { return out_.size(); }
  // Reads and writes made on the stream below so far.
  std::size_t reads() const noexcept { return reads_; }
  std::size_t writes() const noexcept { return writes_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        ReadOp<MutableBuffers>{*this, buffers}, token, next_);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        WriteOp<ConstBuffers>{*this, buffers}, token, next_);
  }

  // For the teardown: sends what is kept, then tears the stream below down.
  template <class Handler>
  void async_flush_and_teardown(boost::beast::role_type role, Handler&& handler) {
    boost::asio::async_compose<Handler, void(boost::system::error_code)>(TeardownOp{*this, role}, handler, next_);
  }
  void flush_and_teardown(boost::beast::role_type role, boost::system::error_code& ec) {
    ec = {};
    if (!out_.empty()) {
      ++writes_;
      boost::asio::write(next_, boost::asio::buffer(out_), ec);
      out_.clear();
    }
    using boost::beast::websocket::teardown;
    boost::system::error_code down;
    teardown(role, next_, down);
    if (!ec) ec = down;
  }

 private:
  std::size_t buffered() const noexcept { return in_end_ - in_begin_; }

  // Copies what is read ahead into `buffers`; the count copied.
  template <class MutableBuffers>
  std::size_t take(const MutableBuffers& buffers) {
    const std::size_t n =
        boost::asio::buffer_copy(buffers, boost::asio::buffer(in_.get() + in_begin_, buffered()));
    in_begin_ += n;
    if (in_begin_ == in_end_) in_begin_ = in_end_ = 0;
    return n;
  }

  template <class ConstBuffers>
  void keep(const ConstBuffers& buffers, std::size_t size) {
    const std::size_t at = out_.size();
    out_.resize(at + size);
    boost::asio::buffer_copy(boost::asio::buffer(out_.data() + at, size), buffers);
  }

  template <class MutableBuffers>
  struct ReadOp {
    GatherStream& s;
    MutableBuffers buffers;
    enum { start, reading, posted } state = start;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      switch (state) {
        case start:
          if (s.buffered() > 0 || boost::asio::buffer_size(buffers) == 0) {
            // Never complete inside the initiating call.
            state = posted;
            boost::asio::post(s.get_executor(),
                              boost::asio::append(std::move(self), boost::system::error_code{}, std::size_t{0}));
            return;
          }
          if (!s.in_) s.in_ = std::make_unique<char[]>(kReadAhead);
          state = reading;
          ++s.reads_;
          s.next_.async_read_some(boost::asio::buffer(s.in_.get(), kReadAhead), std::move(self));
          return;
        case reading:
          s.in_begin_ = 0;
          s.in_end_ = n;
          if (n == 0) {
            self.complete(ec, 0);
            return;
          }
          self.complete({}, s.take(buffers));
          return;
        case posted:
          self.complete({}, s.take(buffers));
          return;
      }
    }
  };

  template <class ConstBuffers>
  struct WriteOp {
    GatherStream& s;
    ConstBuffers buffers;
    std::size_t size = 0;
    enum { start, writing, posted } state = start;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t = 0) {
      switch (state) {
        case start:
          size = boost::asio::buffer_size(buffers);
          if (s.out_.size() + size <= kGatherLimit) {
            // Small: into the kept bytes, so what goes out is one piece (one TLS record).
            s.keep(buffers, size);
            if (s.gathering_) {
              state = posted;
              boost::asio::post(s.get_executor(),
                                boost::asio::append(std::move(self), boost::system::error_code{}, std::size_t{0}));
              return;
            }
            state = writing;
            ++s.writes_;
            boost::asio::async_write(s.next_, boost::asio::buffer(s.out_), std::move(self));
            return;
          }
          state = writing;
          ++s.writes_;
          boost::asio::async_write(
              s.next_, boost::beast::buffers_cat(boost::asio::const_buffer(s.out_.data(), s.out_.size()), buffers),
              std::move(self));
          return;
        case writing:
          s.out_.clear();
          self.complete(ec, ec ? 0 : size);
          return;
        case posted:
          self.complete({}, size);
          return;
      }
    }
  };

  struct TeardownOp {
    GatherStream& s;
    boost::beast::role_type role;
    enum { start, flushed, done } state = start;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t = 0) {
      switch (state) {
        case start:
          state = flushed;
          if (!s.out_.empty()) {
            ++s.writes_;
            boost::asio::async_write(s.next_, boost::asio::buffer(s.out_), std::move(self));
            return;
          }
          [[fallthrough]];
        case flushed: {
          s.out_.clear();
          state = done;
          using boost::beast::websocket::async_teardown;
          async_teardown(role, s.next_, std::move(self));
          return;
        }
        case done:
          self.complete(ec);
          return;
      }
    }
  };

  Next next_;
  std::unique_ptr<char[]> in_;  // made by the first read
  std::size_t in_begin_ = 0, in_end_ = 0;
  std::vector<char> out_;  // kept for the next write
  bool gathering_ = false;
  std::size_t reads_ = 0, writes_ = 0;
};

// The WebSocket's teardown of the connection, found by argument-dependent lookup.
template <class Next>
void teardown(boost::beast::role_type role, GatherStream<Next>& stream, boost::system::error_code& ec) {
  stream.flush_and_teardown(role, ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, GatherStream<Next>& stream, Handler&& handler) {
  stream.async_flush_and_teardown(role, std::forward<Handler>(handler));
}

}  // namespace relay::dynamic_connector
