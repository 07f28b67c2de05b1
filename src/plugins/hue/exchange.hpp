#pragma once
// What the two exchanges with a bridge share: the resource client (client.cpp)
// and the pairing exchange (discovery.cpp) build their URLs and read their
// answers' statuses the same way.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "http/client.hpp"

namespace relay::plugins::hue {

// `text` as one URL path segment: unreserved bytes (letters, digits, "-", ".",
// "_", "~") as they are, every other byte as "%XX" in upper-case hex.
std::string path_segment(std::string_view text);

// True for a status from 200 to 299.
bool is_success(unsigned status);

// `port`, or in test builds the port that the environment variable `hook` names
// (when set and not empty); a value that is no port from 1 to 65535 fails as a
// builder error "invalid {hook} {value in debug form}".
std::expected<std::uint16_t, http::ClientError> bridge_port(const char* hook, std::uint16_t port);

}  // namespace relay::plugins::hue
