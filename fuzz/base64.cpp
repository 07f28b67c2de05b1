// Base64: strict decoding takes exactly the canonical encodings, and
// encoding, decoding and piecewise encoding agree with each other.
#include <cstdint>
#include <vector>

#include "check.hpp"
#include "util/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = as_text(data, size);

  // Any text: what decodes is the encoding of what it decodes to.
  if (auto decoded = relay::util::base64_decode(text)) {
    FUZZ_CHECK(relay::util::base64_encode(*decoded) == text, "an accepted text is not the canonical encoding");
  } else {
    FUZZ_CHECK(!decoded.error().message().empty(), "a refusal without a reason");
  }

  // Any bytes: encoding is decoded back, whole or in pieces of a multiple of 3.
  std::span<const std::uint8_t> bytes(data, size);
  const std::string encoded = relay::util::base64_encode(bytes);
  FUZZ_CHECK(encoded.size() == relay::util::base64_encoded_size(size), "encoded size differs from its forecast");
  auto back = relay::util::base64_decode(encoded);
  FUZZ_CHECK(back && std::vector<std::uint8_t>(bytes.begin(), bytes.end()) == *back, "encoding does not decode back");
  std::string pieces;
  std::size_t step = size == 0 ? 3 : 3 * (1 + data[0] % 5);
  for (std::size_t at = 0; at < size; at += step)
    relay::util::base64_encode_append(pieces, bytes.subspan(at, std::min(step, size - at)));
  FUZZ_CHECK(pieces == encoded, "piecewise encoding differs from the whole one");
  return 0;
}
