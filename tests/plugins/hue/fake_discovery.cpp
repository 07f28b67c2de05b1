#include "plugins/hue/fake_discovery.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace relay::testing::hue {

namespace {

void write_atomically(const std::filesystem::path& path, const std::string& text) {
  const auto temp = path.string() + ".tmp";
  std::ofstream(temp) << text;
  std::filesystem::rename(temp, path);  // never read half written
}

std::vector<nlohmann::json> json_lines(const std::filesystem::path& path) {
  std::vector<nlohmann::json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

int read_port(PeerProcess& peer, const char* what) {
  auto line = peer.read_line(std::chrono::seconds(30));
  int port = line ? std::atoi(line->c_str()) : 0;
  if (port <= 0) throw std::runtime_error(std::string(what) + " printed no port");
  return port;
}

std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

}  // namespace

FakeDiscovery::FakeDiscovery(const std::filesystem::path& dir, std::optional<std::filesystem::path> cert,
                             std::optional<std::filesystem::path> key)
    : script_(dir / (cert ? "discovery-tls-script.json" : "discovery-script.json")),
      requests_(dir / (cert ? "discovery-tls-requests.jsonl" : "discovery-requests.jsonl")),
      tls_(cert.has_value()) {
  std::vector<std::string> argv{"/usr/bin/python3", peer_script("fake_hue_discovery.py"), "--requests",
                                requests_.string(), "--script", script_.string()};
  if (cert) argv.insert(argv.end(), {"--cert", cert->string(), "--key", key->string()});
  peer_ = std::make_unique<PeerProcess>(std::move(argv));
  port_ = read_port(*peer_, "the fake discovery service");
}

std::string FakeDiscovery::url() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + "/";
}

void FakeDiscovery::answer(int status, const std::string& body) const {
  write_atomically(script_, nlohmann::json{{"status", status}, {"body", body}}.dump());
}

std::vector<std::string> FakeDiscovery::requests() const {
  std::vector<std::string> out;
  for (const auto& r : json_lines(requests_)) out.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
  return out;
}

void FakeDiscovery::clear_requests() const {
  std::error_code ec;
  std::filesystem::remove(requests_, ec);
}

FakeSsdp::FakeSsdp(const std::filesystem::path& dir)
    : script_(dir / "ssdp-script.json"), requests_(dir / "ssdp-requests.jsonl") {
  peer_ = std::make_unique<PeerProcess>(std::vector<std::string>{
      "/usr/bin/python3", peer_script("fake_ssdp_responder.py"), "--requests", requests_.string(), "--script",
      script_.string()});
  port_ = read_port(*peer_, "the fake SSDP responder");
}

std::string FakeSsdp::target() const { return "127.0.0.1:" + std::to_string(port_); }

void FakeSsdp::script(const nlohmann::json& script) const { write_atomically(script_, script.dump()); }

std::vector<std::string> FakeSsdp::requests() const {
  std::vector<std::string> out;
  for (const auto& r : json_lines(requests_)) out.push_back(unhex(r["hex"].get<std::string>()));
  return out;
}

void FakeSsdp::clear_requests() const {
  std::error_code ec;
  std::filesystem::remove(requests_, ec);
}

nlohmann::json datagram(const std::string& text) { return nlohmann::json{{"text", text}}; }

}  // namespace relay::testing::hue
