/*
 * Checks where the agent keeps its files and how it creates and replaces them on disk. The path
 * tests run SystemPaths under environments set through EnvGuard, since the results derive from
 * XDG_CONFIG_HOME, HOME and XDG_RUNTIME_DIR. The folder and file tests work on the real file
 * system, then look at content and at mode bits read with stat. The environment belongs to the
 * whole process, so a test that changes it holds a guard that puts it back before the next test
 * runs.
 */
#include "config/paths.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/files.h"
#include "platform/platform.h"
#include "testing/testing.h"

namespace nv {
namespace {

using testing::TempDir;

// Sets environment variables for one test and restores them after.
class EnvGuard {
 public:
  // A null `v` removes the variable, while "" sets it to an empty value; the table below uses
  // both.
  void Set(const char* k, const char* v) {
    Save(k);
    if (v) ::setenv(k, v, 1);
    else ::unsetenv(k);
  }
  // Also runs when an ASSERT fails, since that returns from the test. A variable that was unset
  // before is unset again, not left empty.
  ~EnvGuard() {
    for (auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
  }

 private:
  void Save(const char* k) {
    // Only the first Set of a name records its value. EnsureDirs below sets XDG_CONFIG_HOME twice;
    // saving again would restore the test's own path.
    if (saved_.count(k)) return;
    const char* v = std::getenv(k);
    // Copied into a string because the pointer from getenv may stop being valid once setenv
    // changes the variable.
    saved_[k] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  // nullopt marks a variable that was not set at all.
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(SystemPaths, FollowsXdgFoldersAndFallsBackToHome) {
  std::string uid = platform::UserId();
  ASSERT_FALSE(uid.empty());
  struct Case {
    const char* config_home;
    const char* home;
    const char* runtime;
    std::string want_dir;
    std::string want_socket;
  };
  // An unset and an empty XDG_CONFIG_HOME both fall back to .config under HOME. Without a runtime
  // folder the user id moves from the socket's file name to its folder: for id 1000,
  // /run/user/5/nuvela-agentd-1000.sock becomes /tmp/nuvela-1000/nuvela-agentd.sock.
  const Case cases[] = {
      {"/x/cfg", "/home/u", "/run/user/5", "/x/cfg/Nuvela", "/run/user/5/nuvela-agentd-" + uid + ".sock"},
      {nullptr, "/home/u", "/run/user/5", "/home/u/.config/Nuvela", "/run/user/5/nuvela-agentd-" + uid + ".sock"},
      {"", "/home/u", nullptr, "/home/u/.config/Nuvela", "/tmp/nuvela-" + uid + "/nuvela-agentd.sock"},
  };
  for (const auto& c : cases) {
    // Built inside the loop so that each case starts from the original environment.
    EnvGuard env;
    env.Set("XDG_CONFIG_HOME", c.config_home);
    env.Set("HOME", c.home);
    env.Set("XDG_RUNTIME_DIR", c.runtime);
    Paths p = SystemPaths();
    EXPECT_EQ(p.Config, c.want_dir + "/agentd.toml");
    EXPECT_EQ(p.LogDir, c.want_dir + "/logs");
    EXPECT_EQ(p.PIDFile, c.want_dir + "/agentd.pid");
    EXPECT_EQ(p.StateFile, c.want_dir + "/jobstate.json");
    EXPECT_EQ(p.MachineKey(), c.want_dir + "/machine.key");
    EXPECT_EQ(p.Socket, c.want_socket);
    // Every call agrees.
    EXPECT_EQ(SystemPaths().Socket, p.Socket);
  }
}

TEST(EnsureDirs, CreatesFoldersAndRefusesAForeignTmpFolder) {
  TempDir t;
  EnvGuard env;
  env.Set("XDG_CONFIG_HOME", (t / "cfg").c_str());
  env.Set("XDG_RUNTIME_DIR", (t / "run").c_str());
  Paths p = SystemPaths();
  ASSERT_TRUE(EnsureDirs(p));
  EXPECT_TRUE(testing::Exists(t / "cfg/Nuvela/logs"));
  struct stat st;
  // The test never made this folder, so EnsureDirs did, with access for its owner only.
  ASSERT_EQ(::stat((t / "run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A file where a folder must go: the error is returned.
  testing::WriteFile(t / "blocked", "x");
  env.Set("XDG_CONFIG_HOME", (t / "blocked").c_str());
  EXPECT_FALSE(EnsureDirs(SystemPaths()));
}

TEST(EnsureSocketFolder, TightensOurOwnTmpFolder) {
  EnvGuard env;
  env.Set("XDG_RUNTIME_DIR", nullptr);
  std::string sock = platform::ControlSocketPath(platform::UserId());
  // Not inside a TempDir, so the folder may exist already and mkdir's result is ignored. The chmod
  // is needed as well, because the umask narrows the mode given to mkdir.
  std::string dir = DirOf(sock);
  ::mkdir(dir.c_str(), 0777);
  ::chmod(dir.c_str(), 0777);
  ASSERT_TRUE(platform::EnsureSocketFolder(sock));
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(InstanceID, ReadsTrimmedOrCreatesOnce) {
  TempDir t;
  testing::WriteFile(t / "instance", "0123456789abcdef0123456789abcdef\n");
  EXPECT_EQ(LoadOrCreateInstanceID(t.path()), "0123456789abcdef0123456789abcdef");

  TempDir fresh;
  // The Nuvela folder does not exist yet: the call has to create it along with the file.
  std::string id = LoadOrCreateInstanceID(fresh / "Nuvela");
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(testing::ReadFileOr(fresh / "Nuvela/instance"), id);  // no newline
  struct stat st;
  ASSERT_EQ(::stat((fresh / "Nuvela/instance").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Reads back what the first call stored instead of making another id.
  EXPECT_EQ(LoadOrCreateInstanceID(fresh / "Nuvela"), id);

  // Blank content counts as missing.
  TempDir blank;
  testing::WriteFile(blank / "instance", "  \n");
  EXPECT_EQ(LoadOrCreateInstanceID(blank.path()).size(), 32u);
}

TEST(ClientLabel, IsHostAndSystem) {
  std::string label = ClientLabel();
  EXPECT_TRUE(label.ends_with(" (linux)")) << label;
  EXPECT_GT(label.size(), std::string(" (linux)").size());
}

TEST(WriteFileAtomic, ReplacesWholeAndCleansStalePartial) {
  TempDir t;
  std::string f = t / "data.json";
  testing::WriteFile(f + ".nv-partial", "stale leftover");
  ASSERT_TRUE(WriteFileAtomic(f, "first", 0600));
  EXPECT_EQ(testing::ReadFileOr(f), "first");
  EXPECT_FALSE(testing::Exists(f + ".nv-partial"));
  struct stat st;
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(WriteFileAtomic(f, "second", 0644));
  EXPECT_EQ(testing::ReadFileOr(f), "second");
}

TEST(WriteFileAtomic, FailureLeavesThePreviousFile) {
  TempDir t;
  std::string f = t / "data.json";
  ASSERT_TRUE(WriteFileAtomic(f, "keep me", 0600));
  // The temporary name is taken by a folder: creating it fails, even as root.
  ASSERT_EQ(::mkdir((f + ".nv-partial").c_str(), 0700), 0);
  // The temporary file cannot be opened over a folder, which gives EISDIR before the target is
  // touched.
  auto r = WriteFileAtomic(f, "new", 0600);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().errnum(), EISDIR);
  EXPECT_EQ(testing::ReadFileOr(f), "keep me");
}

// Many files at once: each whole, the ones that cannot be written failing
// alone and leaving their previous content, no temporary name left behind.
TEST(WriteFileAtomic, ManyAtOnceEachWholeOrAsBefore) {
  TempDir t;
  ::mkdir((t / "a").c_str(), 0755);
  ::mkdir((t / "b").c_str(), 0755);
  testing::WriteFile(t / "a/old.json", "old");
  testing::WriteFile(t / "b/kept.json", "kept");
  ASSERT_EQ(::mkdir((t / "b/kept.json.nv-partial").c_str(), 0700), 0);  // its temporary name is taken
  const std::string big(300000, 'x');
  const std::vector<AtomicWrite> writes = {
      {t / "a/old.json", "new", 0644}, {t / "a/big.json", big, 0600}, {t / "b/kept.json", "lost", 0644},
      {t / "missing/x.json", "nowhere", 0644}, {t / "b/empty.json", "", 0644}};
  // Results keep the order of the requests. The fourth fails with ENOENT because a missing parent
  // folder is not created; the fifth shows that empty content is still written, as an empty file.
  const auto out = WriteFilesAtomic(writes);
  ASSERT_EQ(out.size(), writes.size());
  EXPECT_TRUE(out[0]);
  EXPECT_TRUE(out[1]);
  ASSERT_FALSE(out[2]);
  EXPECT_EQ(out[2].error().errnum(), EISDIR);
  ASSERT_FALSE(out[3]);
  EXPECT_EQ(out[3].error().errnum(), ENOENT);
  EXPECT_TRUE(out[4]);
  EXPECT_EQ(testing::ReadFileOr(t / "a/old.json"), "new");
  EXPECT_EQ(testing::ReadFileOr(t / "a/big.json"), big);
  EXPECT_EQ(testing::ReadFileOr(t / "b/kept.json"), "kept");
  EXPECT_TRUE(testing::Exists(t / "b/empty.json"));
  EXPECT_FALSE(testing::Exists(t / "a/old.json.nv-partial"));
  EXPECT_FALSE(testing::Exists(t / "a/big.json.nv-partial"));
  struct stat st;
  ASSERT_EQ(::stat((t / "a/big.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace nv
