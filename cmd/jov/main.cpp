// The jov program. Until the command tree exists it answers only "version"
// (also the default with no arguments) and refuses anything else clearly.
#include <cstdio>
#include <string>
#include <string_view>

#include "base/text/format.h"
#include "internal/version/version.h"
#include "sdk/apihistory/apihistory.h"

namespace {

constexpr int kUsageError = 2;

int UsageError(const std::string& message) {
  std::fprintf(stderr, "Error: %s\nRun \"jov version\" to see which build this is.\n", message.c_str());
  return kUsageError;
}

}  // namespace

int main(int argc, char** argv) {
  // A faulty revision log is a fault of this build: stop before anything runs.
  (void)sdk::apihistory::History();
  if (argc > 1 && std::string_view(argv[1]) != "version") {
    return UsageError("unknown command " + base::Quote(argv[1]));
  }
  if (argc > 2) return UsageError("unknown argument " + base::Quote(argv[2]) + " for \"jov version\"");
  const std::string line = internal::version::Current().String() + "\n";
  std::fputs(line.c_str(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
