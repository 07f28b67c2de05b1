// Whether a configuration may be used or saved. Only the first failure is
// reported, in a fixed order: mounts, coding agent, broker link, audio.

#include <system_error>

#include <fmt/format.h>

#include "config/model.hpp"
#include "util/quote.hpp"
#include "util/url.hpp"

namespace relay::config {

namespace {

bool valid_mount_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool is_blank(const std::optional<std::string>& value) {
  return !value || util::trim_unicode_space(*value).empty();
}

Status validate_dynamic(const DynamicConfig& d) {
  const std::pair<const std::optional<std::string>*, std::string_view> required[] = {
      {&d.api_base_url, "dynamic.api_base_url"},   {&d.websocket_url, "dynamic.websocket_url"},
      {&d.relay_identity_id, "dynamic.relay_identity_id"}, {&d.connection_id, "dynamic.connection_id"},
      {&d.workspace_id, "dynamic.workspace_id"},   {&d.machine_id, "dynamic.machine_id"},
  };
  for (const auto& [value, name] : required)
    if (is_blank(*value)) return fail(fmt::format("{} is required when dynamic relay is enabled", name));

  RELAY_CHECK(check_dynamic_api_base_url(*d.api_base_url));

  if (!d.private_key_path) return fail("dynamic.private_key_path is required when dynamic relay is enabled");
  std::error_code ec;
  if (!std::filesystem::is_regular_file(*d.private_key_path, ec))
    return fail("dynamic.private_key_path must be an existing file");
  return {};
}

}  // namespace

Status check_dynamic_api_base_url(std::string_view api_base_url) {
  auto url = util::parse_url(api_base_url);
  if (!url) return fail(std::move(url.error()).context("dynamic.api_base_url must be a valid URL"));
  bool secure = url->scheme == "https" || (url->scheme == "http" && url->is_local_host());
  if (!secure) return fail("dynamic.api_base_url must use https unless host is localhost");
  return {};
}

Status FilesystemConfig::validate() const {
  for (std::size_t i = 0; i < mounts.size(); ++i) {
    const auto& mount = mounts[i];
    if (!valid_mount_name(mount.name))
      return fail(fmt::format(
          "invalid filesystem mount name '{}': use lower case letters, digits, '-' and '_'", mount.name));
    for (std::size_t j = 0; j < i; ++j)
      if (mounts[j].name == mount.name)
        return fail(fmt::format("duplicate filesystem mount name: {}", mount.name));
    if (!mount.path.is_absolute())
      return fail(fmt::format("filesystem mount '{}' path must be absolute", mount.name));
    std::error_code ec;
    if (!std::filesystem::is_directory(mount.path, ec))
      return fail(fmt::format("filesystem mount '{}' path must be an existing directory", mount.name));
  }
  return {};
}

Result<FilesystemMountConfig> FilesystemConfig::remove_mount(std::string_view name) {
  for (auto it = mounts.begin(); it != mounts.end(); ++it) {
    if (it->name == name) {
      FilesystemMountConfig removed = std::move(*it);
      mounts.erase(it);
      return removed;
    }
  }
  return fail(fmt::format("no filesystem mount is named '{}'", name));
}

Status OpenCodeAcpConfig::validate() const {
  if (max_sessions == 0) return fail("opencode_acp.max_sessions must be at least 1");
  return {};
}

Status AudioConfig::validate() const {
  if (max_clip_bytes < 65536 || max_clip_bytes > 16777216)
    return fail("audio.max_clip_bytes must be between 65536 and 16777216");
  if (max_concurrent_clips < 1 || max_concurrent_clips > 32)
    return fail("audio.max_concurrent_clips must be between 1 and 32");
  return {};
}

Status Config::validate() const {
  RELAY_CHECK(filesystem.validate());
  RELAY_CHECK(opencode_acp.validate());
  if (dynamic.enabled) RELAY_CHECK(validate_dynamic(dynamic));
  return audio.validate();
}

}  // namespace relay::config
