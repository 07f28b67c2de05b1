#pragma once
// The settings file: where it lives, loading (with migration of older
// layouts), crash-safe saving and the load-change-validate-save cycle.

#include <filesystem>
#include <functional>

#include "config/model.hpp"
#include "error.hpp"

namespace relay::config {

class ConfigManager {
 public:
  explicit ConfigManager(std::filesystem::path path) : path_(std::move(path)) {}

  // <configuration folder>/quorvane-relay/config.json; "Failed to get config directory"
  // when the platform names no configuration folder.
  static Result<std::filesystem::path> default_path();
  // A manager for the default path.
  static Result<ConfigManager> for_default_path();

  const std::filesystem::path& path() const { return path_; }

  // The settings in the file. A missing file is created with the defaults; an
  // older layout is migrated and saved; a newer one is refused. Never validates.
  Result<Config> load() const;

  // Writes the whole configuration: a temporary file beside the settings file
  // (flushed to disk), renamed over it. After a failure the file holds what it held.
  Status save(const Config& config) const;

  // load, change, validate, save; nothing is saved when the change or the validation fails.
  Result<Config> update(const std::function<Status(Config&)>& change) const;

 private:
  std::filesystem::path path_;
};

}  // namespace relay::config
