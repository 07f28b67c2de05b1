#include "platform/absolute_path.hpp"

#include <string>
#include <string_view>

#ifndef _WIN32
#include <cerrno>
#include <unistd.h>
#endif

namespace relay::platform {

namespace {

constexpr const char* kEmpty = "cannot make an empty path absolute";

#ifndef _WIN32
Result<std::string> current_directory() {
  std::string buffer(256, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      buffer.resize(std::char_traits<char>::length(buffer.c_str()));
      return buffer;
    }
    if (errno != ERANGE) return fail(Error::last_os_error().context("Failed to read the current directory"));
    buffer.resize(buffer.size() * 2);
  }
}
#endif

}  // namespace

#ifdef _WIN32

Result<std::filesystem::path> absolute_path(const std::filesystem::path& path) {
  if (path.empty()) return fail(kEmpty);
  std::error_code ec;
  auto out = std::filesystem::absolute(path, ec);  // GetFullPathNameW: no file access
  if (ec) return fail(Error::from_errno(ec.value()));
  return out;
}

#else

Result<std::filesystem::path> absolute_path(const std::filesystem::path& path) {
  if (path.empty()) return fail(kEmpty);
  std::string joined;
  if (path.is_absolute()) {
    joined = path.native();
  } else {
    RELAY_TRY(cwd, current_directory());
    joined = cwd + "/" + path.native();
  }
  std::string out;
  std::string_view rest = joined;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    out += '/';
    out += part;
  }
  if (out.empty()) out.push_back('/');
  return std::filesystem::path(std::move(out));
}

#endif

}  // namespace relay::platform
