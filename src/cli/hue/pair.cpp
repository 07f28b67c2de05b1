// `hue pair`: choosing the bridge, the link-button question, the key requests
// with their waits, storing the record and reporting it.
#include <limits>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "cli/args.hpp"
#include "cli/hue.hpp"
#include "json/bind.hpp"
#include "util/ip.hpp"
#include "util/time.hpp"

namespace relay::cli::hue {
namespace {

namespace asio = boost::asio;
using plugins::hue::BridgeDiscovery;
using plugins::hue::DiscoveredBridge;
using plugins::hue::PairingError;
using plugins::hue::StoredBridge;

constexpr std::string_view kButtonQuestion =
    "Press the link button on your Hue Bridge, then press Enter to continue... ";

// Asks until the answer is a number from 1 to `count`; gives its index. An empty
// answer (the end of input included) gives up.
Result<std::size_t> ask_for_bridge(std::size_t count) {
  const std::string question = fmt::format("Select a bridge [1-{}]: ", count);
  for (;;) {
    RELAY_TRY(answer, prompt(question));
    if (answer.empty()) return fail("stdin closed while choosing a bridge; pass --ip <address> instead.");
    std::string_view digits = answer;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    auto number = args::parse_decimal(digits, std::numeric_limits<std::uint64_t>::max());
    if (number && *number >= 1 && *number <= count) return static_cast<std::size_t>(*number - 1);
    RELAY_CHECK(write_stdout(fmt::format("Enter a number between 1 and {}.\n", count)));
  }
}

// The address given, or what discovery finds: one bridge is taken as it is,
// several are listed in discovery's order for the user to pick from.
asio::awaitable<Result<DiscoveredBridge>> choose_bridge(const std::optional<asio::ip::address>& ip,
                                                        std::chrono::milliseconds discovery_timeout) {
  if (ip) co_return DiscoveredBridge{std::nullopt, *ip};
  RELAY_CO_CHECK(write_stdout("Searching for Hue Bridges\u2026\n"));
  const BridgeDiscovery discovery(discovery_timeout);
  RELAY_CO_TRY(found, co_await discovery.discover());
  if (found.empty())
    co_return fail(
        "No Hue Bridge found on the network. Check the bridge is powered on and on this network, or pass --ip "
        "<address>.");
  if (found.size() == 1) {
    RELAY_CO_CHECK(write_stdout(fmt::format("Found bridge at {}\n", util::ip_text(found.front().ip))));
    co_return std::move(found.front());
  }
  std::string listing;
  for (std::size_t i = 0; i < found.size(); ++i) listing += fmt::format("  {}) {}\n", i + 1, describe(found[i]));
  RELAY_CO_CHECK(write_stdout(listing));
  RELAY_CO_TRY(chosen, ask_for_bridge(found.size()));
  co_return std::move(found[chosen]);
}

}  // namespace

std::string describe(const DiscoveredBridge& bridge) {
  std::string text = util::ip_text(bridge.ip);
  if (bridge.id) text += fmt::format(" ({})", *bridge.id);
  return text;
}

asio::awaitable<Status> HuePairCommand::run(const plugins::hue::HueBridgeStore& store, PairTiming timing) const {
  RELAY_CO_TRY(bridge, co_await choose_bridge(ip, timing.discovery_timeout));
  RELAY_CO_TRY(any_answer, prompt(kButtonQuestion));  // only Enter matters, or the end of input
  (void)any_answer;
  RELAY_CO_TRY(record, co_await pair_with_retries(bridge, timing.retry_wait));
  auto saved = co_await store.save(record);
  if (!saved) co_return fail(saved.error().to_error());
  co_return report(record);
}

asio::awaitable<Result<StoredBridge>> HuePairCommand::pair_with_retries(const DiscoveredBridge& bridge,
                                                                        std::chrono::milliseconds wait) const {
  const unsigned tries = attempts == 0 ? 1u : attempts;
  const auto wait_seconds = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
  for (unsigned k = 1;; ++k) {
    auto key = co_await bridge.pair();
    if (key) {
      auto fetched = co_await bridge.fetch_bridge_id(key->username);
      co_return bridge.new_record(std::move(key->username), fetched);
    }
    if (!key.error().is<PairingError::ButtonNotPressed>()) co_return fail(key.error().message());
    if (k == tries)
      co_return fail("The Hue Bridge never accepted the pairing; press the link button and run this again.");
    RELAY_CO_CHECK(write_stdout(fmt::format(
        "Bridge says the link button was not pressed; retrying in {}s ({}/{})\n", wait_seconds, k, tries)));
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

Status HuePairCommand::report(const StoredBridge& bridge) const {
  const std::string address = util::ip_text(bridge.ip_address);
  if (format == OutputFormat::json) {
    json::Value out = json::Value::object();
    out["id"] = bridge.id;
    out["ip_address"] = address;
    out["bridge_id"] = bridge.bridge_id ? json::Value(*bridge.bridge_id) : json::Value(nullptr);
    out["paired_at"] = util::format_rfc3339(bridge.paired_at, util::TimeStyle::z_auto);
    return write_stdout(json::to_compact(out) + "\n");
  }
  return write_stdout(fmt::format("Paired with Hue Bridge:\n\n  Record ID: {}\n  Address:   {}\n  Bridge ID: {}\n",
                                  bridge.id, address, bridge.bridge_id.value_or("unknown")));
}

}  // namespace relay::cli::hue
