#pragma once
// A real terminal for running the built program: a private tmux server (its
// own socket, no user configuration) with one pane of a fixed size running a
// shell script. Keys are sent with send-keys and the screen is read with
// capture-pane, polled with a deadline.

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace relay::cli::config::tui::testing {

class TmuxSession {
 public:
  // Starts the server in `dir` and runs `sh script` in a `width` × `height`
  // pane, under LANG=C.UTF-8 with the escape time at 0. The pane stays
  // readable after the script ends.
  TmuxSession(const std::filesystem::path& dir, const std::filesystem::path& script, int width = 100,
              int height = 30);
  ~TmuxSession();  // ends the server and everything in it
  TmuxSession(const TmuxSession&) = delete;
  TmuxSession& operator=(const TmuxSession&) = delete;

  // send-keys with each argument a tmux key name ("Down", "Space", "C-c") or literal text.
  void send_keys(std::initializer_list<std::string> keys);
  // The pane's visible text, one line per row.
  std::string capture();
  // Polls the pane until it shows `text`; false after `timeout`.
  bool wait_for_text(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Resizes the window (and so the pane) to `width` × `height`.
  void resize(const std::string& width, const std::string& height);
  // Polls until the pane has that size; false after a bounded wait.
  bool wait_for_size(const std::string& width, const std::string& height);
  // A format of the pane, e.g. "#{alternate_on}".
  std::string display(const std::string& format);

 private:
  std::optional<std::string> tmux(const std::vector<std::string>& args);
  std::filesystem::path socket_;
  std::filesystem::path config_;
};

// Polls until `path` exists and holds a line; its content then, or none after `timeout`.
std::optional<std::string> wait_for_file(const std::filesystem::path& path,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(20));

// `text` quoted for a POSIX shell script.
std::string shell_quote(const std::string& text);

}  // namespace relay::cli::config::tui::testing
