#include "events/sink_registry.hpp"

#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

#include "logging.hpp"

namespace relay::events {

namespace {

constexpr std::string_view kTarget = "quorvane_relay::events::sink_registry";

using Instant = std::chrono::steady_clock::time_point;

struct SinkHandle {
  util::Url url;
  std::string href;      // the URL's normalised text, to recognise a renewal
  std::string redacted;  // the URL as logs may show it
  std::string token;
  Instant expires_at;
  SinkQueueSender sender;  // the queue's only sending end: dropping the handle closes it
  std::uint64_t generation;
  std::string binding_id;               // the key binding it belongs to (the last to register or renew it)
  std::uint64_t unreported_drops = 0;   // events dropped since the last drop line
  std::optional<Instant> drop_line_at;  // when the last drop line was logged
};

// At most one drop line per sink in this time: a flooded queue drops every
// event, and a line per event would hold the dispatcher's worker in writes.
constexpr std::chrono::seconds kDropLineInterval{1};

// `now` plus `secs`, held at the clock's end instead of overflowing.
Instant lease_end(Instant now, std::uint64_t secs) {
  using Dur = Instant::duration;
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Instant::max() - now).count();
  if (room < 0 || secs >= static_cast<std::uint64_t>(room)) return Instant::max();
  return now + std::chrono::duration_cast<Dur>(std::chrono::seconds(static_cast<std::int64_t>(secs)));
}

SinkInfo info_of(const std::string& id, const SinkHandle& h) {
  return SinkInfo{id, h.url, h.expires_at, h.generation, h.sender.size(), h.binding_id};
}

}  // namespace

struct SinkRegistry::Inner {
  MonotonicClock clock;
  mutable std::mutex mutex;
  std::map<std::string, SinkHandle, std::less<>> sinks;
  WorkerStarter starter;
  BindingCheck binding_check;
  std::atomic<std::uint64_t> next_generation{0};

  Instant now() const { return clock ? clock() : std::chrono::steady_clock::now(); }
};

SinkRegistry::SinkRegistry(MonotonicClock clock) : inner_(std::make_shared<Inner>()) {
  inner_->clock = std::move(clock);
}

void SinkRegistry::set_worker_starter(WorkerStarter starter) {
  std::lock_guard lock(inner_->mutex);
  inner_->starter = std::move(starter);
}

void SinkRegistry::set_binding_check(BindingCheck check) {
  std::lock_guard lock(inner_->mutex);
  inner_->binding_check = std::move(check);
}

BindingCheck SinkRegistry::binding_check() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->binding_check;
}

Registration SinkRegistry::register_sink(std::string_view sink_id, const util::Url& url, std::string_view token,
                                         std::uint64_t lease_secs, std::string_view binding_id) {
  const Instant expires_at = lease_end(inner_->now(), lease_secs);
  std::string href = url.href();
  std::string redacted = util::redacted_url(url);
  auto [sender, receiver] = make_sink_queue(kSinkQueueCapacity);

  std::optional<SinkHandle> replaced;  // dropped (closing its queue) after the lock
  std::uint64_t generation;
  WorkerStarter starter;
  bool existed;
  {
    std::lock_guard lock(inner_->mutex);
    auto it = inner_->sinks.find(sink_id);
    existed = it != inner_->sinks.end();
    if (existed && it->second.href == href && it->second.token == token) {
      it->second.expires_at = expires_at;
      it->second.binding_id = binding_id;
      return Registration::renewed;
    }
    generation = inner_->next_generation.fetch_add(1);
    SinkHandle handle{.url = url,
                      .href = std::move(href),
                      .redacted = redacted,
                      .token = std::string(token),
                      .expires_at = expires_at,
                      .sender = std::move(sender),
                      .generation = generation,
                      .binding_id = std::string(binding_id),
                      .unreported_drops = 0,
                      .drop_line_at = std::nullopt};
    if (existed) replaced.emplace(std::exchange(it->second, std::move(handle)));
    else inner_->sinks.emplace(std::string(sink_id), std::move(handle));
    starter = inner_->starter;
  }
  replaced.reset();

  RELAY_INFO(kTarget, "event sink registered", log::field("sink_id", sink_id),
             log::field("lease_secs", lease_secs), log::field("url", redacted));
  if (starter) {
    starter(SinkDelivery{*this, std::string(sink_id), url, std::string(token), std::move(receiver), generation});
  }
  return existed ? Registration::replaced : Registration::created;
}

