#include "support/relay_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <nlohmann/json.hpp>

#include "auth/key_store.hpp"
#include "support/files.hpp"
#include "support/run.hpp"
#include "support/run_coro.hpp"

extern char** environ;

namespace relay::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> merged_environment(const Env& changes) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value) vars[name] = *value;
    else vars.erase(name);
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

// Starts `argv` with stdin from /dev/null and stdout/stderr into the two files.
Result<pid_t> spawn_program(const std::vector<std::string>& argv, const Env& env, const std::filesystem::path& out,
                            const std::filesystem::path& err) {
  auto env_strings = merged_environment(env);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings = argv;
  std::vector<char*> args;
  for (auto& s : argv_strings) args.push_back(s.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Nothing of the test process leaks into the program: what it holds, it opened itself.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(Error::from_errno(rc).context("cannot start " + argv[0]));
  return pid;
}

struct Finished {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a helper program to its end (killed after `limit`).
Result<Finished> run_program(const std::vector<std::string>& argv, std::chrono::milliseconds limit = 60s) {
  TempDir files;
  auto pid = spawn_program(argv, {}, files / "out", files / "err");
  if (!pid) return fail(pid.error());
  int wstatus = 0;
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool done = false;
  while (!done) {
    if (waitpid(*pid, &wstatus, WNOHANG) == *pid) {
      done = true;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(5ms);
  }
  if (!done) {
    ::kill(*pid, SIGKILL);
    waitpid(*pid, &wstatus, 0);
    return fail(argv[0] + " did not finish in time");
  }
  Finished f;
  f.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  f.out = slurp(files / "out");
  f.err = slurp(files / "err");
  return f;
}

std::string python() { return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }
std::string signer_path() { return std::string(RELAY_PEERS_DIR) + "/signer.py"; }

HttpReply to_reply(const bhttp::response<bhttp::string_body>& res) {
  HttpReply reply;
  reply.status = res.result_int();
  for (const auto& field : res) {
    std::string name(field.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    reply.headers.try_emplace(name, std::string(field.value()));
  }
  reply.body = res.body();
  return reply;
}

template <class Stream>
asio::awaitable<Result<HttpReply>> exchange(Stream& stream, std::string bytes, bool head) {
  auto [wec, written] = co_await asio::async_write(stream, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  if (wec) co_return fail("write failed: " + wec.message());
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  if (head) parser.skip(true);
  auto [rec, read] = co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return fail("read failed: " + rec.message());
  co_return to_reply(parser.get());
}

asio::awaitable<Result<HttpReply>> round_trip(std::uint16_t port, std::string bytes, bool head, bool tls) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  auto [cec] = co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                             asio::as_tuple(asio::use_awaitable));
  if (cec) co_return fail("connect failed: " + cec.message());
  if (!tls) co_return co_await exchange(socket, std::move(bytes), head);
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_verify_mode(asio::ssl::verify_none);
  asio::ssl::stream<tcp::socket> stream(std::move(socket), ctx);
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return fail("TLS handshake failed: " + hec.message());
  co_return co_await exchange(stream, std::move(bytes), head);
}

}  // namespace

// ---- RelayHome

RelayHome::RelayHome() { std::filesystem::create_directories(config_dir()); }

std::filesystem::path RelayHome::config_dir() const { return root() / "config" / "quorvane-relay"; }

void RelayHome::write_config(const config::Config& config) const {
  auto text = config::to_text(config);
  if (!text) throw std::runtime_error("settings cannot be written: " + text.error().message());
  std::ofstream(config_file(), std::ios::binary) << *text;
}

Env RelayHome::env(const Env& extra) const {
  Env env{{"HOME", root().string()},
          {"XDG_CONFIG_HOME", (root() / "config").string()},
          {"NO_COLOR", "1"},
          {"RUST_LOG", std::nullopt}};
  for (const auto& [name, value] : extra) env[name] = value;
  return env;
}

// ---- RelayProcess

std::unique_ptr<RelayProcess> RelayProcess::spawn(const std::vector<std::string>& args, const Env& env,
                                                  const std::vector<std::string>& launcher) {
  std::unique_ptr<RelayProcess> p(new RelayProcess());
  std::vector<std::string> argv = launcher;
  argv.push_back(RELAY_BINARY);
  argv.insert(argv.end(), args.begin(), args.end());
  auto pid = spawn_program(argv, env, p->files_ / "out", p->files_ / "err");
  if (!pid) throw std::runtime_error(pid.error().report());
  p->pid_ = *pid;
  return p;
}

RelayProcess::~RelayProcess() { kill(); }

void RelayProcess::kill() {
  if (pid_ <= 0 || status_) return;
  ::kill(pid_, SIGKILL);
  int wstatus = 0;
  waitpid(pid_, &wstatus, 0);
  status_ = -1;
}

std::optional<int> RelayProcess::wait_exit(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!status_) {
    int wstatus = 0;
    if (waitpid(pid_, &wstatus, WNOHANG) == pid_) {
      status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(10ms);
  }
  return status_;
}

bool RelayProcess::running() { return !wait_exit(0ms); }

std::string RelayProcess::err() const { return slurp(files_ / "err"); }
std::string RelayProcess::out() const { return slurp(files_ / "out"); }

bool RelayProcess::wait_for_err(std::string_view text, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (err().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// ---- RelayServer

std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

Result<std::unique_ptr<RelayServer>> RelayServer::start(ServeOptions options) {
  std::unique_ptr<RelayServer> server(new RelayServer());
  server->home_ = std::make_unique<RelayHome>();
  if (options.config) {
    server->home_->write_config(*options.config);
    server->tls_ = options.config->server.tls_cert_path && options.config->server.tls_key_path;
  }
  // A port picked free can be taken by someone else before the relay binds it: try again then.
  for (int attempt = 0; attempt < 3; ++attempt) {
    server->port_ = options.port.value_or(free_port());
    std::vector<std::string> args{"serve"};
    args.insert(args.end(), options.args.begin(), options.args.end());
    if (!options.port) {
      args.push_back("--port");
      args.push_back(std::to_string(server->port_));
    }
    std::vector<std::string> launcher;
    if (auto limit = options.descriptor_limit)
      launcher = {"/usr/bin/prlimit", "--nofile=" + std::to_string(limit->first) + ":" + std::to_string(limit->second),
                  "--"};
    launcher.insert(launcher.end(), options.launcher.begin(), options.launcher.end());
    server->process_ = RelayProcess::spawn(args, server->home_->env(options.env), launcher);
    auto deadline = std::chrono::steady_clock::now() + options.ready_limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!server->process_->running()) break;
      if (server->log().find("Server listening on") != std::string::npos) {
        auto health = http_call(server->port_, HttpCall{"GET", "/health", {}, {}}, server->tls_);
        if (health && health->status == 200) return server;
      }
      std::this_thread::sleep_for(20ms);
    }
    std::string log = server->log();
    bool taken = log.find("Address already in use") != std::string::npos;
    if (!taken || options.port) {
      server->process_->kill();
      return fail("the relay did not become ready; its standard error:\n" + log);
    }
  }
  return fail("no free port after three attempts");
}

std::string RelayServer::url(std::string_view target) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + std::string(target);
}

// ---- HTTP client

std::string HttpReply::header(std::string_view name) const {
  auto it = headers.find(std::string(name));
  return it == headers.end() ? std::string() : it->second;
}

Result<HttpReply> http_raw(std::uint16_t port, std::string_view bytes, std::string_view method, bool tls) {
  asio::io_context io;
  auto reply = run_coro(io, round_trip(port, std::string(bytes), method == "HEAD", tls), 30s);
  if (!reply) return fail("no answer within 30 s");
  return std::move(*reply);
}

Result<HttpReply> http_call(std::uint16_t port, const HttpCall& call, bool tls) {
  std::string bytes = call.method + " " + call.target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nConnection: close\r\n";
  for (const auto& [name, value] : call.headers) bytes += name + ": " + value + "\r\n";
  if (call.body) bytes += "Content-Length: " + std::to_string(call.body->size()) + "\r\n";
  bytes += "\r\n";
  if (call.body) bytes += *call.body;
  return http_raw(port, bytes, call.method, tls);
}

// ---- Signing

Result<Credentials> bind_new_key(const RelayHome& home, std::string name) {
  auto keygen = run_program({python(), signer_path(), "keygen"});
  if (!keygen) return fail(keygen.error());
  if (keygen->status != 0) return fail("signer keygen failed: " + keygen->err);
  auto pair = nlohmann::json::parse(keygen->out);
  Credentials c;
  c.seed = pair.at("seed").get<std::string>();
  c.public_key = pair.at("public_key").get<std::string>();
  auto created = run_sync([](std::filesystem::path db, std::string name,
                             std::string key) -> asio::awaitable<Result<auth::CreatedKeyBinding>> {
    auto store = co_await auth::KeyStore::open(db);
    if (!store) co_return fail(store.error());
    co_return co_await store->create_key_binding(std::move(name), std::move(key));
  }(home.state_db(), std::move(name), c.public_key));
  if (!created) return fail(created.error());
  c.api_key = created->api_key;
  c.binding_id = created->binding.id;
  return c;
}

Status revoke_key(const RelayHome& home, const Credentials& credentials) {
  auto revoked = run_sync([](std::filesystem::path db, std::string id) -> asio::awaitable<Result<bool>> {
    auto store = co_await auth::KeyStore::open(db);
    if (!store) co_return fail(store.error());
    co_return co_await store->revoke_key_binding(std::move(id));
  }(home.state_db(), credentials.binding_id));
  if (!revoked) return fail(revoked.error());
  if (!*revoked) return fail("no active binding to revoke");
  return {};
}

std::vector<std::string> signer_argv(const RelayServer& server, const Credentials& credentials, const SignedCall& call,
                                     const std::filesystem::path& scratch) {
  std::vector<std::string> argv{python(),           signer_path(),   "request",      "--seed",
                                credentials.seed,   "--api-key",     credentials.api_key, "--method",
                                call.method,        "--url",         server.url(call.target),
                                "--repeat",         std::to_string(call.repeat)};
  auto add = [&](const char* flag, const std::optional<std::string>& value) {
    if (!value) return;
    argv.push_back(flag);
    argv.push_back(*value);
  };
  if (call.body) {
    std::ofstream(scratch / "body", std::ios::binary) << *call.body;
    add("--body-file", (scratch / "body").string());
  }
  if (call.sign_body) {
    std::ofstream(scratch / "sign-body", std::ios::binary) << *call.sign_body;
    add("--sign-body-file", (scratch / "sign-body").string());
  }
  add("--nonce", call.nonce);
  add("--timestamp", call.timestamp);
  add("--signature", call.signature);
  add("--sign-path", call.sign_path);
  add("--sign-query", call.sign_query);
  for (const auto& h : call.headers) add("--header", h);
  if (call.non_canonical_s) argv.push_back("--non-canonical-s");
  return argv;
}

Result<std::vector<std::pair<std::string, std::string>>> signed_headers(const RelayServer& server,
                                                                       const Credentials& credentials,
                                                                       const SignedCall& call) {
  TempDir files;
  auto argv = signer_argv(server, credentials, call, files.path());
  argv.push_back("--print-headers");
  auto run = run_program(argv);
  if (!run) return fail(run.error());
  if (run->status != 0) return fail("signer failed: " + run->err);
  std::vector<std::pair<std::string, std::string>> headers;
  const auto printed = nlohmann::json::parse(run->out);
  for (const auto& [name, value] : printed.items()) headers.emplace_back(name, value.get<std::string>());
  return headers;
}

Result<std::vector<HttpReply>> signed_call(const RelayServer& server, const Credentials& credentials,
                                           const SignedCall& call) {
  TempDir files;
  auto argv = signer_argv(server, credentials, call, files.path());

  auto run = run_program(argv);
  if (!run) return fail(run.error());
  if (run->status != 0) return fail("signer failed: " + run->err);
  std::vector<HttpReply> replies;
  std::istringstream lines(run->out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    auto j = nlohmann::json::parse(line);
    HttpReply r;
    r.status = j.at("status").get<unsigned>();
    for (const auto& [name, value] : j.at("headers").items()) r.headers[name] = value.get<std::string>();
    r.body = j.at("body").get<std::string>();
    replies.push_back(std::move(r));
  }
  if (replies.size() != static_cast<std::size_t>(call.repeat)) return fail("signer gave too few answers: " + run->out);
  return replies;
}

Result<HttpReply> signed_once(const RelayServer& server, const Credentials& credentials, const SignedCall& call) {
  auto replies = signed_call(server, credentials, call);
  if (!replies) return fail(replies.error());
  return std::move(replies->front());
}

std::optional<std::size_t> open_descriptors(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  if (ec) return std::nullopt;
  return n;
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace relay::testing
