#include "blocks/terminal/creator.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/text/strings.h"
#include "blocks/terminal/block.h"
#include "blocks/terminal/testing.h"
#include "sdk/block/action/action.h"
#include "sdk/block/api/errors.h"

namespace blocks::terminal {
namespace {

using namespace testing;
namespace fs = std::filesystem;
namespace blk = ::sdk::block;

std::string ReadWhenDone(const fs::path& p) {
  // The program writes a file, then a marker once it is complete.
  fs::path done = p.string() + ".done";
  if (!WaitFor([&] { return fs::exists(done); })) return "timed out waiting for " + p.string();
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) out.push_back(line);
  return out;
}

class CreatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("jov-creator-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "out");
    // A stand-in for the server's executable and its opener link.
    std::ofstream(dir_ / "bin" / "jov") << "#!/bin/sh\n";
    fs::permissions(dir_ / "bin" / "jov", fs::perms::owner_all);
    fs::create_symlink(dir_ / "bin" / "jov", dir_ / "bin" / "jov-open");

    creator_.JovExecutable = (dir_ / "bin" / "jov").string();
    creator_.systemEnvFile = "";
    creator_.terms = TermCache::New(
        base::SystemClock(),
        [this](const base::Context&, const std::string&, const ::internal::environ::List&) {
          ++examined_;
          return ::internal::terminfo::Decision{.Term = "xterm-jovtest"};
        },
        [] { return std::pair<std::string, ::internal::environ::List>{}; });
    std::string home = (dir_ / "home").string();
    creator_.serverEnv = [home] {
      return ::internal::environ::List{"PATH=/usr/bin:/bin", "HOME=" + home, "TMUX=/tmp/tmux,1,0",
                                       "REMOVE_ME=1", "JOV_SESSION=s", "KEEP_ME=k"};
    };
  }
  void TearDown() override {
    for (auto& b : blocks_) (void)b->Close();
    fs::remove_all(dir_);
  }

  base::Result<std::shared_ptr<Block>> Make(const std::string& options,
                                            base::Context ctx = base::Background()) {
    auto b = creator_.Create(ctx, "shell", blk::Options::JSON(options));
    if (!b) return base::Unexpected(b.error());
    auto block = std::dynamic_pointer_cast<Block>(*b);
    blocks_.push_back(block);
    return block;
  }

  std::string Out(std::string_view name) { return (dir_ / "out" / std::string(name)).string(); }

  fs::path dir_;
  Creator creator_;
  int examined_ = 0;
  std::vector<std::shared_ptr<Block>> blocks_;
};

TEST_F(CreatorTest, AShellSeesTheBuiltEnvironmentDirectoryAndSize) {
  blk::Identity id{sdk::apitypes::NewSessionID(), sdk::apitypes::NewBlockID()};
  std::string script = "env > " + Out("env") + "; pwd > " + Out("pwd") + "; stty size > " + Out("size") +
                       "; touch " + Out("env.done") + " " + Out("pwd.done") + " " + Out("size.done") + "; sleep 1000";
  auto b = Make(R"({"shell":"/bin/sh","command":["/bin/sh","-c",)" + base::Quote(script) +
                    R"(],"cwd":"/no/such/dir","env":{"REMOVE_ME":null,"SET_ME":"v","NUM":7}})",
                blk::WithIdentity(base::Background(), id));
  ASSERT_TRUE(b) << b.error().message();
  auto env = Lines(ReadWhenDone(Out("env")));
  auto has = [&](const std::string& entry) { return std::find(env.begin(), env.end(), entry) != env.end(); };
  auto named = [&](const std::string& name) {
    return std::any_of(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(name + "="); });
  };
  EXPECT_TRUE(has("TERM=xterm-jovtest"));
  EXPECT_TRUE(has("COLORTERM=truecolor"));
  EXPECT_TRUE(has("TERM_PROGRAM=jov"));
  EXPECT_TRUE(has("JOV_BLOCK=" + id.BlockID.String()));
  EXPECT_TRUE(has("JOV_BIN_DIR=" + (dir_ / "bin").string()));
  EXPECT_TRUE(has("BROWSER=jov-open"));
  EXPECT_TRUE(has("SET_ME=v"));
  EXPECT_TRUE(has("NUM=7"));
  EXPECT_TRUE(has("KEEP_ME=k"));
  EXPECT_FALSE(named("REMOVE_ME"));
  EXPECT_FALSE(named("TMUX"));
  EXPECT_FALSE(named("JOV_SESSION"));
  EXPECT_EQ(base::TrimSpace(ReadWhenDone(Out("pwd"))), (dir_ / "home").string()) << "the unusable cwd falls back";
  EXPECT_EQ(base::TrimSpace(ReadWhenDone(Out("size"))), "24 80");
  EXPECT_EQ(examined_, 1);
}

