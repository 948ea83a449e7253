// Program resume through a real terminal: a creator whose program resume
// is on, a shell on a real pty, and a program in it that reports itself.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/fs/files.h"
#include "base/json/json.h"
#include "blocks/terminal/block.h"
#include "blocks/terminal/creator.h"
#include "blocks/terminal/internal/savedstate/savedstate.h"
#include "blocks/terminal/resume.h"
#include "blocks/terminal/testing.h"
#include "internal/programresume/programresume.h"
#include "internal/programresume/resumerules/fixture_test.h"
#include "sdk/fsx/fsx.h"

namespace blocks::terminal {
namespace {

// Started under the name "demo", this test program reports itself to its
// terminal as "demo", says so, and exits after the next line it reads.
// With RESUME_DEMO_FILE it writes the report into that file instead and
// exits; RESUME_DEMO_AGE makes the report that many seconds old and
// RESUME_DEMO_PID names another process.
const bool kResumeDemoProgram = [] {
  std::ifstream in("/proc/self/cmdline");
  std::string argv0;
  std::getline(in, argv0, '\0');
  if (base::Base(argv0) != "demo") return false;
  const char* token = std::getenv("OSC7577_TOKEN");
  char cwd[4096];
  if (!token || !::getcwd(cwd, sizeof cwd)) ::_exit(2);
  const char* file = std::getenv("RESUME_DEMO_FILE");
  const char* age = std::getenv("RESUME_DEMO_AGE");
  const char* pid = std::getenv("RESUME_DEMO_PID");
  const base::Time at = base::Now().Add(-std::chrono::seconds(age ? std::atoi(age) : 0));
  auto seq = ::internal::programresume::Sequence(token, pid ? std::atoi(pid) : ::getpid(), at, false,
                                                 std::vector<std::string>{"demo"}, cwd);
  if (!seq) ::_exit(3);
  if (file) {
    std::ofstream(file, std::ios::binary) << *seq;
    ::_exit(0);
  }
  const std::string out = *seq + "demo ready\r\n";
  if (::write(1, out.data(), out.size()) != ssize_t(out.size())) ::_exit(4);
  for (char c = 0; ::read(0, &c, 1) == 1 && c != '\n';) {
  }
  ::_exit(0);
}();

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ResumePtyTest, AReportedProgramIsListedTrustedChosenAndSaved) {
  std::string tmpl = (fs::temp_directory_path() / "jov-resumepty-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string dir = tmpl;
  fs::create_directories(dir + "/bin");
  fs::create_symlink(fs::read_symlink("/proc/self/exe"), dir + "/bin/demo");

  auto current = std::make_shared<resumerules::Current>();
  current->Store(resumerules::testing::Lines()
                     .Set(1, "resume.defaults", "false")
                     .Set(2, "resume.trust.demo", R"({"command":["demo"]})")
                     .Compile());
  auto service = std::make_shared<ProgramResumeService>(current);
  service->enabled = [](bool saves) { return saves; };  // also as root
  Creator creator;
  creator.SavesSessions = [] { return true; };
  creator.Resume = service;
  creator.systemEnvFile = "";
  creator.terms = TermCache::New(
      base::SystemClock(),
      [](const base::Context&, const std::string&, const ::internal::environ::List&) {
        return ::internal::terminfo::Decision{.Term = "xterm-256color"};
      },
      [] { return std::pair<std::string, ::internal::environ::List>{}; });
  creator.serverEnv = [dir] {
    return ::internal::environ::List{"PATH=" + dir + "/bin:/usr/bin:/bin", "HOME=" + dir,
                                     "ASAN_OPTIONS=detect_leaks=0"};
  };
  auto made = creator.Create(base::Background(), "shell",
                             sdk::block::Options::JSON(R"({"shell":"/bin/sh","cwd":)" + base::Quote(dir) + "}"));
  ASSERT_TRUE(made) << made.error().message();
  auto block = std::dynamic_pointer_cast<Block>(*made);
  testing::Collector got;
  block->SetEmitter(got.ch());
  auto list = [&] {
    auto r = block->programResumeRecordsAPI(base::Background(), {});
    EXPECT_TRUE(r);
    return r ? *base::json::Marshal(*r) : std::string();
  };
  EXPECT_EQ(list(), R"({"records":[]})");
  auto screen = [&] {
    auto r = block->formatAPI(base::Background(), FormatReq{});
    return r ? base::json::Marshal(*r).value_or("") : r.error().message();
  };

  // Reports that pass through the terminal without being a program's own:
  // an hour-old one naming the shell, in a file's contents (a fresh one
  // would set a record), and one naming a process that does not run in the
  // terminal. Neither sets a record or sends an event.
  const std::string demo = dir + "/bin/demo";
  ASSERT_TRUE(block->writeAPI(base::Background(),
                              WriteReq{"RESUME_DEMO_FILE=" + dir + "/old RESUME_DEMO_AGE=3600 RESUME_DEMO_PID=$$ " + demo +
                                       "; RESUME_DEMO_FILE=" + dir + "/other RESUME_DEMO_PID=1 " + demo + "; cat " +
                                       dir + "/old " + dir + "/other; echo hostile-$((1+1))\r"}));
  ASSERT_TRUE(testing::WaitFor([&] { return screen().find("hostile-2") != std::string::npos; }, 30s)) << screen();
  EXPECT_EQ(list(), R"({"records":[]})");

  ASSERT_TRUE(block->writeAPI(base::Background(), WriteReq{demo + "\r"}));
  std::string records;
  ASSERT_TRUE(testing::WaitFor([&] { return (records = list()).find(R"("trusted":true)") != std::string::npos; },
                               30s))
      << records << "\n" << screen();
  EXPECT_NE(records.find(R"("program":"demo","cwd":)" + base::Quote(dir)), std::string::npos) << records;
  EXPECT_NE(records.find(R"("chosen":true,"trusted":true,"rule":"demo","command":["demo"]})"), std::string::npos)
      << records;
  EXPECT_EQ(records.find("reported_command"), std::string::npos) << records;

  ASSERT_TRUE(testing::WaitFor([&] {
    for (const auto& p : got.Payloads("program_resume_changed"))
      if (p.find(R"("trusted":true)") != std::string::npos) return true;
    return false;
  }));
  const auto changed = got.Payloads("program_resume_changed");
  ASSERT_FALSE(changed.empty());
  EXPECT_NE(changed.front().find(R"("reason":"report")"), std::string::npos) << changed.front();
  // The event's list picked the record, so the snapshot saves it.
  ASSERT_TRUE(testing::WaitFor([&] { return got.WaitName("checkpoint", 0ms); }));
  auto saved = sdk::fsx::DirFS(dir + "/saved");
  fs::create_directories(dir + "/saved");
  ASSERT_FALSE(block->Snapshot(base::Background(), *saved));
  auto state = internal::savedstate::Read(saved.get());
  ASSERT_TRUE(state) << state.error().message();
  ASSERT_TRUE(state->Resume.has_value());
  EXPECT_EQ(state->Resume->Command, std::vector<std::string>{"demo"});
  EXPECT_EQ(state->Resume->Rule, "demo");
  EXPECT_EQ(state->Resume->Dir, dir);
  EXPECT_EQ(state->Resume->DirSource, "report");

  // Once the program has exited, its record goes.
  ASSERT_TRUE(block->writeAPI(base::Background(), WriteReq{"q\r"}));
  ASSERT_TRUE(testing::WaitFor([&] { return (records = list()) == R"({"records":[]})"; }, 30s)) << records;
  ASSERT_TRUE(testing::WaitFor([&] {
    for (const auto& p : got.Payloads("program_resume_changed"))
      if (p.find(R"("reason":"owner_exited")") != std::string::npos) return true;
    return false;
  }));
  ASSERT_FALSE(block->Snapshot(base::Background(), *saved));
  state = internal::savedstate::Read(saved.get());
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->Resume.has_value());
  (void)block->Close();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace blocks::terminal
