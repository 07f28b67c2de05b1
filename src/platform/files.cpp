#include "platform/files.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <system_error>
#include <utility>

#include "util/random.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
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

Result<NewFile> NewFile::create(std::filesystem::path path) {
  // O_EXCL: an existing name of any kind fails, a link is not followed and a
  // FIFO or device is not opened, so the open never waits.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::last_os_error());
  NewFile file(std::move(path), fd);
  // The umask may only have narrowed the mode; make it exactly owner read/write.
  if (::fchmod(fd, 0600) != 0) return fail(Error::last_os_error());
  return file;
}

Status NewFile::write(std::string_view data) { return write_all(fd_, data); }

Status NewFile::finish() {
  const int fd = std::exchange(fd_, -1);
  Status done;
  if (::fsync(fd) != 0) done = fail(Error::last_os_error());
  if (::close(fd) != 0 && done) done = fail(Error::last_os_error());
  if (!done) ::unlink(path_.c_str());
  return done;
}

NewFile::~NewFile() {
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(path_.c_str());
}

namespace {
// Flushes the folder entry of `path`; a failure here no longer endangers the
// old or new content, so it is not reported.
void sync_folder_of(const std::filesystem::path& path) {
  auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}
}  // namespace

Status replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(Error::last_os_error());
  sync_folder_of(to);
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

Result<NewFile> NewFile::create(std::filesystem::path path) {
  // _O_EXCL (CREATE_NEW): an existing name of any kind fails and is not opened.
  int fd = ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
  if (fd < 0) return fail(Error::last_os_error());
  return NewFile(std::move(path), fd);
}

Status NewFile::write(std::string_view data) {
  while (!data.empty()) {
    const unsigned piece = static_cast<unsigned>(std::min<std::size_t>(data.size(), 1u << 30));
    const int n = ::_write(fd_, data.data(), piece);
    if (n < 0) return fail(Error::last_os_error());
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status NewFile::finish() {
  const int fd = std::exchange(fd_, -1);
  Status done;
  if (::_commit(fd) != 0) done = fail(Error::last_os_error());
  if (::_close(fd) != 0 && done) done = fail(Error::last_os_error());
  if (!done) ::_wunlink(path_.c_str());
  return done;
}

NewFile::~NewFile() {
  if (fd_ < 0) return;
  ::_close(fd_);
  ::_wunlink(path_.c_str());
}

namespace {
// Windows commits a rename's folder entry itself.
void sync_folder_of(const std::filesystem::path&) {}
}  // namespace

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

NewFile::NewFile(NewFile&& other) noexcept : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

TempFile::TempFile(std::filesystem::path target) : target_(std::move(target)) {
  // Appended piece by piece: GCC 12 at -O3 misreads a string sum here as an overflow.
  path_ = target_;
  path_ += ".";
  path_ += util::random_id(12);
  path_ += ".tmp";
}

TempFile::TempFile(TempFile&& other) noexcept
    : target_(std::move(other.target_)),
      path_(std::move(other.path_)),
      made_(std::exchange(other.made_, false)),
      placed_(std::exchange(other.placed_, true)) {}

TempFile::~TempFile() {
  if (!made_ || placed_) return;
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

Result<NewFile> TempFile::create() {
  auto file = NewFile::create(path_);
  if (file) made_ = true;
  return file;
}

Status TempFile::write(std::string_view data) {
  RELAY_TRY(file, create());
  RELAY_CHECK(file.write(data));
  return file.finish();
}

Status TempFile::replace_target() {
  RELAY_CHECK(replace_file(path_, target_));
  placed_ = true;
  return {};
}

Result<bool> TempFile::link_as_target() {
  std::error_code ec;
  std::filesystem::create_hard_link(path_, target_, ec);
  const bool linked = !ec;
  if (ec && ec != std::errc::file_exists) return fail(Error::from_errno(ec.value()));
  std::filesystem::remove(path_, ec);
  placed_ = true;
  if (linked) sync_folder_of(target_);
  return linked;
}

Status replace_file_contents(const std::filesystem::path& path, std::string_view data) {
  TempFile temp(path);
  RELAY_CHECK(temp.write(data));
  return temp.replace_target();
}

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
