// A Runtime of a plain Lua state for the tests of libraries: loading is a
// flag, the call site comes from the Lua debug information, reports are
// collected. No task, no posts, no stops.
//
//   lua::StatePtr state = lualib::FakeRuntime::NewState();
//   lualib::FakeRuntime rt(state.get());
//   ASSERT_FALSE(lib->Install(rt));
//   rt.Run("init.lua", "jov.set('x', 1)");
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/script/lualib/lualib.h"
#include "lua/code/compile.h"
#include "lua/lib/lib.h"

namespace internal::script::lualib {

class FakeRuntime final : public Runtime {
 public:
  explicit FakeRuntime(lua::LState* L) : L_(L) {
    if (!L_->GetGlobal("jov").IsTable()) L_->SetGlobal("jov", lua::LValue(L_->NewTable()));
  }

  // A state with the compiler and the standard libraries; the test links
  // lua_code and lua_lib.
  static lua::StatePtr NewState() {
    static std::once_flag once;
    std::call_once(once, [] {
      lua::SetChunkCompiler([](lua::LState* L, std::string_view text,
                               std::string_view name) -> base::Result<lua::CompiledChunk> {
        auto c = lua::code::CompileString(L->G, text, name);
        if (!c) return base::Unexpected(c.error());
        return lua::CompiledChunk{c->Proto, c->Pin};
      });
      lua::lib::Install();
    });
    return lua::NewState();
  }

  bool loading = true;
  std::vector<::sdk::apitypes::ConfigDiagnostic> reports;
  base::Error setErr;  // the first collision of Set

  // Runs a chunk; the Lua error's text, or empty.
  std::string Run(std::string_view chunk, std::string_view code) {
    auto [fn, err] = L_->Load(code, chunk);
    if (err) return err->ObjectText;
    L_->Push(lua::LValue(fn));
    if (auto e = L_->PCall(0, 0, nullptr, false)) return e->ObjectText;
    return {};
  }

  base::Error Call(const lua::LValue&, std::string_view) override { return base::New("unsupported operation"); }
  overlay::Source CallSite() override {
    for (int level = 1; level <= 8; level++) {
      lua::Debug d;
      if (!L_->GetStack(level, &d)) break;
      auto [fn, err] = L_->GetInfo("Sl", &d, lua::LNil);
      if (err) break;
      if (!d.Source.empty() && d.CurrentLine > 0) return {d.Source, d.CurrentLine};
    }
    return {};
  }
  bool CanSuspend(lua::LState*) override { return false; }
  base::SignalView Done() override { return done_; }
  int Fail(lua::LState* L, std::string_view, std::string_view message) override {
    L->Push(lua::LNil);
    L->Push(lua::LValue(L->NewString(message)));
    return 2;
  }
  bool Loading() override { return loading; }
  base::Logger Logger() override { return base::Logger(); }
  void Post(std::move_only_function<void()>) override {}
  void Report(::sdk::apitypes::ConfigDiagnostic d) override {
    if (loading) reports.push_back(std::move(d));
  }
  void Set(std::string_view name, const lua::LValue& value) override {
    lua::LTable* jov = L_->GetGlobal("jov").AsTable();
    if (!jov->RawGet(lua::LValue(L_->NewString(name))).IsNil()) {
      if (!setErr) setErr = base::Errorf("jov.{} is already set, so a library cannot set it", name);
      return;
    }
    L_->RawSetField(jov, name, value);
  }
  lua::LState* State() override { return L_; }
  bool Stop(lua::LState*, int) override { return false; }
  int Suspend(lua::LState* L, std::shared_ptr<Suspension>) override { L->RaiseError("this script cannot suspend here"); }
  void Warn(std::string_view message) override {
    Report({.Severity = ::sdk::apitypes::DiagnosticSeverityWarning, .Source = CallSite().String(),
            .Message = std::string(message)});
  }
  base::Error Work(std::function<base::Error(lua::LState*)> fn) override { return fn(L_); }
  base::Context WorkContext(lua::LState*) override { return base::Background(); }

 private:
  lua::LState* L_;
  base::Signal done_;
};

}  // namespace internal::script::lualib
