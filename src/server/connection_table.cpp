#include "server/connection_table.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <thread>
#include <tuple>

#include <boost/asio/post.hpp>
#include <boost/intrusive/set.hpp>

#include "util/memory_share.hpp"

namespace relay::server {

namespace bi = boost::intrusive;
using Clock = std::chrono::steady_clock;

std::size_t descriptor_cap(std::uint64_t descriptor_limit) {
  const std::uint64_t reserve = std::min<std::uint64_t>(descriptor_limit / 2, 256 + descriptor_limit / 16);
  const std::uint64_t cap = std::max<std::uint64_t>(1, descriptor_limit - reserve);
  return static_cast<std::size_t>(std::min<std::uint64_t>(cap, std::numeric_limits<std::size_t>::max()));
}

std::size_t connection_cap(std::uint64_t descriptor_limit, std::optional<std::uint64_t> physical_memory,
                           std::uint64_t per_connection) {
  const std::uint64_t by_memory =
      std::max<std::uint64_t>(1, util::memory_share(physical_memory) / std::max<std::uint64_t>(1, per_connection));
  return std::min<std::size_t>(descriptor_cap(descriptor_limit),
                               static_cast<std::size_t>(std::min<std::uint64_t>(
                                   by_memory, std::numeric_limits<std::size_t>::max())));
}

struct ConnectionTable::Shard {
  using WaitingList = bi::list<Member, bi::member_hook<Member, bi::list_member_hook<>, &Member::waiting_hook>>;
  using HeadList = bi::list<Member, bi::member_hook<Member, bi::list_member_hook<>, &Member::head_hook>>;
  using LingeringList =
      bi::list<Member, bi::member_hook<Member, bi::list_member_hook<>, &Member::lingering_hook>>;
  using WritingList = bi::list<Member, bi::member_hook<Member, bi::list_member_hook<>, &Member::writing_hook>>;
  struct ByDue {
    bool operator()(const Member& a, const Member& b) const { return a.due < b.due; }
  };
  using ReaderSet =
      bi::multiset<Member, bi::member_hook<Member, bi::set_member_hook<>, &Member::reader_hook>, bi::compare<ByDue>>;

  // The member of this shard that gives way first to a newcomer, ranked
  // against the other shards' by (rank, time): lower goes first.
  struct Candidate {
    int rank = 6;
    Time time{};
    Member* member = nullptr;
    bool before(const Candidate& other) const {
      return std::tie(rank, time) < std::tie(other.rank, other.time);
    }
  };
  Candidate first_to_go(Time now) {
    if (!lingering.empty()) return {0, lingering.front().since, &lingering.front()};
    if (!readers.empty() && readers.begin()->due < now) return {1, readers.begin()->due, &*readers.begin()};
    Member* waiter = waiting.empty() ? nullptr : &waiting.front();
    Member* newcomer = newcomers.empty() ? nullptr : &newcomers.front();
    if (Member* idle = earlier(waiter, newcomer); idle && now - idle->since >= kIdle) return {2, idle->since, idle};
    // Answers written and short waits, by how long: the latest goes last.
    if (Member* m = earlier(writing.empty() ? nullptr : &writing.front(), waiter)) return {3, m->since, m};
    if (newcomer) return {4, newcomer->since, newcomer};
    if (!readers.empty()) return {5, readers.begin()->due, &*readers.begin()};
    return {};
  }

  // Of two members (or none), the one in its state since earlier.
  static Member* earlier(Member* a, Member* b) {
    if (a == nullptr) return b;
    if (b == nullptr) return a;
    return b->since < a->since ? b : a;
  }

  // Those waiting for a request: served before, or new.
  WaitingList& waiting_list_of(const Member& member) { return member.served ? waiting : newcomers; }

