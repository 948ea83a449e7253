// The fuzz targets as one plain program, `fuzz_replay TARGET FILE|DIR...`:
// each argument after the target's name is an input file or a folder of them
// (not descended into), and every input runs through the target's checks once.
// The replay tests run the saved corpora this way, without libFuzzer; a
// failing input names itself on stderr.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz/oracle.h"
#include "fuzz/replay_targets.h"

extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

namespace {

namespace fs = std::filesystem;

std::string g_current;

void SayWhich() {
  if (!g_current.empty()) std::fprintf(stderr, "replay: the failing input is %s\n", g_current.c_str());
}

extern "C" void OnAbort(int) {
  SayWhich();
  std::signal(SIGABRT, SIG_DFL);
  std::raise(SIGABRT);
}

bool ReadFile(const fs::path& p, std::string& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

const fuzz::ReplayTarget* FindTarget(const char* name) {
  for (size_t i = 0; i < fuzz::kReplayTargetCount; ++i) {
    if (std::strcmp(fuzz::kReplayTargets[i].name, name) == 0) return &fuzz::kReplayTargets[i];
  }
  return nullptr;
}

void SayTargets() {
  std::fprintf(stderr, "replay: the targets are");
  for (size_t i = 0; i < fuzz::kReplayTargetCount; ++i) std::fprintf(stderr, " %s", fuzz::kReplayTargets[i].name);
  std::fprintf(stderr, "\n");
}

}  // namespace

int main(int argc, char** argv) {
  const char* self = argc > 0 ? argv[0] : "fuzz_replay";
  if (argc < 2) {
    std::fprintf(stderr, "replay: usage: %s TARGET FILE|DIR...\n", self);
    SayTargets();
    return 2;
  }
  const fuzz::ReplayTarget* target = FindTarget(argv[1]);
  if (target == nullptr) {
    std::fprintf(stderr, "replay: no fuzz target named %s\n", argv[1]);
    SayTargets();
    return 2;
  }
  if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(SayWhich);
  std::signal(SIGABRT, OnAbort);

  std::vector<fs::path> inputs;
  for (int i = 2; i < argc; ++i) {
    fs::path p(argv[i]);
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      std::vector<fs::path> found;
      for (const auto& e : fs::directory_iterator(p, ec)) {
        if (e.is_regular_file()) found.push_back(e.path());
      }
      std::sort(found.begin(), found.end());
      inputs.insert(inputs.end(), found.begin(), found.end());
    } else if (fs::is_regular_file(p, ec)) {
      inputs.push_back(p);
    } else {
      std::fprintf(stderr, "replay: %s is neither a file nor a folder\n", argv[i]);
      return 2;
    }
  }
  if (inputs.empty()) {
    std::fprintf(stderr, "replay: no inputs (usage: %s TARGET FILE|DIR...)\n", self);
    return 2;
  }

  std::string bytes;
  for (const auto& p : inputs) {
    g_current = p.string();
    if (!ReadFile(p, bytes)) {
      std::fprintf(stderr, "replay: cannot read %s\n", g_current.c_str());
      return 2;
    }
    // A copy of exactly the input's size, so reading past it is caught.
    std::vector<uint8_t> copy(bytes.begin(), bytes.end());
    target->run(copy.data(), copy.size());
  }
  g_current.clear();
  std::printf("replay: %zu inputs passed\n", inputs.size());
  return 0;
}
