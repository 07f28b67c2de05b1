#pragma once
// Files as tests read them back.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace relay::testing {

// The whole content of `path`, byte for byte; empty when it cannot be read.
inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace relay::testing
