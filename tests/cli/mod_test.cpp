#include "cli/mod.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace relay::cli {
namespace {

namespace fs = std::filesystem;

TEST(OnOff, ParsesWithOrWithoutCase) {
  struct Case {
    std::string_view text;
    bool ignore_case;
    std::optional<OnOff> value;
  };
  const Case cases[] = {
      {"on", false, OnOff::on}, {"off", false, OnOff::off}, {"ON", false, {}},  {"ON", true, OnOff::on},
      {"oFf", true, OnOff::off}, {" on", true, {}},         {"", true, {}},     {"true", true, {}},
  };
  EXPECT_EQ(to_string(OnOff::on), "on");
  EXPECT_EQ(to_string(OnOff::off), "off");
  for (const Case& c : cases) {
    auto v = parse_on_off(c.text, c.ignore_case);
    if (c.value) {
      ASSERT_TRUE(v) << c.text;
      EXPECT_EQ(*v, *c.value);
    } else {
      ASSERT_FALSE(v) << c.text;
      EXPECT_EQ(v.error().message(), fmt::format("invalid variant: {}", c.text));
    }
  }
}

TEST(OutputFormat, ParsesWithOrWithoutCase) {
  EXPECT_EQ(parse_output_format("human", false), OutputFormat::human);
  EXPECT_EQ(parse_output_format("json", false), OutputFormat::json);
  EXPECT_EQ(parse_output_format("Json", true), OutputFormat::json);
  auto refused = parse_output_format("table", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid variant: table");
  EXPECT_FALSE(parse_output_format("JSON", false));
  EXPECT_EQ(to_string(OutputFormat::json), "json");
}

class ConfigDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("relay-config-dir-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    ::setenv("XDG_CONFIG_HOME", (root_ / "deep" / "config").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(root_);
  }
  fs::path root_;
};

TEST_F(ConfigDirTest, PathsAreDerivedWithoutCreatingAnything) {
  EXPECT_EQ(default_config_dir(), root_ / "deep" / "config" / "quorvane-relay");
  EXPECT_EQ(default_db_path(), root_ / "deep" / "config" / "quorvane-relay" / "state.db");
  EXPECT_FALSE(fs::exists(root_ / "deep"));
}

TEST_F(ConfigDirTest, EnsureCreatesPrivateFoldersWithParents) {
  auto dir = ensure_config_dir();
  ASSERT_TRUE(dir) << dir.error().report();
  EXPECT_EQ(*dir, root_ / "deep" / "config" / "quorvane-relay");
  for (const fs::path& p : {root_ / "deep", root_ / "deep" / "config", *dir}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  // A second call finds it and changes nothing.
  EXPECT_EQ(ensure_config_dir(), dir);
}

TEST_F(ConfigDirTest, EnsureLeavesAFileStandingThere) {
  fs::create_directories(root_ / "deep" / "config");
  std::ofstream(root_ / "deep" / "config" / "quorvane-relay") << "not a folder";
  auto dir = ensure_config_dir();
  ASSERT_TRUE(dir);
  EXPECT_TRUE(fs::is_regular_file(*dir));
}

TEST_F(ConfigDirTest, EnsureReportsTheSystemsError) {
  std::ofstream(root_ / "deep") << "a file where a folder should be";
  auto dir = ensure_config_dir();
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "Not a directory (os error 20)");
  EXPECT_TRUE(dir.error().causes().empty());
}

TEST(DefaultConfigDirDeathTest, StopsWithoutAPerUserFolder) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::unsetenv("XDG_CONFIG_HOME");
        ::unsetenv("HOME");
        default_config_dir();
      },
      ::testing::ExitedWithCode(1), "Failed to get config directory");
}

bool probe(boost::asio::io_context& io, std::string host, std::uint16_t port) {
  auto result = boost::asio::co_spawn(io, port_open(std::move(host), port), boost::asio::use_future);
  io.run();
  io.restart();
  return result.get();
}

TEST(PortOpen, TrueWhenSomethingListens) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor listener(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto port = listener.local_endpoint().port();
  EXPECT_TRUE(probe(io, "127.0.0.1", port));
  EXPECT_TRUE(probe(io, "localhost", port));  // resolved first; one of its addresses answers
}

TEST(PortOpen, FalseWithinTheLimitOtherwise) {
  boost::asio::io_context io;
  std::uint16_t closed = 0;
  {
    boost::asio::ip::tcp::acceptor listener(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed = listener.local_endpoint().port();
  }
  for (std::string host : {"127.0.0.1", "[::1]", "", "no-such-host.invalid"}) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(probe(io, host, closed)) << host;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << host;
  }
}

TEST(PortOpen, GivesUpOnALookupThatHangs) {
  // The test's stand-in for a name server that never answers: the lookup waits on a FIFO.
  auto fifo = fs::temp_directory_path() / ("relay-lookup-" + std::to_string(::getpid()));
  fs::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ::setenv("QUORVANE_RELAY_TEST_HOLD_LOOKUP", fifo.c_str(), 1);
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor listener(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(probe(io, "localhost", listener.local_endpoint().port()));  // it would answer, were it found
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  ::unsetenv("QUORVANE_RELAY_TEST_HOLD_LOOKUP");
  // Let the lookup end; its answer goes nowhere.
  int writer = -1;
  for (int i = 0; i < 500 && writer < 0; ++i) {
    writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(writer, 0);
  if (writer >= 0) ::close(writer);
  fs::remove(fifo);
}

TEST(PortOpen, GivesUpAtTheLimitWhenConnectionsHang) {
  // A listener that never accepts and whose queue is full: further connection
  // attempts are left unanswered.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor listener(io);
  boost::asio::ip::tcp::endpoint where(boost::asio::ip::make_address("127.0.0.1"), 0);
  listener.open(where.protocol());
  listener.bind(where);
  listener.listen(0);
  where = listener.local_endpoint();
  std::vector<int> fillers;  // plain sockets: their connects must not block nor keep `io` busy
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(where.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(fd);
  }
  auto start = std::chrono::steady_clock::now();
  bool open = probe(io, "127.0.0.1", where.port());
  auto took = std::chrono::steady_clock::now() - start;
  for (int fd : fillers) ::close(fd);
  if (open) GTEST_SKIP() << "this system answered a connection beyond the queue";
  EXPECT_GE(took, std::chrono::milliseconds(450));
  EXPECT_LT(took, std::chrono::seconds(3));
}

}  // namespace
}  // namespace relay::cli
