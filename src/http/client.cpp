#include "http/client.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include "platform/socket_poller.hpp"
#include "platform/sockets.hpp"
#include "util/ascii.hpp"
#include "util/quote.hpp"
#include "util/url.hpp"

namespace relay::http {

namespace asio = boost::asio;

namespace {

using Handler = asio::any_completion_handler<void(ClientResult)>;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

#ifdef RELAY_TESTING
std::mutex test_ca_mutex;
std::optional<std::string> test_ca_blob;  // the system bundle followed by the extra anchor

std::optional<std::string> test_ca() {
  std::lock_guard lock(test_ca_mutex);
  return test_ca_blob;
}
#endif

// One coroutine waiting for its transfer. The handler is taken exactly once:
// by the completion, or by the shutdown of the coroutine's execution context,
// after which nothing may be posted there.
class Waiter {
 public:
  Waiter(Handler handler, asio::any_io_executor work) : handler_(std::move(handler)), work_(std::move(work)) {}

  void deliver(ClientResult result) {
    std::lock_guard lock(mutex_);
    if (!handler_) return;
    asio::any_io_executor work = std::move(work_);
    asio::post(work, [handler = std::move(handler_), result = std::move(result)]() mutable {
      std::move(handler)(std::move(result));
    });
  }

  void abandon() {
    std::unique_lock lock(mutex_);
    Handler handler = std::move(handler_);
    asio::any_io_executor work = std::move(work_);
    lock.unlock();
    // Both are released here, outside the lock: releasing the handler may end the client.
  }

 private:
  std::mutex mutex_;
  Handler handler_;
  asio::any_io_executor work_;  // keeps the context's run() going while the transfer is in flight
};

// Per execution context: the waiters to abandon when the context shuts down,
// so a transfer that ends later never posts to a context that is gone.
class WaiterRegistry : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit WaiterRegistry(asio::execution_context& context) : service(context) {}

  // False once the context is shutting down.
  bool add(const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard lock(mutex_);
    if (shut_) return false;
    if (waiters_.size() >= prune_at_) {
      std::erase_if(waiters_, [](const std::weak_ptr<Waiter>& w) { return w.expired(); });
      prune_at_ = std::max<std::size_t>(64, waiters_.size() * 2);
    }
    waiters_.push_back(waiter);
    return true;
  }

 private:
  void shutdown() override {
    std::vector<std::shared_ptr<Waiter>> live;
    {
      std::lock_guard lock(mutex_);
      shut_ = true;
      for (auto& w : waiters_)
        if (auto s = w.lock()) live.push_back(std::move(s));
      waiters_.clear();
    }
    for (auto& w : live) w->abandon();
  }

  std::mutex mutex_;
  bool shut_ = false;
  std::size_t prune_at_ = 64;
  std::vector<std::weak_ptr<Waiter>> waiters_;
};

// One request with everything libcurl reads from while it runs.
struct Transfer {
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* connect_to = nullptr;
  std::string url;       // as given to libcurl
  std::string redacted;  // for errors
  std::string body;
  // A body in pieces, read by libcurl through on_read from (piece, offset).
  std::vector<std::string_view> pieces;
  std::shared_ptr<const void> pieces_owner;
  std::size_t piece = 0, offset = 0;
  std::optional<std::string> ca_blob;
  bool keep_body = true;
  bool head_request = false;
  std::size_t max_body = 0;
  char error_buffer[CURL_ERROR_SIZE] = {};

  std::vector<Header> fields;
  std::string response_body;
  bool head_done = false;      // the final (non-1xx) response head is complete
  bool stopped_at_head = false;  // ended on purpose after the head (!keep_body)
  bool too_large = false;

  std::shared_ptr<Waiter> waiter;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(header_list);
    curl_slist_free_all(connect_to);
  }
};

ClientError make_error(ClientError::Kind kind, std::string url, std::string message) {
  return ClientError{kind, std::move(url), std::move(message)};
}

