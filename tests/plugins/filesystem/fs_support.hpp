#pragma once
// Small helpers for the filesystem tests: trees on disk and in-process requests.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth/key_store.hpp"
#include "http/router.hpp"
#include "json/reader.hpp"
#include "plugins/filesystem/mod.hpp"
#include "state/shared_state.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace relay::testing {

// Writes `content` to `path`, creating the folders above it.
inline void write_file(const std::filesystem::path& path, std::string_view content = "") {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// Settings with just these mounts.
inline config::Config config_with(std::vector<config::FilesystemMountConfig> mounts) {
  config::Config c;
  c.filesystem.mounts = std::move(mounts);
  return c;
}

// A plugin router over a state whose configuration has the given mounts.
class FsPluginHarness {
 public:
  explicit FsPluginHarness(config::Config config) {
    auto store = run_sync(auth::KeyStore::open(db_.path() / "state.db"));
    if (!store) throw std::runtime_error(store.error().message());
    state_ = state::SharedState::from_parts(std::move(config), {}, std::move(*store));
    handler_ = plugins::filesystem::FilesystemPlugin().routes(state_).build();
  }

  http::Response call(std::string method, std::string target, std::string body = "",
                      std::string content_type = "application/json") {
    http::Request req;
    req.method = std::move(method);
    req.target = std::move(target);
    if (!content_type.empty()) req.headers.add("content-type", content_type);
    req.set_body(std::move(body));
    return run_sync(handler_(std::move(req)));
  }
  http::Response post(std::string target, std::string body) { return call("POST", std::move(target), std::move(body)); }

  const std::shared_ptr<state::SharedState>& state() const { return state_; }

 private:
  TempDir db_;
  std::shared_ptr<state::SharedState> state_;
  http::Handler handler_;
};

inline json::Value body_of(const http::Response& r) { return json::Value::parse(r.body); }

}  // namespace relay::testing
