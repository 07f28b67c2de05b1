#include "plugins/filesystem/edit_ops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "plugins/filesystem/atomic_write.hpp"
#include "plugins/filesystem/path_lock.hpp"
#include "util/utf8.hpp"

namespace relay::plugins::filesystem {

namespace {

// The non-overlapping occurrences of `needle` (not empty), from the start.
std::size_t count_occurrences(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size()))
    ++count;
  return count;
}

// `text` with the first `limit` occurrences of `needle` replaced, in one pass.
std::string replace_occurrences(std::string_view text, std::string_view needle, std::string_view with,
                                std::size_t limit) {
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t done = 0; done < limit; ++done) {
    std::size_t at = text.find(needle, from);
    if (at == std::string_view::npos) break;
    out.append(text.substr(from, at - from)).append(with);
    from = at + needle.size();
  }
  out.append(text.substr(from));
  return out;
}

FilesystemError not_utf8() { return FilesystemError::bad_request("file is not valid UTF-8"); }
FilesystemError file_too_large() { return FilesystemError::bad_request("file exceeds the 256 MiB edit limit"); }
FilesystemError result_too_large() {
  return FilesystemError::bad_request("edited text would exceed the 256 MiB edit limit");
}

// The whole content of the regular file `name` in `dir` of `mount`, at most
// `kEditMaxBytes`. Opened without following a link and without blocking, so
// neither a link put there nor a FIFO leads the read elsewhere or hangs it.
FsResult<std::string> read_whole_file(std::string_view mount, int dir, const std::string& name) {
  int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(shortage_or(mount, errno, not_utf8()));
  FsResult<std::string> out = std::unexpected(not_utf8());
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (static_cast<std::uint64_t>(st.st_size) > kEditMaxBytes) {
      out = std::unexpected(file_too_large());
    } else {
      out.emplace();
      out->reserve(static_cast<std::size_t>(st.st_size));
      char buf[65536];
      while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          out = std::unexpected(not_utf8());
          break;
        }
        if (n == 0) break;
        if (out->size() + static_cast<std::size_t>(n) > kEditMaxBytes) {  // it grew meanwhile
          out = std::unexpected(file_too_large());
          break;
        }
        out->append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

FsResult<EditedText> apply_edits(std::string text, const std::vector<FileEdit>& edits) {
  EditedText out;
  out.applied.reserve(edits.size());
  for (const auto& edit : edits) {
    if (edit.old_text.empty()) return std::unexpected(FilesystemError::bad_request("old_text must be non-empty"));
    const std::size_t count = count_occurrences(text, edit.old_text);
    if (count == 0 || (!edit.replace_all && count != 1))
      return std::unexpected(FilesystemError{"edit match cardinality conflict", 409});
    // Checked before the text is built, in a form that cannot overflow.
    if (edit.new_text.size() > edit.old_text.size()) {
      const std::size_t growth = edit.new_text.size() - edit.old_text.size();
      if (text.size() > kEditMaxBytes || count > (kEditMaxBytes - text.size()) / growth)
        return std::unexpected(result_too_large());
    }
    text = replace_occurrences(text, edit.old_text, edit.new_text, count);
    out.applied.push_back({edit.old_text, edit.replace_all ? count : 1});
  }
  out.text = std::move(text);
  return out;
}

FsResult<EditResponse> edit_operation(const config::Config& config, std::string_view mount_name,
                                      const EditRequest& req) {
  if (req.edits.empty()) return std::unexpected(FilesystemError::bad_request("edits must be non-empty"));
  auto mount = mount_from_config(config, mount_name);
  if (!mount) return std::unexpected(std::move(mount.error()));
  auto resolved = resolve_existing(*mount, req.path, false);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  if (auto writable = ensure_writable(*resolved); !writable) return std::unexpected(std::move(writable.error()));

  auto target = mount_target(*resolved);
  if (!target) return std::unexpected(not_utf8());
  auto file = target->locate(true);
  if (!file) return std::unexpected(shortage_or(mount->name, file.error(), not_utf8()));
  PathLock lock(path_lock_key(*target));
  auto text = read_whole_file(mount->name, file->dir.get(), file->name);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!util::is_valid_utf8(*text)) return std::unexpected(not_utf8());
  auto edited = apply_edits(std::move(*text), req.edits);
  if (!edited) return std::unexpected(std::move(edited.error()));
  if (auto written = replace_file_content(file->dir.get(), file->name, edited->text); !written)
    return std::unexpected(
        shortage_or(mount->name, written.error(), FilesystemError::internal("failed to write file")));
  return EditResponse{mount->name, relative_string(resolved->relative), std::move(edited->applied),
                      edited->text.size()};
}

}  // namespace relay::plugins::filesystem
