#pragma once
// The roots that Hue bridge certificates chain to, built into the program.

#include <string_view>

namespace relay::plugins::hue {

// The two bridge root certificates (PEM), from src/plugins/hue/bridge-root-cas.pem.
std::string_view bridge_root_certificates();

}  // namespace relay::plugins::hue
