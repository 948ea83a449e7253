/*
 * Checks the exact JSON text, the outcome for damaged input and the choice of directory, mostly
 * with tables of cases run through Decode and State::Dir. The last test works in a real directory
 * under the temp folder, so Write and Read are covered with actual files.
 */
#include "blocks/terminal/internal/savedstate/savedstate.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/fs/files.h"

namespace blocks::terminal::internal::savedstate {
namespace {

TEST(SavedStateTest, EncodeWritesMembersInOrderAndLeavesOutEmptyOnes) {
  EXPECT_EQ(*Encode(State{}), R"({"version":1})");
  State s;
  s.Pwd = "file://h/tmp";
  s.ProcessCwd = "/tmp";
  s.Size = Size{100, 30};
  // Rule and Source stay empty, so the text expected below also shows that they leave no trace
  // between dir_source, time and env.
  s.Resume = Resume{.Command = {"vim", "a b"}, .Dir = "/x", .DirSource = "process", .Time = 5, .Env = {"A=1"}};
  EXPECT_EQ(*Encode(s),
            R"({"version":1,"pwd":"file://h/tmp","process_cwd":"/tmp","size":{"cols":100,"rows":30},)"
            R"("resume":{"command":["vim","a b"],"dir":"/x","dir_source":"process","time":5,"env":["A=1"]}})");
  // Holds because nothing in s is a value Decode would change: dir_source is "process" beside a
  // non-empty dir, and the env string has its '='.
  EXPECT_EQ(*Decode(*Encode(s)), s);
  // Only the encoded text is checked, as Decode would drop a resume with an empty command.
  s.Resume = Resume{.Command = {}};
  EXPECT_NE(Encode(s)->find(R"("resume":{"command":[]})"), std::string::npos);
}

TEST(SavedStateTest, DecodeRefusesOnlyWhatItCannotRead) {
  struct Case {
    std::string text, err;
  };
  // The version 7 case has a valid pwd, which does not save it: the version is checked before the
  // other members are read. The last case nests 5000 balanced arrays and is refused whether the
  // parser stops at the depth or Decode at the outer array.
  for (const Case& c : std::vector<Case>{
           {"null", "decoding state.json: got null, want an object"},
           {R"({"version":2})", "decoding state.json: version 2 is newer than version 1, the newest this release reads"},
           {R"({"version":7,"pwd":"/x"})", "decoding state.json: version 7 is newer than version 1, the newest this release reads"},
           {"[1]", "decoding state.json: "},
           {"{", "decoding state.json: "},
           {std::string(5000, '[') + std::string(5000, ']'), "decoding state.json: "},
       }) {
    auto got = Decode(c.text);
    ASSERT_FALSE(got) << c.text.substr(0, 40);
    EXPECT_TRUE(got.error().message().starts_with(c.err)) << got.error().message();
  }
}

TEST(SavedStateTest, DecodeZeroesBadMembersAndDropsABadResumeWhole) {
  struct Case {
    std::string text;
    State want;
  };
  const Resume plain{.Command = {"top"}};
  // Two outcomes appear here: a bad optional member loses just itself, while a bad command or env
  // loses the resume and the rest still decodes. A dir_source without a dir vanishes, and an
  // unknown one beside a dir becomes "report".
  for (const Case& c : std::vector<Case>{
           {R"({"pwd":"/a"})", State{.Pwd = "/a"}},
           {R"({"version":0,"pwd":"/a"})", State{.Pwd = "/a"}},
           {R"({"version":"9","pwd":"/a"})", State{.Pwd = "/a"}},
           {R"({"version":1.5,"pwd":"/a"})", State{.Pwd = "/a"}},
           {R"({"version":1,"size":"80x24","pwd":"/a"})", State{.Pwd = "/a"}},
           {R"({"size":{"cols":-1,"rows":30}})", State{.Size = Size{0, 30}}},
           {R"({"pwd":5,"process_cwd":["x"]})", State{}},
           {R"({"resume":{"command":["top"],"env":["=x"]}})", State{}},
           {R"({"resume":{"command":["top"],"env":["noequals"]}})", State{}},
           {R"({"resume":{"command":["top"],"env":[1]}})", State{}},
           {R"({"resume":{"command":[]}})", State{}},
           {R"({"resume":{"command":"top"}})", State{}},
           {R"({"resume":{"command":["top",2]}})", State{}},
           {R"({"resume":"top"})", State{}},
           {R"({"resume":{"command":["top"],"env":[]}})", State{.Resume = plain}},
           {R"({"resume":{"command":["top"],"time":"x","rule":3}})", State{.Resume = plain}},
           {R"({"resume":{"command":["top"],"dir_source":"process"}})", State{.Resume = plain}},
           {R"({"resume":{"command":["top"],"dir":"/d","dir_source":"tool"}})",
            State{.Resume = Resume{.Command = {"top"}, .Dir = "/d", .DirSource = "report"}}},
           {R"({"resume":{"command":["top"],"dir":"/d","dir_source":"process","env":["A=b=c"]}})",
            State{.Resume = Resume{.Command = {"top"}, .Dir = "/d", .DirSource = "process", .Env = {"A=b=c"}}}},
       }) {
    auto got = Decode(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(SavedStateTest, DirPrefersAnAbsolutePwdThenALocalURLThenTheProcessDirectory) {
  struct Case {
    std::string pwd, processCwd, host, want;
  };
  for (const Case& c : std::vector<Case>{
           {"/home/u", "/p", "box", "/home/u"},
           {"file://localhost/C:/work", "/p", "box", "/C:/work"},
           {"file://LOCALHOST:8/tmp/a%20b/../c", "/p", "box", "/tmp/c"},
           {"FILE:///tmp", "/p", "", "/tmp"},
           {"kitty-shell-cwd://box.lan/srv", "/p", "BOX", "/srv"},
           {"file://box.other/srv", "/p", "box.lan", "/srv"},
           {"file://other/srv", "/p", "box", "/p"},
           {"file://box/srv", "/p", "", "/p"},
           {"http://localhost/srv", "/p", "box", "/p"},
           {"file:srv", "/p", "box", "/p"},
           {"file://localhost/a%zz", "/p", "box", "/p"},
           {"file://localhost", "/p", "box", "/p"},
           {"rel/dir", "rel", "box", ""},
           {"", "", "box", ""},
       }) {
    auto [dir, found] = State{.Pwd = c.pwd, .ProcessCwd = c.processCwd}.Dir(c.host);
    EXPECT_EQ(dir, c.want) << c.pwd;
    EXPECT_EQ(found, !c.want.empty()) << c.pwd;
  }
}

TEST(SavedStateTest, WriteAndReadGoThroughTheBlockFiles) {
  EXPECT_TRUE(base::Is(Read(nullptr).error(), base::ErrNotExist));
  // The process id keeps test runs that share the temp folder apart.
  const std::string dir = testing::TempDir() + "/savedstate-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  auto fs = sdk::fsx::DirFS(dir);
  ASSERT_TRUE(fs);
  // An existing directory without the file gives the same error as no files at all.
  EXPECT_TRUE(base::Is(Read(fs.get()).error(), base::ErrNotExist));
  const State s{.Pwd = "/tmp/x", .Size = Size{100, 30}};
  base::Error err = Write(*fs, s);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(*Read(fs.get()), s);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace blocks::terminal::internal::savedstate
