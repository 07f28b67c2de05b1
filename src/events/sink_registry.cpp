#include "events/sink_registry.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <boost/asio/post.hpp>

#include "logging.hpp"
#include "util/prefetch.hpp"

namespace relay::events {

namespace {

constexpr std::string_view kTarget = "quorvane_relay::events::sink_registry";

using Instant = std::chrono::steady_clock::time_point;

// A sink's queue as the fan-out sees it: shared by the table and the
// fan-out's list of sinks, which may keep it a little after its removal.
struct SinkSlot {
  SinkSlot(std::string sink_id, std::string url, SinkQueueSender queue)
      : id(std::move(sink_id)), redacted(std::move(url)), sender(std::move(queue)) {}

  std::string id;
  std::string redacted;    // the URL as logs may show it
  SinkQueueSender sender;  // the queue's only sending end
  // The fan-out's own, under its lock:
  std::uint64_t unreported_drops = 0;   // events dropped since the last drop line, besides those below
  std::optional<Instant> drop_line_at;  // when the last drop line was logged
  // A full queue is left out of the fan-out until its reader makes room: every
  // event numbered from `blocked_from` on is dropped for it without a look.
  bool blocked = false;
  std::uint64_t blocked_from = 0;
};

// The sinks whose full queue has had room made by its reader since the
// fan-out last looked; filled on the readers' threads.
struct RoomMade {
  std::mutex mutex;
  std::vector<std::weak_ptr<SinkSlot>> slots;
};

// The table's hold on a slot: letting go of it closes the queue, so a sink
// that is removed, replaced, expired or revoked takes nothing more.
class SlotHold {
 public:
  explicit SlotHold(std::shared_ptr<SinkSlot> slot) : slot_(std::move(slot)) {}
  SlotHold(SlotHold&& other) noexcept = default;
  SlotHold& operator=(SlotHold&& other) noexcept {
    if (this != &other) {
      SlotHold gone(std::move(*this));
      slot_ = std::move(other.slot_);
    }
    return *this;
  }
  ~SlotHold() {
    if (slot_) slot_->sender.close();
  }
  SinkSlot* operator->() const { return slot_.get(); }
  const std::shared_ptr<SinkSlot>& shared() const { return slot_; }

 private:
  std::shared_ptr<SinkSlot> slot_;
};

struct SinkHandle {
  util::Url url;
  std::string href;  // the URL's normalised text, to recognise a renewal
  std::string token;
  Instant expires_at;
  SlotHold slot;  // the queue: dropping the handle closes it
  std::uint64_t generation;
  std::string binding_id;  // the key binding it belongs to (the last to register or renew it)
};

// At most one drop line per sink in this time: a flooded queue drops every
// event, and a line per event would hold the dispatcher's worker in writes.
constexpr std::chrono::seconds kDropLineInterval{1};

// When the budget is full, sinks further behind give way until this part of
// it is free again besides what was asked for, so that the next pushes do
// not each have to look for room.
constexpr std::uint64_t kSpareRoomDivisor = 16;
// The newest events a sink that gives way drops at a time.
constexpr std::size_t kGiveWayStep = 64;
// A look for room that found none is not repeated for a sink as far behind,
// or further, within this time: every push would otherwise walk all the sinks.
constexpr std::chrono::milliseconds kNoRoomPause{5};
// How many sinks ahead the fan-out asks for the next ones' memory.
constexpr std::size_t kLookAhead = 16;

// `now` plus `secs`, held at the clock's end instead of overflowing.
Instant lease_end(Instant now, std::uint64_t secs) {
  using Dur = Instant::duration;
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Instant::max() - now).count();
  if (room < 0 || secs >= static_cast<std::uint64_t>(room)) return Instant::max();
  return now + std::chrono::duration_cast<Dur>(std::chrono::seconds(static_cast<std::int64_t>(secs)));
}

SinkInfo info_of(const std::string& id, const SinkHandle& h) {
  return SinkInfo{id, h.url, h.expires_at, h.generation, h.slot->sender.size(), h.binding_id};
}

// A sink's drops since its last line.
struct DropLine {
  std::string sink_id;
  std::string url;
  std::uint64_t dropped;
};

void write_drop_lines(const std::vector<DropLine>& lines) {
  for (const auto& line : lines)
    RELAY_WARN(kTarget, "event sink queue is full; event dropped", log::field("sink_id", line.sink_id),
               log::field("url", line.url), log::field("dropped", line.dropped));
}

// The drop lines handed to a writer elsewhere (`where`) and not yet taken by
// it: at most one for each sink, so they are bounded by the sinks however
// long a write takes.
struct DropLines {
  explicit DropLines(boost::asio::any_io_executor writer) : where(std::move(writer)) {}
  const boost::asio::any_io_executor where;
  std::mutex mutex;
  std::vector<DropLine> waiting;
  std::unordered_map<std::string, std::size_t> at;  // where a sink's line is in `waiting`
  bool writing = false;                             // a write is posted or under way
};

// Adds `lines` to what waits and posts a write to its writer unless one is
// under way; the write takes what waits until nothing does.
void hand_over(const std::shared_ptr<DropLines>& out, std::vector<DropLine>& lines) {
  {
    std::lock_guard lock(out->mutex);
    for (auto& line : lines) {
      auto [it, fresh] = out->at.try_emplace(line.sink_id, out->waiting.size());
      if (fresh) out->waiting.push_back(std::move(line));
      else out->waiting[it->second].dropped += line.dropped;
    }
    if (std::exchange(out->writing, true)) return;
  }
  boost::asio::post(out->where, [out] {
    for (;;) {
      std::vector<DropLine> taken;
      {
        std::lock_guard lock(out->mutex);
        if (out->waiting.empty()) {
          out->writing = false;
          return;
        }
        taken.swap(out->waiting);
        out->at.clear();
      }
      write_drop_lines(taken);
    }
  });
}

}  // namespace

