// `hue status` and `hue unpair`: the stored bridge with a live probe, and
// forgetting it.
#include <fmt/format.h>

#include "cli/hue.hpp"
#include "json/bind.hpp"
#include "plugins/hue/status.hpp"
#include "util/ip.hpp"
#include "util/time.hpp"

namespace relay::cli::hue {
namespace {

namespace asio = boost::asio;
using plugins::hue::StoredBridge;

// What `hue status` shows, in its order.
struct StatusReport {
  std::string id;
  std::string address;
  std::string bridge_id;
  std::optional<std::string> name;  // only when the bridge answered
  util::UtcTime paired_at;
  std::optional<util::UtcTime> last_seen;  // as stored before this run's contact
  std::optional<std::string> error;        // why the bridge did not answer
};

json::Value optional_json(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

std::string json_text(const StatusReport& r) {
  json::Value out = json::Value::object();
  out["paired"] = true;
  out["id"] = r.id;
  out["ip_address"] = r.address;
  out["bridge_id"] = r.bridge_id;
  out["name"] = optional_json(r.name);
  out["paired_at"] = util::format_rfc3339(r.paired_at, util::TimeStyle::z_auto);
  out["last_connected_at"] =
      r.last_seen ? json::Value(util::format_rfc3339(*r.last_seen, util::TimeStyle::z_auto)) : json::Value(nullptr);
  out["reachable"] = !r.error.has_value();
  out["error"] = optional_json(r.error);
  return json::to_compact(out) + "\n";
}

std::string human_text(const StatusReport& r) {
  auto line = [](std::string_view label, std::string_view value) { return fmt::format("  {:<11}{}\n", label, value); };
  std::string out = "Hue bridge:\n\n";
  out += line("Record ID:", r.id);
  out += line("Address:", r.address);
  out += line("Bridge ID:", r.bridge_id);
  if (r.name) out += line("Name:", *r.name);
  out += line("Paired:", util::format_utc_for_people(r.paired_at));
  out += line("Last seen:", r.last_seen ? util::format_utc_for_people(*r.last_seen) : std::string("never"));
  out += line("Reachable:", r.error ? fmt::format("no ({})", *r.error) : std::string("yes"));
  return out;
}

}  // namespace

asio::awaitable<relay::Status> HueCommand::status(const plugins::hue::HueBridgeStore& store, OutputFormat format,
                                                  std::chrono::milliseconds timeout) {
  auto stored = co_await store.get_bridge();
  if (!stored) co_return fail(stored.error().to_error());
  if (!*stored) {
    if (format == OutputFormat::json) co_return write_stdout(json::to_compact(json::Value{{"paired", false}}) + "\n");
    co_return fail(std::string(kNotPaired));
  }
  const StoredBridge& bridge = **stored;
  auto probed = co_await plugins::hue::probe_bridge(store, bridge, timeout);
  if (!probed) co_return fail(probed.error().to_error());  // the contact time was not recorded

  StatusReport report{bridge.id, util::ip_text(bridge.ip_address), bridge.bridge_id.value_or("unknown"),
                      std::nullopt, bridge.paired_at, bridge.last_connected_at, std::nullopt};
  if (*probed) {
    report.bridge_id = std::move((*probed)->bridge_id);
    report.name = std::move((*probed)->name);
  } else {
    report.error = probed->error().message();
  }
  co_return write_stdout(format == OutputFormat::json ? json_text(report) : human_text(report));
}

asio::awaitable<relay::Status> HueCommand::unpair(const plugins::hue::HueBridgeStore& store) {
  auto stored = co_await store.get_bridge();
  if (!stored) co_return fail(stored.error().to_error());
  if (!*stored) co_return write_stdout("No Hue bridge was paired.\n");
  auto forgotten = co_await store.forget();
  if (!forgotten) co_return fail(forgotten.error().to_error());
  co_return write_stdout("Forgot the paired Hue Bridge.\n");
}

}  // namespace relay::cli::hue
