// How many connections a listener keeps open: what the descriptor limit
// leaves for them, but never more than the memory kept for connections
// holds, for either kind of connection.
#include <gtest/gtest.h>

#include <optional>

#include "server/connection_table.hpp"
#include "util/memory_share.hpp"

namespace relay::server {
namespace {

constexpr std::uint64_t kGiB = 1ull << 30;

TEST(ConnectionCapTest, TheCapIsTheFewerOfWhatDescriptorsAndMemoryAllow) {
  struct Case {
    std::uint64_t descriptors;
    std::optional<std::uint64_t> memory;
    std::uint64_t per_connection;
    std::size_t cap;
  };
  const Case cases[] = {
      // Few descriptors: they decide, as before.
      {1024, 24 * kGiB, kPlainConnectionBytes, 704},
      {1024, 24 * kGiB, kTlsConnectionBytes, 704},
      // Many: 256 MiB of connections decide, however many descriptors there are.
      {20000, 24 * kGiB, kPlainConnectionBytes, 16384},
      {524288, 24 * kGiB, kPlainConnectionBytes, 16384},
      {1048576, 24 * kGiB, kPlainConnectionBytes, 16384},
      {20000, 24 * kGiB, kTlsConnectionBytes, 8192},
      {1048576, 24 * kGiB, kTlsConnectionBytes, 8192},
      // A small machine keeps fewer; one whose memory is unknown, fewer still.
      {1048576, 2 * kGiB, kPlainConnectionBytes, 8192},
      {1048576, std::nullopt, kTlsConnectionBytes, 2048},
  };
  for (const auto& c : cases) {
    const std::size_t cap = connection_cap(c.descriptors, c.memory, c.per_connection);
    EXPECT_EQ(cap, c.cap) << c.descriptors << " " << c.memory.value_or(0) << " " << c.per_connection;
    EXPECT_LE(cap * c.per_connection, 256ull << 20);
    EXPECT_LE(cap, descriptor_cap(c.descriptors));
  }
}

}  // namespace
}  // namespace relay::server
