/*
 * Checks Read() for each of its three sources, comparing exact error texts as well as results.
 * Standard input is played by readers in memory, among them one that fails and one that never
 * ends, and files come from a temporary folder that the JsonArgFile fixture makes and removes. The
 * last tests pin the size bound from both sides.
 */
#include "internal/jsonarg/jsonarg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "base/text/format.h"

namespace internal::jsonarg {
namespace {

namespace fs = std::filesystem;

class JsonArgFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID in the name keeps test programs that run at the same time out of each other's
    // folder.
    dir_ = fs::temp_directory_path() / ("jsonarg_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& text) {
    auto path = (dir_ / name).string();
    // The temporary stream closes at the end of the statement, so the file is complete when its
    // path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  fs::path dir_;
};

TEST(JsonArgRead, Literal) {
  // An empty want can mark failure because a successful result holds at least the two characters
  // {}.
  const struct {
    std::string_view arg;
    std::string_view want;  // empty: fails with err
    std::string_view err;
  } cases[] = {
      {"  {\"a\": 1}\n", "{\"a\": 1}", ""},
      {"{}", "{}", ""},
      {"", "", "JSON argument must not be empty"},
      {"   ", "", "JSON from argument must not be empty"},
      {"[1,2]", "", "JSON from argument must be an object"},
      {"\"s\"", "", "JSON from argument must be an object"},
      {"{\"a\":", "", "invalid JSON in argument"},
      {"{} {}", "", "invalid JSON in argument"},
      {"-x", "", "invalid JSON in argument"},  // only a lone "-" means stdin
  };
  for (const auto& c : cases) {
    // No standard input is given, so a row wrongly taken for "-" would fail with the message about
    // stdin being unavailable.
    auto got = Read(c.arg, nullptr);
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << c.arg;
      EXPECT_EQ(got.error().message(), c.err) << c.arg;
    } else {
      ASSERT_TRUE(got.has_value()) << c.arg << ": " << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(JsonArgRead, Stdin) {
  auto none = Read("-", nullptr);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "reading JSON from stdin: stdin is unavailable");

  base::StringReader in(" {\"b\":[true]} \n");
  auto got = Read("-", &in);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, "{\"b\":[true]}");

  base::StringReader empty("\n");
  EXPECT_EQ(Read("-", &empty).error().message(), "JSON from stdin must not be empty");
  base::StringReader array("[]");
  EXPECT_EQ(Read("-", &array).error().message(), "JSON from stdin must be an object");

  // A failing reader: its error, named after the source.
  struct Broken : base::Reader {
    base::IOResult Read(std::span<char>) override { return {0, base::New("read: Input/output error")}; }
  } broken;
  // The reader's message is kept word for word after the name of the source.
  EXPECT_EQ(Read("-", &broken).error().message(), "reading JSON from stdin: read: Input/output error");
}

TEST_F(JsonArgFile, File) {
  EXPECT_EQ(Read("@", nullptr).error().message(), "JSON file path after @ must not be empty");

  auto path = Write("args.json", "\n{\"session_id\":\"session:x\"}\n");
  auto got = Read("@" + path, nullptr);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, "{\"session_id\":\"session:x\"}");

  auto bad = Write("bad.json", "{\"a\"");
  EXPECT_EQ(Read("@" + bad, nullptr).error().message(), "invalid JSON in file " + base::Quote(bad));

  auto missing = (dir_ / "missing.json").string();
  auto err = Read("@" + missing, nullptr);
  ASSERT_FALSE(err.has_value());
  // The path appears twice: quoted where Read() names the source, then bare in the error from
  // opening the file.
  EXPECT_EQ(err.error().message(),
            "reading JSON from file " + base::Quote(missing) + ": open " + missing + ": no such file or directory");

  auto dir = Read("@" + dir_.string(), nullptr);
  ASSERT_FALSE(dir.has_value());
  // Only the start is compared, which leaves the wording of the underlying error open.
  EXPECT_TRUE(dir.error().message().starts_with("reading JSON from file ")) << dir.error().message();
}

}  // namespace
}  // namespace internal::jsonarg

namespace internal::jsonarg {
namespace {

// Gives zero bytes for ever, counting what it handed out.
struct JsonArgEndlessReader : base::Reader {
  // Counts the bytes handed out; every call fills the whole buffer, however large.
  size_t given = 0;
  base::IOResult Read(std::span<char> buf) override {
    std::fill(buf.begin(), buf.end(), ' ');
    given += buf.size();
    return {buf.size(), {}};
  }
};

TEST(JsonArgRead, EndlessInputStopsAtTheBound) {
  JsonArgEndlessReader endless;
  auto got = Read("-", &endless);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "reading JSON from stdin: input exceeds 64 MiB");
  // One byte past the bound is enough to tell too much input from input of exactly that size, so
  // at most 67,108,865 bytes may be taken.
  EXPECT_LE(endless.given, kMaxInputBytes + 1);

  // The same bound has to hold on the file branch, where the device never reports an end.
  auto zero = Read("@/dev/zero", nullptr);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().message(), "reading JSON from file \"/dev/zero\": input exceeds 64 MiB");
}

TEST(JsonArgRead, InputOfExactlyTheBoundIsRead) {
  std::string text = "{}";
  // Two bytes of object and 67,108,862 spaces make exactly 64 MiB. The bound counts bytes before
  // trimming, and the bound itself is still allowed.
  text.resize(kMaxInputBytes, ' ');
  base::StringReader in(text);
  auto got = Read("-", &in);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, "{}");
}

}  // namespace
}  // namespace internal::jsonarg