// Field values may hold any byte but the ones that would end the line.
bool is_safe_value(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == s.npos; }

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

const std::string* find_field(const std::vector<Header>& fields, std::string_view name) {
  for (const auto& f : fields)
    if (util::iequals_ascii(f.name, name)) return &f.value;
  return nullptr;
}

// True when a response of this head has no body to read.
bool bodiless(const Transfer& t, long status) {
  if (t.head_request || status == 204 || status == 304) return true;
  const std::string* length = find_field(t.fields, "content-length");
  return length && trim_ows(*length) == "0";
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t total = size * n;
  const std::string_view line(data, total);
  if (t.head_done || line.empty()) return total;  // trailers
  if (line.starts_with("HTTP/")) {  // a new head (after a 1xx one)
    t.fields.clear();
    return total;
  }
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return total;  // an interim response; the final one follows
    t.head_done = true;
    if (!t.keep_body) {
      if (bodiless(t, status)) return total;  // let it finish, so the connection can be reused
      t.stopped_at_head = true;
      return 0;
    }
    if (const std::string* length = find_field(t.fields, "content-length")) {
      const std::string_view digits = trim_ows(*length);
      if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
          (digits.size() > 19 || std::stoull(std::string(digits)) > t.max_body)) {
        t.too_large = true;
        return 0;
      }
    }
    return total;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t.fields.empty()) {  // obsolete line folding
    t.fields.back().value += ' ';
    t.fields.back().value += trim_ows(line);
    return total;
  }
  const auto colon = line.find(':');
  if (colon == line.npos) return total;
  t.fields.push_back({std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
  return total;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t total = size * n;
  if (!t.keep_body) return total;
  if (total > t.max_body - t.response_body.size()) {
    t.too_large = true;
    return 0;
  }
  t.response_body.append(data, total);
  return total;
}

std::size_t on_read(char* buffer, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t room = size * n;
  std::size_t filled = 0;
  while (filled < room && t.piece < t.pieces.size()) {
    const std::string_view rest = t.pieces[t.piece].substr(t.offset);
    const std::size_t part = std::min(rest.size(), room - filled);
    std::memcpy(buffer + filled, rest.data(), part);
    filled += part;
    t.offset += part;
    if (t.offset == t.pieces[t.piece].size()) {
      ++t.piece;
      t.offset = 0;
    }
  }
  return filled;
}

// libcurl rewinds a body to send it again (on a kept connection found dead).
int on_seek(void* user, curl_off_t to, int origin) {
  auto& t = *static_cast<Transfer*>(user);
  if (origin != SEEK_SET || to < 0) return CURL_SEEKFUNC_CANTSEEK;
  auto left = static_cast<std::uint64_t>(to);
  t.piece = 0;
  while (t.piece < t.pieces.size() && left >= t.pieces[t.piece].size()) left -= t.pieces[t.piece++].size();
  if (t.piece == t.pieces.size() && left > 0) return CURL_SEEKFUNC_FAIL;
  t.offset = static_cast<std::size_t>(left);
  return CURL_SEEKFUNC_OK;
}

ClientError::Kind kind_of(CURLcode code, const Transfer& t) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return ClientError::Kind::timeout;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return ClientError::Kind::connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return ClientError::Kind::tls;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return ClientError::Kind::builder;
    default:
      return t.head_done ? ClientError::Kind::body : ClientError::Kind::request;
  }
}

// The transfer's outcome once libcurl is done with it.
ClientResult finish(Transfer& t, CURLcode code) {
  if (t.too_large)
    return std::unexpected(make_error(ClientError::Kind::too_large, t.redacted,
                                      fmt::format("the response body is longer than {} bytes", t.max_body)));
  if (code == CURLE_OK || t.stopped_at_head) {
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    ClientResponse response;
    response.status = static_cast<unsigned>(status);
    for (auto& f : t.fields) response.headers.add(std::move(f.name), std::move(f.value));
    response.body = std::move(t.response_body);
    return response;
  }
  std::string message = t.error_buffer;
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  if (message.empty()) message = curl_easy_strerror(code);
  return std::unexpected(make_error(kind_of(code, t), t.redacted, std::move(message)));
}

