#pragma once
// The record a serving `serve` leaves beside the settings file, "serve.json",
// so that a change made with `config` finds it whatever address it listens on
// (`--host` and `--port` replace the file's): {"pid":…,"host":"…","port":…}.
//
// Owner-only (0600 on POSIX), written beside it and renamed over it. Each
// `serve` replaces it as it starts serving, and takes it back when serving
// ends, which it does only with an error (the address in use, TLS files that
// do not load). Ended by a signal, `serve` leaves it behind: its reader then
// finds the process gone, or (an id since given to another process) nothing
// answering at its address. A record in any other form is no record.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "error.hpp"

namespace relay::cli::serve {

// "serve.json" in the folder of the settings file `settings_file`.
std::filesystem::path record_path(const std::filesystem::path& settings_file);

struct ServeRecord {
  std::int64_t pid = 0;
  std::string host;        // the IP address `serve` binds, as an address literal
  std::uint16_t port = 0;  // 0 when the system chooses the port as it binds

  // `host`, with the loopback address of its family in place of an
  // unspecified one (0.0.0.0, ::), which no connection can be made to.
  std::string probe_host() const;
};

// The record at `path` while its process exists; none when the file is
// missing, unreadable, not a record, or names a process that is gone. Reads at
// most a few kilobytes and never waits. Never fails.
std::optional<ServeRecord> read_live_record(const std::filesystem::path& path);

// This process's record, from `publish` until `withdraw` or destruction.
class PublishedRecord {
 public:
  // Replaces the record at `path` with this process's, for `address`. The
  // system's error when it cannot be written; the file is then as it was.
  static Result<PublishedRecord> publish(std::filesystem::path path, const boost::asio::ip::tcp::endpoint& address);

  PublishedRecord(PublishedRecord&& other) noexcept;
  PublishedRecord& operator=(PublishedRecord&&) = delete;
  PublishedRecord(const PublishedRecord&) = delete;
  PublishedRecord& operator=(const PublishedRecord&) = delete;
  ~PublishedRecord() { withdraw(); }

  // Once: when the file still holds this process's record, puts back the one
  // it replaced while that one's process exists (a second `serve` that could
  // not bind leaves the first one found), and otherwise removes it. A record
  // another `serve` wrote meanwhile is left alone. Never fails.
  void withdraw();

 private:
  PublishedRecord(std::filesystem::path path, std::string text, std::optional<std::string> replaced)
      : path_(std::move(path)), text_(std::move(text)), replaced_(std::move(replaced)) {}

  std::filesystem::path path_;
  std::string text_;                     // this process's record as written
  std::optional<std::string> replaced_;  // the record of another process it replaced, as it was
  bool withdrawn_ = false;
};

}  // namespace relay::cli::serve
