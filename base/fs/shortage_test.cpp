/*
 * Checks the classification over a table of errors: bare codes, codes wrapped in text or in a path
 * error, and errors that must not count.
 */
#include "base/fs/shortage.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/fs/files.h"

namespace base {
namespace {

TEST(Shortage, TellsPassingShortagesFromOtherFailures) {
  struct Case {
    const char* name;
    Error err;
    bool want;
  };
  // The wrapped row buries its code under two layers of text and must still be found. The last row
  // has only words that sound like a shortage, with no errno behind them, so it is false.
  const Case cases[] = {
      {"no error", Error(), false},
      {"descriptors of the process", Errno(EMFILE), true},
      {"descriptors of the system", Errno(ENFILE), true},
      {"processes", Errno(EAGAIN), true},
      {"memory", Errno(ENOMEM), true},
      {"disk space", Errno(ENOSPC), true},
      {"disk quota", Errno(EDQUOT), true},
      {"wrapped deep", Errorf("creating terminal: {}", Errorf("pty: eventfd: {}", Errno(EMFILE))), true},
      {"in a path error", MakePathError("open", "/x/state", ENFILE), true},
      {"a missing file", MakePathError("open", "/x/state", ENOENT), false},
      {"an I/O error", Errno(EIO), false},
      {"text alone", New("too many open files"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsShortage(c.err), c.want) << c.name << ": " << c.err.message();
}

}  // namespace
}  // namespace base
