// What the home tests share: a temporary account (state and runtime
// directories, and the environment that names them) and file helpers.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/server/lifecycle/dirs.h"

namespace internal::home::testing {

// A temporary home directory with XDG_STATE_HOME and XDG_RUNTIME_DIR inside.
class Account {
 public:
  Account() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "jovhome-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    std::filesystem::create_directories(dir_ + "/run");
    std::filesystem::permissions(dir_ + "/run", std::filesystem::perms::owner_all);
    vars["HOME"] = dir_;
    vars["XDG_STATE_HOME"] = dir_ + "/state";
    vars["XDG_RUNTIME_DIR"] = dir_ + "/run";
  }
  ~Account() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  const std::string& dir() const { return dir_; }
  std::string stateRoot() const { return dir_ + "/state/jov"; }
  std::string homeFile() const { return stateRoot() + "/home.json"; }
  std::string endpointsFile() const { return stateRoot() + "/host-endpoints.json"; }

  // The environment as the lifecycle reads it: only vars, and no machine
  // key, so the state root is the shared one.
  server::lifecycle::DirEnv env() const {
    server::lifecycle::DirEnv e;
    auto vars_copy = vars;
    e.getenv = [vars_copy](std::string_view name) -> std::optional<std::string> {
      auto it = vars_copy.find(std::string(name));
      if (it == vars_copy.end()) return std::nullopt;
      return it->second;
    };
    e.machine_key = [] { return std::string(); };
    return e;
  }

  std::map<std::string, std::string> vars;

 private:
  std::string dir_;
};

inline std::optional<std::string> ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void WriteRaw(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
}

// The names in a directory, sorted.
inline std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace internal::home::testing
