#include "cli/serve_record.hpp"

#include <system_error>
#include <tuple>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "json/bind.hpp"
#include "platform/files.hpp"
#include "platform/process_id.hpp"

namespace relay::json {
template <>
struct Binding<cli::serve::ServeRecord> {
  using T = cli::serve::ServeRecord;
  static constexpr std::string_view name = "ServeRecord";
  static constexpr auto members =
      std::tuple{required("pid", &T::pid), required("host", &T::host), required("port", &T::port)};
  static std::optional<std::string> check(const T& record) {
    if (record.pid <= 0) return "pid must be positive";
    boost::system::error_code ec;
    boost::asio::ip::make_address(record.host, ec);
    if (ec) return "host must be an IP address";
    return std::nullopt;
  }
};
}  // namespace relay::json

namespace relay::cli::serve {
namespace {

namespace fs = std::filesystem;

// A record is some fifty bytes; anything longer than this is no record.
constexpr std::size_t kRecordLimit = 1024;

std::optional<ServeRecord> parse(std::string_view text) {
  auto record = json::from_text<ServeRecord>(text);
  if (!record) return std::nullopt;
  return std::move(*record);
}

// The file's text when it is short enough to be a record; none when it is missing or unreadable.
std::optional<std::string> read_text(const fs::path& path) {
  auto text = platform::read_file_prefix(path, kRecordLimit + 1);
  if (!text || text->size() > kRecordLimit) return std::nullopt;
  return std::move(*text);
}

// Writes `text` beside `path` under a name of this process's own, so two
// starting at once never share one, and renames it over `path`.
Status replace_with(const fs::path& path, std::string_view text) {
  const fs::path temp =
      path.parent_path() / fmt::format("{}.{}.tmp", path.filename().string(), platform::current_process_id());
  auto written = platform::write_file_synced(temp, text, 0600);
  if (written) written = platform::replace_file(temp, path);
  if (!written) {
    std::error_code ignored;
    fs::remove(temp, ignored);
  }
  return written;
}

}  // namespace

fs::path record_path(const fs::path& settings_file) { return settings_file.parent_path() / "serve.json"; }

std::string ServeRecord::probe_host() const {
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(host, ec);
  if (ec || !address.is_unspecified()) return host;
  return address.is_v4() ? "127.0.0.1" : "::1";
}

std::optional<ServeRecord> read_live_record(const fs::path& path) {
  auto text = read_text(path);
  if (!text) return std::nullopt;
  auto record = parse(*text);
  if (!record || !platform::process_exists(record->pid)) return std::nullopt;
  return record;
}

Result<PublishedRecord> PublishedRecord::publish(fs::path path, const boost::asio::ip::tcp::endpoint& address) {
  const ServeRecord own{platform::current_process_id(), address.address().to_string(), address.port()};
  RELAY_TRY(value, json::to_value(own));
  std::string text = json::to_compact(value) + "\n";
  std::optional<std::string> replaced = read_text(path);
  if (replaced) {
    auto other = parse(*replaced);
    if (!other || other->pid == own.pid) replaced.reset();
  }
  RELAY_CHECK(replace_with(path, text));
  return PublishedRecord(std::move(path), std::move(text), std::move(replaced));
}

PublishedRecord::PublishedRecord(PublishedRecord&& other) noexcept
    : path_(std::move(other.path_)),
      text_(std::move(other.text_)),
      replaced_(std::move(other.replaced_)),
      withdrawn_(std::exchange(other.withdrawn_, true)) {}

void PublishedRecord::withdraw() {
  if (std::exchange(withdrawn_, true)) return;
  if (read_text(path_) != text_) return;  // another `serve` has written its own since
  if (replaced_) {
    auto other = parse(*replaced_);
    if (other && platform::process_exists(other->pid) && replace_with(path_, *replaced_)) return;
  }
  std::error_code ignored;
  fs::remove(path_, ignored);
}

}  // namespace relay::cli::serve
