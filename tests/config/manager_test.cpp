#include "config/manager.hpp"

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "support/fifo_guard.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace relay::config {
namespace {

using relay::testing::slurp;

void spit(const std::filesystem::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

class ConfigManagerTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::filesystem::path path = dir / "quorvane-relay" / "config.json";
  ConfigManager manager{path};
};

TEST_F(ConfigManagerTest, FirstLoadCreatesPrivateDefaults) {
  auto c = manager.load();
  ASSERT_TRUE(c) << c.error().report();
  EXPECT_EQ(*c, Config::defaults());
  EXPECT_EQ(slurp(path), *to_text(Config::defaults()));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ConfigManagerTest, CurrentVersionIsNotRewritten) {
  std::filesystem::create_directories(path.parent_path());
  spit(path, R"({"version": 2, "audio": {"enabled": false}})");
  auto c = manager.load();
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->audio.enabled);
  EXPECT_EQ(slurp(path), R"({"version": 2, "audio": {"enabled": false}})");
}

TEST_F(ConfigManagerTest, OlderLayoutsAreMigratedAndSaved) {
  std::filesystem::create_directories(path.parent_path());
  struct Case {
    std::string text;
    bool audio_enabled;
    std::string command;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {R"({"audio": {"enabled": false}, "shell": {"enabled": true}})", true, "opencode", {"acp"}},
      {R"({"version": 1, "audio": {"enabled": false}})", false, "opencode", {"acp"}},
      {R"({"version": 1, "opencode_acp": {"command": "/opt/oc", "args": ["x", "y"]}})", true, "/opt/oc", {"x", "y"}},
      {R"({"version": 1, "opencode_acp": {"args": ["only"]}})", true, "opencode", {"only"}},
  };
  for (const auto& c : cases) {
    spit(path, c.text);
    auto loaded = manager.load();
    ASSERT_TRUE(loaded) << loaded.error().report();
    EXPECT_EQ(loaded->version, 2u);
    EXPECT_EQ(loaded->audio.enabled, c.audio_enabled) << c.text;
    EXPECT_EQ(loaded->opencode_acp.opencode.command, c.command);
    EXPECT_EQ(loaded->opencode_acp.opencode.args, c.args);
    EXPECT_EQ(loaded->opencode_acp.omp, AgentCommandConfig::omp());
    auto saved = from_text(slurp(path));
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, *loaded);
    EXPECT_EQ(slurp(path).find("\"command\": \"/opt/oc\",\n    \"args\""), std::string::npos);
  }
  spit(path, R"({"shell": {"enabled": true}})");
  EXPECT_TRUE(manager.load()->shell.enabled);
}

TEST_F(ConfigManagerTest, RefusalsLeaveTheFileAlone) {
  std::filesystem::create_directories(path.parent_path());
  std::string quoted = "\"" + path.string() + "\"";
  struct Case {
    std::string text;
    std::vector<std::string> chain;
  };
  const Case cases[] = {
      {R"({"version": 3})", {"config version 3 was written by a newer quorvane-relay; this one reads up to 2"}},
      {"", {"Failed to parse config file: " + quoted, "EOF while parsing a value at line 1 column 0"}},
      {" \n ", {"Failed to parse config file: " + quoted, "EOF while parsing a value at line 2 column 1"}},
      {R"({"version": 1, "opencode_acp": {"command": 5}})",
       {"Failed to read the version 1 fields", "invalid type: integer `5`, expected a string at line 1 column 44"}},
      {"{\"x\": \"\xff\"}", {"Failed to read config file: " + quoted, "stream did not contain valid UTF-8"}},
  };
  for (const auto& c : cases) {
    spit(path, c.text);
    auto r = manager.load();
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().chain(), c.chain) << c.text;
    EXPECT_EQ(slurp(path), c.text);
  }
}

TEST_F(ConfigManagerTest, UnreadableFileIsAnErrorNotAFreshStart) {
  std::filesystem::create_directories(path);  // a folder where the file should be
  auto r = manager.load();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to read config file: \"" + path.string() + "\"");
  EXPECT_TRUE(std::filesystem::is_directory(path));
}

TEST_F(ConfigManagerTest, FailedSaveKeepsTheOldFile) {
  ASSERT_TRUE(manager.load());
  // A settings file whose name leaves no room for a temporary name beside it.
  const auto long_named = path.parent_path() / (std::string(240, 'c') + ".json");
  spit(long_named, slurp(path));
  const std::string before = slurp(long_named);
  Config changed;
  changed.shell.enabled = true;
  auto r = ConfigManager(long_named).save(changed);
  ASSERT_FALSE(r);
  const std::string start = "Failed to write config file: \"" + long_named.string() + ".";
  EXPECT_TRUE(r.error().message().starts_with(start)) << r.error().message();
  EXPECT_TRUE(r.error().message().ends_with(".tmp\"")) << r.error().message();
  EXPECT_EQ(r.error().causes(), std::vector<std::string>{"File name too long (os error 36)"});
  EXPECT_EQ(slurp(long_named), before);

  ConfigManager onto_folder(dir / "busy");
  std::filesystem::create_directories(dir / "busy" / "inside");
  auto renamed = onto_folder.save(changed);
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().message(), "Failed to replace config file: \"" + (dir / "busy").string() + "\"");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 3u);  // quorvane-relay, busy and its lock: no temporary file left
}

