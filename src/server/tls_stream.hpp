#pragma once
// A TLS server connection over a TCP socket, as the listener serves it. The
// TLS library reads and writes the socket itself, so a connection keeps no
// buffers of its own beside the library's, and the library keeps its own only
// while a record is under way (released as soon as it is done). The session
// itself is made only once the client has sent its first bytes: a connection
// that sends nothing holds a socket and nothing of TLS.
//
// One operation at a time, on the socket's executor (the listener's
// connections read, handle and write in turn). Every operation fails once the
// socket is closed (a passed limit closes it), so the library is never handed
// a descriptor number that may have been given to another connection since.
// No operation completes inside the call that starts it.

#include <cstddef>
#include <iterator>
#include <memory>
#include <type_traits>

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

using SSL = struct ssl_st;

namespace boost::asio::ssl {
class context;
}

namespace relay::server {

class TlsServerStream {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;

  // Serves TLS on `socket` with the server configuration `tls` (kept alive by the stream).
  TlsServerStream(boost::asio::ip::tcp::socket socket, std::shared_ptr<boost::asio::ssl::context> tls);
  ~TlsServerStream();
  TlsServerStream(const TlsServerStream&) = delete;
  TlsServerStream& operator=(const TlsServerStream&) = delete;

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  boost::asio::ip::tcp::socket& next_layer() noexcept { return socket_; }

  // Completes once the client has sent something (or gone): until then nothing of TLS exists.
  template <class Token>
  auto async_wait_for_client(Token&& token) {
    return socket_.async_wait(boost::asio::ip::tcp::socket::wait_read, std::forward<Token>(token));
  }

  // Makes the session, before the handshake: an error when the library has no memory for it.
  boost::system::error_code begin_session();

  // Completes with the error alone.
  template <class Token>
  auto async_handshake(Token&& token) {
    return start<false>([this](std::size_t&) { return handshake_step(); }, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    const auto first = first_buffer(buffers);
    return start<true>([this, first](std::size_t& n) { return read_step(first.data(), first.size(), n); },
                       std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return start<true>([this, buffers](std::size_t& n) { return write_step(gather(buffers), n); },
                       std::forward<Token>(token));
  }

  // Sends the session's end, then reads and drops what the client still
  // sends until its own end arrives; completes with the error alone. After a
  // failed call of the session it only completes.
  template <class Token>
  auto async_shutdown(Token&& token) {
    return start<false>([this](std::size_t&) { return shutdown_step(); }, std::forward<Token>(token));
  }

 private:
  // What one call of the library asks for next.
  enum class Want { done, read, write };
  struct Step {
    Want want = Want::done;
    boost::system::error_code error;
  };

  Step handshake_step();
  Step read_step(void* data, std::size_t size, std::size_t& n);
  Step write_step(boost::asio::const_buffer data, std::size_t& n);
  Step shutdown_step();
  // After a failed call: what it asks for, or the error (the session is then broken).
  Step after(int result);

  // The most one record carries: small buffers of a sequence (an answer's
  // head lines) are written together, not as a record each.
  static constexpr std::size_t kRecord = 16384;
  template <class Buffers>
  static boost::asio::mutable_buffer first_buffer(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it)
      if (boost::asio::mutable_buffer b(*it); b.size() > 0) return b;
    return {};
  }
  template <class Buffers>
  static boost::asio::const_buffer gather(const Buffers& buffers) {
    auto it = boost::asio::buffer_sequence_begin(buffers);
    const auto end = boost::asio::buffer_sequence_end(buffers);
    while (it != end && boost::asio::const_buffer(*it).size() == 0) ++it;
    if (it == end) return {};
    const boost::asio::const_buffer first(*it);
    if (first.size() >= kRecord || std::next(it) == end) return first;
    const std::size_t n = boost::asio::buffer_copy(boost::asio::buffer(scratch(), kRecord), buffers);
    return boost::asio::const_buffer(scratch(), n);
  }
  // The thread's buffer for gathering one record (used only within one call of the library).
  static char* scratch();

  // Runs `step` until it is done, waiting on the socket for what it wants in
  // between; completes with the error and, when `Sized`, the bytes moved.
  template <bool Sized, class StepFn, class Token>
  auto start(StepFn step, Token&& token);

  template <bool Sized, class StepFn>
  struct Op;

  boost::asio::ip::tcp::socket socket_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  SSL* ssl_ = nullptr;
  bool broken_ = false;         // a call failed: the session may not be ended politely
  bool shutdown_sent_ = false;  // our end of the session is written
};

template <bool Sized, class StepFn>
struct TlsServerStream::Op {
  TlsServerStream& stream;
  StepFn step;
  bool waited = false;

  // First call, or the socket became ready for what the last step wanted.
  template <class Self>
  void operator()(Self& self, boost::system::error_code ec = {}) {
    if (!ec && !stream.socket_.is_open()) ec = boost::asio::error::bad_descriptor;
    std::size_t n = 0;
    if (!ec) {
      const Step s = step(n);
      if (s.want != Want::done) {
        waited = true;
        stream.socket_.async_wait(s.want == Want::read ? boost::asio::ip::tcp::socket::wait_read
                                                       : boost::asio::ip::tcp::socket::wait_write,
                                  std::move(self));
        return;
      }
      ec = s.error;
    }
    if (waited) return finish(self, ec, n);
    // Not from inside the call that started the operation.
    auto ex = stream.get_executor();
    boost::asio::post(ex, boost::asio::append(std::move(self), ec, n));
  }
  // The completion posted above.
  template <class Self>
  void operator()(Self& self, boost::system::error_code ec, std::size_t n) {
    finish(self, ec, n);
  }
  template <class Self>
  static void finish(Self& self, boost::system::error_code ec, std::size_t n) {
    if constexpr (Sized) self.complete(ec, n);
    else self.complete(ec);
  }
};

template <bool Sized, class StepFn, class Token>
auto TlsServerStream::start(StepFn step, Token&& token) {
  using Signature = std::conditional_t<Sized, void(boost::system::error_code, std::size_t),
                                       void(boost::system::error_code)>;
  return boost::asio::async_compose<Token, Signature>(Op<Sized, StepFn>{*this, std::move(step)}, token, socket_);
}

}  // namespace relay::server
