#include "server/body_limit.hpp"

#include "state/shared_state.hpp"

namespace relay::server {

std::uint64_t body_limit_for_path(const state::SharedState& state, std::string_view path) {
  constexpr std::string_view kPrefix = "/api/";
  if (!path.starts_with(kPrefix)) return plugins::kDefaultBodyLimit;
  std::string_view segment = path.substr(kPrefix.size());
  segment = segment.substr(0, segment.find('/'));
  auto it = state.plugins.find(segment);
  if (it == state.plugins.end()) return plugins::kDefaultBodyLimit;
  return it->second->max_request_body_bytes();
}

}  // namespace relay::server
