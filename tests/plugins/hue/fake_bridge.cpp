#include "plugins/hue/fake_bridge.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "http/client.hpp"
#include "support/run.hpp"
#include "util/ascii.hpp"

namespace relay::testing::hue {

BridgeCertificates make_bridge_certificates(const std::filesystem::path& dir) {
  const std::string q = "cd '" + dir.string() + "' && ";
  const std::string quiet = " >/dev/null 2>&1";
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
  // A bridge certificate names the bridge only in its common name.
  std::ofstream(dir / "leaf.cnf") << "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                                     "extendedKeyUsage=serverAuth\n";
  auto ca = [&](const std::string& name) {
    return "openssl req -x509" + ec + "-keyout " + name + ".key -out " + name + ".pem -days 2 -subj /CN=" + name +
           " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign";
  };
  auto leaf = [&](const std::string& name, const std::string& cn, const std::string& issuer) {
    return "openssl req" + ec + "-keyout " + name + ".key -out " + name + ".csr -subj /CN=" + cn +
           " && openssl x509 -req -in " + name + ".csr -CA " + issuer + ".pem -CAkey " + issuer +
           ".key -CAcreateserial -out " + name + ".pem -days 2 -extfile leaf.cnf";
  };
  std::ofstream(dir / "local.cnf") << "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                                      "extendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1\n";
  const std::string local = "openssl req" + ec + "-keyout local.key -out local.csr -subj /CN=127.0.0.1" +
                            " && openssl x509 -req -in local.csr -CA hue-test-ca.pem -CAkey hue-test-ca.key" +
                            " -CAcreateserial -out local.pem -days 2 -extfile local.cnf";
  const std::string steps[] = {ca("hue-test-ca"), ca("other-ca"), leaf("bridge", kBridgeId, "hue-test-ca"),
                               leaf("other", kOtherBridgeId, "hue-test-ca"), leaf("foreign", kBridgeId, "other-ca"),
                               local};
  for (const auto& step : steps)
    if (std::system((q + "(" + step + ")" + quiet).c_str()) != 0) throw std::runtime_error("openssl failed: " + step);
  return BridgeCertificates{dir / "hue-test-ca.pem", dir / "bridge.pem", dir / "bridge.key", dir / "other.pem",
                            dir / "other.key",       dir / "foreign.pem", dir / "foreign.key",
                            dir / "local.pem",       dir / "local.key"};
}

nlohmann::json standard_fixture() {
  return nlohmann::json::parse(R"({
    "light": [
      {"id": "L1", "type": "light", "metadata": {"name": "Desk", "archetype": "sultan_bulb"},
       "on": {"on": true}, "dimming": {"brightness": 50.0, "min_dim_level": 0.2},
       "color": {"xy": {"x": 0.7006, "y": 0.2993}, "gamut_type": "C"}},
      {"id": "L2", "type": "light", "metadata": {"name": "Shelf"}, "on": {"on": false},
       "dimming": {"brightness": 100}, "color_temperature": {"mirek": 366, "mirek_valid": true}},
      {"id": "L3", "type": "light", "metadata": {"name": "Plug"}, "on": {"on": false}}
    ],
    "device": [
      {"id": "D1", "metadata": {"name": "Desk lamp"},
       "services": [{"rid": "L1", "rtype": "light"}, {"rid": "Z9", "rtype": "zigbee_connectivity"}]},
      {"id": "D2", "metadata": {"name": "Shelf strip"},
       "services": [{"rid": "L2", "rtype": "light"}, {"rid": "L3", "rtype": "light"}]},
      {"id": "DB", "metadata": {"name": "Living bridge"}, "services": [{"rid": "B1", "rtype": "bridge"}]}
    ],
    "room": [
      {"id": "R1", "metadata": {"name": "Living"},
       "children": [{"rid": "D1", "rtype": "device"}, {"rid": "D2", "rtype": "device"}, {"rid": "L2", "rtype": "light"}],
       "services": [{"rid": "G1", "rtype": "grouped_light"}]},
      {"id": "R2", "metadata": {"name": "Hall"},
       "children": [{"rid": "D9", "rtype": "device"}, {"rid": "S1", "rtype": "scene"}], "services": []}
    ],
    "zone": [
      {"id": "Z1", "metadata": {"name": "Reading"},
       "children": [{"rid": "L1", "rtype": "light"}, {"rid": "L3", "rtype": "light"}, {"rid": "L1", "rtype": "light"}],
       "services": [{"rid": "G3", "rtype": "grouped_light"}]}
    ],
    "grouped_light": [{"id": "G1", "on": {"on": false}}, {"id": "G3", "on": {"on": false}}],
    "scene": [
      {"id": "S1", "metadata": {"name": "Evening", "image": {"rid": "IMG1", "rtype": "public_image"}},
       "group": {"rid": "R1", "rtype": "room"},
       "actions": [{"target": {"rid": "L1", "rtype": "light"}, "action": {"on": {"on": true}, "dimming": {"brightness": 20}}}],
       "palette": {"color": [], "color_temperature": [{"color_temperature": {"mirek": 250}}], "dimming": []},
       "speed": 0.5, "auto_dynamic": true, "status": {"active": "static", "last_recall": "2025-03-01T18:04:05.123Z"}},
      {"id": "S2", "metadata": {"name": "Bare"}}
    ],
    "bridge": [{"id": "B1", "bridge_id": "ecb5fafffe0a1b2c", "owner": {"rid": "DB", "rtype": "device"}}]
  })");
}

