#include "plugins/filesystem/path_lock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "plugins/filesystem/path_guard.hpp"

namespace relay::plugins::filesystem {

namespace fs = std::filesystem;

struct PathLock::Entry {
  std::mutex mutex;
  std::size_t users = 0;  // holders and waiters; guarded by the registry's mutex
};

namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<PathLock::Entry>, std::less<>> entries;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: locks may be released during exit
  return *r;
}

}  // namespace

PathLock::PathLock(std::string key) : key_(std::move(key)) {
  auto& r = registry();
  {
    std::lock_guard guard(r.mutex);
    auto& slot = r.entries[key_];
    if (!slot) slot = std::make_unique<Entry>();
    ++slot->users;
    entry_ = slot.get();
  }
  entry_->mutex.lock();
}

PathLock::~PathLock() {
  entry_->mutex.unlock();
  auto& r = registry();
  std::lock_guard guard(r.mutex);
  if (--entry_->users == 0) r.entries.erase(key_);
}

std::string path_lock_key(const fs::path& path) {
  if (auto canonical = canonicalize(path)) return canonical->native();
  std::vector<fs::path> missing;
  fs::path at = path;
  // Bounded by the number of components of `path`.
  while (at.has_relative_path()) {
    missing.push_back(at.filename());
    at = at.parent_path();
    if (auto canonical = canonicalize(at)) {
      fs::path key = *canonical;
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) key /= *it;
      return key.native();
    }
  }
  return path.lexically_normal().native();
}

namespace {

// The system's name of an open directory, as it stands now.
std::optional<fs::path> dir_path(int fd) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", fd).c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf || buf[0] != '/') return std::nullopt;
  return fs::path(std::string(buf, static_cast<std::size_t>(n)));
}

}  // namespace

std::string path_lock_key(const MountTarget& target) {
  if (auto at = target.locate(true)) {
    if (auto dir = dir_path(at->dir.get())) return (at->name == "." ? *dir : *dir / at->name).native();
  }
  // The parent cannot be reached: its nearest existing ancestor and the
  // missing names, which is what the key becomes once they are made.
  auto parent = target.parent_names();
  for (std::size_t k = parent.size(); k-- > 0;) {
    auto fd = target.root.open(parent.first(k), O_PATH | O_DIRECTORY);
    if (!fd) continue;
    auto dir = dir_path(fd->get());
    if (!dir) break;
    for (std::size_t i = k; i < target.names.size(); ++i) *dir /= target.names[i];
    return dir->native();
  }
  fs::path joined = target.root.path();
  for (const auto& name : target.names) joined /= name;
  return joined.native();
}

std::size_t path_lock_count() {
  auto& r = registry();
  std::lock_guard guard(r.mutex);
  return r.entries.size();
}

}  // namespace relay::plugins::filesystem
