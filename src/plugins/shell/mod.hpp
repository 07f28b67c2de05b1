#pragma once
// The shell plugin: one command line run by the system shell in a directory
// of a configured mount, under the tag "shell".

#include <filesystem>
#include <memory>
#include <string_view>

#include "plugins/mod.hpp"

namespace relay::plugins::shell {

// The program that runs every command, chosen once when the plugin is made.
struct Shell {
  std::filesystem::path program;
};

class ShellPlugin final : public Plugin {
 public:
  // Takes the system shell (platform::system_shell) once.
  ShellPlugin();
  // Validates the filesystem settings and makes every mount once, then logs the shell.
  boost::asio::awaitable<Status> init(std::shared_ptr<state::SharedState> state) override;
  std::string_view tag() const override { return "shell"; }
  std::string_view name() const override { return "Shell"; }
  // POST /:mount/run.
  http::Router routes(std::shared_ptr<state::SharedState> state) const override;

  const Shell& shell() const { return *shell_; }

 private:
  std::shared_ptr<const Shell> shell_;
};

}  // namespace relay::plugins::shell
