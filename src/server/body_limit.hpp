#pragma once
// The largest request body the API reads for a path.

#include <cstdint>
#include <string_view>

namespace relay::state {
class SharedState;
}

namespace relay::server {

// The limit of the built plugin that owns "/api/<tag>/..." (tag compared exactly), else 1048576.
std::uint64_t body_limit_for_path(const state::SharedState& state, std::string_view path);

}  // namespace relay::server
