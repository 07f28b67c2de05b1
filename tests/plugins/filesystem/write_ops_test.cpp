#include "plugins/filesystem/write_ops.hpp"

#include <sys/stat.h>

#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "plugins/filesystem/atomic_write.hpp"
#include "plugins/filesystem/fs_support.hpp"

namespace relay::plugins::filesystem {
namespace {

namespace fs = std::filesystem;
using testing::body_of;
using testing::write_file;

std::optional<std::string> content_of(const fs::path& path) {
  auto data = platform::read_file(path);
  if (!data) return std::nullopt;
  return *data;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

struct stat stat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// A fresh mount "docs" (with a file, a folder, links in and out) and a
// read-only mount "ro", for one case at a time.
struct Tree {
  Tree() {
    write_file(tmp / "docs" / "a.txt", "hello");
    fs::create_directories(tmp / "docs" / "sub");
    fs::create_symlink("a.txt", tmp / "docs" / "alink");
    write_file(tmp / "outside" / "secret", "s");
    fs::create_directory_symlink("../outside", tmp / "docs" / "out");
    write_file(tmp / "rodir" / "f.txt", "ro");
    config::Config c;
    c.filesystem.mounts = {{"docs", tmp / "docs", false}, {"ro", tmp / "rodir", true}};
    config = c;
    harness.emplace(c);
  }
  fs::path docs() const { return tmp / "docs"; }

  testing::TempDir tmp;
  config::Config config;
  std::optional<testing::FsPluginHarness> harness;
};

struct Case {
  std::string body;
  unsigned status;
  std::string answer;                        // a part of the answer's body
  std::string file;                          // a file to look at afterwards (relative to docs)
  std::optional<std::string> file_content;   // its expected content; none: it must not exist
};

void run_cases(std::string_view route, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    Tree t;
    auto r = t.harness->post(fmt::format("/docs/{}", route), c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
    EXPECT_NE(r.body.find(c.answer), std::string::npos) << c.body << " -> " << r.body;
    if (!c.file.empty()) {
      EXPECT_EQ(content_of(t.docs() / c.file), c.file_content) << c.body;
    }
  }
}

TEST(FsWrite, Cases) {
  run_cases("write", {
      {R"({"path": "new.txt", "content": "hi"})", 200,
       R"({"mount":"docs","path":"new.txt","bytes_written":2,"created":true})", "new.txt", "hi"},
      {R"({"path": "a.txt", "content": "x"})", 409, R"({"error":"path already exists"})", "a.txt", "hello"},
      {R"({"path": "alink", "content": "x"})", 409, R"({"error":"path already exists"})", "a.txt", "hello"},
      {R"({"path": "a.txt", "content": "x", "overwrite": true})", 200, R"("bytes_written":1,"created":false})",
       "a.txt", "x"},
      {R"({"path": "a.txt", "content": "", "overwrite": true})", 200, R"("bytes_written":0,"created":false)",
       "a.txt", ""},
      {R"({"path": "empty", "content": ""})", 200, R"("bytes_written":0,"created":true)", "empty", ""},
      {R"({"path": "new.txt", "content": "x", "overwrite": true})", 200, R"("created":true)", "new.txt", "x"},
      {R"({"path": "b.bin", "content": "/wAB", "encoding": "base64"})", 200, R"("bytes_written":3,)", "b.bin",
       std::string("\xff\x00\x01", 3)},
      {R"({"path": "b.txt", "content": "aGk=", "encoding": null})", 200, R"("bytes_written":4,)", "b.txt", "aGk="},
      {R"({"path": "sub", "content": "x", "overwrite": true})", 500, R"({"error":"failed to write file"})", "", {}},
      {R"({"path": "sub", "content": "x"})", 409, R"({"error":"path already exists"})", "", {}},
      {R"({"path": "n1/n2/f.txt", "content": "x"})", 404, R"({"error":"parent path not found"})", "n1", {}},
      {R"({"path": "n1/n2/f.txt", "content": "x", "create_parents": true})", 200,
       R"("path":"n1/n2/f.txt","bytes_written":1,"created":true)", "n1/n2/f.txt", "x"},
      {R"({"path": "a.txt/x", "content": "x", "create_parents": true})", 500,
       R"({"error":"failed to create parent directories"})", "a.txt", "hello"},
      {R"({"path": "a.txt/x", "content": "x"})", 500, R"({"error":"failed to write file"})", "a.txt", "hello"},
      {R"({"path": "", "content": "x"})", 400, R"({"error":"path is required"})", "", {}},
      {R"({"path": "../x", "content": "x"})", 400, R"({"error":".. is not allowed"})", "", {}},
      {R"({"path": "/tmp/x", "content": "x"})", 400, R"({"error":"absolute paths are not allowed"})", "", {}},
      {R"({"path": "out/x", "content": "x"})", 400, R"({"error":"path escapes mount 'docs'"})", "", {}},
      {R"(["arr.txt", "hi", null, false, false])", 200, R"("created":true)", "arr.txt", "hi"},
      {R"(["arr.txt", "hi"])", 200, R"("created":true)", "arr.txt", "hi"},
      {R"(["arr.txt"])", 400,
       R"({"error":"invalid length 1, expected struct WriteRequest with 5 elements)", "arr.txt",
       {}},
      {R"({"path": "x", "content": "y", "mode": 1})", 400,
       R"({"error":"unknown field `mode`, expected one of `path`, `content`, `encoding`, `overwrite`, `create_parents`)",
       "x", {}},
      {R"({"path": "x"})", 400, R"({"error":"missing field `content`)", "x", {}},
  });
}

TEST(FsWrite, BadBase64AfterCreatingParentsKeepsThem) {
  Tree t;
  auto r = t.harness->post("/docs/write",
                           R"({"path": "m1/m2/f", "content": "a b", "encoding": "base64", "create_parents": true})");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, R"({"error":"invalid base64 content"})");
  EXPECT_TRUE(fs::is_directory(t.docs() / "m1" / "m2"));
  EXPECT_FALSE(fs::exists(t.docs() / "m1" / "m2" / "f"));
}

