/*
 * Runs Lua bytecode in a threaded interpreter loop. LState::mainLoop takes the top call frame and
 * starts execute, which keeps the frame, code, constants, registers and instruction pointer in
 * locals. A call from Lua to Lua, and the return from it, only switch those locals within one run,
 * while native functions go through callGFunction. The run ends when baseFrame returns, when
 * control goes back to a native caller, or when a coroutine hands over to its parent. Because base
 * and ra point into the register array, which a call may move, handlers reload base after such
 * calls and no longer use ra.
 */
#include <bit>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "lua/opcode.h"
#include "lua/state.h"

namespace lua {

namespace {

// Instructions run between two looks at the context: a larger value notices cancellation later, a
// smaller one looks more often.
constexpr int kCtxPollInterval = 1024;

// A number result in one 16-byte store. The value is often copied whole
// right after (returned, moved, passed), and a wide load that spans two
// narrower stores cannot take its data from them: it waits until they
// reach the cache.
inline void setNumber(LValue* dst, double d) {
  // The store below writes a whole LValue by its layout. The kind is the lowest byte of the first
  // word only on a little-endian machine, and with 8-byte alignment the store has to be the
  // unaligned one.
  static_assert(sizeof(LValue) == 16 && alignof(LValue) == 8 && std::endian::native == std::endian::little);
#if defined(__SSE2__)
  // The kind sits in the first word, the payload in the second.
  __m128i v = _mm_set_epi64x(std::bit_cast<int64_t>(d), static_cast<int64_t>(LValueType::Number));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v);
#else
  *dst = LValue(d);
#endif
}

// Sets [p, end) to nil a whole value at a time. The runs are a few slots
// long: the empty asm hides that nil is all zero bits, which would turn the
// loop into a call to memset.
inline void fillNil(LValue* p, LValue* end) {
#if defined(__SSE2__)
  __m128i nil = _mm_set_epi64x(0, static_cast<int64_t>(LValueType::Nil));
  asm("" : "+x"(nil));
  for (; p < end; ++p) _mm_storeu_si128(reinterpret_cast<__m128i*>(p), nil);
#else
  for (; p < end; ++p) *p = LValue();
#endif
}

// Resolves a key operand to a string. At kOpBitRk or above, x names a constant by its low 8 bits,
// otherwise a register. A key that is not a string is turned into its text form, so the number 1
// becomes "1".
inline LString* rkString(const FunctionProto* p, const LValue* base, int x, LState* L) {
  if (x >= kOpBitRk) {
    LString* s = p->stringConstants[static_cast<size_t>(x & 0xff)];
    if (s != nullptr) return s;
    return L->NewString(p->Constants[static_cast<size_t>(x & 0xff)].String());
  }
  const LValue& v = base[x];
  if (v.IsString()) return v.AsString();
  return L->NewString(v.String());
}

// Cross-jumping and global CSE would merge the handlers' dispatch tails
// into a few shared indirect jumps, which predict far worse than one per
// handler.
template <bool kCtx>
[[gnu::optimize("no-crossjumping", "no-gcse")]] void execute(LState* L, CallFrame* baseFrame) {
  CallFrame* cf;
  const uint32_t* code;
  const LValue* K;
  LValue* base;
  const uint32_t* pc;
  // A local, so that the poll costs no memory traffic per instruction.
  [[maybe_unused]] int countdown = 0;
  uint32_t inst;
  LValue* ra;
  // Shared by the arithmetic handlers and their slow path.
  const LValue* rb;
  const LValue* rc;
  double na, nb;
  // Tells arith_slow which operation sent it there.
  int arithOp;

  // The saved pc is read only by error messages, tracebacks, the debug
  // information and the frame resumed after a call; instructions that can
  // reach none of these leave it stale.
#define SAVEPC() (cf->Pc = static_cast<int>(pc - code))
// Needed after anything that may grow the register array or run Lua code, since base is a raw
// pointer into that array.
#define RELOAD() (base = L->reg.data() + cf->LocalBase)
// Evaluates x more than once, so pass it no side effects. Both arms are lvalues, which lets
// handlers take the address of the result.
#define RK(x) ((x) >= kOpBitRk ? K[(x) & 0xff] : base[(x)])
  // Keeps the top at or above the window so that calls made by metamethods
  // push above every register.
#define FIXTOP()                                                \
  do {                                                          \
    int want_ = cf->LocalBase + cf->Fn->Proto->NumUsedRegisters; \
    if (L->reg.Top() < want_) L->reg.setTopRaw(want_);          \
  } while (0)

  // Takes up the frame on top of the call-frame stack.
#define LOADFRAME()                      \
  do {                                   \
    cf = L->currentFrame;                \
    code = cf->Fn->Proto->Code.data();   \
    K = cf->Fn->Proto->Constants.data(); \
    pc = code + cf->Pc;                  \
  } while (0)

newframe:
  LOADFRAME();
  // A frame past its first instruction is being resumed after a call. If that was a CALL with C =
  // 0, the top marks where its open results end and the next instruction reads it, so raising the
  // top here would add false results.
  if (pc > code) {
    uint32_t prev = pc[-1];
    if (!(opGetOpCode(prev) == OP_CALL && opGetArgC(prev) == 0)) FIXTOP();
  }
  RELOAD();

  // Threaded dispatch: each handler ends with its own indirect jump, which
  // the branch predictor learns per instruction kind.
  static const void* const kDispatch[64] = {
      &&op_MOVE, &&op_MOVEN, &&op_LOADK, &&op_LOADBOOL, &&op_LOADNIL, &&op_GETUPVAL, &&op_GETGLOBAL,
      &&op_GETTABLE, &&op_GETTABLEKS, &&op_SETGLOBAL, &&op_SETUPVAL, &&op_SETTABLE, &&op_SETTABLEKS,
      &&op_NEWTABLE, &&op_SELF, &&op_ADD, &&op_SUB, &&op_MUL, &&op_DIV, &&op_MOD, &&op_POW, &&op_UNM,
      &&op_NOT, &&op_LEN, &&op_CONCAT, &&op_JMP, &&op_EQ, &&op_LT, &&op_LE, &&op_TEST, &&op_TESTSET,
      &&op_CALL, &&op_TAILCALL, &&op_RETURN, &&op_FORLOOP, &&op_FORPREP, &&op_TFORLOOP, &&op_SETLIST,
      &&op_CLOSE, &&op_CLOSURE, &&op_VARARG, &&op_NOP,
      // never compiled
      &&op_NOP, &&op_NOP, &&op_NOP, &&op_NOP, &&op_NOP, &&op_NOP, &&op_NOP, &&op_NOP, &&op_NOP, &&op_NOP,
      &&op_NOP, &&op_NOP, &&op_NOP, &&op_NOP, &&op_NOP, &&op_NOP, &&op_NOP, &&op_NOP, &&op_NOP, &&op_NOP,
      &&op_NOP, &&op_NOP};
#define DISPATCH()                                      \
  do {                                                  \
    inst = *pc++;                                       \
    if constexpr (kCtx) {                               \
      if (--countdown < 0) goto poll;                   \
    }                                                   \
    ra = base + opGetArgA(inst);                        \
    goto* kDispatch[opGetOpCode(inst)];                 \
  } while (0)

  // A test or comparison that does not skip runs the jump that follows it
  // here, as one step; the jump still counts towards the next poll.
#define TAKEJUMP()                                          \
  do {                                                      \
    uint32_t j_ = *pc;                                      \
    if (opGetOpCode(j_) == OP_JMP) {                        \
      pc += 1 + opGetArgSbx(j_);                            \
      if constexpr (kCtx) countdown--;                      \
    }                                                       \
  } while (0)

  DISPATCH();
// DISPATCH comes here with inst already fetched but ra not yet set. After the check the same
// instruction is dispatched, so none is skipped.
poll:
  __attribute__((unused));
  if constexpr (kCtx) {
    // One less than the interval because the test is "below zero after the decrement": from 1023,
    // the 1024th further dispatch polls again. The initial 0 makes the very first instruction
    // poll.
    countdown = kCtxPollInterval - 1;
    if (L->ctxDone.IsClosed()) {
      SAVEPC();
      base::Error e = L->ctx.Err();
      L->raiseError(1, e ? e.message() : "context canceled");
    }
    ra = base + opGetArgA(inst);
    goto* kDispatch[opGetOpCode(inst)];
  }
  {
      op_MOVE: *ra = base[opGetArgB(inst)]; DISPATCH();
      // One move plus C more, packed in the words that follow, each with its own A and B. pc steps
      // over those words here, so they are never dispatched.
      op_MOVEN: {
        *ra = base[opGetArgB(inst)];
        for (int n = opGetArgC(inst); n > 0; n--) {
          uint32_t w = *pc++;
          base[opGetArgA(w)] = base[opGetArgB(w)];
        }
        DISPATCH();
      }
      op_LOADK: *ra = K[opGetArgBx(inst)]; DISPATCH();
      op_LOADBOOL:
        *ra = LValue(opGetArgB(inst) != 0);
        // Skipping the next instruction lets two LOADBOOLs in a row yield either true or false.
        if (opGetArgC(inst) != 0) pc++;
        DISPATCH();
      op_LOADNIL:
        // B is the last register, not a count: A = 2, B = 4 clears registers 2, 3 and 4.
        for (int r = opGetArgA(inst), b = opGetArgB(inst); r <= b; r++) base[r] = LNil;
        DISPATCH();
      op_GETUPVAL: {
        Upvalue* u = cf->Fn->Upvalues[static_cast<size_t>(opGetArgB(inst))];
        *ra = u ? u->Value() : LNil;
        DISPATCH();
      }
      op_GETGLOBAL: {
        LString* key = cf->Fn->Proto->stringConstants[static_cast<size_t>(opGetArgBx(inst))];
        LTable* env = cf->Fn->Env;
        LValue v = env->RawGetString(key);
        // The metatable matters only when the raw look-up gives nil. A global that is present
        // therefore needs neither SAVEPC nor a reload.
        if (v.IsNil() && !env->Metatable.IsNil()) {
          SAVEPC();
          v = L->getFieldString(LValue(env), key);
          RELOAD();
        }
        // Written through base and not ra: after the RELOAD above, ra may still point into the old
        // register array.
        base[opGetArgA(inst)] = v;
        DISPATCH();
      }
      op_GETTABLE: {
        const LValue& t = base[opGetArgB(inst)];
        const LValue& key = RK(opGetArgC(inst));
        if (t.IsTable()) {
          const LTable* h = t.AsTable();
          LValue v = h->RawGetKey(key);
          if (!v.IsNil() || h->Metatable.IsNil()) {
            *ra = v;
            DISPATCH();
          }
        }
        SAVEPC();
        // t and key are references into the registers or constants. They are passed as copies,
        // because the call may move the registers while it still needs them.
        LValue v = L->getField(LValue(t), LValue(key));
        RELOAD();
        base[opGetArgA(inst)] = v;
        DISPATCH();
      }
      op_GETTABLEKS: {
        const LValue& t = base[opGetArgB(inst)];
        LString* key = rkString(cf->Fn->Proto, base, opGetArgC(inst), L);
        if (t.IsTable()) {
          LValue v = t.AsTable()->RawGetString(key);
          // A nil result is final when there is no metatable to ask; otherwise getFieldString
          // below decides.
          if (!v.IsNil() || t.AsTable()->Metatable.IsNil()) {
            *ra = v;
            DISPATCH();
          }
        }
        SAVEPC();
        LValue v = L->getFieldString(LValue(t), key);
        RELOAD();
        base[opGetArgA(inst)] = v;
        DISPATCH();
      }
      op_SETGLOBAL: {
        SAVEPC();
        LString* key = cf->Fn->Proto->stringConstants[static_cast<size_t>(opGetArgBx(inst))];
        LTable* env = cf->Fn->Env;
        if (env->Metatable.IsNil()) {
          env->RawSetString(key, *ra);
        } else {
          // With a metatable present the store goes through setFieldString, which may run Lua
          // code, hence the reload after it.
          L->setFieldString(LValue(env), key, LValue(*ra));
          RELOAD();
        }
        DISPATCH();
      }
      op_SETUPVAL: {
        SAVEPC();
        Upvalue* u = cf->Fn->Upvalues[static_cast<size_t>(opGetArgB(inst))];
        // A null cell drops the write, as GETUPVAL reads one as nil.
        if (u) u->SetValue(*ra);
        RELOAD();
        DISPATCH();
      }
      op_SETTABLE: {
        const LValue& key = RK(opGetArgB(inst));
        const LValue& val = RK(opGetArgC(inst));
        if (ra->IsTable()) {
          LTable* t = ra->AsTable();
          // An existing live slot: no metamethod, no bookkeeping.
          if (key.IsNumber() && isArrayKey(key.AsNumberRaw()) &&
              t->TrySetInt(static_cast<int64_t>(key.AsNumberRaw()), val)) {
            DISPATCH();
          }
          // Like the number case above, this succeeds only when the key already has a live slot,
          // and so cannot skip a metamethod meant for new keys.
          if (key.IsString() && t->TrySetString(key.AsString(), val)) DISPATCH();
        }
        SAVEPC();
        if (ra->IsTable()) {
          LTable* t = ra->AsTable();
          // A metatable has a say only for keys that are absent. Without one, or with a value
          // already there, the store is raw.
          if (t->Metatable.IsNil() || !t->RawGet(key).IsNil()) {
            L->RawSet(t, key, val);
            DISPATCH();
          }
        }
        // Reached when the target is not a table, or when the key is new and the table has a
        // metatable.
        L->setField(LValue(*ra), LValue(key), LValue(val));
        RELOAD();
        DISPATCH();
      }
      op_SETTABLEKS: {
        SAVEPC();
        LString* key = rkString(cf->Fn->Proto, base, opGetArgB(inst), L);
        const LValue& val = RK(opGetArgC(inst));
        if (ra->IsTable()) {
          LTable* t = ra->AsTable();
          // Tried first so that updating an existing field needs neither the metatable test nor
          // the second look-up below.
          if (t->TrySetString(key, val)) DISPATCH();
          if (t->Metatable.IsNil() || !t->RawGetString(key).IsNil()) {
            t->RawSetString(key, val);
            DISPATCH();
          }
        }
        L->setFieldString(LValue(*ra), key, LValue(val));
        RELOAD();
        DISPATCH();
      }
      op_NEWTABLE: {
        SAVEPC();
        LTable* t = L->CreateTable(opGetArgB(inst), opGetArgC(inst));
        base[opGetArgA(inst)] = LValue(t);
        DISPATCH();
      }
      op_SELF: {
        SAVEPC();
        // Copied before anything is written, since A or A + 1 may be the register B names. With A
        // = B the method replaces the object in A, and the copy still reaches A + 1 as the first
        // argument.
        LValue o = base[opGetArgB(inst)];
        LString* key = rkString(cf->Fn->Proto, base, opGetArgC(inst), L);
        LValue v;
        if (o.IsTable()) {
          v = o.AsTable()->RawGetString(key);
          if (v.IsNil() && !o.AsTable()->Metatable.IsNil()) {
            v = L->getFieldString(o, key);
            RELOAD();
          }
        } else {
          // Values other than tables go straight to the general look-up, which is how a method
          // call on a string finds its function.
          v = L->getFieldString(o, key);
          RELOAD();
        }
        base[opGetArgA(inst) + 1] = o;
        base[opGetArgA(inst)] = v;
        DISPATCH();
      }
      op_ADD:
        // rb and rc are kept as pointers so that arith_slow can pick up the same operands if the
        // number test fails. The other five arithmetic handlers work the same way.
        rb = &RK(opGetArgB(inst));
        rc = &RK(opGetArgC(inst));
        if (rb->IsNumber() && rc->IsNumber()) {
          na = rb->AsNumberRaw();
          nb = rc->AsNumberRaw();
          setNumber(ra, na + nb);
          DISPATCH();
        }
        arithOp = OP_ADD;
        goto arith_slow;
      op_SUB:
        rb = &RK(opGetArgB(inst));
        rc = &RK(opGetArgC(inst));
        if (rb->IsNumber() && rc->IsNumber()) {
          na = rb->AsNumberRaw();
          nb = rc->AsNumberRaw();
          setNumber(ra, na - nb);
          DISPATCH();
        }
        arithOp = OP_SUB;
        goto arith_slow;
      op_MUL:
        rb = &RK(opGetArgB(inst));
        rc = &RK(opGetArgC(inst));
        if (rb->IsNumber() && rc->IsNumber()) {
          na = rb->AsNumberRaw();
          nb = rc->AsNumberRaw();
          setNumber(ra, na * nb);
          DISPATCH();
        }
        arithOp = OP_MUL;
        goto arith_slow;
      op_DIV:
        rb = &RK(opGetArgB(inst));
        rc = &RK(opGetArgC(inst));
        if (rb->IsNumber() && rc->IsNumber()) {
          na = rb->AsNumberRaw();
          nb = rc->AsNumberRaw();
          // Division by zero needs no test: IEEE doubles give an infinity or NaN.
          setNumber(ra, na / nb);
          DISPATCH();
        }
        arithOp = OP_DIV;
        goto arith_slow;
      op_MOD:
        rb = &RK(opGetArgB(inst));
        rc = &RK(opGetArgC(inst));
        if (rb->IsNumber() && rc->IsNumber()) {
          na = rb->AsNumberRaw();
          nb = rc->AsNumberRaw();
          // Positive integers, as loop counters give: no sign to fix, and a
          // zero result is +0 as the remainder's definition says.
          if (na >= 1.0 && nb >= 1.0 && na <= 2147483647.0 && nb <= 2147483647.0) {
            auto ia = static_cast<int32_t>(na);
            auto ib = static_cast<int32_t>(nb);
            // The casts drop fractions, so converting back exposes them: 5.5 becomes 5 and takes
            // the general path, while 7 % 3 gives 1 here. The bounds above keep the casts in range
            // and the divisor nonzero.
            if (static_cast<double>(ia) == na && static_cast<double>(ib) == nb) {
              setNumber(ra, static_cast<double>(ia % ib));
              DISPATCH();
            }
          }
          setNumber(ra, luaModulo(na, nb));
          DISPATCH();
        }
        arithOp = OP_MOD;
        goto arith_slow;
      op_POW:
        rb = &RK(opGetArgB(inst));
        rc = &RK(opGetArgC(inst));
        if (rb->IsNumber() && rc->IsNumber()) {
          na = rb->AsNumberRaw();
          nb = rc->AsNumberRaw();
          setNumber(ra, std::pow(na, nb));
          DISPATCH();
        }
        arithOp = OP_POW;
        goto arith_slow;
      // One slow path for the six: operands that are not both numbers.
      arith_slow: {
        // The number paths cannot raise an error, so pc is saved only here. The operands are
        // copied because a metamethod may move the registers they sit in.
        SAVEPC();
        LValue v = L->objectArith(arithOp, LValue(*rb), LValue(*rc));
        RELOAD();
        base[opGetArgA(inst)] = v;
        DISPATCH();
      }
      op_UNM: {
        // Copied out of the registers, since the value is still needed after metaOp1 and as an
        // argument.
        LValue v = RK(opGetArgB(inst));
        if (v.IsNumber()) {
          setNumber(ra, -v.AsNumberRaw());
          DISPATCH();
        }
        SAVEPC();
        LValue m = L->metaOp1(v, L->G->ev(EvUnm));
        double d;
        if (m.IsFunction()) {
          // Function and operand go on top of the registers and the single result is popped from
          // there. This relies on the top being at or above the frame's window; lower, the pushes
          // would overwrite live registers.
          L->Push(m);
          L->Push(v);
          L->callR(1, 1, -1);
          LValue r = L->reg.Pop();
          RELOAD();
          // The metamethod is asked before the text is tried as a number, so a string with __unm
          // does not reach the conversion below.
          base[opGetArgA(inst)] = r;
        } else if (v.IsString() && toNumber(v.AsString()->view(), &d)) {
          setNumber(ra, -d);
        } else {
          L->raiseError(1, "__unm undefined");
        }
        DISPATCH();
      }
      op_NOT: *ra = LValue(!base[opGetArgB(inst)].Truth()); DISPATCH();
      op_LEN: {
        SAVEPC();
        LValue v = RK(opGetArgB(inst));
        // Strings answer with their byte count before any metamethod is looked up; tables are
        // asked for __len first.
        if (v.IsString()) {
          setNumber(ra, static_cast<double>(v.AsString()->size()));
          DISPATCH();
        }
        LValue m = L->metaOp1(v, L->G->ev(EvLen));
        if (m.IsFunction()) {
          L->Push(m);
          L->Push(v);
          L->callR(1, 1, -1);
          LValue r = L->reg.Pop();
          RELOAD();
          base[opGetArgA(inst)] = r;
        } else if (v.IsTable()) {
          setNumber(ra, static_cast<double>(v.AsTable()->Len()));
        } else {
          L->raiseError(1, "__len undefined");
        }
        DISPATCH();
      }
      op_CONCAT: {
        SAVEPC();
        int b = opGetArgB(inst), c = opGetArgC(inst);
        // Operands are registers B to C inclusive, passed as a count and the absolute index of the
        // last one: B = 2, C = 4 gives 3 values ending at LocalBase + 4.
        LValue v = L->stringConcat(c - b + 1, cf->LocalBase + c);
        RELOAD();
        base[opGetArgA(inst)] = v;
        DISPATCH();
      }
      // The offset counts from the instruction after the jump, as pc has already moved past it.
      op_JMP: pc += opGetArgSbx(inst); DISPATCH();
      op_EQ: {
        const LValue& x = RK(opGetArgB(inst));
        const LValue& y = RK(opGetArgC(inst));
        bool r;
        if (x.IsNumber() && y.IsNumber()) {
          r = x.AsNumberRaw() == y.AsNumberRaw();
        } else {
          SAVEPC();
          // Takes copies because __eq may run Lua code and move the registers that x and y refer
          // to.
          r = L->equals(LValue(x), LValue(y), false);
          RELOAD();
        }
        // A is the outcome that takes the jump. With A = 1 and equal operands, the following JMP
        // is run by TAKEJUMP; with unequal ones it is stepped over.
        if (r != (opGetArgA(inst) != 0)) {
          pc++;
        } else {
          TAKEJUMP();
        }
        DISPATCH();
      }
      op_LT: {
        const LValue& x = RK(opGetArgB(inst));
        const LValue& y = RK(opGetArgC(inst));
        bool r;
        if (x.IsNumber() && y.IsNumber()) {
          r = x.AsNumberRaw() < y.AsNumberRaw();
        } else {
          SAVEPC();
          r = L->lessThan(LValue(x), LValue(y));
          RELOAD();
        }
        if (r != (opGetArgA(inst) != 0)) {
          pc++;
        } else {
          TAKEJUMP();
        }
        DISPATCH();
      }
      op_LE: {
        const LValue& x = RK(opGetArgB(inst));
        const LValue& y = RK(opGetArgC(inst));
        bool r;
        if (x.IsNumber() && y.IsNumber()) {
          // Not to be rewritten as !(y < x): with a NaN operand both comparisons are false, and
          // the rewrite would turn that into true.
          r = x.AsNumberRaw() <= y.AsNumberRaw();
        } else {
          SAVEPC();
          r = L->lessEqual(LValue(x), LValue(y));
          RELOAD();
        }
        if (r != (opGetArgA(inst) != 0)) {
          pc++;
        } else {
          TAKEJUMP();
        }
        DISPATCH();
      }
      op_TEST:
        // Takes the jump when the truth of the value matches C, and skips it otherwise: a true
        // value with C = 0 skips.
        if (ra->Truth() == (opGetArgC(inst) == 0)) {
          pc++;
        } else {
          TAKEJUMP();
        }
        DISPATCH();
      op_TESTSET: {
        const LValue& b = base[opGetArgB(inst)];
        // As TEST, but the value is copied to A only when the jump is taken. On a skip A keeps its
        // old content, which suits "and" and "or", where the other operand is then evaluated.
        if (b.Truth() == (opGetArgC(inst) == 0)) {
          pc++;
        } else {
          *ra = b;
          TAKEJUMP();
        }
        DISPATCH();
      }
      // B - 1 is the number of arguments and C - 1 the number of results wanted. B = 0 means the
      // arguments run up to the top; C = 0 keeps however many results come back and leaves the top
      // at their end.
      op_CALL: {
        SAVEPC();
        // The short return path resumes from this pointer directly, without working it out from
        // Pc.
        cf->SavedPc = pc;
        int b = opGetArgB(inst);
        int c = opGetArgC(inst);
        if (ra->IsFunction()) {
          LFunction* fn = ra->AsFunction();
          const FunctionProto* np = fn->Proto;
          CallFrame* f;
          // The common case, set up in place: a Lua function without "...".
          if (!fn->IsG && (np->IsVarArg & FunctionProto::kVarArgIsVarArg) == 0 &&
              (f = L->stack->PushInPlace()) != nullptr) {
            // Absolute index of the first parameter, one above the called value. With LocalBase
            // 10, A = 3 and B = 3, the function is in 13, lb is 14 and nargs is 2.
            int lb = cf->LocalBase + opGetArgA(inst) + 1;
            int nargs = b != 0 ? b - 1 : L->reg.Top() - lb;
            int used = np->NumUsedRegisters;
            f->Fn = fn;
            f->Parent = cf;
            f->Pc = 0;
            f->Base = lb - 1;
            f->LocalBase = lb;
            // Results start in the called function's own slot, replacing it.
            f->ReturnBase = lb - 1;
            f->NArgs = nargs;
            f->NRet = c - 1;
            f->TailCall = 0;
            // Must precede data(): growing the array may move it, and d, end and the new base all
            // derive from that pointer.
            L->reg.checkSize(lb + std::max(nargs, used));
            LValue* d = L->reg.data();
            // Nil from the last parameter through the window, and through
            // whatever the old top left above it: one run of stores.
            LValue* end = d + std::max(lb + std::max(nargs, used), L->reg.Top());
            // With lb = 14, two arguments, three parameters and a window of five, slots 16 to 18
            // become nil, and more if the old top was higher. With four arguments and two
            // parameters it also starts at 16, wiping the two surplus arguments.
            fillNil(d + lb + std::min(nargs, static_cast<int>(np->NumParameters)), end);
            L->reg.setTopRaw(lb + used);
            // From here on the locals are set as newframe would set them, so the callee's first
            // instruction is dispatched at once.
            L->currentFrame = cf = f;
            code = np->Code.data();
            K = np->Constants.data();
            pc = code;
            base = d + lb;
            DISPATCH();
          }
        }
        // General path: native functions, functions with "...", values called through a
        // metamethod, and calls for which no frame could be pushed in place.
        int a = cf->LocalBase + opGetArgA(inst);
        int nargs;
        if (b != 0) {
          nargs = b - 1;
          // Arguments written straight into registers may lie above the current top, so it is
          // raised to cover them.
          if (L->reg.Top() < a + 1 + nargs) L->reg.setTopRaw(a + 1 + nargs);
        } else {
          nargs = L->reg.Top() - a - 1;
        }
        // Copied because a value called through its metamethod has to be passed on with the frame
        // to pushCallFrame.
        LValue fv = *ra;
        LFunction* fn;
        bool meta = false;
        if (fv.IsFunction()) {
          fn = fv.AsFunction();
        } else {
          // Gives the function to run, and whether it was found through the value's metatable.
          auto r = L->metaCall(fv);
          fn = r.first;
          meta = r.second;
        }
        if (!meta && fn != nullptr && fn->IsG) {
          // A native function: its frame, filled in place, is all it needs.
          CallFrame* f = L->stack->PushInPlace();
          if (f != nullptr) {
            int t = a + 1 + nargs;
            int old = L->reg.Top();
            L->reg.checkSize(t);
            LValue* d = L->reg.data();
            // setTopRaw does not clear anything, so the slots between the old and the new top are
            // set to nil by hand. At most one of the two loops does any work.
            for (int i = t; i < old; i++) d[i] = LValue();
            for (int i = old; i < t; i++) d[i] = LValue();
            L->reg.setTopRaw(t);
            f->Fn = fn;
            f->Parent = cf;
            f->Pc = 0;
            f->Base = a;
            f->LocalBase = a + 1;
            f->ReturnBase = a;
            f->NArgs = nargs;
            f->NRet = c - 1;
            f->TailCall = 0;
            L->currentFrame = f;
            // A true result means control has left this thread's loop, so the run ends here and
            // the locals must not be used again.
            if (L->callGFunction(false)) return;
            if constexpr (kCtx) countdown = 0;
            // With C = 0 the top must stay at the end of the results, as the next instruction
            // counts them by it.
            if (c != 0) FIXTOP();
            RELOAD();
            DISPATCH();
          }
        }
        CallFrame nf;
        nf.Fn = fn;
        nf.Parent = cf;
        nf.Base = a;
        nf.LocalBase = a + 1;
        nf.ReturnBase = a;
        nf.NArgs = nargs;
        nf.NRet = c - 1;
        // Frames above the arguments would be clobbered by the set-up.
        L->reg.SetTop(a + 1 + nargs);
        L->pushCallFrame(nf, fv, meta);
        // A Lua callee needs no nested run: its frame is now on top, and newframe loads it in this
        // same loop.
        if (!fn->IsG) goto newframe;
        if (L->callGFunction(false)) return;
        // A native call may have run long: poll at the next instruction.
        if constexpr (kCtx) countdown = 0;
        if (c != 0) FIXTOP();
        RELOAD();
        DISPATCH();
      }
      // Calls without keeping the current frame. A native function gets a frame that returns
      // straight to this frame's caller; a Lua function takes over the frame itself, so a chain of
      // tail calls does not deepen the call stack.
      op_TAILCALL: {
        SAVEPC();
        int a = cf->LocalBase + opGetArgA(inst);
        int b = opGetArgB(inst);
        int nargs = b != 0 ? b - 1 : L->reg.Top() - a - 1;
        L->reg.SetTop(a + 1 + nargs);
        LValue fv = L->reg.Get(a);
        auto [fn, meta] = L->metaCall(fv);
        if (fn == nullptr) L->raiseError(1, "attempt to call a non-function object");
        // Must happen before the callee's window is moved down over these registers; a closure
        // still sharing one of them would otherwise see the callee's values.
        L->closeUpvalues(cf->LocalBase);
        if (fn->IsG && !meta) {
          // As a native call made by the machine: the frame filled in place.
          // The arguments end at the top, set above.
          CallFrame* f = L->stack->PushInPlace();
          if (f != nullptr) {
            f->Fn = fn;
            f->Parent = cf;
            f->Pc = 0;
            f->Base = a;
            f->LocalBase = a + 1;
            // Results go where this frame's caller expects them, and in the number it asked for,
            // not back to this frame.
            f->ReturnBase = cf->ReturnBase;
            f->NArgs = nargs;
            f->NRet = cf->NRet;
            f->TailCall = 0;
            // Compared before the call, since currentFrame has moved on afterwards. If this frame
            // was the base of the run, the native function's return ends the run too.
            bool wasBase = cf == baseFrame;
            L->currentFrame = f;
            if (L->callGFunction(true)) return;
            CallFrame* now = L->currentFrame;
            // No frame left or a native caller means the loop has nothing to resume; otherwise the
            // Lua caller is on top and newframe takes it up.
            if (now == nullptr || now->Fn->IsG || wasBase) return;
            goto newframe;
          }
        }
        // The same steps through pushCallFrame, for a native function reached through a metamethod
        // or when no frame could be pushed in place.
        if (fn->IsG) {
          CallFrame nf;
          nf.Fn = fn;
          nf.Parent = cf;
          nf.Base = a;
          nf.LocalBase = a + 1;
          nf.ReturnBase = cf->ReturnBase;
          nf.NArgs = nargs;
          nf.NRet = cf->NRet;
          bool wasBase = cf == baseFrame;
          L->pushCallFrame(nf, fv, meta);
          if (L->callGFunction(true)) return;
          CallFrame* now = L->currentFrame;
          if (now == nullptr || now->Fn->IsG || wasBase) return;
          goto newframe;
        }
        int oldBase = cf->Base;
        if (meta) {
          // A value called through its metamethod becomes the first argument. Insert moves the
          // others up by one, and nargs has to count it.
          nargs++;
          L->reg.Insert(fv, a + 1);
        }
        // Parent, ReturnBase and NRet are left alone, so the new function returns to the original
        // caller as if called from there.
        cf->Fn = fn;
        cf->Pc = 0;
        cf->Base = a;
        cf->LocalBase = a + 1;
        cf->NArgs = nargs;
        cf->TailCall++;
        // Works on the frame, so function, bases and argument count have to be set before it.
        L->initCallFrame(cf);
        {
          // Move the callee's whole window, called value included, down
          // onto the frame it replaces.
          int t = L->reg.Top();
          LValue* d = L->reg.data();
          // The target lies below the source, so an ascending copy never overwrites a slot still
          // to be read. With oldBase 10, a = 14 and top 20, slots 14 to 19 go to 10 to 15.
          for (int i = 0; i < t - a; i++) d[oldBase + i] = d[a + i];
          L->reg.SetTop(oldBase + (t - a));
          cf->Base = oldBase;
          // Shifted by the same distance rather than set to oldBase + 1, because initCallFrame may
          // have moved LocalBase up past extra arguments.
          cf->LocalBase -= a - oldBase;
        }
        goto newframe;
      }
      op_RETURN: {
        // Captured registers must be closed before the results and later calls overwrite them. The
        // test on uvcache saves the call when it lies below this frame.
        if (L->uvcache != nullptr && L->uvcache->index >= cf->LocalBase) L->closeUpvalues(cf->LocalBase);
        int b = opGetArgB(inst);
        // One result where one is wanted, from a frame that is neither the
        // base of this run nor the first of its thread (so a caller's frame
        // lies below): the usual return. The result lands below the callee,
        // so it needs no room checked.
        if (b == 2 && cf->NRet == 1 && cf != baseFrame && cf->Idx != 0) {
          int rb = cf->ReturnBase;
          CallFrame* caller = L->stack->PopToLast();
          LValue* d = L->reg.data();
          d[rb] = *ra;
          L->reg.setTopRaw(rb + 1);
          L->currentFrame = caller;
          // A native caller gets control back only by leaving the loop.
          if (caller == nullptr || caller->Fn->IsG) return;
          // The caller is a Lua frame that ran a CALL: its saved pointer is set.
          cf = caller;
          pc = cf->SavedPc;
          code = cf->Fn->Proto->Code.data();
          K = cf->Fn->Proto->Constants.data();
          // The caller asked for one result, so its top goes back over its whole window. Nothing
          // here grows the registers, so d still holds for base.
          FIXTOP();
          base = d + cf->LocalBase;
          DISPATCH();
        }
        SAVEPC();
        int a = cf->LocalBase + opGetArgA(inst);
        // k is the number of values returned, w the number wanted. Returning 2 values where 3 are
        // wanted copies two and fills the third with nil.
        int k = b != 0 ? b - 1 : L->reg.Top() - a;
        int w = cf->NRet == MultipleResults ? k : cf->NRet;
        bool fixedResults = cf->NRet != MultipleResults;
        // Last frame of a coroutine: there is no caller below it to take the results. They are
        // copied above the top, clear of their sources, and switchToParentThread hands them over.
        if (L->Parent != nullptr && L->stack->Sp() == 1) {
          int t = L->reg.Top();
          if (b != 0 && t < a + k) t = a + k;  // registers written in place lie below
          L->reg.setTopRaw(t);
          L->reg.checkSize(t + w);
          LValue* d = L->reg.data();
          for (int i = 0; i < w; i++) d[t + i] = (b == 1 || i >= k) ? LNil : d[a + i];
          L->reg.setTopRaw(t + w);
          L->switchToParentThread(w, false, true);
          return;
        }
        // The frame returning is the top one.
        int rb = cf->ReturnBase;
        bool wasBase = cf == baseFrame;
        CallFrame* caller = L->stack->PopToLast();
        bool last = wasBase || caller == nullptr;
        // Many results can reach past the current end of the array, so room is made before its
        // pointer is taken.
        L->reg.checkSize(rb + w);
        LValue* d = L->reg.data();
        int have = std::min(w, b == 1 ? 0 : k);
        if (w == 1 && have == 1) {
          d[rb] = d[a];
        } else {
          for (int i = 0; i < have; i++) d[rb + i] = d[a + i];
          for (int i = have; i < w; i++) d[rb + i] = LValue();
        }
        // What the callee leaves above the results is dead; the collector
        // clears it.
        L->reg.setTopRaw(rb + w);
        L->currentFrame = caller;
        // The order matters: last is true when caller is null, so the pointer is not followed
        // then.
        if (last || caller->Fn->IsG) return;
        // Back in the calling Lua frame. It raises the top again when its
        // call wanted a fixed count, as newframe would after reading that
        // call's instruction.
        LOADFRAME();
        if (fixedResults) FIXTOP();
        RELOAD();
        DISPATCH();
      }
      op_FORLOOP: {
        if (!ra[0].IsNumber() || !ra[1].IsNumber() || !ra[2].IsNumber()) SAVEPC();
        if (!ra[0].IsNumber()) L->raiseError(1, "for statement init must be a number");
        if (!ra[1].IsNumber()) L->raiseError(1, "for statement limit must be a number");
        if (!ra[2].IsNumber()) L->raiseError(1, "for statement step must be a number");
        double step = ra[2].AsNumberRaw();
        // The step is added before the test, as FORPREP has already taken one off. For 1 to 3 by 1
        // the index starts at 0, runs the body with 1, 2 and 3, and stops at 4.
        double x = ra[0].AsNumberRaw() + step;
        double limit = ra[1].AsNumberRaw();
        setNumber(ra, x);
        // A zero step uses the second test, so counting from 1 to 3 by 0 ends at once while 3 to 1
        // by 0 keeps running.
        if (step > 0 ? x <= limit : x >= limit) {
          pc += opGetArgSbx(inst);
          // The body gets its own copy of the index, so assigning to the loop variable does not
          // disturb the count kept in ra[0].
          setNumber(ra + 3, x);
        } else {
          // Registers above the loop are dead now.
          int from = cf->LocalBase + opGetArgA(inst) + 1;
          int want = cf->LocalBase + cf->Fn->Proto->NumUsedRegisters;
          LValue* d = L->reg.data();
          for (int i = from, e = std::max(L->reg.Top(), want); i < e; i++) d[i] = LNil;
          L->reg.setTopRaw(std::max(from, want));
        }
        DISPATCH();
      }
      op_FORPREP: {
        if (!ra[0].IsNumber() || !ra[1].IsNumber() || !ra[2].IsNumber()) {
          SAVEPC();
          // Converted in this order, so when several are bad the error names the first one.
          LValue s = L->forLoopNumber(ra[0], "init");
          LValue l = L->forLoopNumber(ra[1], "limit");
          LValue st = L->forLoopNumber(ra[2], "step");
          ra[0] = s;
          ra[1] = l;
          ra[2] = st;
        }
        ra[0] = LValue(ra[0].AsNumberRaw() - ra[2].AsNumberRaw());
        // Jumps to the loop's FORLOOP, which makes the first test; a loop with no steps to run
        // never enters its body.
        pc += opGetArgSbx(inst);
        DISPATCH();
      }
      op_TFORLOOP: {
        SAVEPC();
        int a = cf->LocalBase + opGetArgA(inst);
        int c = opGetArgC(inst);
        L->reg.SetTop(a + 5);
        LValue* d = L->reg.data();
        // Iterator, state and control value are copied first and then placed above themselves,
        // because the call's results replace what it was called with and the originals are needed
        // for the next round.
        LValue f = d[a], s = d[a + 1], ctl = d[a + 2];
        L->reg.Set(a + 5, ctl);
        L->reg.Set(a + 4, s);
        L->reg.Set(a + 3, f);
        L->callR(2, c, a + 3);
        FIXTOP();
        RELOAD();
        // A first result of nil ends the loop. Otherwise it becomes the next control value, and
        // the jump word after this instruction supplies the way back to the body. That word is
        // stepped over in both cases, as its offset counts from behind it.
        if (!base[opGetArgA(inst) + 3].IsNil()) {
          base[opGetArgA(inst) + 2] = base[opGetArgA(inst) + 3];
          pc += opGetArgSbx(*pc);
        }
        pc++;
        DISPATCH();
      }
      op_SETLIST: {
        SAVEPC();
        int c = opGetArgC(inst);
        if (c == 0) {
          // A batch number too large for C sits in the next word as a plain integer, which must be
          // passed over and not run.
          c = static_cast<int>(*pc++);
          SAVEPC();
        }
        int b = opGetArgB(inst);
        int n = b != 0 ? b : L->reg.Top() - (cf->LocalBase + opGetArgA(inst)) - 1;
        if (!ra->IsTable()) DISPATCH();
        LTable* t = ra->AsTable();
        // Batches count from 1: batch 1 fills from index 1, and batch 3 starts after two full
        // batches. The widening comes before the multiplication, so the product cannot overflow
        // int.
        int64_t first = static_cast<int64_t>(c - 1) * SetListBatchSize;
        for (int i = 1; i <= n; i++) t->RawSetInt(first + i, ra[i]);
        DISPATCH();
      }
      op_CLOSE: L->closeUpvalues(cf->LocalBase + opGetArgA(inst)); DISPATCH();
      op_CLOSURE: {
        SAVEPC();
        FunctionProto* p = cf->Fn->Proto->FunctionPrototypes[static_cast<size_t>(opGetArgBx(inst))];
        LFunction* f = L->G->alloc<LFunction>(0, cf->Fn->Env, p, nullptr, p->NumUpvalues);
        base[opGetArgA(inst)] = LValue(f);  // reachable before the cells are made
        for (int i = 0; i < p->NumUpvalues; i++) {
          // One word per captured variable follows the CLOSURE. MOVE captures a register of this
          // frame, GETUPVAL passes on a cell this function already holds. The cell is shared, not
          // copied, so both functions see each other's assignments.
          uint32_t w = *pc++;
          SAVEPC();
          int op = opGetOpCode(w);
          if (op == OP_MOVE) {
            f->Upvalues[static_cast<size_t>(i)] = L->findUpvalue(cf->LocalBase + opGetArgB(w));
          } else if (op == OP_GETUPVAL) {
            f->Upvalues[static_cast<size_t>(i)] = cf->Fn->Upvalues[static_cast<size_t>(opGetArgB(w))];
          }
        }
        DISPATCH();
      }
      op_VARARG: {
        SAVEPC();
        int np = cf->Fn->Proto->NumParameters;
        int b = opGetArgB(inst);
        // With B = 0 the count is what was passed beyond the parameters: 4 arguments to a function
        // with 1 parameter give 3, in slots Base + 2 to Base + 4.
        int n = b != 0 ? b - 1 : std::max(cf->NArgs - np, 0);
        int a = cf->LocalBase + opGetArgA(inst);
        L->reg.checkSize(a + n);
        LValue* d = L->reg.data();
        for (int i = 0; i < n; i++) {
          int slot = cf->Base + np + 1 + i;
          // Extra arguments lie below LocalBase. Asking for more than were passed would run into
          // the function's own registers, so those places get nil.
          d[a + i] = slot < cf->LocalBase ? d[slot] : LNil;
        }
        // The top marks the end of the open list for the instruction that uses it, so stale slots
        // above are cleared before the top comes down.
        if (b == 0) {
          int old = L->reg.Top();
          for (int i = a + n; i < old; i++) d[i] = LNil;
          L->reg.setTopRaw(a + n);
        } else if (L->reg.Top() < a + n) {
          L->reg.setTopRaw(a + n);
        }
        RELOAD();
        DISPATCH();
      }
      op_NOP: DISPATCH();
  }
#undef RELOAD
#undef SAVEPC
#undef RK
#undef FIXTOP
#undef LOADFRAME
#undef TAKEJUMP
}

}  // namespace

// Entry to the loop for the frame on top of the stack. An empty stack does nothing, and a native
// function is simply called once.
void LState::mainLoop(CallFrame* baseFrame) {
  if (stack->IsEmpty()) return;
  currentFrame = stack->Last();
  if (currentFrame->Fn->IsG) {
    callGFunction(false);
    return;
  }
  // Decided once per run: without a context to watch, the variant chosen carries no countdown at
  // all.
  if (ctxLoop) {
    execute<true>(this, baseFrame);
  } else {
    execute<false>(this, baseFrame);
  }
}

}  // namespace lua
