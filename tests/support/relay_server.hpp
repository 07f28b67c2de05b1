#pragma once
// The real relay in a child process, for tests that talk HTTP to it: a
// temporary home, an optional settings file, `serve` on a free loopback port,
// its standard error kept for log assertions; plus a raw HTTP client and the
// independent request signer (tests/peers/signer.py) to talk to it.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/model.hpp"
#include "error.hpp"
#include "support/temp_dir.hpp"

namespace relay::testing {

using Env = std::map<std::string, std::optional<std::string>>;

// A temporary HOME with XDG_CONFIG_HOME inside it; removed with everything in it.
class RelayHome {
 public:
  RelayHome();

  const std::filesystem::path& root() const { return dir_.path(); }
  // <XDG_CONFIG_HOME>/quorvane-relay, where config.json and state.db live.
  std::filesystem::path config_dir() const;
  std::filesystem::path config_file() const { return config_dir() / "config.json"; }
  std::filesystem::path state_db() const { return config_dir() / "state.db"; }

  // Writes the settings file the relay will load.
  void write_config(const config::Config& config) const;
  // HOME, XDG_CONFIG_HOME, no colours, no RUST_LOG; `extra` on top.
  Env env(const Env& extra = {}) const;

 private:
  TempDir dir_;
};

// One run of the program; killed (SIGKILL) when dropped if still running.
class RelayProcess {
 public:
  // Starts `quorvane-relay <args>` with the environment changes `env` (a value
  // of none removes the variable); standard output and error go to files.
  // `launcher`, when given, is a command line that runs the program (its
  // path is appended, then `args`).
  static std::unique_ptr<RelayProcess> spawn(const std::vector<std::string>& args, const Env& env,
                                             const std::vector<std::string>& launcher = {});
  ~RelayProcess();
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  // The exit status once the process has ended within `limit` (-1 for a signal), else none.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  bool running();
  pid_t pid() const { return pid_; }
  // Everything written to standard error (or output) so far.
  std::string err() const;
  std::string out() const;
  // True once standard error holds `text`, waiting at most `limit`.
  bool wait_for_err(std::string_view text, std::chrono::milliseconds limit) const;
  void kill();

 private:
  RelayProcess() = default;
  pid_t pid_ = -1;
  std::optional<int> status_;
  TempDir files_;
};

struct ServeOptions {
  std::optional<config::Config> config{};  // written as config.json when set
  std::vector<std::string> args{};        // after "serve"; "--port <free port>" is added unless `port` is set
  std::optional<std::uint16_t> port{};    // listen on this port instead of a free one
  Env env{};                              // on top of the home's environment
  std::chrono::milliseconds ready_limit{30000};
  // The soft and hard limits on open descriptors `serve` starts with (set by prlimit).
  std::optional<std::pair<std::uint64_t, std::uint64_t>> descriptor_limit{};
  // A command line that runs the program, as RelayProcess::spawn takes it (after prlimit's).
  std::vector<std::string> launcher{};
};

// `serve` running in its own home until the object is dropped.
class RelayServer {
 public:
  // Starts the server and waits until it listens (and, over plain HTTP, until
  // /health answers 200). The error holds the process's standard error.
  static Result<std::unique_ptr<RelayServer>> start(ServeOptions options = {});

  RelayHome& home() { return *home_; }
  const RelayHome& home() const { return *home_; }
  RelayProcess& process() { return *process_; }
  std::uint16_t port() const { return port_; }
  bool tls() const { return tls_; }
  // "http://127.0.0.1:<port>" + target (https when the server serves TLS).
  std::string url(std::string_view target) const;
  // The server's standard error so far.
  std::string log() const { return process_->err(); }
  bool wait_for_log(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    return process_->wait_for_err(text, limit);
  }

 private:
  std::unique_ptr<RelayHome> home_;
  std::unique_ptr<RelayProcess> process_;
  std::uint16_t port_ = 0;
  bool tls_ = false;
};

// A loopback port that was free a moment ago.
std::uint16_t free_port();

struct HttpReply {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // names in lower case; first value of each
  std::string body;

  bool has(std::string_view name) const { return headers.contains(std::string(name)); }
  std::string header(std::string_view name) const;
};

struct HttpCall {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers{};  // sent as given, in order
  std::optional<std::string> body{};                            // sent with its Content-Length
};

// Sends one request on a new connection to 127.0.0.1:<port> (over TLS without
// certificate checks when `tls`) and reads the answer; "Connection: close" and
// "Host" are added.
Result<HttpReply> http_call(std::uint16_t port, const HttpCall& call, bool tls = false);
// Writes `bytes` as they are and reads one answer to a request of `method`.
Result<HttpReply> http_raw(std::uint16_t port, std::string_view bytes, std::string_view method, bool tls = false);

// A key pair of the signer and an API key bound to its public key.
struct Credentials {
  std::string seed;        // base64 ed25519 seed
  std::string public_key;  // base64
  std::string api_key;
  std::string binding_id;
};

// A new key pair from the signer, bound in the home's state database.
Result<Credentials> bind_new_key(const RelayHome& home, std::string name = "test key");
// Revokes the binding in the home's state database.
Status revoke_key(const RelayHome& home, const Credentials& credentials);

struct SignedCall {
  std::string method = "GET";
  std::string target = "/api/status";  // path and query as sent
  std::optional<std::string> body{};
  std::optional<std::string> nonce{};
  std::optional<std::string> timestamp{};  // the signer's clock when absent
  std::optional<std::string> signature{};  // replaces the signature the signer makes
  std::optional<std::string> sign_path{};  // sign over another path
  std::optional<std::string> sign_query{};  // sign over another query
  std::optional<std::string> sign_body{};  // sign over another body
  std::vector<std::string> headers{};      // "Name: value", replacing the signer's own
  int repeat = 1;
  bool non_canonical_s = false;          // sends the signature with S + L (the same signature, malleated)
};

// The headers the independent signer would send for `call` (made now, so
// their timestamp is now), for a test that sends the request itself.
Result<std::vector<std::pair<std::string, std::string>>> signed_headers(const RelayServer& server,
                                                                       const Credentials& credentials,
                                                                       const SignedCall& call);

// Sends a request signed by the independent signer; one answer per repeat.
Result<std::vector<HttpReply>> signed_call(const RelayServer& server, const Credentials& credentials,
                                           const SignedCall& call);
// The signer's command line for `call` (its body files are written to
// `scratch`), to run it as a process of the test's own: a client that can be
// killed mid-request.
std::vector<std::string> signer_argv(const RelayServer& server, const Credentials& credentials, const SignedCall& call,
                                     const std::filesystem::path& scratch);
// The same for one request.
Result<HttpReply> signed_once(const RelayServer& server, const Credentials& credentials, const SignedCall& call);

// How many descriptors process `pid` holds open, or none when it cannot be read.
std::optional<std::size_t> open_descriptors(pid_t pid);

// The current Unix time in whole seconds.
std::int64_t unix_now();

}  // namespace relay::testing
