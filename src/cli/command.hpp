#pragma once
// How a command declares itself to the command-line root.

#include <functional>

namespace CLI {
class App;
}

namespace relay::cli {

// A command's node in the parser (added to the root by the command itself) and
// the function that reads its parsed options back after a parse chose it.
template <class Command>
struct Definition {
  CLI::App* app = nullptr;
  std::function<Command()> parsed;
};

}  // namespace relay::cli
