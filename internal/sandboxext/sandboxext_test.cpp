#include "internal/sandboxext/sandboxext.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/fs/files.h"

namespace internal::sandboxext {
namespace {

namespace fs = std::filesystem;

TEST(CanReadTest, RefusesWhatCouldBlockOrTakeATerminal) {
  std::string tmpl = (fs::temp_directory_path() / "sbx-XXXXXX").string();
  std::string dir = ::mkdtemp(tmpl.data());
  std::ofstream(dir + "/file") << "x";
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    bool ok;
  };
  const Case cases[] = {
      {dir + "/file", true}, {dir, true},          {dir + "/fifo", false},
      {"/dev/null", false},  {dir + "/missing", false},
  };
  for (const auto& c : cases) EXPECT_EQ(!CanRead(c.path), c.ok) << c.path;
  EXPECT_TRUE(base::Is(CanRead(dir + "/missing"), base::ErrNotExist));
  EXPECT_EQ(Consume("t").message(), "sandboxext: sandbox extensions are not supported here");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace internal::sandboxext