TEST(FsAppend, Cases) {
  run_cases("append", {
      {R"({"path": "a.txt", "content": " world"})", 200,
       R"({"mount":"docs","path":"a.txt","bytes_written":6})", "a.txt", "hello world"},
      {R"({"path": "alink", "content": "!"})", 200, R"("bytes_written":1)", "a.txt", "hello!"},
      {R"({"path": "a.txt", "content": "IQ==", "encoding": "base64"})", 200, R"("bytes_written":1)", "a.txt",
       "hello!"},
      {R"({"path": "new", "content": "x"})", 404, R"({"error":"path not found"})", "new", {}},
      {R"({"path": "new", "content": "x", "create": true})", 200, R"("bytes_written":1)", "new", "x"},
      {R"({"path": "new", "content": "", "create": true})", 200, R"("bytes_written":0)", "new", ""},
      {R"({"path": "nodir/f", "content": "x", "create": true})", 404, R"({"error":"parent path not found"})",
       "nodir", {}},
      {R"({"path": "sub", "content": "x"})", 500, R"({"error":"failed to append file"})", "", {}},
      {R"({"path": "a.txt", "content": "!", "encoding": "base64"})", 400, R"({"error":"invalid base64 content"})",
       "a.txt", "hello"},
      {R"({"path": "", "content": "x"})", 400, R"({"error":"path is required"})", "", {}},
      {R"(["a.txt", "?"])", 200, R"("bytes_written":1)", "a.txt", "hello?"},
      {R"(["a.txt"])", 400,
       R"({"error":"invalid length 1, expected struct AppendRequest with 4 elements)", "a.txt",
       "hello"},
      {R"({"path": "a.txt", "content": "", "x": 1})", 400,
       R"({"error":"unknown field `x`, expected one of `path`, `content`, `encoding`, `create`)",
       "a.txt", "hello"},
  });
}

