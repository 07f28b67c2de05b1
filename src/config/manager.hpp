#pragma once
// The settings file: where it lives, loading (with migration of older
// layouts), crash-safe saving, the load-change-validate-save cycle and the lock
// that every writer of the file holds.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "config/model.hpp"
#include "error.hpp"
#include "platform/file_lock.hpp"

namespace relay::config {

class ConfigManager {
 public:
  // How long a writer waits for another one to finish.
  static constexpr std::chrono::milliseconds kLockWait{10'000};

  explicit ConfigManager(std::filesystem::path path, std::chrono::milliseconds lock_wait = kLockWait)
      : path_(std::move(path)), lock_wait_(lock_wait) {}

  // <configuration folder>/quorvane-relay/config.json; "Failed to get config directory"
  // when the platform names no configuration folder.
  static Result<std::filesystem::path> default_path();
  // A manager for the default path.
  static Result<ConfigManager> for_default_path();

  const std::filesystem::path& path() const { return path_; }
  // "config.json.lock" beside the settings file.
  std::filesystem::path lock_path() const;

  // The exclusive settings lock, held while the object lives. Every write of
  // the file happens under it, so no writer loses another's saved change;
  // readers take none (a save replaces the file whole).
  class Lock {
   public:
    Lock(Lock&&) noexcept = default;
    Lock& operator=(Lock&&) noexcept = default;

   private:
    friend class ConfigManager;
    explicit Lock(platform::FileLock file) : file_(std::move(file)) {}
    platform::FileLock file_;
  };

  // Creates the folder when missing and waits for the lock. After the wait:
  // "Failed to lock config file: {lock path}" over the system's error. Not
  // re-entrant: a holder that asks again waits for itself.
  Result<Lock> lock() const;

  // The settings in the file. A missing file is created with the defaults; an
  // older layout is migrated and saved; a newer one is refused. Both saves
  // happen under the lock, after reading the file again. Never validates.
  Result<Config> load() const;
  // The same for a caller that holds the lock.
  Result<Config> load(const Lock& held) const;

  // The file as it is now, neither created nor migrated; none when it is
  // missing. For a holder of the lock that must see what others saved.
  Result<std::optional<Config>> read_as_is(const Lock& held) const;

  // Writes the whole configuration under the lock: a private temporary file
  // beside the settings file (platform::TempFile, flushed to disk), renamed
  // over it. After a failure the file holds what it held and the temporary
  // file is gone.
  Status save(const Config& config) const;
  // The same for a caller that holds the lock.
  Status save(const Config& config, const Lock& held) const;

  // Under the lock: the file as it is now, the change, validation, save. Only
  // what `change` touches differs from what another writer saved before.
  // Nothing is saved when the change or the validation fails.
  Result<Config> update(const std::function<Status(Config&)>& change) const;
  // The same without validation, for a section written as it comes (the
  // broker link's, which `dynamic pair` owns).
  Result<Config> update_unvalidated(const std::function<Status(Config&)>& change) const;

 private:
  struct FileContent {
    std::string text;
    Config config;
  };
  // The file's text and settings, before any migration; none when it is missing.
  Result<std::optional<FileContent>> parse_file() const;
  Result<Config> read(const Lock* held) const;
  Status write(const Config& config) const;

  std::filesystem::path path_;
  std::chrono::milliseconds lock_wait_;
};

}  // namespace relay::config
