// A program that reports itself to program resume, for the process tests:
// started in a Jov terminal under the name it is installed as ("demo",
// "resume-demo"), it writes one OSC 7577 report of its own command line into
// the terminal, appends its pid and arguments to the file RESUME_DEMO_LOG
// names (when set), followed by "NAME=value" for each variable that
// RESUME_DEMO_VARS names (comma-separated) and it has, prints "<name> <pid>
// reported", and exits once it reads a line, with the status the line's
// number gives (0 for an empty line).
#include <fcntl.h>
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
  std::string name = argv[0];
  if (const size_t slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  std::vector<std::string> args = {name};
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  if (const char* log = std::getenv("RESUME_DEMO_LOG"); log != nullptr && *log != '\0') {
    std::string line = std::to_string(::getpid());
    for (size_t i = 1; i < args.size(); ++i) line += " " + args[i];
    if (const char* names = std::getenv("RESUME_DEMO_VARS"); names != nullptr) {
      for (std::string rest = names; !rest.empty();) {
        const size_t comma = rest.find(',');
        const std::string var = rest.substr(0, comma);
        rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
        if (const char* v = std::getenv(var.c_str()); v != nullptr) line += " " + var + "=" + v;
      }
    }
    line += "\n";
    const int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 5;
    ::close(fd);
  }
  auto seq = internal::programresume::Sequence(token, ::getpid(), base::Now(), false, args, cwd);
  if (!seq) return 3;
  const std::string out = *seq + name + " " + std::to_string(::getpid()) + " reported\r\n";
  if (::write(1, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return 4;
  std::string answer;
  for (char c = 0; ::read(0, &c, 1) == 1 && c != '\n' && c != '\r';) answer += c;
  return std::atoi(answer.c_str());
}
