// Hand assembly of prototypes for the machine's tests.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "lua/opcode.h"
#include "lua/state.h"

namespace lua::testing {

class Asm {
 public:
  Asm(LState* L, std::string source = "test") : L_(L), p_(L->NewProto(source)), pin_(L->G, p_) {}
  FunctionProto* proto() { return p_; }
  // A constant's index; strings are made in this state.
  int k(const LValue& v) {
    for (size_t i = 0; i < constants_.size(); i++) {
      if (RawEqual(constants_[i], v)) return static_cast<int>(i);
    }
    constants_.push_back(v);
    // Viewed by the prototype until done, which keeps the strings alive.
    p_->Constants = constants_;
    return static_cast<int>(constants_.size() - 1);
  }
  int k(double d) { return k(LValue(d)); }
  int k(const char* s) { return k(LValue(L_->NewString(s))); }
  int rk(double d) { return opRkAsk(k(d)); }
  int rk(const char* s) { return opRkAsk(k(s)); }
  Asm& op(uint32_t inst, int line = 1) {
    code_.push_back(inst);
    lines_.push_back(line);
    return *this;
  }
  Asm& abc(int o, int a, int b, int c, int line = 1) { return op(opCreateABC(o, a, b, c), line); }
  Asm& abx(int o, int a, int bx, int line = 1) { return op(opCreateABx(o, a, bx), line); }
  Asm& asbx(int o, int a, int sbx, int line = 1) { return op(opCreateASbx(o, a, sbx), line); }
  Asm& call(const char* name) {
    calls_.push_back({name, static_cast<int>(code_.size() - 1)});
    return *this;
  }
  Asm& local(const char* name, int startPc, int endPc) {
    locals_.push_back({name, startPc, endPc});
    return *this;
  }
  Asm& regs(int n, int params = 0, int vararg = 0) {
    p_->NumUsedRegisters = static_cast<uint8_t>(n);
    p_->NumParameters = static_cast<uint8_t>(params);
    p_->IsVarArg = static_cast<uint8_t>(vararg);
    return *this;
  }
  Asm& nested(FunctionProto* child) {
    protos_.push_back(child);
    p_->FunctionPrototypes = protos_;
    return *this;
  }
  FunctionProto* done() {
    p_->Assemble({code_, lines_, constants_, protos_, locals_, calls_, {}});
    return p_;
  }
  // A function of the finished prototype, pushed on the stack.
  LFunction* push() {
    done();
    LFunction* f = L_->NewLuaFunction(p_);
    L_->Push(LValue(f));
    return f;
  }

 private:
  LState* L_;
  FunctionProto* p_;
  Pinned pin_;
  std::vector<uint32_t> code_;
  std::vector<int> lines_;
  std::vector<LValue> constants_;
  std::vector<FunctionProto*> protos_;
  std::vector<ProtoArrays::Local> locals_;
  std::vector<DbgCall> calls_;
};

// What callAs gives back: the results, or the error's text.
struct CallResult {
  std::vector<Pinned> values;
  std::optional<std::string> error;
  LValue operator[](size_t i) const { return i < values.size() ? values[i].get() : LNil; }
  size_t size() const { return values.size(); }
  // The results' text forms joined by ",", or "error: " and the message.
  std::string text() const {
    if (error) return "error: " + *error;
    std::string s;
    for (size_t i = 0; i < values.size(); i++) s += (i ? "," : "") + values[i].get().String();
    return s;
  }
};

// Calls fn(args...) from a Lua function "test" whose call site names it
// name, as a script's call would, under a protected call.
inline CallResult callAs(LState* L, const char* name, const LValue& fn, const std::vector<LValue>& args) {
  int n = static_cast<int>(args.size());
  int base = L->GetTop();
  // The callee and its arguments go on the stack first, so the collector
  // sees them while the caller is assembled.
  L->Push(fn);
  for (const LValue& v : args) L->Push(v);
  Asm a(L, "test");
  a.regs(n + 2 < 2 ? 2 : n + 2, n + 1)
      .abc(OP_CALL, 0, n + 1, 0)
      .call(name)
      .abc(OP_RETURN, 0, 0, 0);
  a.push();
  LValue caller = L->Get(-1);
  L->Pop(1);
  L->Insert(caller, base + 1);
  CallResult r;
  if (auto e = L->PCall(n + 1, MultipleResults, nullptr)) {
    r.error = e->ObjectText;
  } else {
    for (int i = base + 1; i <= L->GetTop(); i++) r.values.emplace_back(L->G, L->Get(i));
  }
  L->SetTop(base);
  return r;
}

inline CallResult callAs(LState* L, const char* name, const LValue& fn, std::initializer_list<LValue> args) {
  return callAs(L, name, fn, std::vector<LValue>(args));
}

}  // namespace lua::testing
