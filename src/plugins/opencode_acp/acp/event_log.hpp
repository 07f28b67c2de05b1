#pragma once
// The event log of one coding-agent session: its stamped events in the order
// they were emitted, with streamed text joined and a bound on what it keeps.
//
// Consecutive text chunks of one message (the same chunk kind and equal
// `message_id`) share one entry: its text grows and its `seq` becomes the last
// piece's, while its `at` stays the first piece's. The entries' `seq` values
// therefore rise strictly but have gaps.
//
// The log keeps at most `max_bytes` of its entries' compact JSON. Past that
// the oldest entries are dropped first; the newest entry is always kept, even
// alone over the bound. The first drop of a log is logged once as a warning.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "plugins/opencode_acp/acp/event.hpp"

namespace relay::plugins::opencode_acp::acp {

// The bound of one session's log: 64 MiB of JSON.
inline constexpr std::size_t kEventLogMaxBytes = std::size_t{64} << 20;

class EventLog {
 public:
  explicit EventLog(std::size_t max_bytes = kEventLogMaxBytes) : max_bytes_(max_bytes) {}

  // Enters one envelope: merged into the last entry when both are text chunks
  // of one message, otherwise appended; then the oldest entries are dropped
  // while the log is over its bound.
  void append(const AgentControlEnvelope& envelope);

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const AgentControlEnvelope& operator[](std::size_t i) const { return entries_[i].envelope; }
  // A copy of every entry kept, oldest first.
  std::vector<AgentControlEnvelope> entries() const;

  // The compact JSON bytes of the entries kept.
  std::size_t bytes() const { return bytes_; }
  std::size_t max_bytes() const { return max_bytes_; }
  // How many entries were dropped to keep the bound.
  std::uint64_t dropped() const { return dropped_; }

 private:
  struct Entry {
    AgentControlEnvelope envelope;
    std::size_t bytes;  // the length of its compact JSON
  };
  // Whether `next` joins `last`: both text chunks of the same kind with equal message ids.
  static bool joins(const AgentControlEvent& last, const AgentControlEvent& next);
  std::size_t json_length(const AgentControlEnvelope& envelope);
  std::size_t escaped_length(const std::string& text);
  void keep_bound(std::uint64_t seq);

  std::deque<Entry> entries_;
  std::size_t bytes_ = 0;
  std::size_t max_bytes_;
  std::uint64_t dropped_ = 0;
  bool warned_ = false;
  std::string scratch_;  // reused to measure JSON
};

}  // namespace relay::plugins::opencode_acp::acp