  // Takes `member`'s unfinished head out of the count.
  void drop_head(Member& member, std::atomic<std::size_t>& total) {
    if (!member.head_hook.is_linked()) return;
    total -= member.head_bytes;
    member.head_bytes = 0;
    heads.erase(heads.iterator_to(member));
  }
  // Takes `member` out of every list it is in.
  void unlink(Member& member, std::atomic<std::size_t>& head_total) {
    drop_head(member, head_total);
    if (member.waiting_hook.is_linked()) {
      WaitingList& list = waiting_list_of(member);
      list.erase(list.iterator_to(member));
    }
    if (member.lingering_hook.is_linked()) lingering.erase(lingering.iterator_to(member));
    if (member.writing_hook.is_linked()) writing.erase(writing.iterator_to(member));
    if (member.reader_hook.is_linked()) readers.erase(readers.iterator_to(member));
  }
  // Gives `member` the state `to`, in the list of that state (last of those
  // waiting, writing or lingering; by `due` among readers).
  void place(Member& member, Member::State to, std::atomic<std::size_t>& head_total) {
    unlink(member, head_total);
    member.state = to;
    if (to == Member::State::waiting || to == Member::State::writing || to == Member::State::lingering)
      member.since = Clock::now();
    if (to == Member::State::waiting) waiting_list_of(member).push_back(member);
    if (to == Member::State::writing) writing.push_back(member);
    if (to == Member::State::lingering) lingering.push_back(member);
    if (to == Member::State::reading) readers.insert(member);
  }

