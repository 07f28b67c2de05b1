#pragma once
// A terminal played from a script, for driving the editor in process: each
// read gives the script's next step (a key, a resize to a new size, a read
// failure); each draw keeps a copy of the frame or fails when told to.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/terminal.hpp"

namespace relay::cli::config::tui::testing {

struct ResizeTo {
  platform::Size size;
};
struct ReadFailure {
  std::string message;
};
using ScriptStep = std::variant<platform::KeyEvent, ResizeTo, ReadFailure>;

class ScriptedTerminal final : public platform::Terminal {
 public:
  ScriptedTerminal(platform::Size size, std::vector<ScriptStep> script) : size_(size), script_(std::move(script)) {}

  // The draw with this number (counting from 1) fails.
  void fail_draw(std::size_t number, std::string message) {
    failing_draw_ = number;
    draw_message_ = std::move(message);
  }

  platform::Size size() const override { return size_; }

  Status draw(const platform::CellGrid& grid) override {
    ++draws_;
    if (failing_draw_ && *failing_draw_ == draws_) return fail(draw_message_);
    frames_.push_back(grid);
    return {};
  }

  Result<platform::TerminalEvent> read_event() override {
    if (next_ >= script_.size()) return fail("the script has ended");
    const ScriptStep& step = script_[next_++];
    if (const auto* key = std::get_if<platform::KeyEvent>(&step)) return *key;
    if (const auto* resize = std::get_if<ResizeTo>(&step)) {
      size_ = resize->size;
      return platform::ResizeEvent{};
    }
    return fail(std::get<ReadFailure>(step).message);
  }

  const std::vector<platform::CellGrid>& frames() const { return frames_; }
  std::size_t reads() const { return next_; }

 private:
  platform::Size size_;
  std::vector<ScriptStep> script_;
  std::size_t next_ = 0;
  std::size_t draws_ = 0;
  std::optional<std::size_t> failing_draw_;
  std::string draw_message_;
  std::vector<platform::CellGrid> frames_;
};

}  // namespace relay::cli::config::tui::testing