#ifndef _WIN32
// libcurl's sockets, close-on-exec from the start.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  int fd = platform::socket_cloexec(address->family, address->socktype, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}
#endif

long clamp_ms(std::chrono::milliseconds d) {
  return static_cast<long>(std::clamp<std::chrono::milliseconds::rep>(d.count(), 1, 0x7fffffff));
}

using Built = std::expected<std::shared_ptr<Transfer>, ClientError>;

// What a body in pieces is read through: libcurl's least (its default is 64 KiB).
constexpr long kPiecesUploadBuffer = 16 << 10;
// What a transfer that reads only the response head receives through, for as
// long as it waits for that head: libcurl's least (its default is 16 KiB).
constexpr long kHeadOnlyReceiveBuffer = 1 << 10;

// Checks the request and prepares its easy handle; nothing is sent yet.
Built build(ClientRequest& req, const Client::Options& options) {
  using Kind = ClientError::Kind;
  auto parsed = util::parse_url(req.url);
  if (!parsed) return std::unexpected(make_error(Kind::builder, "", "invalid URL: " + parsed.error().message()));
  util::Url url = std::move(*parsed);
  std::string redacted = util::redacted_url(url);
  auto refuse = [&](std::string message) { return std::unexpected(make_error(Kind::builder, redacted, std::move(message))); };
  if (url.scheme != "http" && url.scheme != "https") return refuse("URL scheme is not allowed");
  if (url.host.empty()) return refuse("the URL has no host");
  if (!is_token(req.method)) return refuse("invalid HTTP method");
  for (const auto& h : req.headers.all()) {
    if (!is_token(h.name)) return refuse("invalid header name");
    if (!is_safe_value(h.value)) return refuse(fmt::format("invalid value of header {}", h.name));
  }
  if (req.bearer && !is_safe_value(*req.bearer)) return refuse("invalid bearer token");
  const bool in_pieces = !req.body_pieces.empty();
  if (in_pieces && !req.body.empty()) return refuse("a body given both whole and in pieces");
  if (req.method == "HEAD" && (!req.body.empty() || in_pieces)) return refuse("a HEAD request carries no body");

  auto t = std::make_shared<Transfer>();
  t->redacted = redacted;
  t->url = url.href();
  if (req.tls_server_name) {
    if (url.scheme != "https") return refuse("a TLS server name needs an https URL");
    std::string name = util::to_lower_ascii(*req.tls_server_name);
    util::Url named = url;
    named.host_kind = util::Url::HostKind::domain;
    named.host = name;
    auto check = util::parse_url(named.href());
    if (name.empty() || !check || check->host_kind != util::Url::HostKind::domain || check->host != name)
      return refuse("invalid TLS server name");
    const unsigned port = *url.port_or_default();
    t->url = check->href();
    t->connect_to = curl_slist_append(nullptr, fmt::format("{}:{}:{}:{}", check->host, port, url.host, port).c_str());
    if (!t->connect_to) return refuse("out of memory");
  }

  global_init();
  t->easy = curl_easy_init();
  if (!t->easy) return refuse("could not create a transfer handle");
  CURL* e = t->easy;
  t->body = std::move(req.body);
  t->pieces = std::move(req.body_pieces);
  t->pieces_owner = std::move(req.body_owner);
  t->keep_body = req.keep_body;
  t->max_body = req.max_body;
  t->head_request = req.method == "HEAD";

  // Header lines; "Name;" is libcurl's form of a field with an empty value.
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(t->header_list, line.c_str());
    if (next) t->header_list = next;
    return next != nullptr;
  };
  bool has_expect = false, has_content_type = false, ok = true;
  for (const auto& h : req.headers.all()) {
    if (req.bearer && util::iequals_ascii(h.name, "authorization")) continue;
    has_expect = has_expect || util::iequals_ascii(h.name, "expect");
    has_content_type = has_content_type || util::iequals_ascii(h.name, "content-type");
    ok = ok && append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  if (req.bearer) ok = ok && append("Authorization: Bearer " + *req.bearer);
  if (!has_expect) ok = ok && append("Expect:");  // no 100-continue round trip before the body
  if (req.bare && !req.headers.find("accept")) ok = ok && append("Accept:");  // libcurl's default goes

  const bool with_body =
      !t->body.empty() || in_pieces || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  if (with_body && !has_content_type) ok = ok && append("Content-Type:");  // libcurl would add a form type
  if (!ok) return refuse("out of memory");

  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, option, value);
  };
  set(CURLOPT_URL, t->url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_NOSIGNAL, 1L);
  if (!req.bare) set(CURLOPT_USERAGENT, kUserAgent);
