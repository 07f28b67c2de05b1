#include "plugins/filesystem/read_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <span>

#include "json/writer.hpp"
#include "plugins/filesystem/answer_size.hpp"
#include "plugins/filesystem/entry.hpp"
#include "plugins/filesystem/walk/walker.hpp"
#include "util/base64.hpp"
#include "util/utf8.hpp"

namespace relay::plugins::filesystem {

namespace fs = std::filesystem;

namespace {

FilesystemError list_failed() { return FilesystemError::internal("failed to list path"); }
FilesystemError read_failed() { return FilesystemError::internal("failed to read file"); }

// The directory's own entries, each described through the directory's descriptor.
FsResult<void> list_children(const FilesystemMount& mount, const fs::path& path, int dir_fd, bool include_hidden,
                             std::vector<FilesystemEntryMeta>& out, GrowingAnswer& answer) {
  int own = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = own < 0 ? nullptr : ::fdopendir(own);
  if (dir == nullptr) {
    const int err = errno;
    if (own >= 0) ::close(own);
    return std::unexpected(shortage_or(mount.name, err, list_failed()));
  }
  FsResult<void> result;
  while (out.size() < kListLimit) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) result = std::unexpected(list_failed());
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!include_hidden && name.starts_with('.')) continue;
    auto meta = entry_meta_at(mount.root, path / name, ::dirfd(dir), name);
    if (!meta) {
      result = std::unexpected(std::move(meta.error()));
      break;
    }
    out.push_back(std::move(*meta));
    if (!answer.add(held_bytes(out.back()))) {
      result = std::unexpected(FilesystemError::no_room());
      break;
    }
  }
  ::closedir(dir);
  return result;
}

FsResult<void> list_tree(const FilesystemMount& mount, const MountTarget& target, bool include_hidden,
                         std::vector<FilesystemEntryMeta>& out, GrowingAnswer& answer) {
  std::optional<FilesystemError> failure;
  walk::WalkOptions options;
  options.include_hidden = include_hidden;
  auto walked = walk::walk_beneath(target.root, target.names, options, [&](const walk::WalkEntry& entry) {
    if (entry.depth == 0) return true;
    auto meta = entry_meta_at(mount.root, entry.path, entry.dir, std::string(entry.name));
    if (!meta) {
      failure = std::move(meta.error());
      return false;
    }
    out.push_back(std::move(*meta));
    if (!answer.add(held_bytes(out.back()))) {
      failure = FilesystemError::no_room();
      return false;
    }
    return out.size() < kListLimit;
  });
  if (failure) return std::unexpected(std::move(*failure));
  if (!walked) return std::unexpected(shortage_or(mount.name, walked.error(), list_failed()));
  return {};
}

// What a read of a file's first bytes kept.
struct Prefix {
  std::string content;     // the kept bytes, or their base64
  std::uint64_t kept = 0;  // the number of kept bytes
  bool truncated = false;  // the file held more than the limit
};

// Reads into `buffer` until it is full or the file ends: the number read, or
// -1 on a read error.
ssize_t read_full(int fd, char* buffer, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, buffer + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// The file's size as it stood, to size the buffers; 0 when unknown.
std::uint64_t size_hint(const struct stat& st) { return st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0; }

// Up to `limit` bytes from the start of an open file, and whether one more
// follows. Refused unless regular, so a FIFO or a device in a mount (opened
// without blocking) can neither hang the request nor feed it without end.
// The bytes are read into place, never zero-filled first.
FsResult<Prefix> read_prefix(int fd, const struct stat& st, std::uint64_t limit) {
  if (!S_ISREG(st.st_mode)) return std::unexpected(read_failed());
  // Room for the file as it stood and the byte that tells whether there is
  // more; a file that grew since gets more room, up to the limit and that byte.
  const std::size_t most = static_cast<std::size_t>(limit + 1);
  std::size_t room = static_cast<std::size_t>(std::min(limit, size_hint(st)) + 1);
  Prefix out;
  bool failed = false;
  for (;;) {
    const std::size_t had = out.content.size();
    out.content.resize_and_overwrite(room, [&](char* data, std::size_t) {
      ssize_t n = read_full(fd, data + had, room - had);
      if (n < 0) failed = true;
      return had + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
    });
    if (failed) return std::unexpected(read_failed());
    if (out.content.size() < room || room == most) break;
    room = std::min(most, room * 2);
  }
  out.truncated = out.content.size() > limit;
  if (out.truncated) out.content.resize(static_cast<std::size_t>(limit));
  out.kept = out.content.size();
  return out;
}

// The same, encoded as base64 while it is read: a piece at a time through a
// small buffer into the one output string, so the file's bytes are never
// held whole.
FsResult<Prefix> read_prefix_base64(int fd, const struct stat& st, std::uint64_t limit) {
  if (!S_ISREG(st.st_mode)) return std::unexpected(read_failed());
  // A multiple of 3, so the encodings of the pieces join into the whole one.
  constexpr std::size_t kPiece = 3 * 16384;
  std::vector<char> piece(kPiece);
  Prefix out;
  out.content.reserve(util::base64_encoded_size(static_cast<std::size_t>(std::min(limit, size_hint(st)))));
  auto encode = [&](std::size_t n) {
    util::base64_encode_append(out.content, std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), n));
  };
  while (out.kept < limit) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, limit - out.kept));
    ssize_t n = read_full(fd, piece.data(), want);
    if (n < 0) return std::unexpected(read_failed());
    if (n > 0) encode(static_cast<std::size_t>(n));
    out.kept += static_cast<std::uint64_t>(n);
    if (static_cast<std::size_t>(n) < want) return out;  // the end of the file
  }
  char more = 0;
  ssize_t n = read_full(fd, &more, 1);
  if (n < 0) return std::unexpected(read_failed());
  out.truncated = n == 1;
  return out;
}

