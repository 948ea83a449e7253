/*
 * Checks the 32-bit instruction word from both sides: built words are compared with the text
 * opToString gives, and one word is rewritten field by field to show that a setter leaves its
 * neighbours alone. The one-byte sizes of int2Fb are checked apart.
 */
#include "lua/opcode.h"

#include <gtest/gtest.h>

namespace lua {
namespace {

TEST(OpToString, Texts) {
  struct Case {
    uint32_t inst;
    const char* text;
  } cases[] = {
      {0, "MOVE      |  0, 0, 0; R(0) := R(0)"},
      {opCreateABx(OP_JMP, 0, 0), "JMP      |  0, -131071; pc+=-131071"},
      {opCreateABx(OP_JMP, 0, 131071), "JMP      |  0, 0; pc+=0"},
      {opCreateASbx(OP_NOP, 1, 5), "NOP      |  1, 5"},
      {opCreateABC(OP_MOD, 1, 2, 257), "MOD      |  1, 2, 257; R(1) := RK(2) % RK(257)"},
      {opCreateABC(OP_LT, 1, 2, 3), "LT      |  1, 2, 3; if ((RK(2) <  RK(3)) ~= 1) then pc++"},
      {opCreateABC(OP_CALL, 1, 2, 3), "CALL      |  1, 2, 3; R(1) ... R(1+3-2) := R(1)(R(1+1) ... R(1+2-1))"},
      {opCreateABC(OP_VARARG, 2, 0, 0), "VARARG      |  2, 0, 0;  R(2) R(2+1) ... R(2+0-1) = vararg"},
      {opCreateABC(OP_NEWTABLE, 4, 1, 2), "NEWTABLE      |  4, 1, 2; R(4) := {} (size = BC)"},
      {opCreateABC(OP_TFORLOOP, 0, 0, 2),
       "TFORLOOP      |  0, 0, 2; R(0+3) ... R(0+3+2) := R(0)(R(0+1) R(0+2)); if R(0+3) ~= nil then { pc++; "
       "R(0+2)=R(0+3); }"},
      {opCreateASbx(OP_FORLOOP, 0, -3),
       "FORLOOP      |  0, -3; R(0)+=R(0+2); if R(0) <?= R(0+1) then { pc+=-3; R(0+3)=R(0) }"},
      {opCreateABx(OP_CLOSURE, 1, 0), "CLOSURE      |  1, 0; R(1) := closure(KPROTO[0] R(1) ... R(1+n))"},
      {opCreateABC(OP_SETLIST, 0, 3, 1), "SETLIST      |  0, 3, 1; R(0)[(1-1)*FPF+i] := R(0+i) 1 <= i <= 3"},
      {opCreateABx(OP_SETGLOBAL, 2, 7), "SETGLOBAL      |  2, 7; Gbl[Kst(7)] := R(2)"},
      {42u << 26, ""},
      {63u << 26, ""},
  };
  // A jump offset is stored with 131071 added, so the raw 0 of the first JMP case prints as
  // -131071 and 131071 prints as 0.
  for (const auto& c : cases) EXPECT_EQ(opToString(c.inst), c.text);
}

TEST(InstructionWords, FieldsStayInTheirBits) {
  uint32_t i = opCreateABC(OP_ADD, 3, 4, 5);
  opSetArgC(&i, 511);
  EXPECT_EQ(opGetArgB(i), 4);
  EXPECT_EQ(opGetArgC(i), 511);
  opSetArgB(&i, 7);
  EXPECT_EQ(opGetArgC(i), 511);
  EXPECT_EQ(opGetArgB(i), 7);
  // 0x1ff has nine bits and A keeps the low eight, so 0xff is read back and the opcode stays
  // OP_ADD.
  opSetArgA(&i, 0x1ff);
  EXPECT_EQ(opGetArgA(i), 0xff);
  EXPECT_EQ(opGetOpCode(i), OP_ADD);
  // Bx covers the bits of both B and C, so one write clears the two.
  opSetArgBx(&i, 0);
  EXPECT_EQ(opGetArgB(i), 0);
  EXPECT_EQ(opGetArgC(i), 0);
  opSetArgSbx(&i, -5);
  EXPECT_EQ(opGetArgSbx(i), -5);
  opSetOpCode(&i, OP_SUB);
  EXPECT_EQ(opGetOpCode(i), OP_SUB);
  EXPECT_EQ(opGetArgA(i), 0xff);
  EXPECT_FALSE(opIsK(255));
  EXPECT_EQ(opIndexK(256), 0);
  EXPECT_EQ(opIndexK(511), 255);
}

TEST(InstructionWords, SizeBytes) {
  for (int n = 0; n <= 17; n++) EXPECT_EQ(int2Fb(n), n);
  // From here sizes round up: 50 gives 29, binary 11 101, which reads as (8+5) * 2^(3-1) = 52.
  EXPECT_EQ(int2Fb(18), 17);
  EXPECT_EQ(int2Fb(50), 29);
  EXPECT_EQ(int2Fb(100), 37);
  EXPECT_EQ(int2Fb(1000), 64);
}

}  // namespace
}  // namespace lua
