// A program that reports itself to program resume, for the process tests:
// installed as "demo" and started in a Jov terminal, it writes one OSC 7577
// report of its own command line into the terminal, says so, and exits once
// it reads a line.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/time.h"
#include "internal/programresume/programresume.h"

int main(int argc, char** argv) {
  const char* token = std::getenv("OSC7577_TOKEN");
  char cwd[4096];
  if (token == nullptr || ::getcwd(cwd, sizeof cwd) == nullptr) return 2;
  std::vector<std::string> args = {"demo"};
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  auto seq = internal::programresume::Sequence(token, ::getpid(), base::Now(), false, args, cwd);
  if (!seq) return 3;
  const std::string out = *seq + "demo reported\r\n";
  if (::write(1, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return 4;
  for (char c = 0; ::read(0, &c, 1) == 1 && c != '\n';) {
  }
  return 0;
}