TEST(FsMkdir, Cases) {
  run_cases("mkdir", {
      {R"({"path": "d"})", 200, R"({"mount":"docs","path":"d","created":true})", "", {}},
      {R"({"path": "d/"})", 200, R"({"mount":"docs","path":"d","created":true})", "", {}},
      {R"({"path": "sub"})", 500, R"({"error":"failed to create directory"})", "", {}},
      {R"({"path": "sub", "create_parents": true})", 200, R"({"mount":"docs","path":"sub","created":false})", "",
       {}},
      {R"({"path": "p/q"})", 404, R"({"error":"parent path not found"})", "p", {}},
      {R"({"path": "p/q", "create_parents": true})", 200, R"("path":"p/q","created":true)", "", {}},
      {R"({"path": "a.txt"})", 500, R"({"error":"failed to create directory"})", "a.txt", "hello"},
      {R"({"path": "a.txt", "create_parents": true})", 500, R"({"error":"failed to create directory"})", "a.txt",
       "hello"},
      {R"({"path": "a.txt/d", "create_parents": true})", 500, R"({"error":"failed to create directory"})", "a.txt",
       "hello"},
      {R"({"path": ""})", 400, R"({"error":"path is required"})", "", {}},
      {R"({"path": "out/d"})", 400, R"({"error":"path escapes mount 'docs'"})", "", {}},
      {R"(["d", true])", 200, R"("created":true)", "", {}},
      {R"([])", 400, R"({"error":"invalid length 0, expected struct MkdirRequest with 2 elements)",
       "", {}},
  });
  Tree t;
  ASSERT_EQ(t.harness->post("/docs/mkdir", R"({"path": "p/q", "create_parents": true})").status, 200u);
  EXPECT_TRUE(fs::is_directory(t.docs() / "p" / "q"));
}

TEST(FsWriteOps, ReadOnlyMountRefusesEveryChangeAfterThePathChecks) {
  Tree t;
  struct Case {
    std::string route, body;
    unsigned status;
    std::string answer;
  };
  const std::string read_only = R"({"error":"mount 'ro' is read-only"})";
  const Case cases[] = {
      {"write", R"({"path": "f.txt", "content": "x", "overwrite": true})", 403, read_only},
      {"write", R"({"path": "new", "content": "x"})", 403, read_only},
      {"append", R"({"path": "f.txt", "content": "x"})", 403, read_only},
      {"mkdir", R"({"path": "d"})", 403, read_only},
      {"edit", R"({"path": "f.txt", "edits": [{"old_text": "ro", "new_text": "rw"}]})", 403, read_only},
      {"write", R"({"path": "", "content": "x"})", 400, R"({"error":"path is required"})"},
      {"append", R"({"path": "../f.txt", "content": "x"})", 400, R"({"error":".. is not allowed"})"},
      {"mkdir", R"({"path": "/d"})", 400, R"({"error":"absolute paths are not allowed"})"},
      {"edit", R"({"path": "f.txt", "edits": []})", 400, R"({"error":"edits must be non-empty"})"},
      {"edit", R"({"path": "gone", "edits": [{"old_text": "a", "new_text": "b"}]})", 404,
       R"({"error":"path not found in mount 'ro'"})"},
  };
  for (const auto& c : cases) {
    auto r = t.harness->post("/ro/" + c.route, c.body);
    EXPECT_EQ(r.status, c.status) << c.route << " " << c.body;
    EXPECT_EQ(r.body, c.answer) << c.route << " " << c.body;
  }
  EXPECT_EQ(names_in(t.tmp / "rodir"), (std::set<std::string>{"f.txt"}));
  EXPECT_EQ(content_of(t.tmp / "rodir" / "f.txt"), "ro");
}

