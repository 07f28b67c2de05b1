#pragma once
// A private HOME for one bench run, removed with everything in it when the run ends.

#include <filesystem>

#include "error.hpp"

namespace relay::bench {

class TempHome {
 public:
  // A fresh folder under the system's temporary folder.
  static Result<TempHome> create();

  TempHome(TempHome&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempHome& operator=(TempHome&&) = delete;
  TempHome(const TempHome&) = delete;
  ~TempHome();

  const std::filesystem::path& path() const { return path_; }
  // What the relay reads as its configuration folder ($XDG_CONFIG_HOME).
  std::filesystem::path config_home() const { return path_ / ".config"; }
  // The state database the relay opens there.
  std::filesystem::path state_db() const { return config_home() / "quorvane-relay" / "state.db"; }

 private:
  explicit TempHome(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace relay::bench