#ifndef _WIN32
  set(CURLOPT_OPENSOCKETFUNCTION, &open_socket);
#endif
  set(CURLOPT_HTTPHEADER, t->header_list);
  set(CURLOPT_ERRORBUFFER, t->error_buffer);
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, t.get());
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, t.get());
  set(CURLOPT_CONNECTTIMEOUT_MS, clamp_ms(options.connect_timeout));
  set(CURLOPT_MAXAGE_CONN, static_cast<long>(std::clamp<std::chrono::seconds::rep>(options.max_idle.count(), 1, 0x7fffffff)));
  if (auto total = req.timeout ? req.timeout : options.timeout) set(CURLOPT_TIMEOUT_MS, clamp_ms(*total));
  if (t->connect_to) set(CURLOPT_CONNECT_TO, t->connect_to);
  if (!t->keep_body) set(CURLOPT_BUFFERSIZE, kHeadOnlyReceiveBuffer);
  if (!options.keep_connections) {
    set(CURLOPT_FRESH_CONNECT, 1L);
    set(CURLOPT_FORBID_REUSE, 1L);
  }

  if (req.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (with_body && in_pieces) {
    std::uint64_t size = 0;
    for (auto piece : t->pieces) size += piece.size();
    set(CURLOPT_POST, 1L);
    set(CURLOPT_READFUNCTION, &on_read);
    set(CURLOPT_READDATA, t.get());
    set(CURLOPT_SEEKFUNCTION, &on_seek);
    set(CURLOPT_SEEKDATA, t.get());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    set(CURLOPT_UPLOAD_BUFFERSIZE, kPiecesUploadBuffer);
    if (req.method != "POST") set(CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (with_body) {
    set(CURLOPT_POSTFIELDS, t->body.data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
    if (req.method != "POST") set(CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else {
    set(CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  std::optional<std::string> anchors = std::move(req.ca_pem);
  if (anchors) {
    // Only these anchors: neither the bundle nor the directory of the system store.
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    // Anchors of the caller's own may vouch for peers that carry no usable name.
    if (!req.verify_name) set(CURLOPT_SSL_VERIFYHOST, 0L);
  }
#ifdef RELAY_TESTING
  else {
    anchors = test_ca();
  }
#endif
  if (anchors) {
    curl_blob blob{anchors->data(), anchors->size(), CURL_BLOB_COPY};
    set(CURLOPT_CAINFO_BLOB, &blob);
  }
  if (rc != CURLE_OK) return refuse(curl_easy_strerror(rc));
  return t;
}

}  // namespace

namespace detail {

// The state every copy of a Client shares: the multi handle and the thread
// that drives it. The thread waits on the transfers' sockets itself and hands
// libcurl only the sockets that are ready and the time-outs that are due, so a
// turn costs in proportion to what happened, not to the transfers in flight:
// thousands of transfers waiting on peers that never answer cost nothing
// while they wait, and the others go on at their own pace beside them.
class ClientCore {
 public:
  explicit ClientCore(Client::Options options) : options_(options) {}
  ClientCore(const ClientCore&) = delete;
  ClientCore& operator=(const ClientCore&) = delete;

  ~ClientCore() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
      if (poller_) poller_->wake();
    }
    if (thread_.joinable()) thread_.join();
    if (multi_) curl_multi_cleanup(multi_);
  }

  const Client::Options& options() const { return options_; }

  // Hands a transfer to the thread, starting it on first use.
  void submit(std::shared_ptr<Transfer> t) {
    std::unique_lock lock(mutex_);
    if (!thread_.joinable()) {
      if (auto failed = start()) {
        lock.unlock();
        t->waiter->deliver(std::unexpected(make_error(ClientError::Kind::request, t->redacted, std::move(*failed))));
        return;
      }
    }
    adds_.push_back(std::move(t));
    poller_->wake();
  }

  // Ends a transfer early; its waiter is told `cancelled`.
  void cancel(std::weak_ptr<Transfer> t) {
    std::lock_guard lock(mutex_);
    cancels_.push_back(std::move(t));
    if (poller_) poller_->wake();
  }

 private:
  // Called with the mutex held: makes the multi handle and the poller (once)
  // and starts the thread; what failed, if anything.
  std::optional<std::string> start() {
    if (!multi_) {
      global_init();
      multi_ = curl_multi_init();
      if (!multi_) return "the HTTP client could not create its transfer set";
      if (options_.connections_per_host)
        curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(*options_.connections_per_host));
      curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &ClientCore::on_socket);
      curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
      // Its wake-up socket pair is made without close-on-exec, and no option reaches it.
      platform::close_on_exec_everything_open();
    }
    if (!poller_) {
      auto made = platform::SocketPoller::make();
      if (!made) return "the HTTP client could not start: " + made.error().joined();
      poller_.emplace(std::move(*made));
    }
    try {
      thread_ = std::thread([this] { loop(); });
    } catch (const std::system_error&) {
      return "the HTTP client could not start its transfer thread";
    }
    return std::nullopt;
  }

  // libcurl says which sockets of its transfers to wait on, and for what.
  static int on_socket(CURL* easy, curl_socket_t socket, int what, void* user, void*) {
    auto& core = *static_cast<ClientCore*>(user);
    if (!core.poller_) return 0;  // no transfer ever ran
    if (what == CURL_POLL_REMOVE) {
      core.poller_->forget(socket);
      return 0;
    }
    auto watched = core.poller_->watch(socket, (what & CURL_POLL_IN) != 0, (what & CURL_POLL_OUT) != 0);
    // A transfer whose socket cannot be waited on would never move again: it ends once libcurl has returned.
    if (!watched) core.unwatched_.emplace_back(easy, std::move(watched).error().joined());
    return 0;
  }

  void end(const std::shared_ptr<Transfer>& t, ClientResult result) {
    curl_multi_remove_handle(multi_, t->easy);
    active_.erase(t->easy);
    t->waiter->deliver(std::move(result));
  }

  // Ends the transfers libcurl has finished, and those whose socket could not be watched.
  void end_finished() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = active_.find(msg->easy_handle);
      if (it == active_.end()) continue;
      auto t = it->second;
      const CURLcode code = msg->data.result;  // msg is invalid after the handle is removed
      end(t, finish(*t, code));
    }
    for (auto& [easy, message] : std::exchange(unwatched_, {})) {
      auto it = active_.find(easy);
      if (it == active_.end()) continue;
      auto t = it->second;
      end(t, std::unexpected(make_error(ClientError::Kind::request, t->redacted, std::move(message))));
    }
  }

  void loop() {
    std::vector<platform::SocketPoller::Ready> ready(kReadyPerTurn);
    for (;;) {
      std::vector<std::shared_ptr<Transfer>> adds;
      std::vector<std::weak_ptr<Transfer>> cancels;
      bool stopping, more_waiting;
      {
        std::lock_guard lock(mutex_);
        stopping = stop_;
        take_first(adds_, adds, stopping ? adds_.size() : kStartsPerTurn);
        cancels.swap(cancels_);
        // A cancelled transfer still waiting to start is added now, and so ended below.
        for (auto& w : cancels) {
          auto t = w.lock();
          auto it = t ? std::find(adds_.begin(), adds_.end(), t) : adds_.end();
          if (it == adds_.end()) continue;
          adds.push_back(std::move(*it));
          adds_.erase(it);
        }
        more_waiting = !adds_.empty();
      }
      // An added transfer is due at once: the time-out below starts it.
      for (auto& t : adds) {
        if (curl_multi_add_handle(multi_, t->easy) == CURLM_OK) {
          active_.emplace(t->easy, t);
        } else {
          t->waiter->deliver(std::unexpected(
              make_error(ClientError::Kind::request, t->redacted, "the transfer could not be started")));
        }
      }
      for (auto& w : cancels) {
        auto t = w.lock();
        if (t && active_.contains(t->easy))
          end(t, std::unexpected(make_error(ClientError::Kind::cancelled, t->redacted, "the request was cancelled")));
      }
      if (stopping) {
        while (!active_.empty()) {
          auto t = active_.begin()->second;
          end(t, std::unexpected(make_error(ClientError::Kind::cancelled, t->redacted, "the HTTP client was shut down")));
        }
        return;
      }
      // libcurl's next time-out, asked each turn rather than told by a
      // callback: it rounds down to the millisecond, so a turn may come a
      // little early, find nothing due and simply ask again.
      long due_ms = -1;
      curl_multi_timeout(multi_, &due_ms);
      auto wait = due_ms < 0 ? kLongestWait : std::min<std::chrono::milliseconds>(kLongestWait, std::chrono::milliseconds(due_ms));
      if (more_waiting) wait = std::chrono::milliseconds(0);
      const auto waited_from = std::chrono::steady_clock::now();
      const std::size_t n = poller_->wait(ready, wait);
      int running = 0;
      for (std::size_t i = 0; i < n; ++i) {
        const auto& r = ready[i];
        const int events = (r.readable ? CURL_CSELECT_IN : 0) | (r.writable ? CURL_CSELECT_OUT : 0) |
                           (r.failed ? CURL_CSELECT_ERR : 0);
        curl_multi_socket_action(multi_, r.socket, events, &running);
      }
      if (due_ms >= 0 && std::chrono::steady_clock::now() - waited_from >= std::chrono::milliseconds(due_ms))
        curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
      end_finished();
    }
  }

  // Moves the first `n` of `from` (all when fewer) to the empty `to`.
  static void take_first(std::deque<std::shared_ptr<Transfer>>& from, std::vector<std::shared_ptr<Transfer>>& to,
                         std::size_t n) {
    for (; n > 0 && !from.empty(); --n) {
      to.push_back(std::move(from.front()));
      from.pop_front();
    }
  }

  // The most ready sockets one turn hands to libcurl; the rest are ready at the next.
  static constexpr std::size_t kReadyPerTurn = 256;
  // The most transfers one turn starts; the rest start at the next turns,
  // which come at once. Starting one (a connection, its request) costs some
  // tens of microseconds: thousands handed over together would otherwise keep
  // the transfers under way, and the answers they are waiting on, for a second
  // or more.
  static constexpr std::size_t kStartsPerTurn = 64;
  // The longest wait with nothing due: a turn at least this often.
  static constexpr std::chrono::milliseconds kLongestWait{1000};

  const Client::Options options_;
  std::mutex mutex_;
  CURLM* multi_ = nullptr;  // made with the thread; used only by it
  std::optional<platform::SocketPoller> poller_;  // made with the thread; used only by it (but for wake-ups)
  std::thread thread_;
  bool stop_ = false;
  std::deque<std::shared_ptr<Transfer>> adds_;  // in the order they came
  std::vector<std::weak_ptr<Transfer>> cancels_;
  // The thread's own:
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
  std::vector<std::pair<CURL*, std::string>> unwatched_;  // transfers whose socket could not be watched, and why
};

}  // namespace detail

