#include "platform/files.hpp"

#include <cerrno>
#include <fstream>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace relay::platform {

#ifndef _WIN32

namespace {
bool is_dir(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
}  // namespace

// Tries the whole path first, so the error reported is the one for the
// deepest folder.
Status create_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  int err = errno;
  if (err != ENOENT) {
    if (is_dir(dir)) return {};
    return fail(Error::from_errno(err));
  }
  auto parent = dir.parent_path();
  if (parent == dir) return fail(Error::from_errno(err));
  RELAY_CHECK(create_private_dirs(parent));
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  err = errno;
  if (is_dir(dir)) return {};  // made by someone else meanwhile
  return fail(Error::from_errno(err));
}

Status write_all(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os_error());
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Status write_file_synced(const std::filesystem::path& path, std::string_view data, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail(Error::last_os_error());
  auto close_with = [&](Status s) {
    ::close(fd);
    return s;
  };
  if (::fchmod(fd, mode) != 0) return close_with(fail(Error::last_os_error()));
  if (auto written = write_all(fd, data); !written) return close_with(std::move(written));
  if (::fsync(fd) != 0) return close_with(fail(Error::last_os_error()));
  if (::close(fd) != 0) return fail(Error::last_os_error());
  return {};
}

Status replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(Error::last_os_error());
  // Flush the folder entry; a failure here no longer endangers the old or new content.
  auto dir = to.has_parent_path() ? to.parent_path() : std::filesystem::path(".");
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<bool> is_missing(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return false;
  if (errno == ENOENT) return true;
  return fail(Error::last_os_error());
}

#else

namespace {
Error from_error_code(const std::error_code& ec) { return Error::from_errno(ec.value()); }
}  // namespace

Status create_private_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(from_error_code(ec));
  return {};
}

Status write_file_synced(const std::filesystem::path& path, std::string_view data, unsigned) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return fail(Error::last_os_error());
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.flush();
  if (!out) return fail(Error::last_os_error());
  return {};
}

Status replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  if (ec) return fail(from_error_code(ec));
  return {};
}

Result<bool> is_missing(const std::filesystem::path& path) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  if (st.type() == std::filesystem::file_type::not_found) return true;
  if (ec) return fail(from_error_code(ec));
  return false;
}

#endif

Result<std::string> read_file(const std::filesystem::path& path) {
#ifndef _WIN32
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::last_os_error());
  std::string data;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = Error::last_os_error();
      ::close(fd);
      return fail(std::move(e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
#else
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(Error::last_os_error());
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return data;
#endif
}

Result<std::string> read_file_prefix(const std::filesystem::path& path, std::size_t limit) {
  std::string data(limit, '\0');
  std::size_t got = 0;
#ifndef _WIN32
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(Error::last_os_error());
  while (got < limit) {
    ssize_t n = ::read(fd, data.data() + got, limit - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;  // nothing more without waiting
      Error e = Error::last_os_error();
      ::close(fd);
      return fail(std::move(e));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
#else
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(Error::last_os_error());
  in.read(data.data(), static_cast<std::streamsize>(limit));
  got = static_cast<std::size_t>(in.gcount());
#endif
  data.resize(got);
  return data;
}

}  // namespace relay::platform