void SinkRegistry::remove(std::string_view sink_id) {
  std::optional<SinkHandle> gone;
  {
    std::lock_guard lock(inner_->mutex);
    auto it = inner_->sinks.find(sink_id);
    if (it == inner_->sinks.end()) return;
    gone.emplace(std::move(it->second));
    inner_->sinks.erase(it);
  }
  const std::string redacted = gone->redacted;
  gone.reset();
  RELAY_INFO(kTarget, "event sink removed", log::field("sink_id", sink_id), log::field("url", redacted));
}

bool SinkRegistry::holds(std::string_view sink_id, std::uint64_t generation) {
  std::optional<SinkHandle> expired;
  {
    std::lock_guard lock(inner_->mutex);
    auto it = inner_->sinks.find(sink_id);
    if (it == inner_->sinks.end() || it->second.generation != generation) return false;
    if (inner_->now() < it->second.expires_at) return true;
    expired.emplace(std::move(it->second));
    inner_->sinks.erase(it);
  }
  const std::string redacted = expired->redacted;
  expired.reset();
  RELAY_INFO(kTarget, "event sink lease expired", log::field("sink_id", sink_id), log::field("url", redacted));
  return false;
}

void SinkRegistry::revoke(std::string_view sink_id, std::uint64_t generation) {
  std::optional<SinkHandle> gone;
  std::lock_guard lock(inner_->mutex);
  auto it = inner_->sinks.find(sink_id);
  if (it == inner_->sinks.end() || it->second.generation != generation) return;
  gone.emplace(std::move(it->second));
  inner_->sinks.erase(it);
}

std::optional<std::string> SinkRegistry::binding_of(std::string_view sink_id, std::uint64_t generation) const {
  std::lock_guard lock(inner_->mutex);
  auto it = inner_->sinks.find(sink_id);
  if (it == inner_->sinks.end() || it->second.generation != generation) return std::nullopt;
  return it->second.binding_id;
}

bool SinkRegistry::revoke_binding(std::string_view sink_id, std::uint64_t generation, std::string_view binding_id) {
  std::optional<SinkHandle> gone;
  std::lock_guard lock(inner_->mutex);
  auto it = inner_->sinks.find(sink_id);
  if (it == inner_->sinks.end() || it->second.generation != generation || it->second.binding_id != binding_id)
    return false;
  gone.emplace(std::move(it->second));
  inner_->sinks.erase(it);
  return true;
}

void SinkRegistry::fan_out(const RelayEvent& event) {
  struct DropLine {
    std::string sink_id;
    std::string url;
    std::uint64_t dropped;
  };
  std::vector<DropLine> lines;  // logged after the lock: a log line is a write that may wait
  {
    std::lock_guard lock(inner_->mutex);
    for (auto& [id, handle] : inner_->sinks) {
      // A queue whose reader has gone (its task ended while the sink is still
      // registered) drops the copy silently.
      if (handle.sender.try_push(event) == PushResult::full) ++handle.unreported_drops;
      if (handle.unreported_drops == 0) continue;
      const Instant now = inner_->now();
      if (handle.drop_line_at && now - *handle.drop_line_at < kDropLineInterval) continue;
      handle.drop_line_at = now;
      lines.push_back({id, handle.redacted, std::exchange(handle.unreported_drops, 0)});
    }
  }
  for (const auto& line : lines)
    RELAY_WARN(kTarget, "event sink queue is full; event dropped", log::field("sink_id", line.sink_id),
               log::field("url", line.url), log::field("dropped", line.dropped));
}

std::optional<SinkInfo> SinkRegistry::find(std::string_view sink_id) const {
  std::lock_guard lock(inner_->mutex);
  auto it = inner_->sinks.find(sink_id);
  if (it == inner_->sinks.end()) return std::nullopt;
  return info_of(it->first, it->second);
}

std::vector<SinkInfo> SinkRegistry::list() const {
  std::lock_guard lock(inner_->mutex);
  std::vector<SinkInfo> out;
  out.reserve(inner_->sinks.size());
  for (const auto& [id, handle] : inner_->sinks) out.push_back(info_of(id, handle));
  return out;
}

}  // namespace relay::events