namespace {

// Starts a built transfer for the awaiting coroutine.
struct StartTransfer {
  std::shared_ptr<detail::ClientCore> core;
  std::shared_ptr<Transfer> transfer;

  template <class CompletionHandler>
  void operator()(CompletionHandler&& handler) {
    auto executor = asio::get_associated_executor(handler);
    asio::any_io_executor work = asio::prefer(executor, asio::execution::outstanding_work.tracked);
    auto& registry = asio::use_service<WaiterRegistry>(asio::query(executor, asio::execution::context));
    Handler erased(std::forward<CompletionHandler>(handler));
    // The erased handler chains its own cancellation slot to the caller's; ours goes there.
    auto slot = asio::get_associated_cancellation_slot(erased);
    transfer->waiter = std::make_shared<Waiter>(std::move(erased), std::move(work));
    if (!registry.add(transfer->waiter)) {
      transfer->waiter->abandon();
      return;
    }
    if (slot.is_connected()) {
      slot.assign([core = std::weak_ptr(core), t = std::weak_ptr(transfer)](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        if (auto c = core.lock()) c->cancel(t);
      });
    }
    core->submit(std::move(transfer));
  }
};

asio::awaitable<ClientResult> run(std::shared_ptr<detail::ClientCore> core, ClientRequest request) {
  auto built = build(request, core->options());
  if (!built) co_return std::unexpected(std::move(built.error()));
  // A named initiation: g++ 12 mishandles aggregate temporaries inside co_await.
  StartTransfer start{core, std::move(*built)};
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(ClientResult)>(std::move(start),
                                                                                              asio::use_awaitable);
}

}  // namespace

