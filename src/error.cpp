#include "error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace relay {

Error Error::from_errno(int err) {
  Error e(fmt::format("{} (os error {})", std::strerror(err), err));
  e.os_code_ = err;
  return e;
}

Error Error::last_os_error() { return from_errno(errno); }

std::optional<Shortage> shortage_of(int os_code, bool starting_process) {
  switch (os_code) {
    case EMFILE:
    case ENFILE:
      return Shortage::descriptors;
    case ENOMEM:
      return Shortage::memory;
    case EAGAIN:
      if (starting_process) return Shortage::processes;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

std::string_view shortage_text(Shortage shortage) {
  switch (shortage) {
    case Shortage::descriptors:
      return "too many open files";
    case Shortage::memory:
      return "out of memory";
    case Shortage::processes:
      return "too many processes";
  }
  return "out of resources";
}

Error Error::context(std::string outer) const& {
  Error e = *this;
  e.chain_.push_back(std::move(outer));
  return e;
}

Error Error::context(std::string outer) && {
  chain_.push_back(std::move(outer));
  return std::move(*this);
}

std::string Error::joined() const {
  std::string out;
  for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
    if (!out.empty()) out += ": ";
    out += *it;
  }
  return out;
}

namespace {

// Writes `text`, continuing every further line with `indent` spaces.
void append_indented(std::string& out, std::string_view text, std::size_t indent) {
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out.append(indent, ' ');
  }
}

}  // namespace

std::string Error::report() const {
  std::string out;
  append_indented(out, message(), 0);
  if (chain_.size() == 1) return out;
  out += "\n\nCaused by:";
  auto causes_list = causes();
  if (causes_list.size() == 1) {
    out += "\n    ";
    append_indented(out, causes_list.front(), 4);
    return out;
  }
  for (std::size_t i = 0; i < causes_list.size(); ++i) {
    out += fmt::format("\n{:>5}: ", i);
    append_indented(out, causes_list[i], 7);
  }
  return out;
}

}  // namespace relay
