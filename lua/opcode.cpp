#include "lua/opcode.h"

#include <fmt/format.h>

namespace lua {

const OpInfo opcodeTable[kOpCodeMax + 1] = {
    {"MOVE", OpFormat::ABC},      {"MOVEN", OpFormat::ABC},     {"LOADK", OpFormat::ABx},
    {"LOADBOOL", OpFormat::ABC},  {"LOADNIL", OpFormat::ABC},   {"GETUPVAL", OpFormat::ABC},
    {"GETGLOBAL", OpFormat::ABx}, {"GETTABLE", OpFormat::ABC},  {"GETTABLEKS", OpFormat::ABC},
    {"SETGLOBAL", OpFormat::ABx}, {"SETUPVAL", OpFormat::ABC},  {"SETTABLE", OpFormat::ABC},
    {"SETTABLEKS", OpFormat::ABC}, {"NEWTABLE", OpFormat::ABC}, {"SELF", OpFormat::ABC},
    {"ADD", OpFormat::ABC},       {"SUB", OpFormat::ABC},       {"MUL", OpFormat::ABC},
    {"DIV", OpFormat::ABC},       {"MOD", OpFormat::ABC},       {"POW", OpFormat::ABC},
    {"UNM", OpFormat::ABC},       {"NOT", OpFormat::ABC},       {"LEN", OpFormat::ABC},
    {"CONCAT", OpFormat::ABC},    {"JMP", OpFormat::ASbx},      {"EQ", OpFormat::ABC},
    {"LT", OpFormat::ABC},        {"LE", OpFormat::ABC},        {"TEST", OpFormat::ABC},
    {"TESTSET", OpFormat::ABC},   {"CALL", OpFormat::ABC},      {"TAILCALL", OpFormat::ABC},
    {"RETURN", OpFormat::ABC},    {"FORLOOP", OpFormat::ASbx},  {"FORPREP", OpFormat::ASbx},
    {"TFORLOOP", OpFormat::ABC},  {"SETLIST", OpFormat::ABC},   {"CLOSE", OpFormat::ABC},
    {"CLOSURE", OpFormat::ABx},   {"VARARG", OpFormat::ABC},    {"NOP", OpFormat::ASbx},
};

int int2Fb(int x) {
  int e = 0;
  while (x >= 16) {
    x = (x + 1) >> 1;
    e++;
  }
  if (x < 8) return x;
  return (((e + 1) << 3) | (x - 8)) & 0x1ff;
}

std::string opToString(uint32_t inst) {
  int op = opGetOpCode(inst);
  if (op > kOpCodeMax) return {};
  const OpInfo& info = opcodeTable[op];
  int a = opGetArgA(inst), b = opGetArgB(inst), c = opGetArgC(inst), bx = opGetArgBx(inst),
      sbx = opGetArgSbx(inst);
  std::string s;
  switch (info.format) {
    case OpFormat::ABC: s = fmt::format("{}      |  {}, {}, {}", info.name, a, b, c); break;
    case OpFormat::ABx: s = fmt::format("{}      |  {}, {}", info.name, a, bx); break;
    case OpFormat::ASbx: s = fmt::format("{}      |  {}, {}", info.name, a, sbx); break;
  }
  switch (op) {
    case OP_MOVE: s += fmt::format("; R({}) := R({})", a, b); break;
    case OP_MOVEN: s += fmt::format("; R({}) := R({}); followed by {} MOVE ops", a, b, c); break;
    case OP_LOADK: s += fmt::format("; R({}) := Kst({})", a, bx); break;
    case OP_LOADBOOL: s += fmt::format("; R({}) := (Bool){}; if ({}) pc++", a, b, c); break;
    case OP_LOADNIL: s += fmt::format("; R({}) := ... := R({}) := nil", a, b); break;
    case OP_GETUPVAL: s += fmt::format("; R({}) := UpValue[{}]", a, b); break;
    case OP_GETGLOBAL: s += fmt::format("; R({}) := Gbl[Kst({})]", a, bx); break;
    case OP_GETTABLE: s += fmt::format("; R({}) := R({})[RK({})]", a, b, c); break;
    case OP_GETTABLEKS: s += fmt::format("; R({}) := R({})[RK({})] ; RK({}) is constant string", a, b, c, c); break;
    case OP_SETGLOBAL: s += fmt::format("; Gbl[Kst({})] := R({})", bx, a); break;
    case OP_SETUPVAL: s += fmt::format("; UpValue[{}] := R({})", b, a); break;
    case OP_SETTABLE: s += fmt::format("; R({})[RK({})] := RK({})", a, b, c); break;
    case OP_SETTABLEKS: s += fmt::format("; R({})[RK({})] := RK({}) ; RK({}) is constant string", a, b, c, b); break;
    case OP_NEWTABLE: s += fmt::format("; R({}) := {{}} (size = BC)", a); break;
    case OP_SELF: s += fmt::format("; R({}+1) := R({}); R({}) := R({})[RK({})]", a, b, a, b, c); break;
    case OP_ADD: s += fmt::format("; R({}) := RK({}) + RK({})", a, b, c); break;
    case OP_SUB: s += fmt::format("; R({}) := RK({}) - RK({})", a, b, c); break;
    case OP_MUL: s += fmt::format("; R({}) := RK({}) * RK({})", a, b, c); break;
    case OP_DIV: s += fmt::format("; R({}) := RK({}) / RK({})", a, b, c); break;
    case OP_MOD: s += fmt::format("; R({}) := RK({}) % RK({})", a, b, c); break;
    case OP_POW: s += fmt::format("; R({}) := RK({}) ^ RK({})", a, b, c); break;
    case OP_UNM: s += fmt::format("; R({}) := -R({})", a, b); break;
    case OP_NOT: s += fmt::format("; R({}) := not R({})", a, b); break;
    case OP_LEN: s += fmt::format("; R({}) := length of R({})", a, b); break;
    case OP_CONCAT: s += fmt::format("; R({}) := R({}).. ... ..R({})", a, b, c); break;
    case OP_JMP: s += fmt::format("; pc+={}", sbx); break;
    case OP_EQ: s += fmt::format("; if ((RK({}) == RK({})) ~= {}) then pc++", b, c, a); break;
    case OP_LT: s += fmt::format("; if ((RK({}) <  RK({})) ~= {}) then pc++", b, c, a); break;
    case OP_LE: s += fmt::format("; if ((RK({}) <= RK({})) ~= {}) then pc++", b, c, a); break;
    case OP_TEST: s += fmt::format("; if not (R({}) <=> {}) then pc++", a, c); break;
    case OP_TESTSET: s += fmt::format("; if (R({}) <=> {}) then R({}) := R({}) else pc++", b, c, a, b); break;
    case OP_CALL:
      s += fmt::format("; R({}) ... R({}+{}-2) := R({})(R({}+1) ... R({}+{}-1))", a, a, c, a, a, a, b);
      break;
    case OP_TAILCALL: s += fmt::format("; return R({})(R({}+1) ... R({}+{}-1))", a, a, a, b); break;
    case OP_RETURN: s += fmt::format("; return R({}) ... R({}+{}-2)", a, a, b); break;
    case OP_FORLOOP:
      s += fmt::format("; R({})+=R({}+2); if R({}) <?= R({}+1) then {{ pc+={}; R({}+3)=R({}) }}", a, a, a, a, sbx, a,
                       a);
      break;
    case OP_FORPREP: s += fmt::format("; R({})-=R({}+2); pc+={}", a, a, sbx); break;
    case OP_TFORLOOP:
      s += fmt::format(
          "; R({}+3) ... R({}+3+{}) := R({})(R({}+1) R({}+2)); if R({}+3) ~= nil then {{ pc++; R({}+2)=R({}+3); }}", a,
          a, c, a, a, a, a, a, a);
      break;
    case OP_SETLIST: s += fmt::format("; R({})[({}-1)*FPF+i] := R({}+i) 1 <= i <= {}", a, c, a, b); break;
    case OP_CLOSE: s += fmt::format("; close all variables in the stack up to (>=) R({})", a); break;
    case OP_CLOSURE: s += fmt::format("; R({}) := closure(KPROTO[{}] R({}) ... R({}+n))", a, bx, a, a); break;
    case OP_VARARG: s += fmt::format(";  R({}) R({}+1) ... R({}+{}-1) = vararg", a, a, a, b); break;
    default: break;
  }
  return s;
}

}  // namespace lua
