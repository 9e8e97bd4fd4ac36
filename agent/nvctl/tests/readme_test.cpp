// The commands the READMEs show run as written on a machine that has
// nothing yet: each file's shell blocks, in order, as one script, from the
// top of the repository, with a home of its own and a network of its own
// (the registrar listens on its fixed ports there). Marks that keep a block
// out: `text` (shown, not typed) and `sh norun` (building the project).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "config/agentconfig.h"
#include "testing/builtin_registrar.h"
#include "testing/testing.h"

namespace nv {
namespace {

namespace fs = std::filesystem;
using testing::ReadFileOr;
using testing::TempDir;

struct Block {
  int line = 0;  // where its fence opens
  std::string text;
};

// The blocks of `markdown` that are meant to be typed.
std::vector<Block> ShellBlocks(const std::string& markdown) {
  std::vector<Block> out;
  std::istringstream in(markdown);
  std::string l;
  int n = 0;
  std::optional<Block> open;
  bool skipping = false;
  while (std::getline(in, l)) {
    ++n;
    if (!l.starts_with("```")) {
      if (open) open->text += l + "\n";
      continue;
    }
    if (open || skipping) {  // a closing fence
      if (open) out.push_back(*open);
      open.reset();
      skipping = false;
      continue;
    }
    std::istringstream info(l.substr(3));
    std::string lang, mark;
    info >> lang >> mark;
    const bool shell = lang.empty() || lang == "sh" || lang == "bash" || lang == "shell";
    if (shell && mark != "norun")
      open = Block{n, {}};
    else
      skipping = true;
  }
  EXPECT_FALSE(open || skipping) << "a fence is not closed";
  return out;
}

TEST(Readme, BlockMarksAreRead) {
  const std::string md =
      "intro\n```sh\necho one\n```\n"
      "```text\nnot a command\n```\n"
      "```\necho two\n```\n"
      "```sh norun\nmake world\n```\n"
      "```bash\necho three\n```\n"
      "```toml\nkey = 1\n```\n";
  auto blocks = ShellBlocks(md);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].text, "echo one\n");
  EXPECT_EQ(blocks[0].line, 2);
  EXPECT_EQ(blocks[1].text, "echo two\n");
  EXPECT_EQ(blocks[2].text, "echo three\n");
}

struct Outcome {
  int status = -1;
  std::string out, err, home;
};

// Runs the shell blocks of `file` (relative to the source tree) as one
// script; nullopt when it has none.
std::optional<Outcome> RunBlocks(const std::string& file, TempDir& top, TempDir& home) {
  const std::string source = NV_SOURCE_ROOT;
  const std::string md = ReadFileOr(source + "/" + file, "<missing>");
  EXPECT_NE(md, "<missing>") << file;
  auto blocks = ShellBlocks(md);
  if (blocks.empty()) return std::nullopt;

  // The top of a repository whose build is this one: build/release holds
  // these programs and the registrar keys they were built to pin.
  const std::string bin_dir = fs::path(testing::BinPath("nvctl")).parent_path();
  for (const auto& e : fs::directory_iterator(source))
    if (e.path().filename() != "build") fs::create_directory_symlink(e.path(), top / e.path().filename().string());
  fs::create_directory(top / "build");
  fs::create_directory_symlink(fs::path(bin_dir).parent_path(), top / "build/release");

  // Whatever a block leaves running ends with the script.
  std::string script = "set -euo pipefail\ntrap 'kill $(jobs -p) 2>/dev/null || true; wait' EXIT\ncd " + top.path() +
                       "\n";
  for (const auto& b : blocks) script += "# " + file + ":" + std::to_string(b.line) + "\nset -x\n" + b.text;
  testing::Child::Options opts;
  opts.args = {"-c", script};
  opts.env = {{"HOME", home.path()}, {"XDG_RUNTIME_DIR", home / "run"}, {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
  opts.unset_env = {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "NV_BIN_DIR"};
  ::mkdir((home / "run").c_str(), 0700);
  auto r = testing::Run("/bin/bash", opts, std::chrono::seconds(120));
  return Outcome{r.status, r.out, r.err, home.path()};
}

class ReadmeRuns : public ::testing::TestWithParam<std::string> {};

TEST_P(ReadmeRuns, AsWrittenOnAFreshMachine) {
  if (::getuid() != 0 || !testing::PrivateLoopback()) GTEST_SKIP() << "needs root for a network namespace";
  TempDir top, home;
  auto r = RunBlocks(GetParam(), top, home);
  if (!r) GTEST_SKIP() << GetParam() << " has no shell blocks";
  EXPECT_EQ(r->status, 0) << "out:\n" << r->out << "err:\n" << r->err;
}

INSTANTIATE_TEST_SUITE_P(Files, ReadmeRuns, ::testing::Values("registrar/README.md", "docs/architecture.md",
                                                              "docs/peer-protocol.md"),
                         [](const auto& info) {
                           std::string n = info.param;
                           for (char& c : n)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

// The main README runs, and its walk-through leaves what it says it does: a share
// folder made with its parents, an enrolled machine that serves.
TEST(Readme, MainWalkThroughLeavesWhatItSays) {
  if (::getuid() != 0 || !testing::PrivateLoopback()) GTEST_SKIP() << "needs root for a network namespace";
  TempDir top, home;
  auto r = RunBlocks("README.md", top, home);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 0) << "out:\n" << r->out << "err:\n" << r->err;
  AgentConfig cfg = MUST(ReadAgentConfig(home / ".config/Nuvela/agentd.toml"));
  EXPECT_EQ(cfg.email, "you@example.org");
  EXPECT_EQ(cfg.agent_id, "pc1");
  ASSERT_TRUE(cfg.server);
  EXPECT_TRUE(cfg.server->enabled);
  ASSERT_EQ(cfg.server->shares.size(), 1u);
  EXPECT_EQ(cfg.server->shares[0].path, home / "backups/docs");
  struct stat st;
  ASSERT_EQ(::stat((home / "backups/docs").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Every program the script started has ended.
  EXPECT_NE(ReadFileOr(home / ".config/Nuvela/logs/nv-agentd.log").find("[agentd] Stopped"), std::string::npos);
}

}  // namespace
}  // namespace nv
