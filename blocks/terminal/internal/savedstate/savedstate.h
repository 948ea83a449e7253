// state.json: what a terminal keeps across a server restart (its directory,
// its size and the program to bring back), and the reading of it, which
// never lets a damaged or hostile file fail a restore beyond the errors
// Decode names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "sdk/fsx/fsx.h"

namespace blocks::terminal::internal::savedstate {

inline constexpr std::string_view kFileName = "state.json";
inline constexpr int64_t kVersion = 1;

using DirSource = std::string;  // "process" or "report"
using Source = std::string;     // "detected" or empty

struct Size {
  uint32_t Cols = 0;
  uint32_t Rows = 0;
  bool operator==(const Size&) const = default;
};

struct Resume {
  std::vector<std::string> Command;
  std::string Dir;
  savedstate::DirSource DirSource;
  std::string Rule;
  int64_t Time = 0;
  savedstate::Source Source;
  std::vector<std::string> Env;
  bool operator==(const Resume&) const = default;
};

struct State {
  std::string Pwd;
  std::string ProcessCwd;
  std::optional<savedstate::Size> Size;
  std::optional<savedstate::Resume> Resume;
  bool operator==(const State&) const = default;

  // The directory a restored terminal starts in; hostname is this machine's
  // name (empty when unknown).
  std::pair<std::string, bool> Dir(std::string_view hostname) const;
};

base::Result<std::string> Encode(const State& state);
// The resume member alone, compact, as Encode writes it.
base::Result<std::string> EncodeResume(const Resume& entry);
base::Result<State> Decode(std::string_view text);

base::Error Write(sdk::fsx::CreateFS& files, const State& state);
// With no saved files (nullptr), the file-does-not-exist error.
base::Result<State> Read(sdk::fsx::ReadFS* files);

}  // namespace blocks::terminal::internal::savedstate
