// Runs the ExecStart line of a unit file the way systemd splits it, for the
// install process tests: their fake systemctl starts jov.service through it
// under systemd-socket-activate.
//
//   unit_exec ~/.config/systemd/user/jov.service
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/fs/files.h"
#include "internal/install/install.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: unit_exec UNIT-FILE\n");
    return 2;
  }
  auto text = base::ReadFile(argv[1]);
  if (!text) {
    std::fprintf(stderr, "unit_exec: %s\n", text.error().message().c_str());
    return 1;
  }
  auto line = internal::install::execStart(*text);
  if (!line) {
    std::fprintf(stderr, "unit_exec: %s has no ExecStart\n", argv[1]);
    return 1;
  }
  auto words = internal::install::splitCommandLine(*line);
  if (!words || words->empty()) {
    std::fprintf(stderr, "unit_exec: %s\n", words ? "empty ExecStart" : words.error().message().c_str());
    return 1;
  }
  std::vector<char*> args;
  for (std::string& w : *words) args.push_back(w.data());
  args.push_back(nullptr);
  ::execv(args[0], args.data());
  std::perror("unit_exec: execv");
  return 127;
}
