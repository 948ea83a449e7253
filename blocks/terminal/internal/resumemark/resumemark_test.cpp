// Tried marks on real temporary directories.
#include "blocks/terminal/internal/resumemark/resumemark.h"

#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/encoding/hash.h"
#include "base/fs/files.h"

namespace blocks::terminal::internal::resumemark {
namespace {

namespace fs = std::filesystem;

class ResumeMarkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/resumemark.XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    root_ = t;
    dir_ = root_ + "/state/resume-tried";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void write(const std::string& name, const std::string& content) {
    fs::create_directories(dir_);
    std::ofstream(dir_ + "/" + name) << content;
  }
  // Sets the file's modification time to age before now.
  void age(const std::string& path, base::Time now, base::Duration age) {
    const base::Time t = base::Unix(now.Unix(), 0);
    const int64_t secs = t.Unix() - std::chrono::duration_cast<std::chrono::seconds>(age).count();
    struct timeval tv[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::lutimes(path.c_str(), tv), 0) << path;
  }
  std::string root_, dir_;
};

savedstate::Resume Entry() {
  savedstate::Resume e;
  e.Command = {"resume-demo", "--session", "1b4e28ba-2fa1-11d2-883f-0016d3cca427"};
  e.Dir = "/home/u/src";
  e.DirSource = "report";
  e.Rule = "demo";
  e.Time = 1700000000;
  return e;
}

TEST_F(ResumeMarkTest, KeyIsTheHashOfTheCompactEntryAndTellsEveryMemberApart) {
  auto key = Key(Entry());
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(key->size(), 64u);
  EXPECT_EQ(key->find_first_not_of("0123456789abcdef"), std::string::npos) << *key;
  // The text state.json holds for the entry is what is hashed.
  auto text = savedstate::EncodeResume(Entry());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"command":["resume-demo","--session","1b4e28ba-2fa1-11d2-883f-0016d3cca427"],"dir":"/home/u/src",)"
            R"("dir_source":"report","rule":"demo","time":1700000000})");
  EXPECT_EQ(*key, base::HexEncode(base::Sha256(*text)));

  std::vector<savedstate::Resume> others(7, Entry());
  others[0].Command.push_back("x");
  others[1].Dir = "/home/u";
  others[2].DirSource = "process";
  others[3].Rule = "other";
  others[4].Time++;
  others[5].Source = "detected";
  others[6].Env = {"A=1"};
  for (const auto& o : others) EXPECT_NE(*Key(o), *key);
}

TEST_F(ResumeMarkTest, MarkedReadsTheTrimmedContent) {
  const std::string key = *Key(Entry());
  {
    auto [marked, err] = Marked(dir_, "b1", key);  // no directory at all
    EXPECT_FALSE(marked);
    EXPECT_FALSE(err) << err.message();
  }
  struct {
    std::string content;
    bool marked;
  } cases[] = {
      {key + "\n", true},
      {key, true},
      {"  \t" + key + " \r\n\n", true},
      {std::string(64, 'a') + "\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    write("b1", c.content);
    auto [marked, err] = Marked(dir_, "b1", key);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(marked, c.marked) << c.content;
  }
  // Another key is replaced by the new one.
  ASSERT_FALSE(Mark(dir_, "b1", key));
  EXPECT_EQ(*base::ReadFile(dir_ + "/b1"), key + "\n");
  EXPECT_TRUE(Marked(dir_, "b1", key).first);
}

TEST_F(ResumeMarkTest, AMarkThatCannotBeReadCountsAsTried) {
  // A directory where the file should be cannot be read as one, whoever runs.
  fs::create_directories(dir_ + "/b1");
  auto [marked, err] = Marked(dir_, "b1", "k");
  EXPECT_TRUE(marked);
  EXPECT_TRUE(err);
}

TEST_F(ResumeMarkTest, MarkMakesAPrivateDirectoryAndLeavesNoTemporaryFile) {
  ASSERT_FALSE(Mark(dir_, "b1", "k1"));
  struct stat st{};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir_ + "/b1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*base::ReadFile(dir_ + "/b1"), "k1\n");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"b1"});
}

TEST_F(ResumeMarkTest, AFailedWriteLeavesNothing) {
  // The mark's name is taken by a directory, so the rename fails.
  fs::create_directories(dir_ + "/b1/inside");
  EXPECT_TRUE(Mark(dir_, "b1", "k"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"b1"});
}

TEST_F(ResumeMarkTest, AnIDWithSeparatorsWritesOnlyUnderItsLastElement) {
  ASSERT_FALSE(Mark(dir_, "../../escape/b2", "k"));
  EXPECT_TRUE(fs::exists(dir_ + "/b2"));
  EXPECT_FALSE(fs::exists(root_ + "/escape"));
  EXPECT_TRUE(Marked(dir_, "x/y/b2", "k").first);
  ASSERT_FALSE(Remove(dir_, "/elsewhere/b2"));
  EXPECT_FALSE(fs::exists(dir_ + "/b2"));
  // Names that are no file name stay inside the directory too.
  ASSERT_FALSE(Mark(dir_, "a/..", "k"));
  EXPECT_EQ(Path(dir_, "a/.."), dir_ + "/_");
}

TEST_F(ResumeMarkTest, RemovingAMissingMarkSucceeds) {
  EXPECT_FALSE(Remove(dir_, "none"));
  fs::create_directories(dir_);
  EXPECT_FALSE(Remove(dir_, "none"));
}

TEST_F(ResumeMarkTest, SweepRemovesOldMarksAndLeftoverTemporaryFilesOnly) {
  const base::Time now = base::Now();
  using std::chrono::hours;
  using std::chrono::minutes;
  struct {
    std::string name;
    base::Duration age;
    bool kept;
  } files[] = {
      {"young", hours(1), true},
      {"d29", hours(24 * 29), true},
      {"d30", hours(24 * 30), false},
      {".b1.tmp59", minutes(59), true},
      {".b1.tmp61", minutes(61), false},
  };
  for (const auto& f : files) {
    write(f.name, "k\n");
    age(dir_ + "/" + f.name, now, f.age);
  }
  fs::create_directories(dir_ + "/old-dir");
  age(dir_ + "/old-dir", now, hours(24 * 90));
  fs::create_symlink(dir_ + "/d29", dir_ + "/old-link");
  age(dir_ + "/old-link", now, hours(24 * 90));
  ASSERT_EQ(::mkfifo((dir_ + "/old-fifo").c_str(), 0600), 0);
  age(dir_ + "/old-fifo", now, hours(24 * 90));

  EXPECT_FALSE(Sweep(dir_, now));
  for (const auto& f : files) EXPECT_EQ(fs::exists(dir_ + "/" + f.name), f.kept) << f.name;
  EXPECT_TRUE(fs::is_directory(dir_ + "/old-dir"));
  EXPECT_TRUE(fs::is_symlink(dir_ + "/old-link"));
  EXPECT_TRUE(fs::is_fifo(dir_ + "/old-fifo"));

  EXPECT_FALSE(Sweep(root_ + "/missing", now));
  write("file", "");
  EXPECT_TRUE(Sweep(dir_ + "/file", now));
}

}  // namespace
}  // namespace blocks::terminal::internal::resumemark
