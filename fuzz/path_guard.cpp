// The mount path guard on any caller path (the first byte picks the check):
// a path the relative-path check accepts is relative, holds no ".." name on
// either separator and stays below any root it is joined to; a path that
// resolves in a real mount (with links inside it, out of it and in a loop)
// opens an entry whose real path lies inside the mount's root.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "check.hpp"
#include "plugins/filesystem/path_guard.hpp"

namespace fs = std::filesystem;
namespace filesystem = relay::plugins::filesystem;

namespace {

// A mount with a folder, a file and links, beside a folder that is not in it.
struct Scratch {
  fs::path base;
  filesystem::FilesystemMount mount;
  Scratch() {
    fs::path tmp = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    base = tmp / ("relay-fuzz-guard-" + std::to_string(::getpid()));
    fs::create_directories(base / "mount" / "a" / "b");
    fs::create_directories(base / "outside");
    { std::ofstream(base / "mount" / "file") << "x"; }
    { std::ofstream(base / "outside" / "secret") << "x"; }
    fs::create_directory_symlink("../outside", base / "mount" / "out");
    fs::create_directory_symlink(base / "outside", base / "mount" / "a" / "abs");
    fs::create_directory_symlink("a", base / "mount" / "in");
    fs::create_symlink("loop", base / "mount" / "loop");
    fs::create_symlink("missing", base / "mount" / "dangling");
    auto made = filesystem::mounts_from_config({relay::config::FilesystemMountConfig{"m", base / "mount", false}});
    FUZZ_CHECK(made && made->size() == 1, "the scratch mount cannot be made");
    mount = made->front();
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

// The real path of an open descriptor.
fs::path real_path(int fd) {
  std::error_code ec;
  return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
}

void check_inside(const filesystem::ResolvedMountPath& resolved, const fs::path& root, bool must_exist) {
  FUZZ_CHECK(filesystem::path_within(resolved.absolute, root), "a resolved path lies outside its root");
  auto target = filesystem::mount_target(resolved);
  FUZZ_CHECK(target.has_value(), "a resolved path has no target below its root");
  auto opened = target->open(O_PATH, true);
  if (!opened) {
    FUZZ_CHECK(!must_exist, "an existing resolved path does not open");
    auto parent = target->root.open(std::vector<std::string>(target->parent_names().begin(),
                                                             target->parent_names().end()),
                                    O_PATH, true);
    if (parent) FUZZ_CHECK(filesystem::path_within(real_path(parent->get()), root), "a parent opened outside the mount");
    return;
  }
  FUZZ_CHECK(filesystem::path_within(real_path(opened->get()), root), "a resolved path opened outside the mount");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static const Scratch scratch;
  if (size == 0) return 0;
  const unsigned mode = data[0];
  const std::string_view text = as_text(data + 1, size - 1);
  const bool allow_empty = mode & 1;

  auto relative = filesystem::validate_relative_path(text, allow_empty);
  if (relative) {
    FUZZ_CHECK(relative->is_relative() && !relative->has_root_name(), "an accepted path is not relative");
    std::string_view rest(relative->native());
    while (true) {
      auto sep = rest.find_first_of("/\\");
      FUZZ_CHECK(rest.substr(0, sep) != "..", "an accepted path holds a \"..\" name");
      if (sep == std::string_view::npos) break;
      rest.remove_prefix(sep + 1);
    }
    FUZZ_CHECK(relative->native().empty() || relative->native().back() != '/', "an accepted path ends with '/'");
    const fs::path root = "/srv/mount";
    FUZZ_CHECK(filesystem::path_within((root / *relative).lexically_normal(), root), "an accepted path climbs out");
  } else {
    FUZZ_CHECK(relative.error().status == 400, "a refusal that is not a bad request");
  }

  const fs::path& root = scratch.mount.root;
  if (mode & 2) {
    if (auto resolved = filesystem::resolve_existing(scratch.mount, text, allow_empty)) {
      FUZZ_CHECK(relative.has_value(), "a path resolved that the check refuses");
      check_inside(*resolved, root, true);
    }
  } else {
    if (auto resolved = filesystem::resolve_create(scratch.mount, text, allow_empty)) {
      FUZZ_CHECK(relative.has_value(), "a path resolved that the check refuses");
      check_inside(*resolved, root, false);
      if (filesystem::verify_create_parent(*resolved)) check_inside(*resolved, root, false);
    }
  }
  return 0;
}
