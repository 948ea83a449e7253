// Instruction words: layout, builders, readers and their text form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lua {

enum OpCode : uint8_t {
  OP_MOVE = 0, OP_MOVEN, OP_LOADK, OP_LOADBOOL, OP_LOADNIL, OP_GETUPVAL, OP_GETGLOBAL, OP_GETTABLE,
  OP_GETTABLEKS, OP_SETGLOBAL, OP_SETUPVAL, OP_SETTABLE, OP_SETTABLEKS, OP_NEWTABLE, OP_SELF, OP_ADD,
  OP_SUB, OP_MUL, OP_DIV, OP_MOD, OP_POW, OP_UNM, OP_NOT, OP_LEN, OP_CONCAT, OP_JMP, OP_EQ, OP_LT,
  OP_LE, OP_TEST, OP_TESTSET, OP_CALL, OP_TAILCALL, OP_RETURN, OP_FORLOOP, OP_FORPREP, OP_TFORLOOP,
  OP_SETLIST, OP_CLOSE, OP_CLOSURE, OP_VARARG, OP_NOP,
};
inline constexpr int kOpCodeMax = OP_NOP;

enum class OpFormat : uint8_t { ABC, ABx, ASbx };
struct OpInfo {
  std::string_view name;
  OpFormat format;
};
extern const OpInfo opcodeTable[kOpCodeMax + 1];

inline constexpr int kOpSizeCode = 6, kOpSizeA = 8, kOpSizeB = 9, kOpSizeC = 9, kOpSizeBx = 18;
inline constexpr int kOpMaxArgBx = (1 << kOpSizeBx) - 1;
inline constexpr int kOpMaxArgSbx = kOpMaxArgBx >> 1;  // 131071
inline constexpr int kOpBitRk = 1 << (kOpSizeB - 1);    // 256
inline constexpr int kOpMaxIndexRk = kOpBitRk - 1;

constexpr uint32_t opCreateABC(int op, int a, int b, int c) {
  return (static_cast<uint32_t>(op) & 0x3f) << 26 | (static_cast<uint32_t>(a) & 0xff) << 18 |
         (static_cast<uint32_t>(c) & 0x1ff) << 9 | (static_cast<uint32_t>(b) & 0x1ff);
}
constexpr uint32_t opCreateABx(int op, int a, int bx) {
  return (static_cast<uint32_t>(op) & 0x3f) << 26 | (static_cast<uint32_t>(a) & 0xff) << 18 |
         (static_cast<uint32_t>(bx) & 0x3ffff);
}
constexpr uint32_t opCreateASbx(int op, int a, int sbx) { return opCreateABx(op, a, sbx + kOpMaxArgSbx); }

constexpr int opGetOpCode(uint32_t i) { return static_cast<int>(i >> 26); }
constexpr int opGetArgA(uint32_t i) { return static_cast<int>((i >> 18) & 0xff); }
constexpr int opGetArgB(uint32_t i) { return static_cast<int>(i & 0x1ff); }
constexpr int opGetArgC(uint32_t i) { return static_cast<int>((i >> 9) & 0x1ff); }
constexpr int opGetArgBx(uint32_t i) { return static_cast<int>(i & 0x3ffff); }
constexpr int opGetArgSbx(uint32_t i) { return opGetArgBx(i) - kOpMaxArgSbx; }

constexpr void opSetOpCode(uint32_t* i, int op) { *i = (*i & 0x03ffffffu) | (static_cast<uint32_t>(op) & 0x3f) << 26; }
constexpr void opSetArgA(uint32_t* i, int a) { *i = (*i & ~(0xffu << 18)) | (static_cast<uint32_t>(a) & 0xff) << 18; }
constexpr void opSetArgB(uint32_t* i, int b) { *i = (*i & ~0x1ffu) | (static_cast<uint32_t>(b) & 0x1ff); }
constexpr void opSetArgC(uint32_t* i, int c) { *i = (*i & ~(0x1ffu << 9)) | (static_cast<uint32_t>(c) & 0x1ff) << 9; }
constexpr void opSetArgBx(uint32_t* i, int bx) { *i = (*i & ~0x3ffffu) | (static_cast<uint32_t>(bx) & 0x3ffff); }
constexpr void opSetArgSbx(uint32_t* i, int sbx) { opSetArgBx(i, sbx + kOpMaxArgSbx); }

constexpr bool opIsK(int rk) { return rk >= kOpBitRk; }
constexpr int opIndexK(int rk) { return rk & 0xff; }
constexpr int opRkAsk(int index) { return index | kOpBitRk; }

// The size byte of a table constructor's counts.
int int2Fb(int x);

// The text of one instruction; empty for opcodes above 41.
std::string opToString(uint32_t inst);

}  // namespace lua
