#pragma once
// The shell plugin's wire records and their JSON forms. The request refuses
// members it does not name and members given twice; the answer is written
// with every member, in declaration order.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "json/bind.hpp"

namespace relay::plugins::shell::types {

struct RunRequest {
  std::string path;                              // inside the mount; empty for its root
  std::string command;                           // handed to the shell as one argument
  std::optional<std::uint64_t> timeout_seconds;  // none: the default
};

struct RunResponse {
  std::string mount;
  std::string path;
  std::string shell;
  std::optional<std::int32_t> exit_code;
  std::optional<std::int32_t> signal;
  bool timed_out = false;
  std::string stdout_text;
  std::string stderr_text;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
  std::uint64_t duration_ms = 0;
};

}  // namespace relay::plugins::shell::types

namespace relay::json {

template <>
struct Binding<plugins::shell::types::RunRequest> {
  using T = plugins::shell::types::RunRequest;
  static constexpr std::string_view name = "RunRequest";
  static constexpr bool deny_unknown = true;
  static constexpr auto members = std::tuple{member("path", &T::path), required("command", &T::command),
                                             member("timeout_seconds", &T::timeout_seconds)};
};

template <>
struct Binding<plugins::shell::types::RunResponse> {
  using T = plugins::shell::types::RunResponse;
  static constexpr std::string_view name = "RunResponse";
  static constexpr auto members = std::tuple{
      member("mount", &T::mount),
      member("path", &T::path),
      member("shell", &T::shell),
      member("exit_code", &T::exit_code),
      member("signal", &T::signal),
      member("timed_out", &T::timed_out),
      member("stdout", &T::stdout_text),
      member("stderr", &T::stderr_text),
      member("stdout_truncated", &T::stdout_truncated),
      member("stderr_truncated", &T::stderr_truncated),
      member("duration_ms", &T::duration_ms)};
};

}  // namespace relay::json