struct SinkRegistry::Inner {
  MonotonicClock clock;
  std::shared_ptr<SinkBudget> budget;
  mutable std::mutex mutex;
  std::map<std::string, SinkHandle, std::less<>> sinks;
  std::uint64_t changes = 0;  // of `sinks`, under `mutex`
  WorkerStarter starter;
  BindingCheck binding_check;
  std::atomic<std::uint64_t> next_generation{0};

  // The fan-out's own, under `fan_mutex` (which is never taken with `mutex` held).
  std::mutex fan_mutex;
  std::vector<std::shared_ptr<SinkSlot>> targets;  // the sinks as the table was at `targets_at`
  std::optional<std::uint64_t> targets_at;
  std::vector<std::shared_ptr<SinkSlot>> open;  // those of them that are not blocked
  std::shared_ptr<RoomMade> room_made = std::make_shared<RoomMade>();
  std::uint64_t next_seq = 0;
  std::optional<Instant> blocked_lines_at;  // when the blocked sinks' drops were last looked at
  // Where drop lines are written when not by the fan-out itself, and what waits for that.
  std::shared_ptr<DropLines> drop_lines;
  // How far behind the last look for room found no sink further behind to
  // give way, and until when that is believed.
  std::uint64_t no_room_behind = 0;
  std::chrono::steady_clock::time_point no_room_until{};

  Instant now() const { return clock ? clock() : std::chrono::steady_clock::now(); }

  // Called with `mutex` held whenever `sinks` gains or loses an entry.
  void changed() { ++changes; }

  // Called with `fan_mutex` held: the list of sinks, made again if the table changed.
  void refresh_targets() {
    std::lock_guard lock(mutex);
    if (targets_at == changes) return;
    targets.clear();
    targets.reserve(sinks.size());
    for (const auto& [id, handle] : sinks) targets.push_back(handle.slot.shared());
    targets_at = changes;
    open.clear();
    for (const auto& slot : targets)
      if (!slot->blocked) open.push_back(slot);
  }

  // Called with `fan_mutex` held: the sinks whose readers made room go back
  // into the fan-out, with what they missed meanwhile counted as dropped.
  void unblock_where_room_was_made() {
    std::vector<std::weak_ptr<SinkSlot>> made;
    {
      std::lock_guard lock(room_made->mutex);
      made.swap(room_made->slots);
    }
    for (const auto& weak : made) {
      auto slot = weak.lock();
      if (!slot || !slot->blocked) continue;
      slot->blocked = false;
      slot->unreported_drops += next_seq - slot->blocked_from;
      if (!slot->sender.closed()) open.push_back(std::move(slot));
    }
  }

