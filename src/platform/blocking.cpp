#include "platform/blocking.hpp"

namespace relay::platform {

boost::asio::thread_pool& blocking_pool() {
  // Four threads: enough to overlap a few large listings without competing
  // with the I/O threads for every core.
  static boost::asio::thread_pool pool(4);
  return pool;
}

}  // namespace relay::platform
