#include "server/connection_table.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <thread>

#include <boost/asio/post.hpp>

namespace relay::server {

namespace bi = boost::intrusive;
using Clock = std::chrono::steady_clock;

std::size_t connection_cap(std::uint64_t descriptor_limit) {
  const std::uint64_t reserve = std::min<std::uint64_t>(descriptor_limit / 2, 256 + descriptor_limit / 16);
  const std::uint64_t cap = std::max<std::uint64_t>(1, descriptor_limit - reserve);
  return static_cast<std::size_t>(std::min<std::uint64_t>(cap, std::numeric_limits<std::size_t>::max()));
}

struct ConnectionTable::Shard {
  using WaitingList = bi::list<Member, bi::member_hook<Member, bi::list_member_hook<>, &Member::waiting_hook>>;
  using HeadList = bi::list<Member, bi::member_hook<Member, bi::list_member_hook<>, &Member::head_hook>>;

  // Takes `member`'s unfinished head out of the count.
  void drop_head(Member& member, std::atomic<std::size_t>& total) {
    if (!member.head_hook.is_linked()) return;
    total -= member.head_bytes;
    member.head_bytes = 0;
    heads.erase(heads.iterator_to(member));
  }
  void drop_waiting(Member& member) {
    if (member.waiting_hook.is_linked()) waiting.erase(waiting.iterator_to(member));
  }

  std::mutex mutex;
  WaitingList waiting;  // longest waiting first
  HeadList heads;       // earliest begun first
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

ConnectionTable::Admission ConnectionTable::admit(Closer& evicted) {
  std::size_t n = open_.load();
  while (n < cap_)
    if (open_.compare_exchange_weak(n, n + 1)) return Admission::room;
  if (!evict_first(Order::waiting, evicted)) return Admission::full;
  ++open_;
  return Admission::evicting;
}

void ConnectionTable::start(Member& member, const boost::asio::any_io_executor& executor,
                            std::function<void()> close) {
  Shard& shard = shard_of_this_thread();
  std::lock_guard lock(shard.mutex);
  member.shard = &shard;
  member.closer = Closer{executor, std::move(close)};
  member.state = Member::State::waiting;
  member.waiting_since = Clock::now();
  shard.waiting.push_back(member);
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
    if (!evict_first(Order::head, evicted, &member, &self_first)) {
      if (!self_first) break;
      std::lock_guard lock(shard.mutex);
      shard.drop_head(member, head_total_);
      return false;
    }
    boost::asio::post(evicted.executor, std::move(evicted.close));
  }
  return true;
}

bool ConnectionTable::begin_request(Member& member) {
  Shard& shard = *member.shard;
  std::lock_guard lock(shard.mutex);
  if (member.state == Member::State::gone) return false;
  shard.drop_head(member, head_total_);
  shard.drop_waiting(member);
  member.state = Member::State::serving;
  return true;
}

void ConnectionTable::end_request(Member& member) {
  Shard& shard = *member.shard;
  std::lock_guard lock(shard.mutex);
  if (member.state != Member::State::serving) return;
  member.state = Member::State::waiting;
  member.waiting_since = Clock::now();
  shard.waiting.push_back(member);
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
  shard.drop_head(member, head_total_);
  shard.drop_waiting(member);
  member.state = Member::State::gone;
  --open_;
}

bool ConnectionTable::evict_first(Order order, Closer& evicted, const Member* self, bool* self_first) {
  auto first_of = [order](Shard& shard) -> Member* {
    if (order == Order::waiting) return shard.waiting.empty() ? nullptr : &shard.waiting.front();
    return shard.heads.empty() ? nullptr : &shard.heads.front();
  };
  auto since = [order](const Member& m) { return order == Order::waiting ? m.waiting_since : m.head_since; };
  // A shard's first may change between the look and the taking: look again a few times.
  for (int attempt = 0; attempt < 3; ++attempt) {
    Shard* earliest = nullptr;
    Member::Time earliest_since = Member::Time::max();
    for (auto& shard : shards_) {
      std::lock_guard lock(shard->mutex);
      if (Member* m = first_of(*shard); m && (earliest == nullptr || since(*m) < earliest_since)) {
        earliest = shard.get();
        earliest_since = since(*m);
      }
    }
    if (earliest == nullptr) return false;
    std::lock_guard lock(earliest->mutex);
    Member* m = first_of(*earliest);
    if (m == nullptr) continue;
    if (m == self) {
      *self_first = true;
      return false;
    }
    earliest->drop_head(*m, head_total_);
    earliest->drop_waiting(*m);
    m->state = Member::State::gone;
    --open_;
    evicted = m->closer;
    return true;
  }
  return false;
}

}  // namespace relay::server
