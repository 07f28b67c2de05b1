// A session's working directory as request bodies give it ({"mount","path"}
// or ["mount","path"], nothing else): what reads, written as the relay writes
// it, reads as the same place; once the path guard takes the path, the form
// the relay reports names the same entry, climbs nowhere and is taken again.
#include "check.hpp"
#include "json/bind.hpp"
#include "json/writer.hpp"
#include "plugins/opencode_acp/acp/session.hpp"
#include "util/utf8.hpp"

namespace acp = relay::plugins::opencode_acp::acp;
namespace filesystem = relay::plugins::filesystem;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> names(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path)
    if (!part.empty() && part != ".") out.push_back(part.string());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  auto cwd = relay::json::from_text<acp::SessionCwd>(as_text(data, size));
  if (!cwd) {
    FUZZ_CHECK(!cwd.error().message().empty(), "a refusal without a reason");
    return 0;
  }
  std::string written;
  relay::json::Writer w(written);
  write_json(w, *cwd);
  FUZZ_CHECK(w.ok(), "a working directory that read cannot be written");
  auto again = relay::json::from_text<acp::SessionCwd>(written);
  FUZZ_CHECK(again && *again == *cwd, "a written working directory reads as another one");

  auto relative = filesystem::validate_relative_path(cwd->path, true);
  if (!relative) return 0;
  filesystem::ResolvedMountPath dir;
  dir.mount = cwd->mount;
  dir.root = "/srv/mount";
  dir.relative = *relative;
  dir.absolute = dir.root / *relative;
  const acp::SessionCwd reported = acp::SessionCwd::from(dir);
  FUZZ_CHECK(reported.mount == cwd->mount, "the reported mount is another one");
  auto taken_again = filesystem::validate_relative_path(reported.path, true);
  FUZZ_CHECK(taken_again.has_value(), "the reported path is refused by the guard");
  if (relay::util::is_valid_utf8(cwd->path))
    FUZZ_CHECK(names(*taken_again) == names(*relative), "the reported path names another entry");
  return 0;
}