  std::mutex mutex;
  WaitingList waiting;      // longest waiting first, of those served before
  WaitingList newcomers;    // longest waiting first, of those waiting for their first request
  HeadList heads;           // earliest begun first
  LingeringList lingering;  // longest lingering first
  WritingList writing;      // longest writing first
  ReaderSet readers;        // furthest behind first
};

ConnectionTable::ConnectionTable(std::size_t cap, std::size_t head_budget)
    : cap_(std::max<std::size_t>(1, cap)), head_budget_(head_budget) {
  const std::size_t count = std::max(1u, std::thread::hardware_concurrency());
  for (std::size_t i = 0; i < count; ++i) shards_.push_back(std::make_unique<Shard>());
}

ConnectionTable::~ConnectionTable() = default;

ConnectionTable::Shard& ConnectionTable::shard_of_this_thread() {
  // Worker threads take the first numbers, one each, as they serve their first connection.
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t number = next++;
  return *shards_[number % shards_.size()];
}

ConnectionTable::Admission ConnectionTable::admit(GivingWay& evicted) {
  std::size_t n = open_.load();
  while (n < cap_)
    if (open_.compare_exchange_weak(n, n + 1)) return Admission::room;
  if (!evict_for_newcomer(evicted)) return Admission::full;
  ++open_;
  return Admission::evicting;
}

void ConnectionTable::start(Member& member, const boost::asio::any_io_executor& executor,
                            std::function<void(bool reading, std::shared_ptr<void> held)> close) {
  Shard& shard = shard_of_this_thread();
  std::lock_guard lock(shard.mutex);
  member.shard = &shard;
  member.closer = Closer{executor, std::move(close)};
  shard.place(member, Member::State::waiting, head_total_);
}

bool ConnectionTable::head_holds(Member& member, std::size_t bytes) {
  Shard& shard = *member.shard;
  {
    std::lock_guard lock(shard.mutex);
    if (member.state == Member::State::gone) return false;
    if (!member.head_hook.is_linked()) {
      member.head_since = Clock::now();
      shard.heads.push_back(member);
    }
    head_total_ += bytes - member.head_bytes;  // modular: a smaller count subtracts
    member.head_bytes = bytes;
  }
  while (head_total_.load() > head_budget_) {
    Closer evicted;
    bool self_first = false;
    if (!evict_first_head(evicted, &member, &self_first)) {
      if (!self_first) break;
      std::lock_guard lock(shard.mutex);
      shard.drop_head(member, head_total_);
      return false;
    }
    boost::asio::post(evicted.executor, [close = std::move(evicted.close)] { close(false, nullptr); });
  }
  return true;
}

bool ConnectionTable::begin_request(Member& member) {
  Shard& shard = *member.shard;
  std::lock_guard lock(shard.mutex);
  if (member.state == Member::State::gone) return false;
  shard.place(member, Member::State::serving, head_total_);
  member.served = true;
  return true;
}

void ConnectionTable::end_request(Member& member) {
  Shard& shard = *member.shard;
  std::lock_guard lock(shard.mutex);
  if (member.state == Member::State::serving || member.state == Member::State::writing)
    shard.place(member, Member::State::waiting, head_total_);
}

bool ConnectionTable::begin_answer(Member& member) {
  Shard& shard = *member.shard;
  std::lock_guard lock(shard.mutex);
  if (member.state == Member::State::gone) return false;
  if (member.state == Member::State::serving) shard.place(member, Member::State::writing, head_total_);
  return true;
}

bool ConnectionTable::begin_body(Member& member, Time due) {
  Shard& shard = *member.shard;
  std::lock_guard lock(shard.mutex);
  if (member.state != Member::State::serving) return false;
  member.due = due;
  shard.place(member, Member::State::reading, head_total_);
  return true;
}

bool ConnectionTable::body_progress(Member& member, Time due) {
  Shard& shard = *member.shard;
  std::lock_guard lock(shard.mutex);
  if (member.state != Member::State::reading) return false;
  if (due != member.due) {
    shard.readers.erase(shard.readers.iterator_to(member));
    member.due = due;
    shard.readers.insert(member);
  }
  return true;
}

bool ConnectionTable::end_body(Member& member) {
  Shard& shard = *member.shard;
  std::lock_guard lock(shard.mutex);
  if (member.state != Member::State::reading) return false;
  shard.place(member, Member::State::serving, head_total_);
  return true;
}

bool ConnectionTable::linger(Member& member) {
  Shard& shard = *member.shard;
  std::lock_guard lock(shard.mutex);
  if (member.state == Member::State::gone) return false;
  if (member.state != Member::State::lingering) shard.place(member, Member::State::lingering, head_total_);
  return true;
}

void ConnectionTable::leave(Member& member) {
  if (member.shard == nullptr) {  // never started: nobody else has seen it
    if (member.state != Member::State::gone) --open_;
    member.state = Member::State::gone;
    return;
  }
  Shard& shard = *member.shard;
  std::lock_guard lock(shard.mutex);
  if (member.state == Member::State::gone) return;
  shard.unlink(member, head_total_);
  member.state = Member::State::gone;
  --open_;
}

ConnectionTable::Closer ConnectionTable::take_out(Shard& shard, Member& member) {
  shard.unlink(member, head_total_);
  member.state = Member::State::gone;
  --open_;
  return member.closer;
}

bool ConnectionTable::evict_for_newcomer(GivingWay& evicted) {
  // A shard's first may change between the look and the taking: look again a few times.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const Time now = Clock::now();
    Shard* chosen = nullptr;
    Shard::Candidate best;
    for (auto& shard : shards_) {
      std::lock_guard lock(shard->mutex);
      if (auto c = shard->first_to_go(now); c.member && (chosen == nullptr || c.before(best))) {
        chosen = shard.get();
        best = c;
      }
    }
    if (chosen == nullptr) return false;
    std::lock_guard lock(chosen->mutex);
    Member* m = chosen->first_to_go(now).member;
    if (m == nullptr) continue;
    evicted.reading = m->state == Member::State::reading;
    evicted.closer = take_out(*chosen, *m);
    return true;
  }
  return false;
}

bool ConnectionTable::evict_first_head(Closer& evicted, const Member* self, bool* self_first) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    Shard* earliest = nullptr;
    Time earliest_since = Time::max();
    for (auto& shard : shards_) {
      std::lock_guard lock(shard->mutex);
      if (!shard->heads.empty() && (earliest == nullptr || shard->heads.front().head_since < earliest_since)) {
        earliest = shard.get();
        earliest_since = shard->heads.front().head_since;
      }
    }
    if (earliest == nullptr) return false;
    std::lock_guard lock(earliest->mutex);
    if (earliest->heads.empty()) continue;
    Member* m = &earliest->heads.front();
    if (m == self) {
      *self_first = true;
      return false;
    }
    evicted = take_out(*earliest, *m);
    return true;
  }
  return false;
}

}  // namespace relay::server
