#pragma once
// Small pieces shared by the platform files of the child-process core.

#include <string_view>
#include <utility>

#include "error.hpp"
#include "platform/process.hpp"

namespace relay::platform::detail {

inline SpawnError spawn_error(SpawnStage stage, Error error) { return SpawnError{stage, std::move(error)}; }

inline bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace relay::platform::detail
