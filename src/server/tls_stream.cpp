#include "server/tls_stream.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>

#include "platform/sockets.hpp"

namespace relay::server {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Records read and dropped in one go while the client's end is awaited.
constexpr int kDroppedAtOnce = 16;

// The library's reads and writes go straight to the socket, never blocking
// (it is non-blocking) and never raising SIGPIPE. The descriptor is the BIO's
// data; the stream looks that the socket is still open before every call.
platform::NativeSocket socket_of(BIO* bio) {
  return static_cast<platform::NativeSocket>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
}

int bio_write(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  bool would_block = false;
  const auto n = platform::send_some(socket_of(bio), data, static_cast<std::size_t>(size), would_block);
  if (would_block) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int bio_read(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  bool would_block = false;
  const auto n = platform::receive_some(socket_of(bio), data, static_cast<std::size_t>(size), would_block);
  if (would_block) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

long bio_ctrl(BIO*, int command, long, void*) {
  // Writes are never held back, so a flush has nothing to do.
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* socket_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "relay socket");
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    return m;
  }();
  return method;
}

}  // namespace

TlsServerStream::TlsServerStream(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> tls)
    : socket_(std::move(socket)), tls_(std::move(tls)) {
  error_code ignored;
  socket_.non_blocking(true, ignored);
}

TlsServerStream::~TlsServerStream() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

error_code TlsServerStream::begin_session() {
  if (ssl_ != nullptr) return {};
  if (!socket_.is_open()) return asio::error::bad_descriptor;
  SSL* ssl = SSL_new(tls_->native_handle());
  BIO* bio = ssl == nullptr ? nullptr : BIO_new(socket_method());
  if (bio == nullptr) {
    if (ssl != nullptr) SSL_free(ssl);
    ERR_clear_error();
    return asio::error::no_memory;
  }
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(socket_.native_handle())));
  SSL_set_bio(ssl, bio, bio);  // the session owns the BIO
  // The library's buffers exist only while a record is under way; a write
  // may return once a record is out, and go on later from another address.
  SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_set_accept_state(ssl);
  ssl_ = ssl;
  return {};
}

char* TlsServerStream::scratch() {
  thread_local std::array<char, kRecord> buffer;
  return buffer.data();
}

TlsServerStream::Step TlsServerStream::after(int result) {
  const int error = SSL_get_error(ssl_, result);
  const int system_error = errno;
  if (error == SSL_ERROR_WANT_READ) return {Want::read, {}};
  if (error == SSL_ERROR_WANT_WRITE) return {Want::write, {}};
  broken_ = error != SSL_ERROR_ZERO_RETURN;
  const unsigned long library_error = ERR_peek_error();
  ERR_clear_error();
  if (error == SSL_ERROR_ZERO_RETURN) return {Want::done, asio::error::eof};
  if (error == SSL_ERROR_SYSCALL)
    return {Want::done, system_error != 0 ? error_code(system_error, asio::error::get_system_category())
                                          : error_code(asio::error::eof)};
  if (ERR_GET_REASON(library_error) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
    return {Want::done, asio::ssl::error::stream_truncated};
  return {Want::done, error_code(static_cast<int>(library_error), asio::error::get_ssl_category())};
}

TlsServerStream::Step TlsServerStream::handshake_step() {
  if (ssl_ == nullptr || broken_) return {Want::done, asio::error::bad_descriptor};
  ERR_clear_error();
  errno = 0;
  const int r = SSL_do_handshake(ssl_);
  return r == 1 ? Step{} : after(r);
}

TlsServerStream::Step TlsServerStream::read_step(void* data, std::size_t size, std::size_t& n) {
  if (ssl_ == nullptr || broken_) return {Want::done, asio::error::bad_descriptor};
  if (size == 0) return {};
  ERR_clear_error();
  errno = 0;
  const int r = SSL_read_ex(ssl_, data, size, &n);
  return r == 1 ? Step{} : after(r);
}

TlsServerStream::Step TlsServerStream::write_step(asio::const_buffer data, std::size_t& n) {
  if (ssl_ == nullptr || broken_) return {Want::done, asio::error::bad_descriptor};
  if (data.size() == 0) return {};
  ERR_clear_error();
  errno = 0;
  const int r = SSL_write_ex(ssl_, data.data(), data.size(), &n);
  return r == 1 ? Step{} : after(r);
}

TlsServerStream::Step TlsServerStream::shutdown_step() {
  if (ssl_ == nullptr || broken_) return {};
  ERR_clear_error();
  errno = 0;
  if (!shutdown_sent_) {
    const int r = SSL_shutdown(ssl_);
    if (r == 1) return {};
    if (r < 0) return after(r);
    shutdown_sent_ = true;
  }
  // Until the client's own end arrives, what it sends is read and dropped:
  // closing with unread bytes would reset the connection.
  for (int records = 0;; ++records) {
    std::size_t n = 0;
    const int r = SSL_read_ex(ssl_, scratch(), kRecord, &n);
    // A client that keeps sending has the worker only so long at a time.
    if (r == 1 && records < kDroppedAtOnce) continue;
    if (r == 1) return {Want::read, {}};
    const Step s = after(r);
    if (s.want != Want::done) return s;
    return {Want::done, s.error == asio::error::eof ? error_code{} : s.error};
  }
}

}  // namespace relay::server