// Whatever another process left at the temporary name a save once used (a
// link to a file of the user's, a FIFO no one reads, a crash's leftover), a
// save neither writes through it nor waits on it nor is stopped by it.
TEST_F(ConfigManagerTest, SaveGoesPastWhatIsPlantedBesideTheFile) {
  ASSERT_TRUE(manager.load());
  const auto users_file = dir / "notes.txt";
  spit(users_file, "the user's own\n");
  std::filesystem::permissions(users_file, std::filesystem::perms(0644));
  const auto at = path.parent_path() / "config.json.tmp";
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::filesystem::file_type type;
  };
  const Case cases[] = {
      {"a link to a file of the user's", [&] { std::filesystem::create_symlink(users_file, at); },
       std::filesystem::file_type::symlink},
      {"a FIFO no one reads", [&] { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, std::filesystem::file_type::fifo},
      {"a file a crash left", [&] { spit(at, "{\"version\": 2, \"aud"); }, std::filesystem::file_type::regular},
  };
  int port = 9000;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    k.plant();
    Config changed = Config::defaults();
    changed.server.port = ++port;
    std::optional<Status> saved;
    EXPECT_TRUE(testing::returns_without_a_reader([&] { saved.emplace(manager.save(changed)); }, at));
    ASSERT_TRUE(saved);
    EXPECT_TRUE(*saved) << saved->error().report();
    EXPECT_EQ(std::filesystem::symlink_status(path).type(), std::filesystem::file_type::regular);
    EXPECT_EQ(slurp(path), *to_text(changed));
    EXPECT_EQ(std::filesystem::symlink_status(at).type(), k.type);
    EXPECT_EQ(slurp(users_file), "the user's own\n");
    struct stat st {};
    ASSERT_EQ(::stat(users_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    std::filesystem::remove(at);
  }
}

TEST_F(ConfigManagerTest, SaveReportsAnUncreatableFolderBare) {
  std::filesystem::create_directories(dir.path());
  spit(dir / "plain", "x");
  ConfigManager m(dir / "plain" / "sub" / "config.json");
  auto r = m.save(Config::defaults());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().causes().empty());
  EXPECT_NE(r.error().os_code(), 0);
}

TEST_F(ConfigManagerTest, UpdateSavesOnlyValidChanges) {
  auto created = manager.update([](Config&) -> Status { return fail("change refused"); });
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), "change refused");
  EXPECT_TRUE(std::filesystem::exists(path));  // the load already created the default file
  std::string before = slurp(path);

  auto invalid = manager.update([](Config& c) -> Status {
    c.audio.max_concurrent_clips = 0;
    return {};
  });
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "audio.max_concurrent_clips must be between 1 and 32");
  EXPECT_EQ(slurp(path), before);

  auto ok = manager.update([](Config& c) -> Status {
    c.shell.enabled = true;
    return {};
  });
  ASSERT_TRUE(ok);
  EXPECT_TRUE(manager.load()->shell.enabled);
}

TEST_F(ConfigManagerTest, UpdateRefusesAFileWhoseMountVanished) {
  testing::TempDir mount_dir;
  Config c;
  c.filesystem.mounts = {{"docs", mount_dir / "gone", false}};
  ASSERT_TRUE(manager.save(c));
  std::string before = slurp(path);
  auto r = manager.update([](Config& cfg) -> Status {
    cfg.hue.enabled = false;
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "filesystem mount 'docs' path must be an existing directory");
  EXPECT_EQ(slurp(path), before);
}

TEST_F(ConfigManagerTest, WritersWaitForTheLockAndGiveUpWritingNothing) {
  using namespace std::chrono_literals;
  ASSERT_TRUE(manager.load());
  std::string before = slurp(path);
  EXPECT_EQ(manager.lock_path(), path.parent_path() / "config.json.lock");
  auto other = platform::FileLock::acquire(manager.lock_path(), 0ms);  // another writer, midway
  ASSERT_TRUE(other);

  ConfigManager impatient(path, 100ms);
  const std::vector<std::string> chain = {
      "Failed to lock config file: \"" + manager.lock_path().string() + "\"",
      "Resource temporarily unavailable (os error 11)"};
  auto changed = impatient.update([](Config& c) -> Status {
    c.shell.enabled = true;
    return {};
  });
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().chain(), chain);
  auto saved = impatient.save(Config::defaults());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().chain(), chain);
  EXPECT_EQ(slurp(path), before);
  EXPECT_TRUE(impatient.load());  // readers take no lock

  // Creating the missing file or migrating an old one is a write too.
  spit(path, R"({"version": 1})");
  EXPECT_EQ(impatient.load().error().chain(), chain);
  EXPECT_EQ(slurp(path), R"({"version": 1})");
  std::filesystem::remove(path);
  EXPECT_EQ(impatient.load().error().chain(), chain);
  EXPECT_FALSE(std::filesystem::exists(path));

  { auto released = std::move(*other); }
  EXPECT_TRUE(impatient.update([](Config&) -> Status { return {}; }));
  EXPECT_TRUE(std::filesystem::exists(manager.lock_path()));  // never removed
}

TEST_F(ConfigManagerTest, OverlappingUpdatesKeepEveryChange) {
  // Each writer adds its own mount; without the lock the last save would win.
  constexpr int kWriters = 8;
  std::vector<testing::TempDir> dirs(kWriters);
  std::vector<std::thread> writers;
  std::vector<Status> results(kWriters);
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      ConfigManager own(path);  // a manager of its own, as another process has
      auto r = own.update([&](Config& c) -> Status {
        c.filesystem.mounts.push_back({"m" + std::to_string(i), dirs[i].path(), false});
        return {};
      });
      results[i] = r ? Status{} : fail(r.error());
    });
  }
  for (auto& w : writers) w.join();
  for (const auto& r : results) EXPECT_TRUE(r) << r.error().report();
  auto loaded = manager.load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->filesystem.mounts.size(), std::size_t{kWriters});
}

}  // namespace
}  // namespace relay::config