TEST_F(CreatorTest, ATrampolinedCommandGetsItsArgumentsUnchanged) {
  const std::vector<std::string> args = {"a b", "it's", "$HOME", "\"q\"", "`x`", "", "*"};
  std::string script = "printf '%s\\n' \"$@\" > " + Out("args") + "; touch " + Out("args.done") + "; sleep 1000";
  std::string cmd = R"(["/bin/sh","-c",)" + base::Quote(script) + R"(,"argv0")";
  for (const auto& a : args) cmd += "," + base::Quote(a);
  cmd += "]";
  for (std::string shell : {"/bin/sh", "bash"}) {
    if (shell == "bash" && !fs::exists("/bin/bash")) continue;
    fs::remove(Out("args"));
    fs::remove(Out("args.done"));
    auto b = Make(R"({"shell":")" + shell + R"(","command":)" + cmd + "}");
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(Lines(ReadWhenDone(Out("args"))), args) << shell;
  }
  fs::remove(Out("args"));
  fs::remove(Out("args.done"));
  auto direct = Make(R"({"shell":" none ","command":)" + cmd + "}");
  ASSERT_TRUE(direct) << direct.error().message();
  EXPECT_EQ(Lines(ReadWhenDone(Out("args"))), args) << "no shell";
}

TEST_F(CreatorTest, Refusals) {
  struct Case {
    std::string flavor, options, want;
    bool input;
  } cases[] = {
      {"tab", "{}", R"(unknown terminal flavor "tab")", false},
      {"shell", R"({"command":["x"],"args":["y"]})",
       "validating shell options: command and args are mutually exclusive", true},
      {"shell", R"({"interactive":true})",
       "validating shell options: interactive applies only to a command run through a shell", true},
      {"shell", R"({"interactive":true,"shell":" none ","command":["x"]})",
       "validating shell options: interactive applies only to a command run through a shell", true},
      {"shell", R"({"env":{"":"x"}})", "validating shell options: env has a variable with an empty name", true},
      {"shell", R"({"env":{"A":true}})",
       "validating shell options: env A must be a string, a number, or null or false to remove it, got true", true},
      {"shell", R"({"size":{"columns":0,"rows":10}})",
       "validating shell options: columns must be between 1 and 65535", true},
      {"shell", R"({"shell":"none","command":["/no/such/program"]})", "creating terminal: ", false},
  };
  for (const auto& c : cases) {
    auto b = creator_.Create(base::Background(), c.flavor, blk::Options::JSON(c.options));
    ASSERT_FALSE(b) << c.options;
    EXPECT_TRUE(b.error().message().starts_with(c.want)) << b.error().message();
    EXPECT_EQ(base::Is(b.error(), blk::api::ErrInvalidInput), c.input) << c.options;
  }
  auto [done, cancel] = base::WithCancel(base::Background());
  cancel();
  auto b = creator_.Create(done, "shell", blk::Options());
  ASSERT_FALSE(b);
  EXPECT_TRUE(base::Is(b.error(), base::ErrCanceled));
}