FakeBridge::FakeBridge(const std::filesystem::path& dir, const std::filesystem::path& cert,
                       const std::filesystem::path& key, const nlohmann::json& fixture, FakeBridgeOptions options)
    : script_(dir / ("script-" + cert.stem().string() + ".json")),
      requests_(dir / ("requests-" + cert.stem().string() + ".jsonl")),
      options_(std::move(options)) {
  const auto fixture_file = dir / ("fixture-" + cert.stem().string() + ".json");
  std::ofstream(fixture_file) << fixture.dump();
  peer_ = std::make_unique<PeerProcess>(std::vector<std::string>{
      "/usr/bin/python3", peer_script("fake_hue_bridge.py"), "--host", options_.host, "--cert", cert.string(),
      "--key", key.string(), "--app-key", kAppKey, "--fixture", fixture_file.string(), "--requests",
      requests_.string(), "--script", script_.string(), "--bridge-id", options_.config_bridge_id, "--https-port",
      std::to_string(options_.https_port), "--http-port", std::to_string(options_.http_port)});
  auto line = peer_->read_line(std::chrono::seconds(30));
  if (!line || std::sscanf(line->c_str(), "%d %d", &port_, &http_port_) != 2 || port_ <= 0 || http_port_ <= 0)
    throw std::runtime_error("the fake bridge printed no ports");
}

void FakeBridge::control(std::string_view path, std::string body) const {
  http::ClientRequest req;
  req.method = "POST";
  req.url = fmt::format("http://{}:{}{}", options_.host, http_port_, path);
  req.body = std::move(body);
  auto answer = run_sync(http::Client().send(std::move(req)));
  if (!answer || answer->status != 204) throw std::runtime_error("the fake bridge refused a control call");
}

void FakeBridge::press_button(int refusals) const { control("/control/button", fmt::format(R"({{"refusals":{}}})", refusals)); }

void FakeBridge::reset() const { control("/control/reset", ""); }

void FakeBridge::drop_connections() const { control("/control/drop", ""); }

BridgePair start_bridge_pair(const std::filesystem::path& dir, const BridgeCertificates& certs,
                             const nlohmann::json& fixture) {
  // The second fake binds the first one's ports on its own address; another
  // program may hold one of them there, so a few fresh pairs are tried.
  for (int attempt = 0;; ++attempt) {
    BridgePair pair;
    pair.main = std::make_unique<FakeBridge>(dir, certs.bridge_cert, certs.bridge_key, fixture);
    try {
      pair.other = std::make_unique<FakeBridge>(
          dir, certs.other_cert, certs.other_key, fixture,
          FakeBridgeOptions{"127.0.0.3", pair.main->port(), pair.main->http_port(), kOtherConfigBridgeId});
      return pair;
    } catch (const std::runtime_error&) {
      if (attempt == 4) throw;
    }
  }
}

void FakeBridge::script(const nlohmann::json& entries) const {
  const auto temp = script_.string() + ".tmp";
  std::ofstream(temp) << entries.dump();
  std::filesystem::rename(temp, script_);  // never read half written
}

std::vector<nlohmann::json> FakeBridge::requests() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(requests_);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

void FakeBridge::clear_requests() const {
  std::error_code ec;
  std::filesystem::remove(requests_, ec);
}

std::string recorded_header(const nlohmann::json& request, std::string_view name) {
  for (const auto& h : request["headers"])
    if (util::iequals_ascii(h[0].get<std::string>(), name)) return h[1].get<std::string>();
  return "<absent>";
}

}  // namespace relay::testing::hue
