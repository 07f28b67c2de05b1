#include "plugins/filesystem/path_lock.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <vector>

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

std::size_t path_lock_count() {
  auto& r = registry();
  std::lock_guard guard(r.mutex);
  return r.entries.size();
}

}  // namespace relay::plugins::filesystem
