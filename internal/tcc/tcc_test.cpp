/*
 * Tests the report format from both sides and then the whole round through a real child process.
 * The child is a small shell script written to a temporary directory, so the test shows which
 * arguments are passed and how the output is read back.
 */
#include "internal/tcc/tcc.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/io/io.h"

namespace internal::tcc {
namespace {

TEST(TccTest, ParseReport) {
  const auto got = ParseReport(
      "  files granted  \n"
      "files\n"
      " granted\n"
      "camera maybe\n"
      "mic denied\n"
      "mic not_determined\n");
  const std::map<std::string, Status> want = {
      {"files", Status::kGranted}, {"camera", Status::kUnknown}, {"mic", Status::kNotDetermined}};
  EXPECT_EQ(got, want);
  // 70000 bytes exceed the limit of 65536, so parsing stops at the first line and the good second
  // line is not read either.
  EXPECT_EQ(ParseReport(std::string(70000, 'a') + " granted\nfiles granted\n").size(), 0u)
      << "a line over 64 KiB ends the report";
}

TEST(TccTest, WriteChildReport) {
  base::BufferWriter buf;
  ASSERT_FALSE(WriteChildReport(buf, {"files", "camera"}));
  EXPECT_EQ(buf.str(), "files unknown\ncamera unknown\n");
  EXPECT_EQ(String(static_cast<Status>(9)), "unknown");
  EXPECT_EQ(String(Status::kNotDetermined), "not_determined");
}

TEST(TccTest, PreflightInChild) {
  char tmpl[] = "/tmp/tcc-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string exe = std::string(tmpl) + "/child";
  // The script exits with 3 unless the first two arguments are right, then drops them and grants
  // each remaining one. The temporary stream closes at the end of this statement, so the file is
  // complete before it is run.
  std::ofstream(exe) << "#!/bin/sh\n[ \"$1 $2\" = \"__internal tcc-preflight\" ] || exit 3\nshift 2\n"
                        "for s; do echo \"$s granted\"; done\n";
  ::chmod(exe.c_str(), 0755);
  auto ok = PreflightInChild(base::Background(), exe, {"files", "camera"});
  // Removed before the assertions, so a failure leaves no directory behind.
  std::filesystem::remove_all(tmpl);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, (std::map<std::string, Status>{{"files", Status::kGranted}, {"camera", Status::kGranted}}));

  // A stand-in for the program: it answers the way the hidden command does.
  auto got = PreflightInChild(base::Background(), "/bin/sh", {});
  ASSERT_FALSE(got) << "sh does not know the hidden command";
  EXPECT_NE(got.error().message().find("tcc: running tcc-preflight: "), std::string::npos) << got.error().message();
}

}  // namespace
}  // namespace internal::tcc