TEST(FsWriteOps, OverwriteKeepsTheModeAndALinkStaysALink) {
  Tree t;
  fs::permissions(t.docs() / "a.txt", fs::perms(0640));
  const auto before = stat_of(t.docs() / "a.txt");
  auto r = t.harness->post("/docs/write", R"({"path": "alink", "content": "new", "overwrite": true})");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, R"({"mount":"docs","path":"alink","bytes_written":3,"created":false})");
  EXPECT_TRUE(fs::is_symlink(t.docs() / "alink"));
  EXPECT_EQ(fs::read_symlink(t.docs() / "alink"), "a.txt");
  EXPECT_EQ(content_of(t.docs() / "a.txt"), "new");
  const auto after = stat_of(t.docs() / "a.txt");
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_NE(after.st_ino, before.st_ino);  // a new file took the old one's place
  EXPECT_EQ(names_in(t.docs()), (std::set<std::string>{"a.txt", "alink", "out", "sub"}));
}

TEST(FsWriteOps, NewFilesGetTheUmaskedDefaultMode) {
  Tree t;
  const mode_t old_mask = ::umask(027);
  auto write = t.harness->post("/docs/write", R"({"path": "w", "content": "x"})");
  auto append = t.harness->post("/docs/append", R"({"path": "ap", "content": "x", "create": true})");
  ::umask(old_mask);
  ASSERT_EQ(write.status, 200u);
  ASSERT_EQ(append.status, 200u);
  EXPECT_EQ(stat_of(t.docs() / "w").st_mode & 07777, 0640u);
  EXPECT_EQ(stat_of(t.docs() / "ap").st_mode & 07777, 0640u);
}

// Called on this thread, where the injected faults apply.
TEST(FsWriteOps, AWriteFailingPartWayLeavesTheOldContentAndNoTemporaryFile) {
  Tree t;
  const std::string old_content(3000, 'o');
  write_file(t.docs() / "big", old_content);
  const auto names = names_in(t.docs());
  WriteRequest req{"big", std::string(100000, 'n'), std::nullopt, true, false};

  set_write_faults({.fail_after_bytes = 4096});
  auto failed = write_operation(t.config, "docs", req);
  set_write_faults({});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), FilesystemError::internal("failed to write file"));
  EXPECT_EQ(content_of(t.docs() / "big"), old_content);
  EXPECT_EQ(names_in(t.docs()), names);

  auto done = write_operation(t.config, "docs", req);  // the same write without the fault
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(content_of(t.docs() / "big"), req.content);
  EXPECT_EQ(names_in(t.docs()), names);
}

TEST(FsWriteOps, AFolderThatRefusesNewFilesIsWrittenInPlace) {
  Tree t;
  const auto before = stat_of(t.docs() / "a.txt");
  for (int err : {EACCES, EPERM, EROFS}) {
    set_write_faults({.temp_create_errno = err});
    auto done = write_operation(t.config, "docs", {"a.txt", "in place", std::nullopt, true, false});
    set_write_faults({});
    ASSERT_TRUE(done) << err;
    EXPECT_EQ(content_of(t.docs() / "a.txt"), "in place");
    EXPECT_EQ(stat_of(t.docs() / "a.txt").st_ino, before.st_ino) << err;
  }
  set_write_faults({.temp_create_errno = ENOSPC});
  auto failed = write_operation(t.config, "docs", {"a.txt", "x", std::nullopt, true, false});
  set_write_faults({});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().status, 500);
  EXPECT_EQ(content_of(t.docs() / "a.txt"), "in place");
}

TEST(FsWriteOps, SpecialFilesAreNeitherReplacedNorWaitedOn) {
  Tree t;
  ASSERT_EQ(::mkfifo((t.docs() / "fifo").c_str(), 0600), 0);
  auto write = t.harness->post("/docs/write", R"({"path": "fifo", "content": "x", "overwrite": true})");
  EXPECT_EQ(write.body, R"({"error":"failed to write file"})");
  auto append = t.harness->post("/docs/append", R"({"path": "fifo", "content": "x"})");
  EXPECT_EQ(append.body, R"({"error":"failed to append file"})");
  struct stat st {};
  ASSERT_EQ(::lstat((t.docs() / "fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

}  // namespace
}  // namespace relay::plugins::filesystem
