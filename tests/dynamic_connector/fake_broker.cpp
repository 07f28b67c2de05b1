#include "dynamic_connector/fake_broker.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>
#include <sodium.h>

#include "util/base64.hpp"

namespace relay::testing {

using nlohmann::json;

IdentityKey new_identity_key() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium failed to start");
  unsigned char seed[crypto_sign_SEEDBYTES];
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  randombytes_buf(seed, sizeof seed);
  crypto_sign_seed_keypair(pk, sk, seed);
  return {util::base64_encode(std::span<const std::uint8_t>(seed, sizeof seed)),
          util::base64_encode(std::span<const std::uint8_t>(pk, sizeof pk))};
}

void IdentityKey::write(const std::filesystem::path& file) const { std::ofstream(file) << seed << "\n"; }

FakeBroker::FakeBroker(Options options) : tls_(options.cert.has_value()) {
  std::vector<std::string> argv{"/usr/bin/python3", peer_script("fake_broker.py"), "--relay-public-key",
                                options.relay_public_key};
  if (options.cert) {
    argv.insert(argv.end(), {"--cert", options.cert->string(), "--key", options.key->string()});
  }
  peer_ = std::make_unique<PeerProcess>(argv);
  auto first = peer_->read_line(std::chrono::seconds(20));
  if (!first) throw std::runtime_error("fake broker did not start");
  auto ports = json::parse(*first);
  port_ = ports.at("port").get<std::uint16_t>();
  const auto control_port = ports.at("control_port").get<std::uint16_t>();

  control_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(control_port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(control_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("cannot reach the fake broker's control port");
}

FakeBroker::~FakeBroker() {
  if (control_ >= 0) ::close(control_);
}

std::string FakeBroker::url(std::string_view host) const {
  if (tls_) return fmt::format("wss://{}:{}/relay", host, port_);
  return fmt::format("ws://127.0.0.1:{}/relay", port_);
}

std::optional<json> FakeBroker::read_report(std::chrono::steady_clock::time_point until) {
  for (;;) {
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      auto line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return json::parse(line);
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{control_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    ssize_t n = ::recv(control_, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

Status FakeBroker::command(json cmd, std::chrono::milliseconds limit) {
  const std::string name = cmd.at("cmd");
  std::string line = cmd.dump() + "\n";
  for (std::size_t sent = 0; sent < line.size();) {
    ssize_t n = ::send(control_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return fail("the fake broker's control port closed");
    sent += static_cast<std::size_t>(n);
  }
  auto done = wait_for("done", [&](const json& r) { return r.value("cmd", "") == name; }, limit);
  if (!done) return fail("the fake broker did not answer " + name);
  if (!done->value("ok", false)) return fail(done->value("error", "failed"));
  return {};
}

std::optional<json> FakeBroker::wait_for(std::string_view event, const std::function<bool(const json&)>& match,
                                         std::chrono::milliseconds limit) {
  auto fits = [&](const json& r) { return r.value("event", "") == event && (!match || match(r)); };
  for (auto it = queued_.begin(); it != queued_.end(); ++it) {
    if (fits(*it)) {
      json found = std::move(*it);
      queued_.erase(it);
      return found;
    }
  }
  const auto until = std::chrono::steady_clock::now() + limit;
  while (auto report = read_report(until)) {
    if (fits(*report)) return report;
    queued_.push_back(std::move(*report));
  }
  return std::nullopt;
}

std::optional<json> FakeBroker::next_message(std::string_view type, std::chrono::milliseconds limit) {
  auto report = wait_for(
      "message", [&](const json& r) { return r["message"].is_object() && r["message"].value("type", "") == type; },
      limit);
  if (!report) return std::nullopt;
  json message = (*report)["message"];
  message["t"] = (*report)["t"];
  return message;
}

std::vector<json> FakeBroker::drain(std::chrono::milliseconds window) {
  std::vector<json> out(std::make_move_iterator(queued_.begin()), std::make_move_iterator(queued_.end()));
  queued_.clear();
  const auto until = std::chrono::steady_clock::now() + window;
  while (auto report = read_report(until)) out.push_back(std::move(*report));
  return out;
}

Result<TestCertificates> make_test_certificates(const std::filesystem::path& dir) {
  const std::string q = "cd '" + dir.string() + "' && ";
  const std::string quiet = " >/dev/null 2>&1";
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
  std::ofstream(dir / "localhost.cnf") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                                          "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  std::ofstream(dir / "other.cnf") << "subjectAltName=DNS:other.test\n"
                                      "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  const std::string steps[] = {
      "openssl req -x509" + ec + "-keyout ca.key -out ca.pem -days 2 -subj /CN=link-test-ca"
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign",
      "openssl req" + ec + "-keyout localhost.key -out localhost.csr -subj /CN=localhost",
      "openssl x509 -req -in localhost.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out localhost.pem -days 2"
      " -extfile localhost.cnf",
      "openssl req" + ec + "-keyout other.key -out other.csr -subj /CN=other.test",
      "openssl x509 -req -in other.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out other.pem -days 2"
      " -extfile other.cnf",
  };
  for (const auto& step : steps)
    if (std::system((q + step + quiet).c_str()) != 0) return fail("openssl failed: " + step);
  return TestCertificates{dir / "ca.pem", dir / "localhost.pem", dir / "localhost.key", dir / "other.pem",
                          dir / "other.key"};
}

}  // namespace relay::testing
