/*
 * Checks Parse on a table of small texts, and Fill and Read on real files in a temporary
 * directory. The file tests cover the merge, paths that are no regular file, and the exact byte at
 * which the size limit applies.
 */
#include "blocks/terminal/internal/etcenv/etcenv.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/fs/files.h"
#include "base/text/format.h"

namespace blocks::terminal::internal::etcenv {
namespace {

namespace fs = std::filesystem;
using ::internal::environ::List;

TEST(ParseTest, Lines) {
  struct Case {
    std::string data;
    List want;
  };
  // The table pins the odd corners too: unmatched quotes are stripped, a carriage return stays in
  // the value and a name may start with a digit. The NUL case passes its length because a plain
  // literal would stop at the NUL; its 10 bytes include the literal's closing NUL, which makes one
  // more line to skip.
  const Case cases[] = {
      {"export FOO='bar'\n", {"FOO=bar"}},
      {"A='x\"\n", {"A=x"}},
      {"A=\"x\" # c\n", {"A=x\" "}},
      {"A=1 \\\n  2\n", {"A=1 2"}},
      {"A=1 # x \\\nB=2\n", {"A=1 ", "B=2"}},
      {"A=1\nB=2 \\", {"A=1"}},
      {"FOO=1\nBAR=2\nFOO=3\n", {"FOO=3", "BAR=2"}},
      {"FOO=1\nFOO\n", {}},
      {"FOO=1\nBAR=2\nFOO\nFOO=4\n", {"FOO=4", "BAR=2"}},
      {"A = 1\n-X=1\n=1\n9A=ok\n", {"9A=ok"}},
      {"A='\n", {"A="}},
      {"A=x\r\n", {"A=x\r"}},
      {"  # comment\n\n\tB=2\n", {"B=2"}},
      {std::string("A=1\0\nB=2\n", 10), {"B=2"}},
      {"UNKNOWN\nA=1", {"A=1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Parse(c.data), c.want) << base::Quote(c.data);
}

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into its argument, so the template must be a modifiable
    // string.
    std::string tmpl = (fs::temp_directory_path() / "etcenv-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& data) {
    std::string p = dir_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is returned.
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }
  std::string dir_;
};

TEST_F(FileTest, FillAddsOnlyMissingNames) {
  std::string p = Write("env", "Path=x\nPATH=y\nGODEBUG=1\nOSC7577_TOKEN=t\nNEW=1\n");
  auto r = Fill({"PATH=/bin"}, p);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.env, (List{"PATH=/bin", "Path=x", "NEW=1"}));

  r = Fill({"A=1"}, dir_ + "/missing");
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.env, List{"A=1"});
  EXPECT_EQ(Fill({"A=1"}, "").env, List{"A=1"});
}

TEST_F(FileTest, RefusesWhatIsNotARegularFile) {
  std::string fifo = dir_ + "/fifo";
  // Opening a FIFO for reading normally waits for a writer, so a blocking open in Read would hang
  // this test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const auto& p : {fifo, dir_}) {
    auto r = Fill({"A=1"}, p);
    ASSERT_TRUE(r.err) << p;
    EXPECT_EQ(r.err.message(), p + " is not a regular file");
    EXPECT_EQ(r.env, List{"A=1"});
  }
}

TEST_F(FileTest, SizeLimit) {
  std::string line = "A=1\n";
  // One comment line fills everything but the last 4 bytes, which hold A=1, so the variable is
  // found only if the file is read to its very end.
  std::string exact(kMaxSize - line.size(), '#');
  exact.back() = '\n';
  exact += line;
  ASSERT_EQ(exact.size(), kMaxSize);
  auto r = Read(Write("exact", exact));
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.env, List{"A=1"});

  // "B=2" and a newline replace the first 4 filler bytes and the C is one byte over the limit.
  // Cutting it leaves text that ends in a newline, so both variables survive.
  r = Read(Write("over", "B=2\n" + exact.substr(4) + "C"));
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(base::Is(r.err, ErrTooLarge));
  EXPECT_EQ(r.err.message(), dir_ + "/over: file is larger than the limit (1048576 bytes)");
  EXPECT_EQ(r.env, (List{"B=2", "A=1"}));
}

}  // namespace
}  // namespace blocks::terminal::internal::etcenv
