#include "cli/mod.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "platform/config_dir.hpp"
#include "platform/files.hpp"
#include "task_log.hpp"
#include "util/ascii.hpp"
#include "util/await_on.hpp"
#include "util/quote.hpp"
#include "util/task.hpp"
#include "util/utf8.hpp"

namespace relay::cli {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kProbeLimit = std::chrono::milliseconds(500);

template <class E, std::size_t N>
Result<E> parse_variant(std::string_view text, bool ignore_case, const std::string_view (&names)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    if (ignore_case ? util::iequals_ascii(text, names[i]) : text == names[i]) return static_cast<E>(i);
  }
  return fail(fmt::format("invalid variant: {}", text));
}

constexpr std::string_view kOnOffNames[] = {"on", "off"};
constexpr std::string_view kFormatNames[] = {"human", "json"};

// Name lookups run on a context of their own that is never torn down. Tearing
// a context down waits for its resolver's thread, and getaddrinfo cannot be
// cancelled, so a lookup given up on would otherwise hold the exit of
// whichever runtime owned it. The context's one thread only hands answers on.
asio::thread_pool& lookup_context() {
  static auto* const context = new asio::thread_pool(1);
  return *context;
}

// One name lookup through Asio's resolver on `lookup_context`. It touches
// nothing of the caller's runtime once the waiting side has let go.
class Lookup {
 public:
  using Deliver = std::move_only_function<void(std::vector<tcp::endpoint>)>;

  // Starts the lookup; `deliver` gets its addresses on the lookup context,
  // unless `abandon` came first. No thread to run it on: no addresses, at once.
  static std::shared_ptr<Lookup> start(std::string host, std::uint16_t port, Deliver deliver) {
    auto lookup = std::make_shared<Lookup>();
    lookup->deliver_ = std::move(deliver);
    try {
      asio::post(lookup_context(), [lookup, host = std::move(host), port] { resolve(lookup, host, port); });
    } catch (const boost::system::system_error&) {
      lookup->finish({});
    }
    return lookup;
  }

  // After this, the lookup context calls nothing and owns nothing of the caller's.
  // Waits while `deliver` runs, since the context lets go of it (and of the
  // caller's executor it holds) only under the lock.
  void abandon() {
    Deliver dropped;
    {
      std::lock_guard guard(mutex_);
      dropped = std::move(deliver_);
      deliver_ = nullptr;
    }
  }

 private:
  // On the lookup context.
  static void resolve(const std::shared_ptr<Lookup>& lookup, const std::string& host, std::uint16_t port) {
    hold_for_test();
    // No name is no host; Asio's resolver would take it for the loopback address.
    if (host.empty()) return lookup->finish({});
    try {
      auto resolver = std::make_shared<tcp::resolver>(lookup_context());
      resolver->async_resolve(host, std::to_string(port), tcp::resolver::flags(),
                              [lookup, resolver](const boost::system::error_code& ec,
                                                 const tcp::resolver::results_type& found) {
                                std::vector<tcp::endpoint> endpoints;
                                if (!ec)
                                  for (const auto& entry : found) endpoints.push_back(entry.endpoint());
                                lookup->finish(std::move(endpoints));
                              });
    } catch (const boost::system::system_error&) {
      lookup->finish({});  // the resolver's thread could not be started
    }
  }

  // A test's stand-in for a name server that does not answer: with
  // QUORVANE_RELAY_TEST_HOLD_LOOKUP naming a FIFO, every lookup holds the
  // lookup context until a writer has opened and closed it.
  static void hold_for_test() {
#if defined(RELAY_TESTING) && !defined(_WIN32)
    const char* fifo = std::getenv("QUORVANE_RELAY_TEST_HOLD_LOOKUP");
    if (fifo == nullptr || *fifo == '\0') return;
    int fd = ::open(fifo, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char buffer[64];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
    ::close(fd);
#endif
  }

  void finish(std::vector<tcp::endpoint> endpoints) {
    // Under the lock, so the waiting side cannot let go (and its runtime
    // cannot end) while `deliver` runs.
    std::lock_guard guard(mutex_);
    if (deliver_) {
      deliver_(std::move(endpoints));
      deliver_ = nullptr;
    }
  }

  std::mutex mutex_;
  Deliver deliver_;
};

// One probe's sockets and its outcome, shared by the waiting side and the
// attempt, which may outlive the wait when the limit is reached first. Both run
// on one strand.
struct Probe {
  explicit Probe(const asio::strand<asio::any_io_executor>& strand) : socket(strand), done(strand) {}
  tcp::socket socket;
  asio::steady_timer done;
  std::shared_ptr<Lookup> lookup;
  bool finished = false;
  bool connected = false;
};

// The addresses of `host` (none when it does not resolve), resumed on the probe's strand.
asio::awaitable<std::vector<tcp::endpoint>> resolve(std::shared_ptr<Probe> probe, std::string host,
                                                   std::uint16_t port) {
  auto strand = co_await asio::this_coro::executor;
  auto endpoints = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::vector<tcp::endpoint>)>(
      [&](auto handler) {
        // The handler runs on the strand; posting it is all the lookup context does.
        auto deliver = [handler = std::move(handler), strand](std::vector<tcp::endpoint> endpoints) mutable {
          asio::post(strand, [handler = std::move(handler), endpoints = std::move(endpoints)]() mutable {
            std::move(handler)(std::move(endpoints));
          });
        };
        probe->lookup = Lookup::start(std::move(host), port, std::move(deliver));
      },
      asio::use_awaitable);
  // The lookup context may still hold its copy of the strand, whose last copy
  // touches the runtime as it goes; the runtime may end as soon as the probe
  // does, so wait until the context has let go.
  probe->lookup->abandon();
  co_return endpoints;
}