TEST_F(CreatorTest, TheCreatingClientsWishesBecomeItsProposal) {
  auto client = sdk::apitypes::NewClientID();
  auto ctx = blk::action::WithCaller(base::Background(), blk::action::Caller{.ClientID = client});
  auto sized = Make(R"({"shell":"none","command":["/bin/sleep","1000"],"size":{"columns":100,"rows":30}})", ctx);
  ASSERT_TRUE(sized) << sized.error().message();
  EXPECT_TRUE((*sized)->hasProposalForTest(client));
  auto plain = Make(R"({"shell":"none","command":["/bin/sleep","1000"]})", ctx);
  ASSERT_TRUE(plain);
  EXPECT_FALSE((*plain)->hasProposalForTest(client)) << "nothing wished";
  auto noClient = Make(R"({"shell":"none","command":["/bin/sleep","1000"],"theme":{"foreground":"#ffffff"}})");
  ASSERT_TRUE(noClient);
  EXPECT_FALSE((*noClient)->hasProposalForTest(client));
  EXPECT_EQ(examined_, 1) << "three creations, one examination";
}

TEST_F(CreatorTest, SizesAndImageLimits) {
  struct Case {
    std::string options;
    int64_t kitty;
    term::Size size;
    uint64_t wantKitty;
  } cases[] = {
      {"{}", 0, {24, 80, 8, 16}, uint64_t{134217728}},
      {R"({"size":{"columns":100,"rows":30}})", -1, {30, 100, 8, 16}, 0},
      {R"({"size":{"columns":100,"rows":30,"cell_width_px":9,"cell_height_px":18}})", 5, {30, 100, 9, 18}, 5},
  };
  for (const auto& c : cases) {
    creator_.MaxKittyImageBytes = c.kitty;
    std::string opts = c.options;
    opts.insert(1, std::string(R"("shell":"none","command":["/bin/sleep","1000"])") + (opts.size() > 2 ? "," : ""));
    auto b = Make(opts);
    ASSERT_TRUE(b) << opts << ": " << b.error().message();
    auto& local = (*b)->terminal()->localForTest();
    EXPECT_EQ(local.Size(), c.size) << opts;
    EXPECT_EQ(local.MaxKittyImageBytes(), c.wantKitty) << opts;
  }
  const std::vector<std::string> hostile = {R"({"size":{"columns":1e400,"rows":1}})", R"({"env":[1,2]})", "[",
                                            R"({"shell":7})", std::string(100000, '[')};
  for (const auto& h : hostile) {
    EXPECT_FALSE(creator_.Create(base::Background(), "shell", blk::Options::JSON(h))) << h.substr(0, 40);
  }
}

TEST_F(CreatorTest, DescriptionAndOptionsSchema) {
  EXPECT_EQ(creator_.Describe().Title, "Terminal");
  auto flavors = creator_.Flavors();
  ASSERT_EQ(flavors.size(), 1u);
  EXPECT_EQ(flavors["shell"].Title, "Shell");
  auto text = ::internal::jsonschema::Write(*flavors["shell"].Spec);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("anyOf":[{"type":["string","number","null"]},{"const":false}])"), std::string::npos) << *text;
  EXPECT_NE(text->find(R"("default":true)"), std::string::npos) << *text;
  EXPECT_NE(text->find(R"("default":250)"), std::string::npos) << *text;
}

// Terminals made at once under a real cgroup manager each start in their
// own group: a creation's sweep never takes another's group away.
TEST_F(CreatorTest, ConcurrentCreationsStartInTheirGroups) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to manage cgroups";
  auto mount = ::internal::cgroup::MountPoint();
  auto own = ::internal::cgroup::OwnGroup();
  if (!mount || !own) GTEST_SKIP() << "no cgroup2 mount here";
  std::string path = *mount + (*own == "/" ? "" : *own) + "/jov-creator-test-" + std::to_string(getpid());
  if (mkdir(path.c_str(), 0755) != 0) GTEST_SKIP() << "cgroup2 at " << path << " is not writable";
  auto manager = ::internal::cgroup::Manager::Open(path, {});
  if (!manager) {
    rmdir(path.c_str());
    GTEST_SKIP() << "cgroup manager: " << manager.error().message();
  }
  creator_.Cgroups = *manager;
  constexpr int kN = 8;
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<Block>> made(kN);
  std::vector<blk::Identity> ids(kN);
  for (int i = 0; i < kN; ++i) {
    ids[i] = {sdk::apitypes::NewSessionID(), sdk::apitypes::NewBlockID()};
    threads.emplace_back([&, i] {
      auto b = creator_.Create(blk::WithIdentity(base::Background(), ids[i]), "shell",
                               blk::Options::JSON(R"({"shell":"none","command":["/bin/sleep","1000"]})"));
      if (b) made[i] = std::dynamic_pointer_cast<Block>(*b);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kN; ++i) {
    ASSERT_TRUE(made[i]);
    std::ifstream in("/proc/" + std::to_string(made[i]->terminal()->ChildPID()) + "/cgroup");
    std::string line, group;
    while (std::getline(in, line))
      if (line.starts_with("0::")) group = line.substr(3);
    std::string id = ids[i].BlockID.String();
    if (id.starts_with("block:")) id.erase(0, 6);
    EXPECT_TRUE(group.ends_with("/terminal-" + id)) << group;
    (void)made[i]->Close();
  }
  (void)(*manager)->Close();
  std::system(("find " + path + " -mindepth 1 -depth -type d -exec rmdir {} + 2>/dev/null").c_str());
  rmdir(path.c_str());
}

}  // namespace
}  // namespace blocks::terminal
