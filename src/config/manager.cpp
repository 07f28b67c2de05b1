#include "config/manager.hpp"

#include <fmt/format.h>

#include "config/json_binding.hpp"
#include "platform/config_dir.hpp"
#include "platform/files.hpp"
#include "util/quote.hpp"
#include "util/utf8.hpp"

namespace relay::config {

namespace {

// The members that version 1 kept at the top of "opencode_acp".
struct V1OpencodeAcp {
  std::optional<std::string> command;
  std::optional<std::vector<std::string>> args;
};
struct V1Moved {
  V1OpencodeAcp opencode_acp;
};

}  // namespace
}  // namespace relay::config

namespace relay::json {
template <>
struct Binding<config::V1OpencodeAcp> {
  using T = config::V1OpencodeAcp;
  static constexpr std::string_view name = "V1OpencodeAcp";
  static constexpr auto members = std::tuple{member("command", &T::command), member("args", &T::args)};
};
template <>
struct Binding<config::V1Moved> {
  using T = config::V1Moved;
  static constexpr std::string_view name = "V1Moved";
  static constexpr auto members = std::tuple{member("opencode_acp", &T::opencode_acp)};
};
}  // namespace relay::json

namespace relay::config {

Result<std::filesystem::path> ConfigManager::default_path() {
  RELAY_TRY(dir, platform::relay_config_dir());
  return dir / "config.json";
}

Result<ConfigManager> ConfigManager::for_default_path() {
  RELAY_TRY(path, default_path());
  return ConfigManager(std::move(path));
}

std::filesystem::path ConfigManager::lock_path() const {
  auto lock = path_;
  lock += ".lock";
  return lock;
}

Result<ConfigManager::Lock> ConfigManager::lock() const {
  if (path_.has_parent_path()) RELAY_CHECK(platform::create_private_dirs(path_.parent_path()));
  auto path = lock_path();
  auto file = platform::FileLock::acquire(path, lock_wait_);
  if (!file)
    return fail(std::move(file.error()).context(fmt::format("Failed to lock config file: {}", util::debug_quoted(path))));
  return Lock(std::move(*file));
}

Result<Config> ConfigManager::load() const { return read(nullptr); }

Result<Config> ConfigManager::load(const Lock& held) const { return read(&held); }

Result<std::optional<ConfigManager::FileContent>> ConfigManager::parse_file() const {
  auto missing = platform::is_missing(path_);
  if (!missing)
    return fail(std::move(missing.error()).context(
        fmt::format("Failed to read config file: {}", util::debug_quoted(path_))));
  if (*missing) return std::nullopt;

  auto text = platform::read_file(path_);
  if (text && !util::is_valid_utf8(*text)) text = fail("stream did not contain valid UTF-8");
  if (!text)
    return fail(std::move(text.error()).context(
        fmt::format("Failed to read config file: {}", util::debug_quoted(path_))));

  auto parsed = from_text(*text);
  if (!parsed)
    return fail(std::move(parsed.error()).context(
        fmt::format("Failed to parse config file: {}", util::debug_quoted(path_))));
  return FileContent{std::move(*text), std::move(*parsed)};
}

Result<std::optional<Config>> ConfigManager::read_as_is(const Lock&) const {
  RELAY_TRY(file, parse_file());
  if (!file) return std::nullopt;
  return std::move(file->config);
}

Result<Config> ConfigManager::read(const Lock* held) const {
  RELAY_TRY(file, parse_file());
  if (!file) {
    if (held == nullptr) {
      // Another writer may create it meanwhile: look again under the lock.
      RELAY_TRY(lock, this->lock());
      return read(&lock);
    }
    Config fresh = Config::defaults();
    RELAY_CHECK(write(fresh));
    return fresh;
  }
  const std::string text = std::move(file->text);
  Config config = std::move(file->config);

  if (config.version == kCurrentVersion) return config;
  if (config.version > kCurrentVersion)
    return fail(fmt::format("config version {} was written by a newer quorvane-relay; this one reads up to {}",
                            config.version, kCurrentVersion));
  if (held == nullptr) {
    RELAY_TRY(lock, this->lock());
    return read(&lock);
  }

  if (config.version == 0) {
    // The oldest layout had no switches for these plugins: they were always on.
    config.audio.enabled = true;
    config.filesystem.enabled = true;
    config.hue.enabled = true;
    config.opencode_acp.enabled = true;
  }
  auto moved = json::from_text<V1Moved>(text);
  if (!moved) return fail(json::to_error(moved.error()).context("Failed to read the version 1 fields"));
  if (moved->opencode_acp.command) config.opencode_acp.opencode.command = *moved->opencode_acp.command;
  if (moved->opencode_acp.args) config.opencode_acp.opencode.args = *moved->opencode_acp.args;

  config.version = kCurrentVersion;
  RELAY_CHECK(write(config));
  return config;
}

Status ConfigManager::save(const Config& config) const {
  RELAY_TRY(lock, this->lock());
  return write(config);
}

Status ConfigManager::save(const Config& config, const Lock&) const { return write(config); }

Status ConfigManager::write(const Config& config) const {
  if (path_.has_parent_path()) RELAY_CHECK(platform::create_private_dirs(path_.parent_path()));
  RELAY_TRY(text, to_text(config));

  // A name of its own, made exclusively: a file or link left at any name
  // beside the settings is neither written through nor in the way.
  platform::TempFile temp(path_);
  if (auto written = temp.write(text); !written)
    return fail(std::move(written.error()).context(
        fmt::format("Failed to write config file: {}", util::debug_quoted(temp.path()))));
  if (auto replaced = temp.replace_target(); !replaced)
    return fail(std::move(replaced.error()).context(
        fmt::format("Failed to replace config file: {}", util::debug_quoted(path_))));
  return {};
}

Result<Config> ConfigManager::update(const std::function<Status(Config&)>& change) const {
  RELAY_TRY(lock, this->lock());
  RELAY_TRY(config, load(lock));
  RELAY_CHECK(change(config));
  RELAY_CHECK(config.validate());
  RELAY_CHECK(write(config));
  return config;
}

Result<Config> ConfigManager::update_unvalidated(const std::function<Status(Config&)>& change) const {
  RELAY_TRY(lock, this->lock());
  RELAY_TRY(config, load(lock));
  RELAY_CHECK(change(config));
  RELAY_CHECK(write(config));
  return config;
}

}  // namespace relay::config