std::string_view kind_name(ClientError::Kind kind) {
  switch (kind) {
    case ClientError::Kind::builder:
      return "Builder";
    case ClientError::Kind::connect:
      return "Connect";
    case ClientError::Kind::timeout:
      return "Timeout";
    case ClientError::Kind::tls:
      return "Tls";
    case ClientError::Kind::request:
      return "Request";
    case ClientError::Kind::body:
      return "Body";
    case ClientError::Kind::too_large:
      return "TooLarge";
    case ClientError::Kind::cancelled:
      return "Cancelled";
  }
  return "Unknown";
}

std::string ClientError::debug() const {
  return fmt::format("HttpError {{ kind: {}, url: {}, source: {} }}", kind_name(kind),
                     util::debug_quoted(std::string_view(url)), util::debug_quoted(std::string_view(message)));
}

Client::Client() : Client(Options{}) {}

Client::Client(Options options) : core_(std::make_shared<detail::ClientCore>(options)) {}

asio::awaitable<ClientResult> Client::send(ClientRequest request) const { return run(core_, std::move(request)); }

#ifdef RELAY_TESTING
void set_test_extra_ca(std::optional<std::string> pem) {
  std::optional<std::string> blob;
  if (pem) {
    global_init();
    std::string bundle;
    if (CURL* probe = curl_easy_init()) {
      char* path = nullptr;
      if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &path) == CURLE_OK && path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        bundle = text.str();
      }
      curl_easy_cleanup(probe);
    }
    blob = bundle + "\n" + *pem;
  }
  std::lock_guard lock(test_ca_mutex);
  test_ca_blob = std::move(blob);
}
#endif

}  // namespace relay::http
