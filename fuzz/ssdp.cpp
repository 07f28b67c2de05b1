// Answers to the SSDP search for bridges: the address an answer names comes
// from a LOCATION line whose URL host is an address literal, and it is that
// literal (its text reads back as the same address).
#include "check.hpp"
#include "plugins/hue/discovery.hpp"
#include "util/ascii.hpp"
#include "util/ip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view answer = as_text(data, size);
  auto address = relay::plugins::hue::ssdp_location_address(answer);
  if (!address) return 0;
  bool has_location = false;
  for (std::size_t at = 0; at + 9 <= answer.size(); ++at)
    if ((at == 0 || answer[at - 1] == '\n') && relay::util::iequals_ascii(answer.substr(at, 9), "LOCATION:"))
      has_location = true;
  FUZZ_CHECK(has_location, "an address from an answer without a LOCATION line");
  auto again = relay::util::parse_ip_literal(relay::util::ip_text(*address));
  FUZZ_CHECK(again && *again == *address, "the address's text reads as another address");
  return 0;
}
