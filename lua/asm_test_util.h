// Hand assembly of prototypes for the machine's tests.
#pragma once

#include <initializer_list>
#include <string>

#include "lua/opcode.h"
#include "lua/state.h"

namespace lua::testing {

class Asm {
 public:
  Asm(LState* L, std::string source = "test") : L_(L), p_(L->NewProto(std::move(source))), pin_(L->G, p_) {}
  FunctionProto* proto() { return p_; }
  // A constant's index; strings are made in this state.
  int k(const LValue& v) {
    for (size_t i = 0; i < p_->Constants.size(); i++) {
      if (RawEqual(p_->Constants[i], v)) return static_cast<int>(i);
    }
    p_->Constants.push_back(v);
    return static_cast<int>(p_->Constants.size() - 1);
  }
  int k(double d) { return k(LValue(d)); }
  int k(const char* s) { return k(LValue(L_->NewString(s))); }
  int rk(double d) { return opRkAsk(k(d)); }
  int rk(const char* s) { return opRkAsk(k(s)); }
  Asm& op(uint32_t inst, int line = 1) {
    p_->Code.push_back(inst);
    p_->DbgSourcePositions.push_back(line);
    return *this;
  }
  Asm& abc(int o, int a, int b, int c, int line = 1) { return op(opCreateABC(o, a, b, c), line); }
  Asm& abx(int o, int a, int bx, int line = 1) { return op(opCreateABx(o, a, bx), line); }
  Asm& asbx(int o, int a, int sbx, int line = 1) { return op(opCreateASbx(o, a, sbx), line); }
  Asm& call(const char* name) {
    p_->DbgCalls.push_back({name, static_cast<int>(p_->Code.size() - 1)});
    return *this;
  }
  Asm& regs(int n, int params = 0, int vararg = 0) {
    p_->NumUsedRegisters = static_cast<uint8_t>(n);
    p_->NumParameters = static_cast<uint8_t>(params);
    p_->IsVarArg = static_cast<uint8_t>(vararg);
    return *this;
  }
  Asm& nested(FunctionProto* child) {
    p_->FunctionPrototypes.push_back(child);
    return *this;
  }
  FunctionProto* done() {
    p_->buildStringConstants();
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
};

}  // namespace lua::testing
