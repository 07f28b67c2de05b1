#include "cli/mod.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#ifndef _WIN32
#include <cerrno>
#include <sys/stat.h>
#endif

#include "platform/config_dir.hpp"

namespace relay::cli {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto kProbeLimit = std::chrono::milliseconds(500);

#ifndef _WIN32
bool is_dir(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p with mode 0700 for every folder it makes. Tries the whole path
// first, so the error reported is the one for the deepest folder.
Status create_private_dirs(const std::filesystem::path& path) {
  if (path.empty()) return {};
  if (::mkdir(path.c_str(), 0700) == 0) return {};
  int err = errno;
  if (err != ENOENT) {
    if (is_dir(path)) return {};
    return fail(Error::from_errno(err));
  }
  auto parent = path.parent_path();
  if (parent == path) return fail(Error::from_errno(err));
  RELAY_CHECK(create_private_dirs(parent));
  if (::mkdir(path.c_str(), 0700) == 0) return {};
  err = errno;
  if (is_dir(path)) return {};  // made by someone else meanwhile
  return fail(Error::from_errno(err));
}
#endif

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

template <class E, std::size_t N>
Result<E> parse_variant(std::string_view text, bool ignore_case, const std::string_view (&names)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    if (ignore_case ? ascii_iequal(text, names[i]) : text == names[i]) return static_cast<E>(i);
  }
  return fail(fmt::format("invalid variant: {}", text));
}

constexpr std::string_view kOnOffNames[] = {"on", "off"};
constexpr std::string_view kFormatNames[] = {"human", "json"};

// One probe's sockets and its outcome, shared by the waiting side and the
// attempt, which may outlive the wait when the limit is reached first. Both run
// on one strand.
struct Probe {
  explicit Probe(const asio::strand<asio::any_io_executor>& strand)
      : resolver(strand), socket(strand), done(strand) {}
  tcp::resolver resolver;
  tcp::socket socket;
  asio::steady_timer done;
  bool finished = false;
  bool connected = false;
};

asio::awaitable<void> attempt(std::shared_ptr<Probe> probe, std::string host, std::uint16_t port) {
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoints.emplace_back(literal, port);
  } else {
    auto [rec, results] = co_await probe->resolver.async_resolve(host, std::to_string(port), tuple);
    if (!rec) {
      for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    }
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
  asio::co_spawn(strand, attempt(probe, std::move(host), port), asio::detached);
  co_await probe->done.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!probe->finished) {
    // The limit came first: abandon the attempt (a name lookup still running
    // cannot be stopped; its answer is ignored).
    probe->finished = true;
    probe->resolver.cancel();
    boost::system::error_code ignored;
    probe->socket.close(ignored);
    co_return false;
  }
  co_return probe->connected;
}

}  // namespace

std::filesystem::path default_config_dir() {
  auto base = platform::user_config_dir();
  if (!base) {
    std::fflush(stdout);
    std::fputs("Failed to get config directory\n", stderr);
    std::fflush(stderr);
    // Other threads may be running: leave without running static destructors.
    std::_Exit(1);
  }
  return *base / "quorvane-relay";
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
  RELAY_CHECK(create_private_dirs(dir));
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
  co_return co_await asio::co_spawn(strand, probe_on_strand(strand, std::move(host), port), asio::use_awaitable);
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
