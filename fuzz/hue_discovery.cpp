// The discovery service's answer, read as bridge discovery reads it: the
// entries whose address is an IP literal are kept, each with that address
// (its text reads back as the same address), in the answer's order.
#include "check.hpp"
#include "json/bind.hpp"
#include "plugins/hue/pairing.hpp"
#include "util/ip.hpp"
#include "util/utf8.hpp"

namespace hue = relay::plugins::hue;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  auto entries = relay::json::from_text<std::vector<hue::HueDiscoveryEntry>>(relay::util::utf8_lossy(as_text(data, size)));
  if (!entries) {
    FUZZ_CHECK(!entries.error().message().empty(), "a refusal without a reason");
    return 0;
  }
  for (const auto& entry : *entries) {
    auto ip = relay::util::parse_ip_literal(entry.internalipaddress);
    if (!ip) continue;
    FUZZ_CHECK(relay::util::ip_text(*ip) == entry.internalipaddress || ip->is_v6(),
               "a dotted-decimal address is not read as written");
    auto again = relay::util::parse_ip_literal(relay::util::ip_text(*ip));
    FUZZ_CHECK(again && *again == *ip, "the address's text reads as another address");
    FUZZ_CHECK(!relay::util::ip_url_host(*ip).empty(), "an address without a URL host");
  }
  return 0;
}
