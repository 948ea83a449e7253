// A fake environment and a helper that runs the program's command line in
// memory, for tests.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/cli/app.h"

namespace internal::cli {

class FakeWorld : public WorldEnv {
 public:
  std::map<std::string, std::string> env;
  std::set<const base::Writer*> terminals;
  std::string Getenv(std::string_view name) const override {
    auto it = env.find(std::string(name));
    return it == env.end() ? "" : it->second;
  }
  bool IsTerminal(const base::Writer* w) const override { return terminals.count(w) > 0; }
  std::vector<std::string> Environ() const override {
    std::vector<std::string> out;
    for (const auto& [name, value] : env) out.push_back(name + "=" + value);
    return out;
  }
  std::set<const base::Reader*> terminalInputs;
  bool IsTerminalInput(const base::Reader* r) const override { return terminalInputs.count(r) > 0; }
  version::Info Version() const override {
    version::Info info;
    info.Version = "1.2.3";
    return info;
  }
};

struct TestRun {
  int status = 0;
  std::string out;
  std::string err;
};

// Runs jov with args, then prints the error as the program does.
inline TestRun RunJov(const std::vector<std::string>& args, std::map<std::string, std::string> env = {},
                      bool terminal = false) {
  App app;
  base::BufferWriter out, err;
  app.Stdout = &out;
  app.Stderr = &err;
  auto world = std::make_shared<FakeWorld>();
  world->env = std::move(env);
  if (terminal) {
    world->terminals.insert(&out);
    world->terminals.insert(&err);
  }
  app.World = world;
  const base::Error e = app.Run(base::Background(), "jov", args);
  app.RenderError(e);
  return {ExitStatus(e), out.str(), err.str()};
}

}  // namespace internal::cli
