#include "cli/serve_record.hpp"

#include <system_error>
#include <tuple>
#include <utility>

#include <boost/asio/ip/address.hpp>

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

Result<PublishedRecord> PublishedRecord::publish(fs::path path, const boost::asio::ip::tcp::endpoint& bound) {
  const ServeRecord own{platform::current_process_id(), bound.address().to_string(), bound.port()};
  RELAY_TRY(value, json::to_value(own));
  std::string text = json::to_compact(value) + "\n";
  RELAY_CHECK(platform::replace_file_contents(path, text));
  return PublishedRecord(std::move(path), std::move(text));
}

PublishedRecord::PublishedRecord(PublishedRecord&& other) noexcept
    : path_(std::move(other.path_)), text_(std::move(other.text_)), withdrawn_(std::exchange(other.withdrawn_, true)) {}

void PublishedRecord::withdraw() {
  if (std::exchange(withdrawn_, true)) return;
  if (read_text(path_) != text_) return;  // another `serve` has written its own since
  std::error_code ignored;
  fs::remove(path_, ignored);
}

}  // namespace relay::cli::serve