FsResult<MountTarget> target_of(const ResolvedMountPath& resolved, FilesystemError unreachable) {
  auto target = mount_target(resolved);
  if (!target) return std::unexpected(std::move(unreachable));
  return std::move(*target);
}

}  // namespace

FsResult<ListResponse> list_operation(const config::Config& config, std::string_view mount_name,
                                      const ListRequest& req, const http::AnswerRoom& room) {
  const FilesystemError not_a_directory = FilesystemError::bad_request("list path is not a directory");
  auto mount = mount_from_config(config, mount_name);
  if (!mount) return std::unexpected(std::move(mount.error()));
  auto resolved = resolve_existing(*mount, req.path, true);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  auto target = target_of(*resolved, not_a_directory);
  if (!target) return std::unexpected(std::move(target.error()));
  auto dir = target->open(O_PATH);
  if (!dir) return std::unexpected(shortage_or(mount->name, dir.error(), not_a_directory));
  struct stat st {};
  if (::fstat(dir->get(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::unexpected(not_a_directory);

  ListResponse out{mount->name, relative_string(resolved->relative), {}};
  GrowingAnswer answer(room, frame_bytes(out.mount, out.path));
  auto listed = req.recursive
                    ? list_tree(*mount, *target, req.include_hidden, out.entries, answer)
                    : list_children(*mount, resolved->absolute, dir->get(), req.include_hidden, out.entries, answer);
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::stable_sort(out.entries.begin(), out.entries.end(),
                   [](const FilesystemEntryMeta& a, const FilesystemEntryMeta& b) { return a.path < b.path; });
  return out;
}

FsResult<StatResponse> stat_operation(const config::Config& config, std::string_view mount_name,
                                      const StatRequest& req) {
  const FilesystemError not_found{"path not found", 404};
  auto mount = mount_from_config(config, mount_name);
  if (!mount) return std::unexpected(std::move(mount.error()));
  auto resolved = resolve_existing(*mount, req.path, true);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  auto target = target_of(*resolved, not_found);
  if (!target) return std::unexpected(std::move(target.error()));
  FsResult<FilesystemEntryMeta> entry = std::unexpected(not_found);
  if (req.follow_symlinks) {
    auto st = target->stat_following();
    if (st) entry = entry_meta(mount->root, resolved->absolute, *st);
    else entry = std::unexpected(shortage_or(mount->name, st.error(), not_found));
  } else {
    auto at = target->locate(false);
    if (at) entry = entry_meta_at(mount->root, resolved->absolute, at->dir.get(), at->name);
    else entry = std::unexpected(shortage_or(mount->name, at.error(), not_found));
  }
  if (!entry) return std::unexpected(std::move(entry.error()));
  return StatResponse{mount->name, relative_string(resolved->relative), std::move(*entry)};
}

FsResult<ReadResponse> read_operation(const config::Config& config, std::string_view mount_name,
                                      const ReadRequest& req, const http::AnswerRoom& room) {
  const FilesystemError not_found{"path not found", 404};
  auto mount = mount_from_config(config, mount_name);
  if (!mount) return std::unexpected(std::move(mount.error()));
  auto resolved = resolve_existing(*mount, req.path, false);
  if (!resolved) return std::unexpected(std::move(resolved.error()));

  const std::uint64_t limit = req.max_bytes ? std::min(*req.max_bytes, kMaxReadLimit) : kDefaultReadLimit;
  auto target = target_of(*resolved, not_found);
  if (!target) return std::unexpected(std::move(target.error()));
  auto file = target->open(O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!file) return std::unexpected(shortage_or(mount->name, file.error(), not_found));
  // The bytes and the description come from the one file opened.
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return std::unexpected(read_failed());
  const bool base64 = req.encoding == FileEncoding::base64;
  ReadResponse out;
  out.mount = mount->name;
  out.path = relative_string(resolved->relative);
  // The content is held as itself and as the text it is written as. Its
  // room is taken before it is read (UTF-8 text as long as its bytes at
  // least), then again as it turned out: a file may have grown, and text
  // escapes some characters.
  const std::uint64_t frame = frame_bytes(out.mount, out.path);
  const std::uint64_t expected = std::min(limit, size_hint(st));
  const std::uint64_t first = base64 ? util::base64_encoded_size(static_cast<std::size_t>(expected)) : expected;
  if (!http::has_room(room, frame + 2 * first + 2)) return std::unexpected(FilesystemError::no_room());
  auto read = base64 ? read_prefix_base64(file->get(), st, limit) : read_prefix(file->get(), st, limit);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!base64 && !util::is_valid_utf8(read->content))
    return std::unexpected(FilesystemError::bad_request("file is not valid UTF-8"));
  // (Base64 is written as it is.)
  const std::uint64_t text = base64 ? read->content.size() + 2 : json::written_string_size(read->content);
  if (!http::has_room(room, frame + read->content.size() + text)) return std::unexpected(FilesystemError::no_room());

  out.truncated = read->truncated;
  out.bytes_read = read->kept;
  out.encoding = base64 ? FileEncoding::base64 : FileEncoding::utf8;
  out.content = std::move(read->content);
  auto entry = entry_meta(mount->root, resolved->absolute, st);
  if (!entry) return std::unexpected(std::move(entry.error()));
  out.entry = std::move(*entry);
  return out;
}

}  // namespace relay::plugins::filesystem
