#include "util/random.hpp"

#include <sodium.h>

#include <cstdlib>

namespace relay::util {

namespace {

void ensure_sodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) std::abort();  // no usable random source: nothing safe to do
    return true;
  }();
  (void)ready;
}

}  // namespace

std::string random_id(std::size_t length) {
  ensure_sodium();
  std::string out;
  out.reserve(length);
  for (std::size_t i = 0; i < length; ++i)
    out.push_back(kIdAlphabet[randombytes_uniform(static_cast<std::uint32_t>(kIdAlphabet.size()))]);
  return out;
}

void random_bytes(std::span<std::uint8_t> out) {
  ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

}  // namespace relay::util