  // Called with `fan_mutex` held when the queue of `slot` was found full
  // with the event numbered `seq`: true when it is now blocked.
  bool block(const std::shared_ptr<SinkSlot>& slot, std::uint64_t seq) {
    auto made = [room_made = room_made, weak = std::weak_ptr(slot)] {
      std::lock_guard lock(room_made->mutex);
      room_made->slots.push_back(weak);
    };
    if (!slot->sender.call_when_room(std::move(made))) return false;
    slot->blocked = true;
    slot->blocked_from = seq + 1;
    return true;
  }

  // Called with `fan_mutex` held: makes room for `bytes` for a sink whose
  // oldest event on hand was fanned out as `behind`. Of the sinks further
  // behind, the furthest behind drops its newest queued events, then the next
  // one, until the bytes fit with room to spare; each of them then takes
  // nothing more until it has caught up (as if its queue were full at what is
  // left). True when the bytes fit.
  bool make_room(std::uint64_t bytes, std::uint64_t behind) {
    const std::uint64_t total = budget->total();
    auto fits = [&] { return bytes <= total && budget->held() <= total - bytes; };
    if (fits()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (behind <= no_room_behind && now < no_room_until) return false;
    std::vector<std::pair<std::uint64_t, SinkSlot*>> further;
    for (const auto& slot : targets) {
      if (slot->sender.size() == 0) continue;
      if (auto oldest = slot->sender.oldest_on_hand(); oldest && *oldest < behind)
        further.emplace_back(*oldest, slot.get());
    }
    std::sort(further.begin(), further.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    const std::uint64_t goal = total - std::min(total, bytes + total / kSpareRoomDivisor);
    for (auto& [oldest, slot] : further) {
      if (budget->held() <= goal) break;
      std::size_t dropped;
      do {
        dropped = slot->sender.drop_newest(kGiveWayStep);
        slot->unreported_drops += dropped;
      } while (dropped > 0 && budget->held() > goal);
    }
    if (fits()) return true;
    no_room_behind = behind;
    no_room_until = now + kNoRoomPause;
    return false;
  }
};

SinkRegistry::SinkRegistry(MonotonicClock clock, std::shared_ptr<SinkBudget> budget)
    : inner_(std::make_shared<Inner>()) {
  inner_->clock = std::move(clock);
  inner_->budget = budget ? std::move(budget) : SinkBudget::for_process();
}

const std::shared_ptr<SinkBudget>& SinkRegistry::budget() const { return inner_->budget; }

void SinkRegistry::set_worker_starter(WorkerStarter starter) {
  std::lock_guard lock(inner_->mutex);
  inner_->starter = std::move(starter);
}

void SinkRegistry::write_drop_lines_on(boost::asio::any_io_executor executor) {
  std::lock_guard fan(inner_->fan_mutex);
  inner_->drop_lines = std::make_shared<DropLines>(std::move(executor));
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
  auto [sender, receiver] = make_sink_queue(kSinkQueueCapacity, inner_->budget);
  auto slot = std::make_shared<SinkSlot>(std::string(sink_id), redacted, std::move(sender));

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
                      .token = std::string(token),
                      .expires_at = expires_at,
                      .slot = SlotHold(std::move(slot)),
                      .generation = generation,
                      .binding_id = std::string(binding_id)};
    if (existed) replaced.emplace(std::exchange(it->second, std::move(handle)));
    else inner_->sinks.emplace(std::string(sink_id), std::move(handle));
    inner_->changed();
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
    inner_->changed();
  }
  const std::string redacted = gone->slot->redacted;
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
    inner_->changed();
  }
  const std::string redacted = expired->slot->redacted;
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
  inner_->changed();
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
  inner_->changed();
  return true;
}

void SinkRegistry::fan_out(const RelayEvent& event) { fan_out(std::span(&event, 1)); }

