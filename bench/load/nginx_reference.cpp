#include "load/nginx_reference.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "load/relay_process.hpp"

namespace relay::bench {

namespace {

constexpr uid_t kNobody = 65534;

bool executable(const std::filesystem::path& p) { return ::access(p.c_str(), X_OK) == 0; }

std::string config(const std::filesystem::path& dir, std::uint16_t port, std::string_view body) {
  const std::string d = dir.string();
  return fmt::format(R"(daemon off;
master_process off;
worker_processes 1;
pid {0}/nginx.pid;
error_log {0}/error.log warn;
events {{ worker_connections 256; }}
http {{
  access_log off;
  client_body_temp_path {0}/body;
  proxy_temp_path {0}/proxy;
  fastcgi_temp_path {0}/fastcgi;
  uwsgi_temp_path {0}/uwsgi;
  scgi_temp_path {0}/scgi;
  keepalive_requests 100000000;
  keepalive_timeout 600s;
  server {{
    listen 127.0.0.1:{1};
    location = /health {{
      default_type application/json;
      return 200 '{2}';
    }}
  }}
}}
)",
                     d, port, body);
}

}  // namespace

std::optional<std::filesystem::path> NginxReference::binary() {
  for (const char* fixed : {"/usr/sbin/nginx", "/usr/local/sbin/nginx"})
    if (executable(fixed)) return std::filesystem::path(fixed);
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      const std::string_view entry = rest.substr(0, colon);
      if (!entry.empty() && entry.front() == '/' && executable(std::filesystem::path(entry) / "nginx"))
        return std::filesystem::path(entry) / "nginx";
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  }
  return std::nullopt;
}

Result<std::unique_ptr<NginxReference>> NginxReference::start(std::string_view body) {
  const auto nginx = binary();
  if (!nginx) return fail("nginx is not installed (make bench installs it: scripts/bootstrap bench)");
  // Its configuration holds the body in single quotes, where these would mean something.
  if (body.find_first_of("'\\$") != std::string_view::npos) return fail("the body cannot be written into nginx's configuration");

  std::string templ = (std::filesystem::temp_directory_path() / "relay-bench-nginx.XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) return fail(Error::last_os_error().context("Cannot make nginx's folder"));
  const std::filesystem::path dir = templ;
  auto cleanup = [&] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  };
  const bool root = ::geteuid() == 0;
  if (root && ::chown(dir.c_str(), kNobody, kNobody) != 0) {
    cleanup();
    return fail(Error::last_os_error().context("Cannot hand nginx's folder to nobody"));
  }
  auto port = free_loopback_port();
  if (!port) {
    cleanup();
    return std::unexpected(std::move(port.error()));
  }
  const std::filesystem::path conf = dir / "nginx.conf", log = dir / "error.log", out = dir / "output.log";
  std::ofstream(conf) << config(dir, *port, body);

  const std::string program = nginx->string(), prefix = dir.string() + "/", conf_text = conf.string(),
                    log_text = log.string();
  const pid_t pid = ::fork();
  if (pid < 0) {
    cleanup();
    return fail(Error::last_os_error().context("Cannot start nginx"));
  }
  if (pid == 0) {
    // The child: an unprivileged server with its output in its folder.
    const int null = ::open("/dev/null", O_RDONLY);
    const int sink = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (null < 0 || sink < 0 || ::dup2(null, 0) < 0 || ::dup2(sink, 1) < 0 || ::dup2(sink, 2) < 0) ::_exit(126);
    if (root && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(126);
    const char* argv[] = {program.c_str(), "-p", prefix.c_str(), "-c", conf_text.c_str(), "-e", log_text.c_str(), nullptr};
    ::execv(argv[0], const_cast<char* const*>(argv));
    ::_exit(127);
  }
  std::unique_ptr<NginxReference> server(new NginxReference(pid, *port, dir));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    if (auto head = health_head(*port)) {
      for (auto at = head->find("\r\nServer: "); at != std::string::npos;) {
        const auto end = head->find("\r\n", at + 10);
        server->version_ = head->substr(at + 10, end - at - 10);
        break;
      }
      return server;
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      server->pid_ = -1;
      std::ifstream in(log);
      std::string why((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      return fail("nginx exited at its start: " + why);
    }
    if (std::chrono::steady_clock::now() > deadline) return fail("nginx did not answer GET /health in time");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

NginxReference::~NginxReference() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (::waitpid(pid_, &status, WNOHANG) != pid_) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace relay::bench
