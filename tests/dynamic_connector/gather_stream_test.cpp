// The layer beneath the link's WebSocket, as the link stacks it (Beast's
// client over it, TCP under it), against a peer on a real loopback socket that
// reads the bytes as they arrive and decodes the frames itself.
#include "dynamic_connector/gather_stream.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>

namespace relay::dynamic_connector {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Client = websocket::stream<GatherStream<beast::tcp_stream>>;
using namespace asio::experimental::awaitable_operators;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One frame as the peer decoded it.
struct Frame {
  int opcode = 0;
  bool fin = false;
  bool masked = false;
  std::string payload;  // unmasked
};

// Decodes the client frames at the front of `bytes` (removing them); stops
// at the first incomplete one.
std::vector<Frame> decode(std::string& bytes) {
  std::vector<Frame> out;
  std::size_t at = 0;
  for (;;) {
    if (bytes.size() - at < 2) break;
    const auto b0 = static_cast<unsigned char>(bytes[at]), b1 = static_cast<unsigned char>(bytes[at + 1]);
    std::size_t pos = at + 2;
    std::uint64_t len = b1 & 0x7F;
    const std::size_t extra = len == 126 ? 2 : len == 127 ? 8 : 0;
    if (bytes.size() - pos < extra) break;
    if (extra) {
      len = 0;
      for (std::size_t i = 0; i < extra; ++i) len = (len << 8) | static_cast<unsigned char>(bytes[pos + i]);
      pos += extra;
    }
    const bool masked = (b1 & 0x80) != 0;
    std::array<unsigned char, 4> key{};
    if (masked) {
      if (bytes.size() - pos < 4) break;
      for (int i = 0; i < 4; ++i) key[i] = static_cast<unsigned char>(bytes[pos + i]);
      pos += 4;
    }
    if (bytes.size() - pos < len) break;
    Frame f{b0 & 0x0F, (b0 & 0x80) != 0, masked, bytes.substr(pos, len)};
    for (std::size_t i = 0; i < f.payload.size(); ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ key[i % 4]);
    out.push_back(std::move(f));
    at = pos + len;
  }
  bytes.erase(0, at);
  return out;
}

// The peer: accepts one connection, answers the opening handshake with
// Beast's server stream, then reads the raw bytes (each read recorded) and
// decodes what arrived.
class Peer {
 public:
  explicit Peer(asio::io_context& io) : acceptor_(io, {asio::ip::address_v4::loopback(), 0}), socket_(io) {}

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // Accepts and shakes hands; afterwards the socket carries raw frames.
  asio::awaitable<void> accept() {
    auto [ec, s] = co_await acceptor_.async_accept(kTuple);
    EXPECT_FALSE(ec) << ec.message();
    websocket::stream<tcp::socket> ws(std::move(s));
    auto [hec] = co_await ws.async_accept(kTuple);
    EXPECT_FALSE(hec) << hec.message();
    socket_ = std::move(ws.next_layer());
  }

  // Reads once and decodes the frames completed so far; nothing at the end of the connection.
  asio::awaitable<std::optional<std::vector<Frame>>> read_once() {
    std::array<char, 1 << 16> chunk;
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(chunk), kTuple);
    if (ec) co_return std::nullopt;
    pending_.append(chunk.data(), n);
    co_return decode(pending_);
  }

  // Reads until `count` frames are complete (or the connection ends).
  asio::awaitable<std::vector<Frame>> read_frames(std::size_t count) {
    std::vector<Frame> all;
    while (all.size() < count) {
      auto got = co_await read_once();
      if (!got) break;
      all.insert(all.end(), got->begin(), got->end());
    }
    co_return all;
  }

  tcp::socket& socket() { return socket_; }

 private:
  tcp::acceptor acceptor_;
  tcp::socket socket_;
  std::string pending_;
};

asio::awaitable<void> connect(Client& ws, std::uint16_t port) {
  auto [ec] = co_await beast::get_lowest_layer(ws).async_connect(tcp::endpoint{asio::ip::address_v4::loopback(), port},
                                                                  kTuple);
  EXPECT_FALSE(ec) << ec.message();
  ws.auto_fragment(false);
  auto [hec] = co_await ws.async_handshake("127.0.0.1", "/", kTuple);
  EXPECT_FALSE(hec) << hec.message();
  ws.text(true);
}

// Runs `body` on `io` to its end (bounded).
template <class Body>
void run(asio::io_context& io, Body body) {
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await body();
        done = true;
      },
      asio::detached);
  io.run_for(std::chrono::seconds(20));
  ASSERT_TRUE(done) << "the exchange did not finish";
}

// Writes `texts` as text messages, all but the last one kept.
asio::awaitable<void> write_batch(Client& ws, const std::vector<std::string>& texts) {
  for (std::size_t i = 0; i < texts.size(); ++i) {
    ws.next_layer().gather(i + 1 < texts.size());
    auto [ec, n] = co_await ws.async_write(asio::buffer(texts[i]), kTuple);
    EXPECT_FALSE(ec) << ec.message();
  }
}

void expect_texts(const std::vector<Frame>& frames, const std::vector<std::string>& texts) {
  ASSERT_GE(frames.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(frames[i].opcode, 1) << i;
    EXPECT_TRUE(frames[i].fin) << i;
    EXPECT_TRUE(frames[i].masked) << i;  // a client's frames are always masked
    EXPECT_EQ(frames[i].payload, texts[i]) << i;
  }
}

