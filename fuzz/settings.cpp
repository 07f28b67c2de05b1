// The settings file as `serve` and the admin commands load it: the input is
// the file's content. A load that succeeds leaves a file of the current
// version that loads again as the same settings, and those settings written
// as text read back as themselves; a failed load leaves the file as it was.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "check.hpp"
#include "config/manager.hpp"
#include "config/model.hpp"

namespace fs = std::filesystem;
using relay::config::ConfigManager;

namespace {

// A folder of this process's own, removed when it ends; on a memory file
// system when there is one, since every load may save the file.
struct ScratchDir {
  fs::path dir;
  ScratchDir() {
    fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    dir = base / ("relay-fuzz-settings-" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

const fs::path& settings_path() {
  static const ScratchDir scratch;
  static const fs::path path = scratch.dir / "config.json";
  return path;
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const fs::path& path = settings_path();
  const std::string content(as_text(data, size));
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  ConfigManager manager(path, std::chrono::milliseconds(1000));
  auto loaded = manager.load();
  if (!loaded) {
    FUZZ_CHECK(!loaded.error().report().empty(), "a refusal without a reason");
    FUZZ_CHECK(file_text(path) == content, "a failed load changed the file");
    return 0;
  }
  FUZZ_CHECK(loaded->version == relay::config::kCurrentVersion, "a loaded file is not of the current version");
  auto again = manager.load();
  FUZZ_CHECK(again.has_value(), "a file that loaded, or was saved by the load, does not load again");
  FUZZ_CHECK(*again == *loaded, "a file loads as other settings the second time");

  auto text = relay::config::to_text(*loaded);
  if (!text) return 0;  // a path that is not UTF-8 cannot be written (a load reads only UTF-8)
  auto read_back = relay::config::from_text(*text);
  FUZZ_CHECK(read_back.has_value() && *read_back == *loaded, "settings written as text read back otherwise");
  (void)loaded->validate();  // touches only the named folders, and must not fail on any value
  return 0;
}
