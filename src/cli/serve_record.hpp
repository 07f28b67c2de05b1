#pragma once
// The record a serving `serve` leaves beside the settings file, "serve.json",
// so that a change made with `config` finds it whatever address it listens on
// (`--host` and `--port` replace the file's): {"pid":…,"host":"…","port":…}.
//
// Owner-only (0600 on POSIX), written to a private temporary file beside it
// and renamed over it. A `serve` writes it once its listener is bound, so one
// that cannot bind writes nothing and leaves another's record as it is; it
// takes its own back when serving ends, which it does only with an error.
// Ended by a signal, `serve` leaves it behind: its reader then finds the
// process gone, or (an id since given to another process) nothing answering
// at its address. A record in any other form is no record.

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
  std::uint16_t port = 0;  // the port bound, also one the system chose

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
  // Writes this process's record for `bound`, the address its listener is
  // bound to, over the record at `path`. The system's error when it cannot be
  // written; the file is then as it was.
  static Result<PublishedRecord> publish(std::filesystem::path path, const boost::asio::ip::tcp::endpoint& bound);

  PublishedRecord(PublishedRecord&& other) noexcept;
  PublishedRecord& operator=(PublishedRecord&&) = delete;
  PublishedRecord(const PublishedRecord&) = delete;
  PublishedRecord& operator=(const PublishedRecord&) = delete;
  ~PublishedRecord() { withdraw(); }

  // Once: removes the file while it still holds this process's record; a
  // record another `serve` wrote meanwhile is left alone. Never fails.
  void withdraw();

 private:
  PublishedRecord(std::filesystem::path path, std::string text) : path_(std::move(path)), text_(std::move(text)) {}

  std::filesystem::path path_;
  std::string text_;  // this process's record as written
  bool withdrawn_ = false;
};

}  // namespace relay::cli::serve
