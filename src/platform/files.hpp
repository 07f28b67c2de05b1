#pragma once
// File operations the program's own files need: private folders, durable
// writes and renames. Errors are the operating system's, without context.
//
// A file the program writes whole into its folders is made exclusively, under
// a name of its own (NewFile, TempFile): never through a link or any other
// name that another process prepared.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "error.hpp"

namespace relay::platform {

// Creates `dir` and its missing parents; new folders are private to the user
// (0700 on POSIX). A folder that already stands, or that another process makes
// meanwhile, is fine; otherwise the system's error for the deepest folder that
// could not be made (a file where a parent folder should be: "Not a directory").
Status create_private_dirs(const std::filesystem::path& dir);

// A file this process has just created and alone writes: owner-only (0600
// on POSIX, whatever the umask) from the moment it exists. Dropped before
// `finish`, it is closed and removed, so a file is either complete or gone.
class NewFile {
 public:
  // Creates `path`, which must not exist. Whatever stands there already (a
  // file, a link, even one to nothing, a FIFO, a device) is refused with
  // "File exists" and never opened: nothing is written through a name
  // planted there and nothing waits on one. Otherwise the system's error.
  static Result<NewFile> create(std::filesystem::path path);

  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&&) = delete;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile();

  const std::filesystem::path& path() const { return path_; }
  // Appends all of `data`.
  Status write(std::string_view data);
  // Flushes the file to disk and closes it; once. After a failure the file is removed.
  Status finish();

 private:
  NewFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_ = -1;  // open until `finish`; -1 after it
};

// A private temporary file beside `target`, under a name of its own
// ("<target's name>.<12 random characters>.tmp") that no other writer
// shares and a file left by a crash does not block, to become `target` once
// complete. The name is removed when the object is dropped unless the file
// was moved into place.
class TempFile {
 public:
  // Chooses the name; makes nothing yet.
  explicit TempFile(std::filesystem::path target);

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& target() const { return target_; }

  // Creates the file at `path()` (NewFile::create); once.
  Result<NewFile> create();
  // Creates the file and writes `data`, flushed to disk; nothing is left at
  // `path()` after a failure. The system's error.
  Status write(std::string_view data);
  // Renames the written file over `target` (replace_file).
  Status replace_target();
  // Makes the written file `target` too when nothing stands there yet (true),
  // else leaves `target` as it is (false); the temporary name goes either way.
  Result<bool> link_as_target();

 private:
  std::filesystem::path target_;
  std::filesystem::path path_;
  bool made_ = false;    // this object created the file at `path_`
  bool placed_ = false;  // renamed or linked: nothing left to remove
};

// Writes `data` to a TempFile beside `path` and renames it over `path`, so a
// reader sees the old whole file or the new one. After a failure `path` is as
// it was and no temporary file remains.
Status replace_file_contents(const std::filesystem::path& path, std::string_view data);

#ifndef _WIN32
// Writes all of `data` to an open descriptor, going on after short writes and EINTR.
Status write_all(int fd, std::string_view data);
#endif

// Renames `from` over `to` (replacing it), then flushes the folder so the rename survives a crash.
Status replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Reads a whole file.
Result<std::string> read_file(const std::filesystem::path& path);

// The first `limit` bytes of a file, or all of a shorter one. Never waits for a
// writer: a FIFO or device with nothing to read gives what it has (on POSIX it
// is opened non-blocking).
Result<std::string> read_file_prefix(const std::filesystem::path& path, std::size_t limit);

// True when the path names nothing (the lookup failed with "not found"); false when
// it exists; the error for any other failure of the lookup.
Result<bool> is_missing(const std::filesystem::path& path);

}  // namespace relay::platform
