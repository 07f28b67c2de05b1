#include "load/temp_home.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

namespace relay::bench {

Result<TempHome> TempHome::create() {
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) return fail(Error::from_errno(ec.value()).context("No temporary folder"));
  std::string pattern = (base / "relay-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return fail(Error::last_os_error().context("Cannot create a temporary HOME"));
  TempHome home{std::filesystem::path(pattern)};
  std::filesystem::create_directories(home.config_home(), ec);
  if (ec) return fail(Error::from_errno(ec.value()).context("Cannot create the configuration folder"));
  return home;
}

TempHome::~TempHome() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace relay::bench