void SinkRegistry::fan_out(std::span<const RelayEvent> events) {
  std::vector<DropLine> lines;  // written after the lock: a log line is a write that may wait
  std::shared_ptr<DropLines> elsewhere;
  // Let go of after the lock, with their shares; an empty one is an event the budget had no room for.
  std::vector<SharedSinkEvent> shared;
  {
    auto& in = *inner_;
    std::lock_guard fan(in.fan_mutex);
    elsewhere = in.drop_lines;
    in.refresh_targets();
    if (in.targets.empty() || events.empty()) return;
    in.unblock_where_room_was_made();
    // Written once each; an event's bytes count once, however many queues take it.
    shared.reserve(events.size());
    for (const auto& event : events) {
      auto written = write_sink_event(event, in.next_seq++);
      const std::uint64_t bytes = budget_bytes(*written);
      written->share = in.budget->share();
      const bool room =
          written->share.grow(bytes) || (in.make_room(bytes, written->seq) && written->share.grow(bytes));
      shared.push_back(room ? std::move(written) : nullptr);
    }
    const std::span<const SharedSinkEvent> all(shared);
    const Instant now = in.now();
    auto report = [&](SinkSlot& slot, std::uint64_t dropped) {
      if (dropped == 0 || (slot.drop_line_at && now - *slot.drop_line_at < kDropLineInterval)) return false;
      slot.drop_line_at = now;
      lines.push_back({slot.id, slot.redacted, dropped});
      return true;
    };
    // Each sink takes the events one run at a time, under one lock of its queue.
    for (std::size_t s = 0; s < in.open.size();) {
      // The next sinks are asked for ahead: each lives on its own in the heap.
      if (s + kLookAhead < in.open.size()) util::prefetch(in.open[s + kLookAhead].get());
      if (s + kLookAhead / 2 < in.open.size()) in.open[s + kLookAhead / 2]->sender.prefetch();
      const auto& slot = in.open[s];
      bool blocked = false;
      for (std::size_t i = 0; i < all.size() && !blocked;) {
        if (!all[i]) {  // no room for the event at all: every sink drops it
          if (!slot->sender.closed()) ++slot->unreported_drops;
          ++i;
          continue;
        }
        const std::size_t run_end = std::find(all.begin() + i, all.end(), nullptr) - all.begin();
        const auto pushed_some = slot->sender.try_push_some(all.subspan(i, run_end - i));
        i += pushed_some.accepted;
        if (i == run_end) continue;
        // A queue whose reader has gone (its task ended while the sink is still
        // registered), or a sink removed since the list was made, drops the rest silently.
        if (pushed_some.refused == PushResult::closed) break;
        const SharedSinkEvent& refused = all[i++];
        PushResult pushed = pushed_some.refused;
        if (pushed == PushResult::no_room) {
          if (in.make_room(SinkBudget::kReferenceBytes, slot->sender.oldest_on_hand().value_or(refused->seq)))
            pushed = slot->sender.try_push(refused);
          // No sink is further behind than this one: it gives way itself, taking
          // nothing more until it has caught up, and is passed by as a full one.
          else if (slot->sender.hold_at_what_is_left())
            pushed = PushResult::full;
        }
        if (pushed == PushResult::full || pushed == PushResult::no_room) ++slot->unreported_drops;
        // What comes after it is counted as dropped once the sink is back.
        if (pushed == PushResult::full && in.block(slot, refused->seq)) blocked = true;
      }
      if (report(*slot, slot->unreported_drops)) slot->unreported_drops = 0;
      if (blocked) {
        std::swap(in.open[s], in.open.back());
        in.open.pop_back();
        continue;
      }
      ++s;
    }
    // What the blocked sinks missed is told as often as for the others.
    if (!in.blocked_lines_at || now - *in.blocked_lines_at >= kDropLineInterval) {
      in.blocked_lines_at = now;
      for (const auto& slot : in.targets) {
        if (!slot->blocked || !report(*slot, slot->unreported_drops + (in.next_seq - slot->blocked_from))) continue;
        slot->unreported_drops = 0;
        slot->blocked_from = in.next_seq;
      }
    }
  }
  shared.clear();
  if (lines.empty()) return;
  if (elsewhere) hand_over(elsewhere, lines);
  else write_drop_lines(lines);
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
