#pragma once
// The filesystem plugin: the mount list and the operations inside a mount,
// under the tag "filesystem". It holds nothing: the configuration is read and
// the mounts are made anew for every request.

#include <memory>
#include <string_view>

#include "plugins/mod.hpp"

namespace relay::plugins::filesystem {

class FilesystemPlugin final : public Plugin {
 public:
  // Validates the filesystem settings and makes every mount once; the first failure is the error.
  boost::asio::awaitable<Status> init(std::shared_ptr<state::SharedState> state) override;
  std::string_view tag() const override { return "filesystem"; }
  std::string_view name() const override { return "Filesystem"; }
  // GET /mounts; POST /:mount/ list, stat, read, write, append, edit, mkdir, move, delete, grep.
  http::Router routes(std::shared_ptr<state::SharedState> state) const override;
};

}  // namespace relay::plugins::filesystem
