/*
 * Carries out indexing, assignment, arithmetic, comparison and concatenation for values that may
 * have metamethods. metaOp1 finds the handler of one operand and metaOp2 tries the left operand,
 * then the right; the other operations build on these. A function handler is called through the
 * value stack, while an index handler of another kind becomes the next object to search. Such a
 * search takes at most MaxIndexChain steps. Operations that find neither a built-in meaning nor a
 * handler raise an error, except equality, which is then false.
 */
#include <cmath>
#include <cstring>

#include "lua/opcode.h"
#include "lua/state.h"

namespace lua {

// Tables and userdata each carry their own metatable; the other types share one per type. Unless
// raw is set, a non-nil EvMetatable field in the metatable is returned in its place, which hides
// the real one.
LValue LState::metatable(const LValue& v, bool raw) const {
  LValue mt;
  switch (v.Type()) {
    case LValueType::Table: mt = v.AsTable()->Metatable; break;
    case LValueType::UserData: mt = v.AsUserData()->Metatable; break;
    default: mt = G->builtinMts[static_cast<int>(v.Type())]; break;
  }
  if (!raw && mt.IsTable()) {
    LValue f = mt.AsTable()->RawGetString(G->ev(EvMetatable));
    if (!f.IsNil()) return f;
  }
  return mt;
}

// Gives nil both when there is no metatable and when it lacks the event. The read is raw, so a
// metatable's own metatable plays no part.
LValue LState::metaOp1(const LValue& v, LString* event) const {
  const LValue* mt;
  switch (v.Type()) {
    case LValueType::Table: {
      LTable* t = v.AsTable()->Metatable.AsTable();
      return t != nullptr ? t->RawGetString(event) : LNil;
    }
    case LValueType::UserData: mt = &v.AsUserData()->Metatable; break;
    default: mt = &G->builtinMts[static_cast<int>(v.Type())]; break;
  }
  if (!mt->IsTable()) return LNil;
  return mt->AsTable()->RawGetString(event);
}

LValue LState::metaOp2(const LValue& a, const LValue& b, LString* event) const {
  LValue m = metaOp1(a, event);
  if (m.IsNil()) m = metaOp1(b, event);
  return m;
}

void LState::RawSet(LTable* t, const LValue& key, const LValue& value) {
  // NaN is not equal to itself, so a value stored under it could not be found again.
  if (key.IsNumber() && std::isnan(key.AsNumberRaw())) raiseError(1, "table index is NaN");
  if (key.IsNil()) raiseError(1, "table index is nil");
  t->RawSet(key, value);
}

// Calls m(a, b) for one result, or m(a, b, c) for none.
static LValue callMeta2(LState* L, const LValue& m, const LValue& a, const LValue& b) {
  // The function goes first and its arguments follow in order. Popping the single result leaves
  // the stack as high as it was.
  L->Push(m);
  L->Push(a);
  L->Push(b);
  L->callR(2, 1, -1);
  return L->reg.Pop();
}

// Each round tries a raw read of cur, then its EvIndex handler. A table without a handler ends the
// search with nil; another type without one is an error.
LValue LState::getField(const LValue& obj, const LValue& key) {
  LValue cur = obj;
  for (int i = 0; i < MaxIndexChain; i++) {
    if (cur.IsTable()) {
      LValue v = cur.AsTable()->RawGet(key);
      if (!v.IsNil()) return v;
    }
    LValue h = metaOp1(cur, G->ev(EvIndex));
    if (h.IsNil()) {
      if (cur.IsTable()) return LNil;
      RaiseError("attempt to index a non-table object({}) with key '{}'", TypeName(cur.Type()), key.String());
    }
    // The handler receives cur, the object the search has reached, which need not be the obj it
    // began with.
    if (h.IsFunction()) return callMeta2(this, h, cur, key);
    cur = h;
  }
  // Reached when handlers form a loop, for instance when a table's metatable names that same table
  // as its index.
  raiseError(1, "too many recursions in gettable");
}

// The same search as getField for a key known to be a string, which allows the string look-up at
// each step.
LValue LState::getFieldString(const LValue& obj, LString* key) {
  LValue cur = obj;
  for (int i = 0; i < MaxIndexChain; i++) {
    if (cur.IsTable()) {
      // Method look-ups walk chains of tables: each step reads the table,
      // then its metatable's "__index", with no detour.
      const LTable* t = cur.AsTable();
      LValue v = t->RawGetString(key);
      if (!v.IsNil()) return v;
      if (!t->Metatable.IsTable()) return LNil;
      LValue h = t->Metatable.AsTable()->RawGetString(G->ev(EvIndex));
      if (h.IsNil()) return LNil;
      if (h.IsFunction()) return callMeta2(this, h, cur, LValue(key));
      cur = h;
      continue;
    }
    LValue h = metaOp1(cur, G->ev(EvIndex));
    if (h.IsNil()) {
      if (cur.IsTable()) return LNil;
      RaiseError("attempt to index a non-table object({}) with key '{}'", TypeName(cur.Type()), key->view());
    }
    if (h.IsFunction()) return callMeta2(this, h, cur, LValue(key));
    cur = h;
  }
  raiseError(1, "too many recursions in gettable");
}

void LState::setField(const LValue& obj, const LValue& key, const LValue& value) {
  LValue cur = obj;
  for (int i = 0; i < MaxIndexChain; i++) {
    // A key that already holds a value is overwritten directly; the EvNewIndex handler is
    // consulted only for absent keys.
    if (cur.IsTable() && !cur.AsTable()->RawGet(key).IsNil()) {
      RawSet(cur.AsTable(), key, value);
      return;
    }
    LValue h = metaOp1(cur, G->ev(EvNewIndex));
    if (h.IsNil()) {
      if (cur.IsTable()) {
        // The state's RawSet is used here because the key may still be nil or NaN, which it
        // rejects.
        RawSet(cur.AsTable(), key, value);
        return;
      }
      RaiseError("attempt to index a non-table object({}) with key '{}'", TypeName(cur.Type()), key.String());
    }
    if (h.IsFunction()) {
      Push(h);
      Push(cur);
      Push(key);
      Push(value);
      callR(3, 0, -1);
      return;
    }
    // The store moves on to the handler object under the same rules, so an absent key can be
    // redirected again.
    cur = h;
  }
  raiseError(1, "too many recursions in settable");
}

void LState::setFieldString(const LValue& obj, LString* key, const LValue& value) {
  LValue cur = obj;
  for (int i = 0; i < MaxIndexChain; i++) {
    if (cur.IsTable() && !cur.AsTable()->RawGetString(key).IsNil()) {
      // A string key is neither nil nor NaN, so the table is written without the checks of
      // LState::RawSet.
      cur.AsTable()->RawSetString(key, value);
      return;
    }
    LValue h = metaOp1(cur, G->ev(EvNewIndex));
    if (h.IsNil()) {
      if (cur.IsTable()) {
        cur.AsTable()->RawSetString(key, value);
        return;
      }
      RaiseError("attempt to index a non-table object({}) with key '{}'", TypeName(cur.Type()), key->view());
    }
    if (h.IsFunction()) {
      Push(h);
      Push(cur);
      Push(LValue(key));
      Push(value);
      callR(3, 0, -1);
      return;
    }
    cur = h;
  }
  raiseError(1, "too many recursions in settable");
}

// ---- operators

double luaModulo(double a, double b) {
  // Integers, the common case, without fmod (slow for large quotients).
  // Both remainders are exact, so the result is the same, the sign of a
  // zero included; the sum below is rounded once either way.
  constexpr double kTwo63 = 9223372036854775808.0;
  // Casting a double outside the int64 range is undefined, so the range is tested first. 2^63
  // itself does not fit and is excluded; NaN fails the comparisons and goes to fmod.
  if (a >= -kTwo63 && a < kTwo63 && b >= -kTwo63 && b < kTwo63) {
    auto ia = static_cast<int64_t>(a);
    auto ib = static_cast<int64_t>(b);
    // The round trip rejects fractions: 2.5 would come back as 2. A zero divisor is left to fmod,
    // which gives NaN.
    if (static_cast<double>(ia) == a && static_cast<double>(ib) == b && ib != 0) {
      // The smallest int64 divided by -1 overflows, and any integer modulo -1 is 0, so that
      // divisor skips the division.
      int64_t r = ib == -1 ? 0 : ia % ib;
      // A zero takes the sign of a, as with fmod: -6 % 3 gives -0.
      if (r == 0) return std::copysign(0.0, a);
      // C++ gives the remainder the sign of a, but the result here follows b: -7 % 3 goes from -1
      // to 2, and 7 % -3 from 1 to -2.
      if ((ib > 0) != (r > 0)) r += ib;
      return static_cast<double>(r);
    }
  }
  double m = std::fmod(a, b);
  if ((b > 0 && m < 0) || (b < 0 && m > 0)) m += b;
  return m;
}

double numberArith(int opcode, double a, double b) {
  switch (opcode) {
    case OP_ADD: return a + b;
    case OP_SUB: return a - b;
    case OP_MUL: return a * b;
    case OP_DIV: return a / b;
    case OP_MOD: return luaModulo(a, b);
    case OP_POW: return std::pow(a, b);
    default: return 0;
  }
}

static bool valueToNumber(const LValue& v, double* out) {
  if (v.IsNumber()) {
    *out = v.AsNumberRaw();
    return true;
  }
  if (v.IsString()) return toNumber(v.AsString()->view(), out);
  return false;
}

// A handler is tried before strings are converted, so a metamethod wins even when both operands
// could be read as numbers. Without a function handler, "10" + 1 is computed as 11.
LValue LState::objectArith(int opcode, const LValue& a, const LValue& b) {
  // Relies on the arithmetic events being numbered in the same order as the opcodes from OP_ADD
  // on; kNames below depends on that order too.
  int ev = EvAdd + (opcode - OP_ADD);
  LValue m = metaOp2(a, b, G->ev(ev));
  if (m.IsFunction()) return callMeta2(this, m, a, b);
  LValue x = a, y = b;
  double d;
  if (x.IsString() && toNumber(x.AsString()->view(), &d)) x = LValue(d);
  if (y.IsString() && toNumber(y.AsString()->view(), &d)) y = LValue(d);
  if (x.IsNumber() && y.IsNumber()) return LValue(numberArith(opcode, x.AsNumberRaw(), y.AsNumberRaw()));
  static const char* const kNames[] = {"add", "sub", "mul", "div", "mod", "pow"};
  RaiseError("cannot perform {} operation between {} and {}", kNames[opcode - OP_ADD],
             TypeName(x.Type()), TypeName(y.Type()));
}

// Accepts a string that reads as a number and returns it converted, so the loop works with a plain
// number; what names the offending part in the error.
LValue LState::forLoopNumber(const LValue& v, const char* what) {
  double d;
  if (!valueToNumber(v, &d)) RaiseError("for statement {} must be a number", what);
  return LValue(d);
}

// Returns 1 or 0 for the handler's answer, or -1 when the operands do not share one and the same
// handler function. Callers decide what -1 means.
static int objectRational(LState* L, const LValue& a, const LValue& b, LString* event) {
  LValue m1 = L->metaOp1(a, event);
  LValue m2 = L->metaOp1(b, event);
  if (!m1.IsFunction() || !m2.IsFunction() || m1.AsFunction() != m2.AsFunction()) return -1;
  return callMeta2(L, m1, a, b).Truth() ? 1 : 0;
}

static bool objectRationalWithError(LState* L, const LValue& a, const LValue& b, LString* event) {
  int r = objectRational(L, a, b, event);
  if (r < 0) L->RaiseError("attempt to compare {} with {}", TypeName(a.Type()), TypeName(b.Type()));
  return r == 1;
}

bool LState::equals(const LValue& a, const LValue& b, bool raw) {
  if (a.Type() != b.Type()) return false;
  switch (a.Type()) {
    case LValueType::Table:
    case LValueType::UserData:
      if (a.AsObject() == b.AsObject()) return true;
      // A missing handler gives -1, which makes two distinct objects unequal without an error.
      return !raw && objectRational(this, a, b, G->ev(EvEq)) == 1;
    default: return RawEqual(a, b);
  }
}

// Orders by bytes, zero bytes included, and puts a prefix first: "ab" comes before "abc".
static int compareStrings(const LString* a, const LString* b) {
  size_t n = std::min(a->size(), b->size());
  int c = std::memcmp(a->data(), b->data(), n);
  if (c != 0) return c;
  return a->size() < b->size() ? -1 : (a->size() > b->size() ? 1 : 0);
}

bool LState::lessThan(const LValue& a, const LValue& b) {
  if (a.IsNumber() && b.IsNumber()) return a.AsNumberRaw() < b.AsNumberRaw();
  // If a is a number here, b is not, so the types are mixed. Strings are not converted for
  // comparison.
  if (a.IsNumber() || a.Type() != b.Type())
    RaiseError("attempt to compare {} with {}", TypeName(a.Type()), TypeName(b.Type()));
  if (a.IsString()) return compareStrings(a.AsString(), b.AsString()) < 0;
  return objectRationalWithError(this, a, b, G->ev(EvLt));
}

bool LState::lessEqual(const LValue& a, const LValue& b) {
  if (a.IsNumber() && b.IsNumber()) return a.AsNumberRaw() <= b.AsNumberRaw();
  if (a.IsNumber() || a.Type() != b.Type())
    RaiseError("attempt to compare {} with {}", TypeName(a.Type()), TypeName(b.Type()));
  if (a.IsString()) return compareStrings(a.AsString(), b.AsString()) <= 0;
  int r = objectRational(this, a, b, G->ev(EvLe));
  if (r >= 0) return r == 1;
  // Without a shared EvLe handler, a <= b is answered as not (b < a), hence the swapped operands.
  // If EvLt has no shared handler either, this raises the error.
  return !objectRationalWithError(this, b, a, G->ev(EvLt));
}

// Joins count slots ending at last, working from right to left. acc holds the result so far, a
// counts the operands still to its left, and i is the slot of the nearest of them.
LValue LState::stringConcat(int count, int last) {
  LValue acc = reg.Get(last);
  int a = count - 1;
  int i = last - 1;
  std::string buf;
  while (a > 0) {
    LValue v = reg.Get(i);
    if (LVCanConvToString(v) && LVCanConvToString(acc)) {
      // The run of strings and numbers that ends with acc, joined once.
      int j = i;
      int taken = 0;
      // Extends the run leftwards: for "a", 1, "b", acc is "b" and the scan takes 2 operands, so a
      // single new string "a1b" is made instead of two.
      while (taken < a && LVCanConvToString(reg.Get(j))) {
        j--;
        taken++;
      }
      buf.clear();
      if (G->memoryLimit != 0) {
        // The joined text is made in buf first, outside the budget.
        size_t room = acc.IsString() ? acc.AsString()->size() : 32;
        for (int k = j + 1; k <= i; k++) {
          const LValue& x = reg.Get(k);
          room += x.IsString() ? x.AsString()->size() : 32;
        }
        // Doubled because buf and the new string both hold the text for a moment. A number is
        // counted as 32 bytes.
        G->CheckRoom(2 * room);
      }
      for (int k = j + 1; k <= i; k++) {
        const LValue& x = reg.Get(k);
        if (x.IsString()) {
          buf += x.AsString()->view();
        } else {
          AppendNumber(buf, x.AsNumberRaw());
        }
      }
      if (acc.IsString()) {
        buf += acc.AsString()->view();
      } else {
        AppendNumber(buf, acc.AsNumberRaw());
      }
      acc = LValue(NewString(buf));  // operands stay in their slots until here
      a -= taken;
      i -= taken;
      // The slot beside the next operand keeps the new value reachable for the collector while
      // later steps allocate or call handlers.
      if (a > 0) reg.Set(i + 1, acc);
      continue;
    }
    LValue m = metaOp2(v, acc, G->ev(EvConcat));
    if (!m.IsFunction()) {
      RaiseError("cannot perform concat operation between {} and {}", TypeName(v.Type()), TypeName(acc.Type()));
    }
    // A handler takes one pair at a time, and its result becomes the right operand of the next
    // step. For x .. "a" .. "b", with the handler on x, the strings are joined first and it
    // receives x and "ab".
    acc = callMeta2(this, m, v, acc);
    a--;
    i--;
    if (a > 0) reg.Set(i + 1, acc);
  }
  return acc;
}

}  // namespace lua