TEST(GatherStream, KeptMessagesLeaveInTheOneWriteOfTheLast) {
  asio::io_context io;
  Peer peer(io);
  Client ws(io);
  run(io, [&]() -> asio::awaitable<void> {
    co_await (peer.accept() && connect(ws, peer.port()));
    const std::vector<std::string> texts = {"one", "two", std::string(3000, 'x'), "four", "{\"five\":5}"};
    const std::size_t before = ws.next_layer().writes();
    co_await write_batch(ws, texts);
    EXPECT_EQ(ws.next_layer().writes() - before, 1u);
    EXPECT_EQ(ws.next_layer().kept(), 0u);
    expect_texts(co_await peer.read_frames(texts.size()), texts);

    // Without gathering each message is a write of its own.
    const std::size_t single = ws.next_layer().writes();
    const std::vector<std::string> singles = {"six", "seven"};
    for (const auto& text : singles) {
      auto [ec, n] = co_await ws.async_write(asio::buffer(text), kTuple);
      EXPECT_FALSE(ec);
    }
    EXPECT_EQ(ws.next_layer().writes() - single, 2u);
    expect_texts(co_await peer.read_frames(2), singles);
  });
}

TEST(GatherStream, AMessagePastTheLimitGoesOutAfterWhatIsKeptInOrder) {
  asio::io_context io;
  Peer peer(io);
  Client ws(io);
  run(io, [&]() -> asio::awaitable<void> {
    co_await (peer.accept() && connect(ws, peer.port()));
    std::string large(3 * GatherStream<beast::tcp_stream>::kGatherLimit + 17, 'L');
    for (std::size_t i = 0; i < large.size(); i += 997) large[i] = static_cast<char>('a' + i % 26);
    const std::vector<std::string> texts = {"first", "second", large, "last"};
    std::vector<Frame> frames;
    co_await (write_batch(ws, texts) && [&]() -> asio::awaitable<void> {
      frames = co_await peer.read_frames(texts.size());
    }());
    EXPECT_EQ(ws.next_layer().kept(), 0u);
    expect_texts(frames, texts);
  });
}

TEST(GatherStream, ACloseAnsweredWhileMessagesAreKeptGoesOutAfterThem) {
  asio::io_context io;
  Peer peer(io);
  Client ws(io);
  run(io, [&]() -> asio::awaitable<void> {
    co_await (peer.accept() && connect(ws, peer.port()));
    ws.next_layer().gather(true);
    const std::vector<std::string> texts = {"kept 1", "kept 2", "kept 3"};
    const std::size_t before = ws.next_layer().writes();
    for (const auto& text : texts) {
      auto [ec, n] = co_await ws.async_write(asio::buffer(text), kTuple);
      EXPECT_FALSE(ec);
    }
    EXPECT_EQ(ws.next_layer().writes(), before);  // nothing has left yet
    EXPECT_GT(ws.next_layer().kept(), 0u);

    // The peer closes (code 1000; a server's frames are not masked); the
    // client's read answers the close and ends the connection.
    static constexpr unsigned char kClose[] = {0x88, 0x02, 0x03, 0xE8};
    auto [wec, wn] = co_await asio::async_write(peer.socket(), asio::buffer(kClose), kTuple);
    EXPECT_FALSE(wec);
    error_code read_error;
    std::vector<Frame> frames;
    co_await ([&]() -> asio::awaitable<void> {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws.async_read(buffer, kTuple);
      read_error = ec;
    }() && [&]() -> asio::awaitable<void> {
      frames = co_await peer.read_frames(texts.size() + 1);
      peer.socket().close();  // the client's teardown waits for the end
    }());
    EXPECT_EQ(read_error, websocket::error::closed);
    expect_texts(frames, texts);
    EXPECT_EQ(frames.size(), texts.size() + 1);
    if (frames.size() != texts.size() + 1) co_return;
    EXPECT_EQ(frames.back().opcode, 8);
    EXPECT_TRUE(frames.back().masked);
    EXPECT_EQ(frames.back().payload, std::string("\x03\xE8", 2));
    EXPECT_EQ(ws.next_layer().kept(), 0u);
  });
}

TEST(GatherStream, FramesThatArriveTogetherAreParsedFromOneRead) {
  asio::io_context io;
  Peer peer(io);
  Client ws(io);
  run(io, [&]() -> asio::awaitable<void> {
    co_await (peer.accept() && connect(ws, peer.port()));
    std::string together;
    const std::vector<std::string> texts = {"m1", "message 2", "{\"m\":3}", std::string(200, 'q'), "m5"};
    for (const auto& text : texts) {
      together.push_back(static_cast<char>(0x81));
      if (text.size() < 126) {
        together.push_back(static_cast<char>(text.size()));
      } else {
        together.push_back(static_cast<char>(126));
        together.push_back(static_cast<char>(text.size() >> 8));
        together.push_back(static_cast<char>(text.size() & 0xFF));
      }
      together += text;
    }
    auto [wec, wn] = co_await asio::async_write(peer.socket(), asio::buffer(together), kTuple);
    EXPECT_FALSE(wec);
    const std::size_t before = ws.next_layer().reads();
    for (const auto& text : texts) {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws.async_read(buffer, kTuple);
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_EQ(beast::buffers_to_string(buffer.data()), text);
    }
    EXPECT_EQ(ws.next_layer().reads() - before, 1u);
  });
}

}  // namespace
}  // namespace relay::dynamic_connector
