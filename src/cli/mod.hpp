#pragma once
// What the commands that run without a server share: the program's folder, the
// state database's path, a probe for a listening server, writing their output,
// and two option values.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "auth/key_store.hpp"
#include "error.hpp"

namespace relay::cli {

// The per-user configuration directory joined with "quorvane-relay"; neither
// created nor checked. Without a per-user directory the process stops with
// "Failed to get config directory" and status 1.
std::filesystem::path default_config_dir();

// `default_config_dir`, created first (with missing parents; on POSIX with mode
// 0700, since it holds secrets) when nothing stands at that path. The system's
// error when it cannot be created.
Result<std::filesystem::path> ensure_config_dir();

// The configuration folder joined with "state.db"; creates nothing.
std::filesystem::path default_db_path();

// The key store on `default_db_path`, the folder created first when missing;
// the first failing step's error unchanged.
boost::asio::awaitable<Result<auth::KeyStore>> open_key_store();

// True when a TCP connection to host:port is established within 500 ms, name
// resolution included. A host that is an IP literal is used directly, any other
// is resolved and its addresses tried in order. Never fails, writes nothing;
// a connection made is closed at once without sending anything. A lookup still
// running at the limit is left to end on a context of its own, which holds
// neither the caller nor the process's exit.
boost::asio::awaitable<bool> port_open(std::string host, std::uint16_t port);

// Writes `text` to standard output (or error) and flushes it; the system's
// error when that fails (a closed pipe, a full disk).
Status write_stdout(std::string_view text);
Status write_stderr(std::string_view text);

// The first line of standard input (up to and including the first line feed,
// or to its end), trimmed of Unicode white space; the end of input, or no
// standard input at all, reads as "". Read one byte at a time, so nothing
// after that line is consumed. Input that is not UTF-8 is an error.
Result<std::string> read_trimmed_line();

// An interactive question: `question` on standard output without a line end,
// flushed, then `read_trimmed_line`. The system's error when either fails.
Result<std::string> prompt(std::string_view question);

// An on/off option value: "on", then "off".
enum class OnOff { on, off };
// How a command prints: for people ("human") or as JSON ("json").
enum class OutputFormat { human, json };

// The value named `text` ("on"/"off"; with `ignore_case` in any ASCII letter
// case); otherwise the error "invalid variant: {text}".
Result<OnOff> parse_on_off(std::string_view text, bool ignore_case);
// The same for "human"/"json".
Result<OutputFormat> parse_output_format(std::string_view text, bool ignore_case);

// The value's name as the command line writes it.
std::string_view to_string(OnOff value);
std::string_view to_string(OutputFormat value);

}  // namespace relay::cli