asio::awaitable<void> attempt(std::shared_ptr<Probe> probe, std::string host, std::uint16_t port) {
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoints.emplace_back(literal, port);
  } else {
    endpoints = co_await resolve(probe, std::move(host), port);
  }
  for (const auto& endpoint : endpoints) {
    if (probe->finished) break;
    boost::system::error_code ignored;
    probe->socket.close(ignored);
    probe->socket.open(endpoint.protocol(), ignored);
    if (ignored) continue;
    auto [cec] = co_await probe->socket.async_connect(endpoint, tuple);
    if (!cec && !probe->finished) {
      probe->connected = true;
      break;
    }
  }
  boost::system::error_code ignored;
  probe->socket.close(ignored);
  probe->finished = true;
  probe->done.cancel();
}

asio::awaitable<bool> probe_on_strand(asio::strand<asio::any_io_executor> strand, std::string host,
                                      std::uint16_t port) {
  auto probe = std::make_shared<Probe>(strand);
  probe->done.expires_after(kProbeLimit);
  // An attempt that fails ends the probe at once: nothing answered.
  util::spawn_task(strand,
                   {.name = "cli.probe",
                    .report = log::task_failed,
                    .on_failure =
                        [probe](const util::TaskFailure&) {
                          boost::system::error_code ignored;
                          probe->socket.close(ignored);
                          probe->finished = true;
                          probe->done.cancel();
                        }},
                   attempt(probe, std::move(host), port));
  co_await probe->done.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!probe->finished) {
    // The limit came first: abandon the attempt. A lookup still running keeps
    // the lookup context until it ends, but no longer the attempt.
    probe->finished = true;
    if (probe->lookup) probe->lookup->abandon();
    boost::system::error_code ignored;
    probe->socket.close(ignored);
    co_return false;
  }
  co_return probe->connected;
}

}  // namespace

std::filesystem::path default_config_dir() {
  auto dir = platform::relay_config_dir();
  if (!dir) {
    std::fflush(stdout);
    std::fputs((dir.error().message() + "\n").c_str(), stderr);
    std::fflush(stderr);
    // Other threads may be running: leave without running static destructors.
    std::_Exit(1);
  }
  return *dir;
}

Result<std::filesystem::path> ensure_config_dir() {
  auto dir = default_config_dir();
#ifdef _WIN32
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::status(dir, ec))) return dir;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(ec.message());
#else
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return dir;  // whatever stands there, it is left alone
  RELAY_CHECK(platform::create_private_dirs(dir));
#endif
  return dir;
}

std::filesystem::path default_db_path() { return default_config_dir() / "state.db"; }

boost::asio::awaitable<Result<auth::KeyStore>> open_key_store() {
  auto dir = ensure_config_dir();
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  co_return co_await auth::KeyStore::open(*dir / "state.db");
}

asio::awaitable<bool> port_open(std::string host, std::uint16_t port) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await util::await_on(strand, probe_on_strand(strand, std::move(host), port));
}

namespace {
Status write_to(std::FILE* stream, std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stream) != text.size() || std::fflush(stream) != 0)
    return fail(Error::last_os_error());
  return {};
}
}  // namespace

Status write_stdout(std::string_view text) { return write_to(stdout, text); }
Status write_stderr(std::string_view text) { return write_to(stderr, text); }

Result<std::string> read_trimmed_line() {
  std::string line;
  for (;;) {
    char c = 0;
#ifdef _WIN32
    int n = ::_read(0, &c, 1);
#else
    ssize_t n = ::read(0, &c, 1);
#endif
    if (n < 0) {
      int err = errno;
      if (err == EINTR) continue;
      if (err == EBADF) break;  // no standard input at all reads as empty input
      return fail(Error::from_errno(err));
    }
    if (n == 0) break;
    line.push_back(c);
    if (c == '\n') break;
  }
  if (!util::is_valid_utf8(line)) return fail("stream did not contain valid UTF-8");
  return std::string(util::trim_unicode_space(line));
}

Result<std::string> prompt(std::string_view question) {
  RELAY_CHECK(write_stdout(question));
  return read_trimmed_line();
}

Result<OnOff> parse_on_off(std::string_view text, bool ignore_case) {
  return parse_variant<OnOff>(text, ignore_case, kOnOffNames);
}

Result<OutputFormat> parse_output_format(std::string_view text, bool ignore_case) {
  return parse_variant<OutputFormat>(text, ignore_case, kFormatNames);
}

std::string_view to_string(OnOff value) { return kOnOffNames[static_cast<std::size_t>(value)]; }
std::string_view to_string(OutputFormat value) { return kFormatNames[static_cast<std::size_t>(value)]; }

}  // namespace relay::cli
