/*
 * Turns a syntax tree into register bytecode in one walk, with a FuncState for each function and
 * its nested functions compiled while the outer one is still open. Expression methods are given
 * the first free register and answer how many registers they took, and the statements build their
 * layout on that number. Jumps carry label numbers until the function ends; then the words are
 * assembled, the labels become distances and the window size is worked out. Failures are thrown
 * from any depth and become an error result at the entry functions, which take either a whole tree
 * or statements in batches as they are parsed.
 */
#include "lua/code/compile.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lua/code/funcstate.h"
#include "lua/parse/parser.h"

namespace lua::code {

std::string CompileError::message() const {
  return fmt::format("{}:{}: {}", Source, Line, Message);
}

namespace {

using namespace lua::ast;

// Says where a value is going. Only expLocal together with a register changes where the code
// writes; expMethod makes a function take self as its first parameter.
enum ExpContextType { expGlobal, expUpvalue, expLocal, expTable, expMultiLocal, expMethod, expNone };

struct ExpContext {
  ExpContextType ctype = expNone;
  int reg = kRegUnset;
  // Values wanted beyond the first: 0 asks for one value, 2 for three, -1 for none, and -2 for as
  // many as there are. Adding 2 gives the count operand of a call or a vararg word.
  int varargopt = 0;
};

ExpContext ecnone(int n) { return {expNone, kRegUnset, n}; }

// The local's own register if the context names one, else the scratch register. Callers compare
// the answer with reg to learn whether a scratch register was used up.
int savereg(const ExpContext& ec, int reg) {
  return ec.ctype == expLocal && ec.reg != kRegUnset ? ec.reg : reg;
}

int sline(const Node* n) { return n->Line(); }
int eline(const Node* n) { return n->LastLine() != 0 ? n->LastLine() : n->Line(); }

// A call or ... that may give several values. AdjustRet marks one that is cut to a single value.
bool isVarArgReturnExpr(const Expr* e) {
  if (auto* c = As<FuncCallExpr>(e)) return !c->AdjustRet;
  if (auto* v = As<Comma3Expr>(e)) return !v->AdjustRet;
  return false;
}

// A literal that toNumber rejects answers false, so folding leaves it alone and compileExpr
// reports it with its line.
bool lnumberValue(const Expr* e, double* out) {
  if (auto* n = As<NumberExpr>(e)) return toNumber(n->Value, out);
  if (auto* k = As<ConstLValueExpr>(e)) {
    *out = k->Value;
    return true;
  }
  return false;
}

// What the first phase of an assignment finds out about one target and the last phase needs for
// the store. keyrk and valuerk are operands: a register, or a constant from kOpBitRk on. needmove
// says that the value sits in a scratch register and not yet in the local.
struct AssignContext {
  ExpContext ec;
  int keyrk = 0;
  int valuerk = 0;
  bool keyks = false;
  bool needmove = false;
};

class Compiler {
 public:
  Compiler(Global* g, ast::Arena& arena, std::string_view source)
      : g_(g), arena_(arena), source_(g->NewString(source)), sourcePin_(g, source_) {}

  void compileFunctionExpr(FuncState& c, FunctionExpr* fe, ExpContext ec);
  // compileFunctionExpr in parts, for a body that comes in batches.
  void beginFunction(FuncState& c, FunctionExpr* fe, ExpContext ec);
  void compileStatements(FuncState& c, List<Stmt> stmts, bool last);
  void endFunction(FuncState& c, int lastLine);
  LString* source() const { return source_; }
  FunctionBuffers::Pool& buffers() { return buffers_; }

 private:
  // --- helpers of the function state that need the collector
  int ConstIndex(FuncState& c, const LValue& v);
  int ConstNumber(FuncState& c, double d) { return ConstIndex(c, LValue(d)); }
  // Looks the bytes up before making a string, so a name used again allocates nothing.
  int ConstString(FuncState& c, std::string_view s) {
    int i = findString(c, s);
    return i >= 0 ? i : addConstant(c, LValue(g_->NewString(s)));
  }
  static int findString(const FuncState& c, std::string_view s);
  int addConstant(FuncState& c, const LValue& v);

  void propagate(FuncState& c, Propagator p, int top, int& save, int& reg, int inc);

  // --- statements
  void compileChunk(FuncState& c, List<Stmt> stmts, bool inRepeatBody);
  void compileBlock(FuncState& c, List<Stmt> stmts);
  void compileStmt(FuncState& c, Stmt* s, bool endsBlock);
  void compileAssignStmt(FuncState& c, AssignStmt* s);
  void compileRegAssignment(FuncState& c, std::span<const std::string_view> names, List<Expr> exprs, int reg,
                            int nvars, int line);
  void compileLocalAssignStmt(FuncState& c, LocalAssignStmt* s);
  void compileReturnStmt(FuncState& c, ReturnStmt* s);
  void compileIfStmt(FuncState& c, IfStmt* s);
  void compileWhileStmt(FuncState& c, WhileStmt* s);
  void compileRepeatStmt(FuncState& c, RepeatStmt* s);
  void compileBreakStmt(FuncState& c, BreakStmt* s);
  void compileFuncDefStmt(FuncState& c, FuncDefStmt* s);
  void compileNumberForStmt(FuncState& c, NumberForStmt* s);
  void compileGenericForStmt(FuncState& c, GenericForStmt* s);
  void compileLabelStmt(FuncState& c, LabelStmt* s, bool endsBlock);
  void compileGotoStmt(FuncState& c, GotoStmt* s);
  void compileBranchCondition(FuncState& c, int reg, Expr* e, int thenLabel, int elseLabel, bool jumpOnTrue);

  // --- expressions
  int compileExpr(FuncState& c, int reg, Expr* e, ExpContext ec);
  void compileExprWithPropagation(FuncState& c, Expr* e, int& reg, int& save, Propagator p);
  ExpContextType getIdentRefType(FuncState& c, std::string_view name);
  int loadRk(FuncState& c, int& reg, Expr* e, const LValue& v);
  int compileFunction(FuncState& c, int sreg, FunctionExpr* fe, ExpContext ec);
  int compileTableExpr(FuncState& c, int reg, TableExpr* t, ExpContext ec);
  int compileSuffixChain(FuncState& c, int reg, Expr* e, ExpContext ec);
  int finishAttrGet(FuncState& c, int reg, AttrGetExpr* e, ExpContext ec, int u);
  int finishFuncCall(FuncState& c, int reg, FuncCallExpr* call, ExpContext ec, int u);
  int compileVararg(FuncState& c, int reg, Comma3Expr* e, ExpContext ec);
  int compileArithmeticOpExpr(FuncState& c, int reg, ArithmeticOpExpr* e, ExpContext ec);
  void compileStringConcatOpExpr(FuncState& c, int sreg, int reg, StringConcatOpExpr* e);
  int compileUnaryOpExpr(FuncState& c, int reg, Expr* e, ExpContext ec);
  void compileRelationalOpExprAux(FuncState& c, int reg, RelationalOpExpr* e, int flip, int label);
  void compileRelationalOpExpr(FuncState& c, int reg, RelationalOpExpr* e, ExpContext ec);
  void compileLogicalOpExpr(FuncState& c, int reg, LogicalOpExpr* e, ExpContext ec);

  // --- folding
  Expr* fold(FuncState& c, Expr* e);
  Expr* constFold(Expr* e);
  Expr* foldedConst(Expr* e, double v);

  void patchCode(FuncState& c);

  Global* g_;
  // Where the nodes the compiler adds to the tree live (folded constants,
  // the step 1 of a numeric for without one): with the tree's own.
  ast::Arena& arena_;
  // The chunk's name, which every prototype of the chunk shares.
  LString* source_;
  // Declared after source_, as members are built in this order and the pin takes the finished
  // string.
  Pinned sourcePin_;
  FunctionBuffers::Pool buffers_;
  // Call names that are string literals: their bytes go with their batch's
  // nodes, and a function's calls are named when the function ends.
  ast::Arena callNames_{512};
};

// --- function state helpers -------------------------------------------------

int Compiler::findString(const FuncState& c, std::string_view s) {
  // Short constant lists are scanned. Past kScanned entries addConstant builds the maps, and
  // lookups go through them from then on.
  if (c.constants.indexed) {
    auto it = c.constants.strings.find(s);
    return it == c.constants.strings.end() ? -1 : it->second;
  }
  const auto& k = c.Proto->Constants;
  for (size_t i = 0; i < k.size(); i++) {
    if (k[i].IsString() && k[i].AsString()->view() == s) return static_cast<int>(i);
  }
  return -1;
}

// 0 and -0 are one constant.
static double numberKey(double d) { return d == 0 ? 0.0 : d; }

int Compiler::ConstIndex(FuncState& c, const LValue& v) {
  if (v.IsNumber()) {
    double d = v.AsNumberRaw();
    // NaN equals nothing, itself included, so no earlier entry could be found: each one gets a new
    // constant.
    if (std::isnan(d)) return addConstant(c, v);
    if (c.constants.indexed) {
      auto it = c.constants.numbers.find(numberKey(d));
      if (it != c.constants.numbers.end()) return it->second;
    } else {
      const auto& k = c.Proto->Constants;
      // == takes -0 for 0.
      for (size_t i = 0; i < k.size(); i++) {
        if (k[i].IsNumber() && k[i].AsNumberRaw() == d) return static_cast<int>(i);
      }
    }
  } else if (v.IsString()) {
    int i = findString(c, v.AsString()->view());
    if (i >= 0) return i;
  }
  return addConstant(c, v);
}

// A value not among the constants yet.
int Compiler::addConstant(FuncState& c, const LValue& v) {
  int next = static_cast<int>(c.Proto->Constants.size());
  if (next >= kMaxConstants) c.Raise(c.Proto->LineDefined, "too many constants");
  c.AddConstant(v);
  std::span<const LValue> k = c.Proto->Constants;
  ConstantIndex& ix = c.constants;
  // Keeps the first index seen for a key. NaN stays out of the map because ConstIndex does not
  // look for it there.
  auto index = [&](const LValue& x, int at) {
    if (x.IsNumber() && !std::isnan(x.AsNumberRaw())) {
      double d = x.AsNumberRaw();
      ix.numbers.try_emplace(numberKey(d), at);
    } else if (x.IsString()) {
      ix.strings.try_emplace(std::string(x.AsString()->view()), at);
    }
  };
  if (ix.indexed) {
    index(v, next);
  } else if (k.size() > ConstantIndex::kScanned) {
    for (size_t i = 0; i < k.size(); i++) index(k[i], static_cast<int>(i));
    ix.indexed = true;
  }
  return next;
}

// Takes back the word that just loaded a value into a scratch register and hands its source on as
// the operand. For a + 1 with a in register 0, the MOVE is popped and save is 0; then the LOADK of
// constant 5 is popped and save is 5 + kOpBitRk. In both cases reg does not advance. A target
// below top belongs to a local and is left alone.
void Compiler::propagate(FuncState& c, Propagator p, int top, int& save, int& reg, int inc) {
  uint32_t last = c.Code.Last();
  if (p != Propagator::Keep && c.Code.PC() > 0 && opGetArgA(last) >= top) {
    int op = opGetOpCode(last);
    if ((p == Propagator::KMV || p == Propagator::MV) && op == OP_MOVE) {
      c.Code.Pop();
      save = opGetArgB(last);
      return;
    }
    // An operand field can name only the constants below kOpBitRk; a later one must stay loaded in
    // a register.
    if ((p == Propagator::KMV || p == Propagator::K) && op == OP_LOADK && opGetArgBx(last) < kOpBitRk) {
      c.Code.Pop();
      save = opGetArgBx(last) + kOpBitRk;
      return;
    }
  }
  save = reg;
  reg += inc;
}

// --- statements -------------------------------------------------------------

void Compiler::compileChunk(FuncState& c, List<Stmt> stmts, bool inRepeatBody) {
  // A statement ends its block when nothing but labels follows it.
  ptrdiff_t lastNonLabel = -1;
  for (size_t i = stmts.size(); i-- > 0;) {
    if (stmts[i]->kind != StmtKind::Label) {
      lastNonLabel = static_cast<ptrdiff_t>(i);
      break;
    }
  }
  for (size_t i = 0; i < stmts.size(); i++) {
    // In a repeat body no statement counts as the last, because the until condition follows and
    // still sees the body's locals.
    compileStmt(c, stmts[i], !inRepeatBody && static_cast<ptrdiff_t>(i) >= lastNonLabel);
  }
}

void Compiler::compileBlock(FuncState& c, List<Stmt> stmts) {
  // An empty block opens no scope and writes no code.
  if (stmts.empty()) return;
  Node pos;
  pos.SetLine(sline(stmts.front()));
  pos.SetLastLine(eline(stmts.back()));
  c.EnterBlock(0, &pos);
  compileChunk(c, stmts, false);
  c.LeaveBlock();
}

void Compiler::compileStmt(FuncState& c, Stmt* s, bool endsBlock) {
  switch (s->kind) {
    case StmtKind::Assign: compileAssignStmt(c, static_cast<AssignStmt*>(s)); break;
    case StmtKind::LocalAssign: compileLocalAssignStmt(c, static_cast<LocalAssignStmt*>(s)); break;
    case StmtKind::FuncCall:
      // A call used as a statement asks for no results.
      compileSuffixChain(c, c.RegTop(), static_cast<FuncCallStmt*>(s)->Expr, ecnone(-1));
      break;
    case StmtKind::DoBlock:
      c.EnterBlock(0, s);
      compileChunk(c, static_cast<DoBlockStmt*>(s)->Stmts, false);
      c.LeaveBlock();
      break;
    case StmtKind::While: compileWhileStmt(c, static_cast<WhileStmt*>(s)); break;
    case StmtKind::Repeat: compileRepeatStmt(c, static_cast<RepeatStmt*>(s)); break;
    case StmtKind::If: compileIfStmt(c, static_cast<IfStmt*>(s)); break;
    case StmtKind::NumberFor: compileNumberForStmt(c, static_cast<NumberForStmt*>(s)); break;
    case StmtKind::GenericFor: compileGenericForStmt(c, static_cast<GenericForStmt*>(s)); break;
    case StmtKind::FuncDef: compileFuncDefStmt(c, static_cast<FuncDefStmt*>(s)); break;
    case StmtKind::Return: compileReturnStmt(c, static_cast<ReturnStmt*>(s)); break;
    case StmtKind::Break: compileBreakStmt(c, static_cast<BreakStmt*>(s)); break;
    case StmtKind::Label: compileLabelStmt(c, static_cast<LabelStmt*>(s), endsBlock); break;
    case StmtKind::Goto: compileGotoStmt(c, static_cast<GotoStmt*>(s)); break;
  }
}

void Compiler::compileAssignStmt(FuncState& c, AssignStmt* s) {
  const size_t n = s->Lhs.size();
  const size_t m = s->Rhs.size();
  // With several targets or values the operand shortcuts are cut down. A table operand that named
  // a local's own register could be changed by another store of the same statement, so such values
  // are copied to scratch registers.
  const bool multi = n > 1 || m > 1;

  // Phase 1: the targets, left to right.
  int reg = c.RegTop();
  std::vector<AssignContext> acs(n);
  for (size_t i = 0; i < n; i++) {
    Expr* lhs = s->Lhs[i];
    AssignContext& ac = acs[i];
    if (auto* a = As<AttrGetExpr>(lhs)) {
      ac.ec = {expTable, kRegUnset, 0};
      int save = reg;
      compileExprWithPropagation(c, a->Object, reg, save, multi ? Propagator::Keep : Propagator::MV);
      ac.ec.reg = save;
      ac.keyrk = reg;
      reg += compileExpr(c, reg, a->Key, ecnone(0));
      ac.keyks = a->Key->kind == ExprKind::String;
    } else if (auto* id = As<IdentExpr>(lhs)) {
      ac.ec.ctype = getIdentRefType(c, id->Value);
      switch (ac.ec.ctype) {
        // Enters the name now, so that the store in the last phase finds the same constant again.
        // Upvalues are handled alike.
        case expGlobal: ConstString(c, id->Value); break;
        case expUpvalue: c.Upvalues.RegisterUnique(id->Value); break;
        case expLocal: ac.ec.reg = c.FindLocalVar(id->Value); break;
        default: break;
      }
    } else {
      throw InternalFailure{"invalid left expression."};
    }
  }

  // Phase 2: the values, left to right.
  size_t i = 0;
  while (i < n) {
    AssignContext& ac = acs[i];
    ExpContext ec = ac.ec;
    // A local is not written directly here, since a later value may still read it: in a, b = b, a
    // both old values are needed.
    if (multi && ec.ctype == expLocal) ec = ecnone(0);
    NilExpr nilv;
    Expr* e;
    if (i >= m) {
      nilv.SetLine(s->Lhs[i]->Line());
      nilv.SetLastLine(s->Lhs[i]->LastLine());
      e = &nilv;
    } else {
      e = s->Rhs[i];
      if (i == m - 1 && isVarArgReturnExpr(e)) {
        int before = reg;
        // The last call or ... supplies the remaining targets. With three targets and one value,
        // varargopt is 2, three registers are filled, and each table target notes the register
        // that belongs to it.
        int u = compileExpr(c, reg, e, ecnone(static_cast<int>(n - i) - 1));
        for (size_t j = i; j < i + static_cast<size_t>(std::max(u, 0)) && j < n; j++) {
          acs[j].needmove = true;
          if (acs[j].ec.ctype == expTable) acs[j].valuerk = before + static_cast<int>(j - i);
        }
        reg += u;
        break;
      }
    }
    int u = compileExpr(c, reg, e, ec);
    if (ac.ec.ctype == expTable) {
      if (e->kind != ExprKind::LogicalOp) {
        // Among several values only constants may be used in place, since no store can change
        // them. An and/or value is not touched at all, because jumps lead past its last word.
        propagate(c, multi ? Propagator::K : Propagator::KMV, c.RegTop(), ac.valuerk, reg, u);
      } else {
        ac.valuerk = reg;
        reg += u;
      }
    } else {
      // Zero registers taken means that the value went straight into the local, so no store is
      // left to do.
      ac.needmove = u != 0;
      reg += u;
    }
    i++;
  }
  // Fixed before the surplus values are compiled: those run for their effects only, and their
  // registers must not shift the stores.
  int v = reg - 1;
  for (size_t j = n; j < m; j++) reg += compileExpr(c, reg, s->Rhs[j], ecnone(j == m - 1 ? -1 : 0));

  // Phase 3: the stores, right to left.
  for (size_t k = n; k-- > 0;) {
    Expr* lhs = s->Lhs[k];
    const AssignContext& ac = acs[k];
    int line = sline(lhs);
    switch (ac.ec.ctype) {
      case expLocal:
        if (ac.needmove) {
          c.Code.AddABC(OP_MOVE, ac.ec.reg, v, 0, line);
          v--;
        }
        break;
      case expGlobal:
        c.Code.AddABx(OP_SETGLOBAL, v, ConstString(c, As<IdentExpr>(lhs)->Value), line);
        v--;
        break;
      case expUpvalue:
        c.Code.AddABC(OP_SETUPVAL, v, c.Upvalues.RegisterUnique(As<IdentExpr>(lhs)->Value), 0, line);
        v--;
        break;
      case expTable:
        c.Code.AddABC(ac.keyks ? OP_SETTABLEKS : OP_SETTABLE, ac.ec.reg, ac.keyrk, ac.valuerk, line);
        // A constant operand occupies no register, so v stays where it is.
        if (ac.valuerk < kOpBitRk) v--;
        break;
      default: break;
    }
  }
}

void Compiler::compileRegAssignment(FuncState& c, std::span<const std::string_view> names, List<Expr> exprs,
                                    int reg, int nvars, int line) {
  const size_t nnames = names.size();
  const size_t nexprs = exprs.size();
  size_t i = 0;
  while (i < nnames && i < nexprs) {
    Expr* e = exprs[i];
    if (i == nexprs - 1 && isVarArgReturnExpr(e)) {
      // The last call or ... fills the remaining variables. With three variables and i at 1,
      // varargopt is 1, which gives two values, and reg moves on by two.
      compileExpr(c, reg, e, {expMultiLocal, reg, nvars - static_cast<int>(i) - 1});
      reg += nvars - static_cast<int>(i);
      i = nnames;
      break;
    }
    compileExpr(c, reg, e, {expLocal, reg, 0});
    reg++;
    i++;
  }
  if (i < nnames) c.Code.AddLoadNil(reg, reg + static_cast<int>(nnames - i) - 1, line);
  // Values beyond the names are evaluated for their effects; a final call among them is asked for
  // no result.
  for (size_t j = nnames; j < nexprs; j++) {
    reg += compileExpr(c, reg, exprs[j], {expNone, reg, j == nexprs - 1 ? -1 : 0});
  }
}

void Compiler::compileLocalAssignStmt(FuncState& c, LocalAssignStmt* s) {
  int reg = c.RegTop();
  // A single name given a function is registered first, so the body finds it as an upvalue and can
  // call itself. In the other case the names come after the values, so local x = x reads the outer
  // x.
  if (s->Names.size() == 1 && s->Exprs.size() == 1 && s->Exprs[0]->kind == ExprKind::Function) {
    c.RegisterLocalVar(s->Names[0]);
    compileRegAssignment(c, s->Names, s->Exprs, reg, 1, sline(s));
    return;
  }
  compileRegAssignment(c, s->Names, s->Exprs, reg, static_cast<int>(s->Names.size()), sline(s));
  for (std::string_view name : s->Names) c.RegisterLocalVar(name);
}

void Compiler::compileReturnStmt(FuncState& c, ReturnStmt* s) {
  int reg = c.RegTop();
  int line = sline(s);
  if (s->Exprs.size() == 1) {
    Expr* e = s->Exprs[0];
    if (auto* id = As<IdentExpr>(e); id != nullptr && getIdentRefType(c, id->Value) == expLocal) {
      // The operand is the count plus one, so 2 returns a single value, here straight from the
      // local's register.
      c.Code.AddABC(OP_RETURN, c.FindLocalVar(id->Value), 2, 0, line);
      return;
    }
    if (auto* call = As<FuncCallExpr>(e)) {
      if (call->AdjustRet) {
        // One value: the call's result sits in reg alone. The count is
        // written out: after a call the stack top stands at the window's
        // end, not after the result, so "up to the top" would return the
        // registers above it too.
        compileExpr(c, reg, e, ecnone(0));
        c.Code.AddABC(OP_RETURN, reg, 2, 0, line);
      } else {
        compileExpr(c, reg, e, ecnone(-2));
        // Rewrites the last word, which must be the call itself. It is, because finishFuncCall
        // adds a MOVE only for a local target and the context here names none.
        c.Code.SetOpCode(c.Code.LastPC(), OP_TAILCALL);
        c.Code.AddABC(OP_RETURN, reg, 0, 0, line);
      }
      return;
    }
  }
  bool many = false;
  for (size_t i = 0; i < s->Exprs.size(); i++) {
    Expr* e = s->Exprs[i];
    if (i == s->Exprs.size() - 1 && isVarArgReturnExpr(e)) {
      reg += compileExpr(c, reg, e, ecnone(-2));
      many = true;
    } else {
      reg += compileExpr(c, reg, e, ecnone(0));
    }
  }
  // The values start at RegTop. With RegTop 4 and two values reg is 6 and the operand 3; an empty
  // return gives 1; 0 means everything up to the top.
  c.Code.AddABC(OP_RETURN, c.RegTop(), many ? 0 : reg - c.RegTop() + 1, 0, line);
}

// An elseif is the one statement of its predecessor's else branch, so a long
// elseif chain nests without bound: the chain is walked in a loop, and the
// else blocks it opened are closed innermost first at the end.
void Compiler::compileIfStmt(FuncState& c, IfStmt* s) {
  std::vector<int> pendingEnds;
  for (IfStmt* cur = s;;) {
    int thenLabel = c.NewLabel();
    int elseLabel = c.NewLabel();
    int endLabel = c.NewLabel();
    compileBranchCondition(c, c.RegTop(), cur->Condition, thenLabel, elseLabel, false);
    // A label holds the position of the last word written, so a jump to it lands on the word
    // after. This holds for labels throughout the compiler, and patchCode relies on it.
    c.SetLabelPc(thenLabel, c.Code.LastPC());
    compileBlock(c, cur->Then);
    // Without an else branch there is nothing to jump over, and endLabel is neither used nor
    // placed.
    if (!cur->Else.empty()) c.Code.AddJmp(endLabel, sline(cur));
    c.SetLabelPc(elseLabel, c.Code.LastPC());
    if (cur->Else.empty()) break;
    if (cur->Else.size() == 1 && cur->Else[0]->kind == StmtKind::If) {
      // compileBlock of the else branch, entered here and left below.
      auto* next = static_cast<IfStmt*>(cur->Else[0]);
      Node pos;
      pos.SetLine(sline(next));
      pos.SetLastLine(eline(next));
      c.EnterBlock(0, &pos);
      pendingEnds.push_back(endLabel);
      cur = next;
      continue;
    }
    compileBlock(c, cur->Else);
    c.SetLabelPc(endLabel, c.Code.LastPC());
    break;
  }
  while (!pendingEnds.empty()) {
    c.LeaveBlock();
    c.SetLabelPc(pendingEnds.back(), c.Code.LastPC());
    pendingEnds.pop_back();
  }
}

// Writes code that tests a condition and jumps. With jumpOnTrue it goes to thenLabel on true and
// falls through on false; otherwise it goes to elseLabel on false and falls through on true. The
// caller must therefore place the label of the fall-through case right behind this code.
void Compiler::compileBranchCondition(FuncState& c, int reg, Expr* cond, int thenLabel, int elseLabel,
                                      bool jumpOnTrue) {
  // An explicit work list instead of recursion: `and`/`or` chains may be
  // arbitrarily long down their left side.
  struct Item {
    Expr* e;
    int thenL, elseL;
    bool jot;
    int setLabel;  // > 0: an action that places this label
  };
  std::vector<Item> work;
  work.push_back({cond, thenLabel, elseLabel, jumpOnTrue, 0});
  while (!work.empty()) {
    Item it = work.back();
    work.pop_back();
    if (it.setLabel > 0) {
      c.SetLabelPc(it.setLabel, c.Code.LastPC());
      continue;
    }
    Expr* e = it.e;
    int line = sline(e);
    switch (e->kind) {
      case ExprKind::False:
      case ExprKind::Nil:
        // A constant false needs only the jump, and a constant true needs no code. With jumpOnTrue
        // both are loaded and tested like other values.
        if (!it.jot) {
          c.Code.AddJmp(it.elseL, line);
          continue;
        }
        break;
      case ExprKind::True:
      case ExprKind::Number:
      case ExprKind::String:
        if (!it.jot) continue;
        break;
      case ExprKind::UnaryNotOp:
        // A not writes no code: the labels trade places and the sense of the jump turns round.
        work.push_back({static_cast<UnaryNotOpExpr*>(e)->Expr, it.elseL, it.thenL, !it.jot, 0});
        continue;
      case ExprKind::LogicalOp: {
        auto* l = static_cast<LogicalOpExpr*>(e);
        int n = c.NewLabel();
        // The list is last in, first out, so the right side goes in first, then the label n, then
        // the left side. For a and b, a false left side leaves for the else label and a true one
        // falls through to n, where the right side starts.
        work.push_back({l->Rhs, it.thenL, it.elseL, it.jot, 0});
        work.push_back({nullptr, 0, 0, false, n});
        if (l->Operator == "and") {
          work.push_back({l->Lhs, n, it.elseL, false, 0});
        } else {
          work.push_back({l->Lhs, it.thenL, n, true, 0});
        }
        continue;
      }
      case ExprKind::RelationalOp:
        compileRelationalOpExprAux(c, reg, static_cast<RelationalOpExpr*>(e), it.jot ? 1 : 0,
                                   it.jot ? it.thenL : it.elseL);
        continue;
      default: break;
    }
    int r = reg;
    int save = reg;
    compileExprWithPropagation(c, e, r, save, Propagator::MV);
    // TEST and the JMP behind it work as a pair: the jump is taken when the value's truth matches
    // the last operand. No other word may come between them.
    c.Code.AddABC(OP_TEST, save, 0, it.jot ? 1 : 0, line);
    c.Code.AddJmp(it.jot ? it.thenL : it.elseL, line);
  }
}

void Compiler::compileWhileStmt(FuncState& c, WhileStmt* s) {
  int thenLabel = c.NewLabel();
  int elseLabel = c.NewLabel();
  int condLabel = c.NewLabel();
  c.SetLabelPc(condLabel, c.Code.LastPC());
  compileBranchCondition(c, c.RegTop(), s->Condition, thenLabel, elseLabel, false);
  c.SetLabelPc(thenLabel, c.Code.LastPC());
  // elseLabel doubles as the block's break label, so a break leaves by the same place as a false
  // condition.
  c.EnterBlock(elseLabel, s);
  compileChunk(c, s->Stmts, false);
  // Closes captured locals before the jump back, so that closures made in one round keep their own
  // variables.
  c.CloseUpvalues();
  c.Code.AddJmp(condLabel, eline(s));
  c.LeaveBlock();
  c.SetLabelPc(elseLabel, c.Code.LastPC());
}

void Compiler::compileRepeatStmt(FuncState& c, RepeatStmt* s) {
  int initLabel = c.NewLabel();
  int thenLabel = c.NewLabel();
  int elseLabel = c.NewLabel();
  c.SetLabelPc(initLabel, c.Code.LastPC());
  c.SetLabelPc(elseLabel, c.Code.LastPC());
  c.EnterBlock(thenLabel, s);
  compileChunk(c, s->Stmts, true);
  // The condition is compiled before the block is left, because it may use the body's locals.
  compileBranchCondition(c, c.RegTop(), s->Condition, thenLabel, elseLabel, false);
  c.SetLabelPc(thenLabel, c.Code.LastPC());
  int closed = c.LeaveBlock();
  // Captured locals must also be closed on the way back to the start. elseLabel is moved to a
  // small stub that closes them and jumps to initLabel, and the jump to x leads the finished loop
  // past it. Placing a label twice works because jumps are not resolved until patchCode.
  if (closed != -1) {
    int x = c.NewLabel();
    int line = eline(s);
    c.Code.AddJmp(x, line);
    c.SetLabelPc(elseLabel, c.Code.LastPC());
    c.Code.AddABC(OP_CLOSE, closed, 0, 0, line);
    c.Code.AddJmp(initLabel, line);
    c.SetLabelPc(x, c.Code.LastPC());
  }
}

void Compiler::compileBreakStmt(FuncState& c, BreakStmt* s) {
  bool close = false;
  CodeBlock* b = c.Block;
  // Walks out to the nearest loop; a BreakLabel of 0 marks a block that is none. A captured local
  // in any block on the way, or in the loop's own, makes the CLOSE before the jump necessary.
  for (; b != nullptr && b->BreakLabel == 0; b = b->Parent) close = close || b->RefUpvalue;
  if (b == nullptr) c.Raise(sline(s), "no loop to break");
  close = close || b->RefUpvalue;
  if (close) c.Code.AddABC(OP_CLOSE, b->Parent->LocalVars.LastIndex(), 0, 0, sline(s));
  c.Code.AddJmp(b->BreakLabel, sline(s));
}

void Compiler::compileFuncDefStmt(FuncState& c, FuncDefStmt* s) {
  FunctionExpr* fe = s->Func;
  // A plain function name, dotted or not, is compiled as an assignment of the function to that
  // name. The node and its two arrays live on the native stack and are needed only during the
  // call.
  if (s->Name->Func != nullptr) {
    Expr* lhs[1] = {s->Name->Func};
    Expr* rhs[1] = {fe};
    AssignStmt as;
    as.Lhs = List<Expr>(lhs, 1);
    as.Rhs = List<Expr>(rhs, 1);
    as.SetLine(fe->Line());
    as.SetLastLine(fe->LastLine());
    compileAssignStmt(c, &as);
    return;
  }
  int reg = c.RegTop();
  int t = reg;
  compileExprWithPropagation(c, s->Name->Receiver, reg, t, Propagator::KMV);
  // The key takes a register only when its constant index is too large for an operand; reg has
  // then moved on, and the function is built above it.
  int key = loadRk(c, reg, fe, LValue(g_->NewString(s->Name->Method)));
  compileExpr(c, reg, fe, {expMethod, kRegUnset, 0});
  c.Code.AddABC(OP_SETTABLE, t, key, reg, sline(s->Name->Receiver));
}

void Compiler::compileNumberForStmt(FuncState& c, NumberForStmt* s) {
  int endLabel = c.NewLabel();
  int line = sline(s);
  c.EnterBlock(endLabel, s);
  if (s->Step == nullptr) {
    auto* one = arena_.New<NumberExpr>();
    one->Value = "1";
    one->SetLine(sline(s->Init));
    s->Step = one;
  }
  // The hidden names contain parentheses and spaces, so no identifier in the source can refer to
  // them, not even in the start values compiled after the registration.
  int index = c.RegisterLocalVar("(for index)");
  compileExpr(c, index, s->Init, {expLocal, index, 0});
  int limit = c.RegisterLocalVar("(for limit)");
  compileExpr(c, limit, s->Limit, {expLocal, limit, 0});
  int step = c.RegisterLocalVar("(for step)");
  compileExpr(c, step, s->Step, {expLocal, step, 0});
  // Written with distance 0 and corrected at the end, when the loop's length is known.
  c.Code.AddASbx(OP_FORPREP, index, 0, line);
  c.RegisterLocalVar(s->Name);
  int b = c.Code.PC();
  compileChunk(c, s->Stmts, false);
  c.LeaveBlock();
  int f = c.Code.PC();
  // These distances are written as final numbers, not labels, and patchCode checks the range only
  // for JMP, so it is checked here. With the body at 10 and FORLOOP at 15, FORLOOP gets -6 and
  // returns to 10, while FORPREP at 9 gets 5 and goes to 15.
  if (b - f - 1 < -kOpMaxArgSbx || f - b > kOpMaxArgSbx) c.Raise(c.Proto->LineDefined, "too long to jump.");
  c.Code.AddASbx(OP_FORLOOP, index, b - f - 1, line);
  c.SetLabelPc(endLabel, c.Code.LastPC());
  c.Code.SetSbx(b - 1, f - b);
}

void Compiler::compileGenericForStmt(FuncState& c, GenericForStmt* s) {
  static constexpr std::string_view kHidden[3] = {"(for generator)", "(for state)", "(for control)"};
  int endLabel = c.NewLabel();
  int bodyLabel = c.NewLabel();
  int testLabel = c.NewLabel();
  int line = sline(s);
  int k = static_cast<int>(s->Names.size());
  c.EnterBlock(endLabel, s);
  int reg = c.RegTop();
  // Whatever the expressions give is fitted to three values. The hidden names are registered after
  // that, so they claim the registers just filled.
  compileRegAssignment(c, kHidden, s->Exprs, reg, 3, line);
  for (std::string_view name : kHidden) c.RegisterLocalVar(name);
  // The first round enters at the test, so the generator is called before the body runs. TFORLOOP
  // decides whether the jump back to the body is taken, which is why that JMP must follow it
  // directly.
  c.Code.AddJmp(testLabel, line);
  for (std::string_view name : s->Names) c.RegisterLocalVar(name);
  c.SetLabelPc(bodyLabel, c.Code.LastPC());
  compileChunk(c, s->Stmts, false);
  c.LeaveBlock();
  c.SetLabelPc(testLabel, c.Code.LastPC());
  c.Code.AddABC(OP_TFORLOOP, reg, 0, k, line);
  c.Code.AddJmp(bodyLabel, line);
  c.SetLabelPc(endLabel, c.Code.LastPC());
}

void Compiler::compileLabelStmt(FuncState& c, LabelStmt* s, bool endsBlock) {
  GotoLabelDesc label{c.NewLabel(), s->Name, c.Code.LastPC(), sline(s), c.BlockLocalVarsCount()};
  c.AddNamedLabel(label);
  // A label at the end of its block counts as outside the scope of the block's locals, so a goto
  // may jump forward to it past their declarations. The count is corrected in the block's table as
  // well, since the label was added there before.
  if (endsBlock) {
    label.NumActiveLocalVars = c.Block->Parent != nullptr ? c.Block->Parent->LocalVarsCount() : 0;
    c.Block->labels[label.Name].NumActiveLocalVars = label.NumActiveLocalVars;
  }
  c.ResolveForwardGoto(label);
}

void Compiler::compileGotoStmt(FuncState& c, GotoStmt* s) {
  int line = sline(s);
  int count = c.BlockLocalVarsCount();
  // Whether locals have to be closed is not known until the target is found, so a CLOSE is always
  // written. The JMP gets label 0 for now, and its position is recorded so that the target can be
  // filled in.
  c.Code.AddABC(OP_CLOSE, count, 0, 0, line);
  c.Code.AddJmp(0, line);
  GotoLabelDesc g{-1, s->Label, c.Code.LastPC(), line, count};
  int number = c.gotosCount++;
  c.AddUnresolvedGoto(g, number);
  // Looks for a label already seen. A goto that finds none waits for ResolveForwardGoto, and
  // endFunction checks for those still open.
  c.FindLabel(c.Block, g, number);
}

// --- expressions ------------------------------------------------------------

void Compiler::compileExprWithPropagation(FuncState& c, Expr* e, int& reg, int& save, Propagator p) {
  int u = compileExpr(c, reg, e, ecnone(0));
  // Jumps inside an and/or expression lead to the point after its last word. That word loads the
  // value on one path only, so taking it back would break the others.
  if (e->kind == ExprKind::LogicalOp) {
    save = reg;
    reg += u;
  } else {
    propagate(c, p, c.RegTop(), save, reg, u);
  }
}

// Searches outward from the current function: found there it is a local, found in an enclosing one
// an upvalue, found nowhere a global.
ExpContextType Compiler::getIdentRefType(FuncState& c, std::string_view name) {
  for (FuncState* f = &c; f != nullptr; f = f->Parent) {
    if (f->FindLocalVar(name) >= 0) return f == &c ? expLocal : expUpvalue;
  }
  return expGlobal;
}

int Compiler::loadRk(FuncState& c, int& reg, Expr* e, const LValue& v) {
  int i = ConstIndex(c, v);
  if (i < kOpBitRk) return opRkAsk(i);
  c.Code.AddABx(OP_LOADK, reg, i, sline(e));
  return reg++;
}

// Compiles one expression and returns how many registers from reg on it occupies. 0 means that the
// value went to a local below reg or that the number of values is open; callers add the answer to
// reg.
int Compiler::compileExpr(FuncState& c, int reg, Expr* e, ExpContext ec) {
  int sreg = savereg(ec, reg);
  int line = sline(e);
  switch (e->kind) {
    case ExprKind::True:
    case ExprKind::False:
      c.Code.AddABC(OP_LOADBOOL, sreg, e->kind == ExprKind::True ? 1 : 0, 0, line);
      break;
    case ExprKind::Nil: c.Code.AddLoadNil(sreg, sreg, line); break;
    case ExprKind::Number: {
      auto* n = static_cast<NumberExpr*>(e);
      double d;
      if (!toNumber(n->Value, &d)) c.Raise(line, fmt::format("malformed number near '{}'", n->Value));
      c.Code.AddABx(OP_LOADK, sreg, ConstNumber(c, d), line);
      break;
    }
    case ExprKind::String:
      c.Code.AddABx(OP_LOADK, sreg, ConstString(c, static_cast<StringExpr*>(e)->Value), line);
      break;
    case ExprKind::ConstLValue:
      c.Code.AddABx(OP_LOADK, sreg, ConstNumber(c, static_cast<ConstLValueExpr*>(e)->Value), line);
      break;
    case ExprKind::Comma3: return compileVararg(c, reg, static_cast<Comma3Expr*>(e), ec);
    case ExprKind::Ident: {
      std::string_view name = static_cast<IdentExpr*>(e)->Value;
      switch (getIdentRefType(c, name)) {
        case expGlobal: c.Code.AddABx(OP_GETGLOBAL, sreg, ConstString(c, name), line); break;
        case expUpvalue: c.Code.AddABC(OP_GETUPVAL, sreg, c.Upvalues.RegisterUnique(name), 0, line); break;
        default: c.Code.AddABC(OP_MOVE, sreg, c.FindLocalVar(name), 0, line); break;
      }
      break;
    }
    case ExprKind::AttrGet:
    case ExprKind::FuncCall: return compileSuffixChain(c, reg, e, ec);
    case ExprKind::Function: return compileFunction(c, sreg, static_cast<FunctionExpr*>(e), ec) >= reg ? 1 : 0;
    case ExprKind::Table: return compileTableExpr(c, reg, static_cast<TableExpr*>(e), ec);
    case ExprKind::ArithmeticOp: return compileArithmeticOpExpr(c, reg, static_cast<ArithmeticOpExpr*>(e), ec);
    case ExprKind::StringConcatOp: compileStringConcatOpExpr(c, sreg, reg, static_cast<StringConcatOpExpr*>(e)); break;
    case ExprKind::UnaryMinusOp:
    case ExprKind::UnaryNotOp:
    case ExprKind::UnaryLenOp: return compileUnaryOpExpr(c, reg, e, ec);
    case ExprKind::RelationalOp: compileRelationalOpExpr(c, reg, static_cast<RelationalOpExpr*>(e), ec); break;
    case ExprKind::LogicalOp: compileLogicalOpExpr(c, reg, static_cast<LogicalOpExpr*>(e), ec); break;
  }
  return sreg >= reg ? 1 : 0;
}

int Compiler::compileFunction(FuncState& c, int sreg, FunctionExpr* fe, ExpContext ec) {
  int line = sline(fe);
  FuncState child(g_, source_, &c, buffers_);
  compileFunctionExpr(child, fe, ec);
  size_t protos = c.Proto->FunctionPrototypes.size();
  if (protos >= static_cast<size_t>(kOpMaxArgBx) + 1) {
    c.Raise(c.Proto->LineDefined, "too many nested functions");
  }
  int p = static_cast<int>(protos);
  c.AddPrototype(child.Proto);
  c.Code.AddABx(OP_CLOSURE, sreg, p, line);
  // A word follows CLOSURE for each upvalue, in the order of the child's list: MOVE for a local of
  // this function, GETUPVAL for one of its own upvalues. Registering the name here makes this
  // function ask its own parent in turn, so a variable several levels out is passed down link by
  // link.
  for (const VarEntry& up : child.Upvalues.Names()) {
    CodeBlock* block = nullptr;
    int r = c.FindLocalVarAndBlock(up.name, &block);
    if (r >= 0) {
      c.Code.AddABC(OP_MOVE, 0, r, 0, line);
      // Marks the block so that leaving it, or breaking out of it, closes the captured register.
      block->RefUpvalue = true;
    } else {
      c.Code.AddABC(OP_GETUPVAL, 0, c.Upvalues.RegisterUnique(up.name), 0, line);
    }
  }
  return sreg;
}

void Compiler::compileFunctionExpr(FuncState& c, FunctionExpr* fe, ExpContext ec) {
  beginFunction(c, fe, ec);
  compileChunk(c, fe->Stmts, false);
  endFunction(c, eline(fe));
}

// Only the last batch can tell which statements end the function's block, so only there may a
// trailing label be treated as such.
void Compiler::compileStatements(FuncState& c, List<Stmt> stmts, bool last) {
  if (last) {
    compileChunk(c, stmts, false);
    return;
  }
  for (Stmt* s : stmts) compileStmt(c, s, false);
}

void Compiler::beginFunction(FuncState& c, FunctionExpr* fe, ExpContext ec) {
  FunctionProto* p = c.Proto;
  p->LineDefined = sline(fe);
  p->LastLineDefined = eline(fe);
  c.Code.lineDefined = p->LineDefined;
  // Checked before the count is narrowed to the byte in the prototype.
  if (fe->ParList.Names.size() > static_cast<size_t>(kMaxRegisters)) c.Raise(p->LineDefined, "register overflow");
  int nparams = static_cast<int>(fe->ParList.Names.size());
  if (ec.ctype == expMethod) {
    nparams++;
    // Parameters take the lowest registers in the order of registration, so self has to come
    // before the named ones.
    c.RegisterLocalVar("self");
  }
  p->NumParameters = static_cast<uint8_t>(nparams);
  for (std::string_view name : fe->ParList.Names) c.RegisterLocalVar(name);
  if (fe->ParList.HasVargs) {
    // The extra arg local comes straight after the parameters, the slot where initCallFrame puts
    // the table. The main function has no such local.
    if (VarArgCompat) {
      p->IsVarArg = FunctionProto::kVarArgHasArg | FunctionProto::kVarArgNeedsArg;
      if (c.Parent != nullptr) c.RegisterLocalVar("arg");
    }
    p->IsVarArg |= FunctionProto::kVarArgIsVarArg;
  }
}

void Compiler::endFunction(FuncState& c, int lastLine) {
  FunctionProto* p = c.Proto;
  p->LastLineDefined = lastLine;
  // Written even after an explicit return, so a label at the very end has a word to land on and
  // patchCode meets a word that ends a last run of moves.
  c.Code.AddABC(OP_RETURN, 0, 1, 0, lastLine);
  c.EndScope();
  c.CheckUnresolvedGoto();
  if (c.Upvalues.Names().size() > static_cast<size_t>(kMaxUpvalues)) c.Raise(p->LineDefined, "too many upvalues");
  p->NumUpvalues = static_cast<uint8_t>(c.Upvalues.Names().size());
  // The order matters: Assemble comes before patchCode, which then works on the prototype's
  // finished code and its count of registers.
  c.Assemble();
  patchCode(c);
}

int Compiler::compileTableExpr(FuncState& c, int reg, TableExpr* te, ExpContext ec) {
  int line = sline(te);
  int t = reg;
  reg = t + 1;
  c.Code.AddABC(OP_NEWTABLE, t, 0, 0, line);
  int newtable = c.Code.LastPC();
  int base = reg;
  int n = 0;
  bool many = false;
  const size_t nfields = te->Fields.size();
  for (size_t i = 0; i < nfields; i++) {
    const Field& f = te->Fields[i];
    bool last = i == nfields - 1;
    if (f.Key != nullptr) {
      // A keyed field leaves reg where it was, so that positional values stay packed in one row
      // from base for SETLIST.
      int r0 = reg;
      int b = reg;
      compileExprWithPropagation(c, f.Key, reg, b, Propagator::KMV);
      int v = reg;
      compileExprWithPropagation(c, f.Value, reg, v, Propagator::KMV);
      c.Code.AddABC(f.Key->kind == ExprKind::String ? OP_SETTABLEKS : OP_SETTABLE, t, b, v, line);
      reg = r0;
    } else if (last && isVarArgReturnExpr(f.Value)) {
      reg += compileExpr(c, reg, f.Value, ecnone(-2));
      many = true;
    } else {
      reg += compileExpr(c, reg, f.Value, ecnone(0));
      n++;
    }
    // d is the number of values waiting in registers. A full batch shows as 0 and is set to the
    // batch size. With three values after one full batch d is 3, and (n - d) / SetListBatchSize +
    // 1 gives batch 2.
    int d = n % SetListBatchSize;
    bool flush = many;
    if (!many) {
      if (f.Key == nullptr && d == 0) {
        d = SetListBatchSize;
        flush = true;
      } else if (last && d > 0) {
        flush = true;
      }
    }
    if (flush) {
      reg = base;
      int batch = (n - d) / SetListBatchSize + 1;
      int fline = sline(f.Key != nullptr ? f.Key : f.Value);
      // A batch number above 511 does not fit the operand. The operand is then 0 and the number
      // follows as a word of its own, which the passes over the code have to step over.
      if (batch > 511) {
        c.Code.AddABC(OP_SETLIST, t, many ? 0 : d, 0, fline);
        c.Code.Add(static_cast<uint32_t>(batch), fline);
      } else {
        c.Code.AddABC(OP_SETLIST, t, many ? 0 : d, batch, fline);
      }
    }
  }
  c.Code.SetB(newtable, int2Fb(n));
  c.Code.SetC(newtable, int2Fb(static_cast<int>(nfields) - n));
  // The table is built in a scratch register and moved to an existing local only when complete, so
  // the fields can still read the local's old value.
  if (ec.ctype == expLocal && ec.reg != kRegUnset && ec.reg != t) c.Code.AddABC(OP_MOVE, ec.reg, t, 0, line);
  return 1;
}

// Indexing and calls form chains down their left side (a.b.c, f()(), o:m():n()),
// which may be as long as the source allows: the chain is walked in a loop,
// innermost first, each link finished as though it had been compiled alone.
int Compiler::compileSuffixChain(FuncState& c, int reg, Expr* top, ExpContext ec) {
  std::vector<Expr*> chain;
  Expr* cur = top;
  for (;;) {
    if (auto* a = As<AttrGetExpr>(cur)) {
      chain.push_back(cur);
      cur = a->Object;
    } else if (auto* call = As<FuncCallExpr>(cur)) {
      chain.push_back(cur);
      cur = call->Func != nullptr ? call->Func : call->Receiver;
    } else {
      break;
    }
  }
  int u = compileExpr(c, reg, cur, ecnone(0));
  Expr* child = cur;
  for (size_t i = chain.size(); i-- > 0;) {
    Expr* e = chain[i];
    // Only the outermost link gets the caller's context. The inner ones each leave a single value
    // in reg for the next link.
    ExpContext nec = i == 0 ? ec : ecnone(0);
    bool logical = child->kind == ExprKind::LogicalOp;
    if (auto* a = As<AttrGetExpr>(e)) {
      u = finishAttrGet(c, reg, a, nec, logical ? -1 - u : u);
    } else {
      u = finishFuncCall(c, reg, static_cast<FuncCallExpr*>(e), nec, logical ? -1 - u : u);
    }
    child = e;
  }
  return u;
}

// u is what compiling the object took; -1 - u when the object was an
// and/or expression, whose last word is never taken back.
int Compiler::finishAttrGet(FuncState& c, int reg, AttrGetExpr* e, ExpContext ec, int u) {
  int sreg = savereg(ec, reg);
  int r = reg;
  int b = reg;
  // Undoes the coding of compileSuffixChain: an and/or object that took one register arrives as
  // -2, and -1 - (-2) is 1 again.
  if (u < 0) {
    r += -1 - u;
  } else {
    propagate(c, Propagator::MV, c.RegTop(), b, r, u);
  }
  int k = r;
  compileExprWithPropagation(c, e->Key, r, k, Propagator::KMV);
  c.Code.AddABC(e->Key->kind == ExprKind::String ? OP_GETTABLEKS : OP_GETTABLE, sreg, b, k, sline(e));
  return sreg >= reg ? 1 : 0;
}

int Compiler::finishFuncCall(FuncState& c, int reg, FuncCallExpr* call, ExpContext ec, int u) {
  int line = sline(call);
  int f = reg;
  int r;
  int k;
  if (call->Func != nullptr) {
    // The function must itself lie in register f with its arguments right above, so it is not
    // replaced by an operand as a method's receiver is.
    r = reg + (u < 0 ? -1 - u : u);
    k = static_cast<int>(call->Args.size());
  } else {
    r = reg;
    int b = reg;
    if (u < 0) {
      r += -1 - u;
    } else {
      propagate(c, Propagator::MV, c.RegTop(), b, r, u);
    }
    int key = loadRk(c, r, call, LValue(g_->NewString(call->Method)));
    c.Code.AddABC(OP_SELF, f, b, key, line);
    // SELF fills f with the method and f + 1 with the receiver, so the arguments start at f + 2. A
    // register that loadRk took for the key is free again by now.
    r = std::max(b + 1, f + 2);
    k = static_cast<int>(call->Args.size()) + 1;
  }
  bool open = false;
  for (size_t i = 0; i < call->Args.size(); i++) {
    Expr* arg = call->Args[i];
    if (i == call->Args.size() - 1 && isVarArgReturnExpr(arg)) {
      r += compileExpr(c, r, arg, ecnone(-2));
      open = true;
    } else {
      r += compileExpr(c, r, arg, ecnone(0));
    }
  }
  // The argument operand is the count plus one, or 0 when the last argument is open. f(a, b) with
  // one result is written with 3 and 2.
  c.Code.AddABC(OP_CALL, f, open ? 0 : k + 1, ec.varargopt + 2, line);
  std::string_view name = "?";
  if (call->Func == nullptr) {
    name = call->Method;
  } else if (auto* id = As<IdentExpr>(call->Func)) {
    name = id->Value;
  } else if (auto* a = As<AttrGetExpr>(call->Func)) {
    if (auto* s = As<StringExpr>(a->Key)) name = callNames_.Copy(s->Value);
  }
  // Recorded before a possible MOVE, so that the position is the call's own.
  c.buffers().calls.push_back({name, c.Code.LastPC()});
  // The results of a call always start at f, so one meant for an existing local has to be moved
  // there.
  if (ec.varargopt == 0 && ec.ctype == expLocal && ec.reg != kRegUnset && ec.reg != f) {
    c.Code.AddABC(OP_MOVE, ec.reg, f, 0, line);
    return 1;
  }
  if (f + ec.varargopt + 2 < c.RegTop() || ec.varargopt < -1) return 0;
  return ec.varargopt + 1;
}

int Compiler::compileVararg(FuncState& c, int reg, Comma3Expr* e, ExpContext ec) {
  int line = sline(e);
  if (c.Proto->IsVarArg == 0) c.Raise(line, "cannot use '...' outside a vararg function");
  // A function that uses ... itself gets no arg table: initCallFrame builds one only while this
  // flag is set.
  c.Proto->IsVarArg &= static_cast<uint8_t>(~FunctionProto::kVarArgNeedsArg);
  // For an existing local the value goes through the scratch register and is then moved. In the
  // other case varargopt 2 at register 3 fills 3 to 5, and the answer is 3.
  if (ec.ctype == expLocal && ec.reg != kRegUnset && ec.reg != reg) {
    c.Code.AddABC(OP_VARARG, reg, ec.varargopt + 2, 0, line);
    c.Code.AddABC(OP_MOVE, ec.reg, reg, 0, line);
    return 1;
  }
  int sreg = savereg(ec, reg);
  c.Code.AddABC(OP_VARARG, sreg, ec.varargopt + 2, 0, line);
  if (sreg + ec.varargopt + 2 < c.RegTop() || ec.varargopt < -1) return 0;
  return sreg + ec.varargopt + 1 - reg;
}

// An unknown operator is an InternalFailure, which reaches the caller as a bare message without a
// line.
int arithOpCode(std::string_view op) {
  if (op == "+") return OP_ADD;
  if (op == "-") return OP_SUB;
  if (op == "*") return OP_MUL;
  if (op == "/") return OP_DIV;
  if (op == "%") return OP_MOD;
  if (op == "^") return OP_POW;
  throw InternalFailure{fmt::format("unknown binop: {}", op)};
}

// The left side of an arithmetic chain (a + b + c ...) is walked in a loop:
// each inner link is compiled into reg, as its own compilation would.
int Compiler::compileArithmeticOpExpr(FuncState& c, int reg, ArithmeticOpExpr* e, ExpContext ec) {
  // An expression of constants alone becomes one load. Otherwise folding has already rewritten the
  // tree below, and the loop compiles what is left.
  Expr* folded = fold(c, e);
  if (folded->kind == ExprKind::ConstLValue) return compileExpr(c, reg, folded, ec);
  std::vector<ArithmeticOpExpr*> chain;
  Expr* cur = folded;
  while (auto* a = As<ArithmeticOpExpr>(cur)) {
    chain.push_back(a);
    cur = a->Lhs;
  }
  int r = reg;
  int b = reg;
  // Marks the operand as already folded, so that the nested compile does not walk the same subtree
  // again; without the mark deep nesting would be folded once for each level.
  c.unfoldable = cur;
  compileExprWithPropagation(c, cur, r, b, Propagator::KMV);
  int result = 0;
  for (size_t i = chain.size(); i-- > 0;) {
    ArithmeticOpExpr* node = chain[i];
    // Only the last operation writes to the target local. Were inner ones to do so, x = x + 1 + x
    // would lose the old x before its second use.
    int a = i == 0 ? savereg(ec, reg) : reg;
    int cc = r;
    c.unfoldable = node->Rhs;
    compileExprWithPropagation(c, node->Rhs, r, cc, Propagator::KMV);
    c.unfoldable = nullptr;
    c.Code.AddABC(arithOpCode(node->Operator), a, b, cc, sline(node));
    result = a >= reg ? 1 : 0;
    // The link as its parent's left operand: a value in reg, never taken back.
    b = reg;
    r = reg + result;
  }
  return result;
}

void Compiler::compileStringConcatOpExpr(FuncState& c, int sreg, int reg, StringConcatOpExpr* e) {
  // The operator groups to the right, so the chain is counted down the right side: a .. b .. c
  // gives 2, and the operands fill three registers from base.
  int n = 1;
  for (Expr* r = e->Rhs; auto* cc = As<StringConcatOpExpr>(r); r = cc->Rhs) n++;
  int base = reg;
  // CONCAT takes a range of registers, so operands are not replaced by their sources here. The
  // nested right side ends with a CONCAT of its own, which is popped while its operands stay in
  // place. For a .. b .. c at 4 a single word over 4 to 6 remains.
  reg += compileExpr(c, reg, e->Lhs, ecnone(0));
  reg += compileExpr(c, reg, e->Rhs, ecnone(0));
  while (c.Code.LastPC() > 0 && opGetOpCode(c.Code.Last()) == OP_CONCAT) c.Code.Pop();
  c.Code.AddABC(OP_CONCAT, sreg, base, base + n, sline(e));
}

int Compiler::compileUnaryOpExpr(FuncState& c, int reg, Expr* e, ExpContext ec) {
  int sreg = savereg(ec, reg);
  int line = sline(e);
  if (e->kind == ExprKind::UnaryMinusOp) {
    // A negated number becomes a constant here. An operation that fold was told to skip comes back
    // unchanged, still a unary minus, so the cast below holds.
    Expr* folded = fold(c, e);
    if (folded->kind == ExprKind::ConstLValue) return compileExpr(c, reg, folded, ec);
    Expr* operand = static_cast<UnaryMinusOpExpr*>(folded)->Expr;
    int r = reg;
    int b = reg;
    c.unfoldable = operand;
    compileExprWithPropagation(c, operand, r, b, Propagator::MV);
    c.unfoldable = nullptr;
    c.Code.AddABC(OP_UNM, sreg, b, 0, line);
  } else if (e->kind == ExprKind::UnaryNotOp) {
    Expr* operand = static_cast<UnaryNotOpExpr*>(e)->Expr;
    // The result for a literal is known, so it is loaded without a test: not true gives false, not
    // nil and not false give true.
    if (operand->kind == ExprKind::True) {
      c.Code.AddABC(OP_LOADBOOL, sreg, 0, 0, line);
    } else if (operand->kind == ExprKind::False || operand->kind == ExprKind::Nil) {
      c.Code.AddABC(OP_LOADBOOL, sreg, 1, 0, line);
    } else {
      int r = reg;
      int b = reg;
      compileExprWithPropagation(c, operand, r, b, Propagator::MV);
      c.Code.AddABC(OP_NOT, sreg, b, 0, line);
    }
  } else {
    int r = reg;
    int b = reg;
    compileExprWithPropagation(c, static_cast<UnaryLenOpExpr*>(e)->Expr, r, b, Propagator::MV);
    c.Code.AddABC(OP_LEN, sreg, b, 0, line);
  }
  return sreg >= reg ? 1 : 0;
}

// There are words for less, less or equal, and equal only. Greater forms swap the operands, and ~=
// turns the wanted outcome round. The JMP written next is taken when the outcome equals flip.
void emitComparison(FuncState& c, std::string_view op, int flip, int b, int cc, int line) {
  if (op == "<") {
    c.Code.AddABC(OP_LT, flip, b, cc, line);
  } else if (op == ">") {
    c.Code.AddABC(OP_LT, flip, cc, b, line);
  } else if (op == "<=") {
    c.Code.AddABC(OP_LE, flip, b, cc, line);
  } else if (op == ">=") {
    c.Code.AddABC(OP_LE, flip, cc, b, line);
  } else if (op == "==") {
    c.Code.AddABC(OP_EQ, flip, b, cc, line);
  } else if (op == "~=") {
    c.Code.AddABC(OP_EQ, 1 - flip, b, cc, line);
  }
}

// Comparison chains (a < b == c ...) nest down their left side; the inner
// links, each a boolean value in reg, are compiled in a loop.
void Compiler::compileRelationalOpExprAux(FuncState& c, int reg, RelationalOpExpr* e, int flip, int label) {
  std::vector<RelationalOpExpr*> chain;
  Expr* cur = e;
  while (auto* r = As<RelationalOpExpr>(cur)) {
    chain.push_back(r);
    cur = r->Lhs;
  }
  int r = reg;
  int b = reg;
  // The innermost left operand comes first; each link then uses the result of the one before it as
  // its left side.
  compileExprWithPropagation(c, cur, r, b, Propagator::KMV);
  for (size_t i = chain.size(); i-- > 0;) {
    RelationalOpExpr* node = chain[i];
    int line = sline(node);
    int cc = r;
    compileExprWithPropagation(c, node->Rhs, r, cc, Propagator::KMV);
    if (i == 0) {
      emitComparison(c, node->Operator, flip, b, cc, line);
      c.Code.AddJmp(label, line);
      break;
    }
    // An inner comparison is turned into a value in reg. False falls into the first LOADBOOL,
    // whose last operand skips the second; true jumps over the first to the second.
    int l = c.NewLabel();
    emitComparison(c, node->Operator, 1, b, cc, line);
    c.Code.AddJmp(l, line);
    c.Code.AddABC(OP_LOADBOOL, reg, 0, 1, line);
    c.SetLabelPc(l, c.Code.LastPC());
    c.Code.AddABC(OP_LOADBOOL, reg, 1, 0, line);
    b = reg;
    r = reg + 1;
  }
}

void Compiler::compileRelationalOpExpr(FuncState& c, int reg, RelationalOpExpr* e, ExpContext ec) {
  int a = savereg(ec, reg);
  int line = sline(e);
  int l = c.NewLabel();
  // With flip 1 the jump to l is taken on true and lands on the second load. False falls into the
  // first, which skips the second.
  compileRelationalOpExprAux(c, reg, e, 1, l);
  c.Code.AddABC(OP_LOADBOOL, a, 0, 1, line);
  c.SetLabelPc(l, c.Code.LastPC());
  c.Code.AddABC(OP_LOADBOOL, a, 1, 0, line);
}

// Compiles and/or as a value, not just a branch. Whoever jumps to endL has already stored the
// result; trueL and falseL stand for a boolean still to be loaded. For local x = a or 1, with a in
// 0 and x in 1, TESTSET copies a and the jump leaves if it is true; otherwise the 1 is loaded into
// register 1.
void Compiler::compileLogicalOpExpr(FuncState& c, int reg, LogicalOpExpr* e, ExpContext ec) {
  int a = savereg(ec, reg);
  int line = sline(e);
  const int endL = c.NewLabel();
  const int trueL = c.NewLabel();
  const int falseL = c.NewLabel();
  bool needsBool = false;
  const int next = c.NewLabel();

  // The operands, nested or not, as a work list (and/or chains nest down
  // their left side without bound).
  struct Item {
    Expr* e;
    int thenL, elseL;
    bool jot;
    int setLabel;
  };
  std::vector<Item> work;
  // The right operand has endL for both outcomes, because it is the result whatever its truth. It
  // is pushed first and so compiled last.
  work.push_back({e->Rhs, endL, endL, false, 0});
  work.push_back({nullptr, 0, 0, false, next});
  if (e->Operator == "and") {
    work.push_back({e->Lhs, next, endL, false, 0});
  } else {
    work.push_back({e->Lhs, endL, next, true, 0});
  }
  while (!work.empty()) {
    Item it = work.back();
    work.pop_back();
    if (it.setLabel > 0) {
      c.SetLabelPc(it.setLabel, c.Code.LastPC());
      continue;
    }
    Expr* x = it.e;
    int xline = sline(x);
    int flip = it.jot ? 1 : 0;
    int j = it.jot ? it.thenL : it.elseL;
    switch (x->kind) {
      // Where the false exit is the end, false is the value of the whole expression and comes from
      // the shared load at falseL. Elsewhere the constant only decides which operand comes next.
      case ExprKind::False:
        if (it.elseL == endL) {
          c.Code.AddJmp(falseL, xline);
          needsBool = true;
        } else {
          c.Code.AddJmp(it.elseL, xline);
        }
        continue;
      case ExprKind::Nil:
        // Unlike false, nil has no shared load: it must be stored itself, since the result has to
        // be nil and not false.
        if (it.elseL == endL) {
          compileExpr(c, reg, x, ec);
          c.Code.AddJmp(endL, xline);
        } else {
          c.Code.AddJmp(it.elseL, xline);
        }
        continue;
      case ExprKind::True:
        if (it.thenL == endL) {
          c.Code.AddJmp(trueL, xline);
          needsBool = true;
        } else {
          c.Code.AddJmp(it.thenL, xline);
        }
        continue;
      case ExprKind::Number:
      case ExprKind::String:
        // Numbers and strings are true in Lua, so here the literal is the result or merely the way
        // on to the next operand.
        if (it.thenL == endL) {
          compileExpr(c, reg, x, ec);
          c.Code.AddJmp(endL, xline);
        } else {
          c.Code.AddJmp(it.thenL, xline);
        }
        continue;
      case ExprKind::LogicalOp: {
        auto* l = static_cast<LogicalOpExpr*>(x);
        int n = c.NewLabel();
        work.push_back({l->Rhs, it.thenL, it.elseL, it.jot, 0});
        work.push_back({nullptr, 0, 0, false, n});
        if (l->Operator == "and") {
          work.push_back({l->Lhs, n, it.elseL, false, 0});
        } else {
          work.push_back({l->Lhs, it.thenL, n, true, 0});
        }
        continue;
      }
      case ExprKind::RelationalOp:
        // A comparison as the last operand yields its own outcome: true jumps to trueL, false
        // falls through to the load at falseL, which comes directly behind. In the two cases below
        // only one outcome ends the expression.
        if (it.thenL == it.elseL) {
          flip = 1 - flip;
          j = trueL;
          needsBool = true;
        } else if (it.thenL == endL) {
          j = trueL;
          needsBool = true;
        } else if (it.elseL == endL) {
          j = falseL;
          needsBool = true;
        }
        compileRelationalOpExprAux(c, reg, static_cast<RelationalOpExpr*>(x), flip, j);
        continue;
      default: break;
    }
    int s = savereg(ec, reg);
    auto* id = As<IdentExpr>(x);
    // A local can be tested where it lies. TESTSET copies it only when the test decides that it is
    // the result; a local that is the target already needs only the TEST.
    if (id != nullptr && getIdentRefType(c, id->Value) == expLocal &&
        ((it.thenL != it.elseL && it.elseL == endL) || (it.thenL == endL && it.jot))) {
      int l = c.FindLocalVar(id->Value);
      c.Code.AddABC(s == l ? OP_TEST : OP_TESTSET, s, l, flip, xline);
    } else if (it.jot || it.thenL != it.elseL) {
      compileExpr(c, reg, x, ecnone(0));
      if (it.jot) {
        // The copy into s happens only if the value is kept, so a rejected operand does not
        // overwrite the target.
        c.Code.AddABC(OP_TESTSET, s, reg, 1, xline);
      } else if (it.elseL == endL && s != reg) {
        c.Code.AddABC(OP_TESTSET, s, reg, 0, xline);
      } else {
        c.Code.AddABC(OP_TEST, reg, 0, 0, xline);
      }
    } else {
      // The last operand is needed whatever its truth. It is compiled into reg; a closing MOVE to
      // reg is then redirected to s, or a MOVE from reg is added.
      compileExpr(c, reg, x, {ec.ctype, std::max(s, reg), ec.varargopt});
      uint32_t last = c.Code.Last();
      if (c.Code.PC() > 0 && opGetOpCode(last) == OP_MOVE && opGetArgA(last) == reg) {
        c.Code.SetA(c.Code.LastPC(), s);
      } else {
        c.Code.AddABC(OP_MOVE, s, reg, 0, xline);
      }
    }
    c.Code.AddJmp(j, xline);
  }

  if (needsBool) {
    c.SetLabelPc(falseL, c.Code.LastPC());
    c.Code.AddABC(OP_LOADBOOL, a, 0, 1, line);
    c.SetLabelPc(trueL, c.Code.LastPC());
    c.Code.AddABC(OP_LOADBOOL, a, 1, 0, line);
  }
  uint32_t last = c.Code.Last();
  // A jump to the very next word does nothing and is dropped. When the boolean loads were written
  // the last word is one of them, and nothing is popped.
  if (c.Code.PC() > 0 && opGetOpCode(last) == OP_JMP && c.Code.JmpLabel(c.Code.LastPC()) == endL) c.Code.Pop();
  c.SetLabelPc(endL, c.Code.LastPC());
}

// --- folding ----------------------------------------------------------------

Expr* Compiler::fold(FuncState& c, Expr* e) {
  // The mark is good for one use: it is cleared whether or not e matches, so operands deeper down
  // are folded as usual.
  if (e == c.unfoldable) {
    c.unfoldable = nullptr;
    return e;
  }
  c.unfoldable = nullptr;
  return constFold(e);
}

Expr* Compiler::foldedConst(Expr* e, double v) {
  auto* k = arena_.New<ConstLValueExpr>();
  k->Value = v;
  k->SetLine(e->Line());
  return k;
}

// Folds what is constant, changes the tree in place and returns the node to use instead. 1 + 2 * 3
// becomes 7. x + 1 + 2 stays as it is, since it means (x + 1) + 2 and its left side is no number.
Expr* Compiler::constFold(Expr* e) {
  if (auto* u = As<UnaryMinusOpExpr>(e)) {
    Expr* operand = constFold(u->Expr);
    u->Expr = operand;
    double x;
    if (lnumberValue(operand, &x)) return foldedConst(e, -x);
    return e;
  }
  if (e->kind != ExprKind::ArithmeticOp) return e;
  // Down the left side in a loop, then back up folding each link.
  std::vector<ArithmeticOpExpr*> chain;
  Expr* cur = e;
  while (auto* a = As<ArithmeticOpExpr>(cur)) {
    chain.push_back(a);
    cur = a->Lhs;
  }
  Expr* left = constFold(cur);
  for (size_t i = chain.size(); i-- > 0;) {
    ArithmeticOpExpr* node = chain[i];
    Expr* right = constFold(node->Rhs);
    double x;
    double y;
    if (lnumberValue(left, &x) && lnumberValue(right, &y)) {
      left = foldedConst(node, numberArith(arithOpCode(node->Operator), x, y));
    } else {
      node->Lhs = left;
      node->Rhs = right;
      left = node;
    }
  }
  return left;
}

// --- jump patching ----------------------------------------------------------

int highestRegisterNamed(std::span<const uint32_t> code);

// Goes over the assembled code once, to find the number of registers, to turn label numbers into
// distances and to join runs of moves. No word is added or removed, so positions recorded earlier
// stay right.
void Compiler::patchCode(FuncState& c) {
  FunctionProto* p = c.Proto;
  std::span<uint32_t> code = p->Code;
  const int n = static_cast<int>(code.size());
  int maxreg = std::max<int>(p->NumParameters, 1);
  int moves = 0;
  auto atLeast = [&maxreg](int r) { maxreg = std::max(maxreg, r); };
  for (int i = 0; i < n; i++) {
    uint32_t w = code[static_cast<size_t>(i)];
    int op = opGetOpCode(w);
    int a = opGetArgA(w);
    if (op == OP_CLOSURE) {
      // The closure is a value in its register like any other: a call's
      // argument built there is nilled by the call's set-up when it lies
      // above the window.
      atLeast(a);
      size_t bx = static_cast<size_t>(opGetArgBx(w));
      // Steps over the words behind CLOSURE that describe upvalues. They only look like moves:
      // counting them or joining them into a run would change what the closure captures.
      if (bx < p->FunctionPrototypes.size()) i += p->FunctionPrototypes[bx]->NumUpvalues;
      moves = 0;
      continue;
    }
    switch (op) {
      case OP_MOVE: case OP_MOVEN: case OP_LOADK: case OP_LOADBOOL: case OP_GETUPVAL: case OP_GETGLOBAL:
      case OP_GETTABLE: case OP_GETTABLEKS: case OP_SETTABLE: case OP_SETTABLEKS: case OP_NEWTABLE:
      case OP_ADD: case OP_SUB: case OP_MUL: case OP_DIV: case OP_MOD: case OP_POW: case OP_UNM: case OP_NOT:
      case OP_LEN: case OP_CONCAT: case OP_TESTSET: case OP_NOP:
        atLeast(a);
        break;
      case OP_LOADNIL: atLeast(opGetArgB(w)); break;
      case OP_SELF: atLeast(a + 1); break;
      // Results run from a to a + C - 2, so an operand of 2 means a alone. For open results the
      // sum falls below a and changes nothing.
      case OP_CALL: atLeast(a + opGetArgC(w) - 2); break;
      case OP_VARARG: atLeast(a + opGetArgB(w) - 1); break;
      case OP_JMP: {
        int d = 0;
        int k = 0;
        int x = i;
        // Follows a jump that lands on another jump, for at most five steps, and writes the total
        // distance. From 4 to a label at 9 is 5; if word 10 jumps to a label at 14, the distance
        // becomes 10.
        while (opGetOpCode(code[static_cast<size_t>(x)]) == OP_JMP && k < 5) {
          int t = c.GetLabelPc(c.Code.JmpLabel(x));
          int e = t - i;
          if (e > kOpMaxArgSbx) {
            // The first hop has to fit. A later one that is too far is given up, and the jump
            // keeps the distance found so far.
            if (d != 0) break;
            c.Raise(p->LineDefined, "too long to jump.");
          }
          if (e < 0) {
            // Backward distances never fit the field past its range either.
            if (e < -kOpMaxArgSbx) c.Raise(p->LineDefined, "too long to jump.");
            // A backward target ends the search, so jumps that form a loop cannot keep it going,
            // and words already patched are not read again.
            d = e;
            break;
          }
          d = e;
          k++;
          if (t + 1 >= n) break;
          x = t + 1;
        }
        // The target is the next word anyway. The word stays as a NOP, because removing it would
        // shift the code behind it.
        if (d == 0) {
          opSetOpCode(&code[static_cast<size_t>(i)], OP_NOP);
        } else {
          opSetArgSbx(&code[static_cast<size_t>(i)], d);
        }
        break;
      }
      default: break;
    }
    if (op == OP_MOVE) {
      moves++;
      continue;
    }
    // Only the first word of a run changes: it becomes MOVEN and holds the number of moves after
    // it, 2 for a run of three. The rest stay ordinary moves, so a jump into the middle still
    // works.
    if (moves > 1) {
      uint32_t* first = &code[static_cast<size_t>(i - moves)];
      opSetOpCode(first, OP_MOVEN);
      opSetArgC(first, std::min(moves - 1, 511));
    }
    moves = 0;
    // The batch number after a SETLIST with C = 0 is data, not a word to patch.
    if (op == OP_SETLIST && opGetArgC(w) == 0) i++;
  }
  // Must come before the cast, as the window size is stored in one byte.
  if (maxreg + 1 > kMaxRegisters) c.Raise(p->LineDefined, "register overflow(too many local variables)");
  p->NumUsedRegisters = static_cast<uint8_t>(maxreg + 1);
  int named = highestRegisterNamed(code);
  if (named >= p->NumUsedRegisters + Registry::kReach) {
    // The machine reaches registers without bounds checks, trusting the
    // window; a word past it would read or write outside the stack.
    throw InternalFailure{fmt::format("register {} lies outside a window of {}", named, p->NumUsedRegisters)};
  }
}

// The highest register any word names, read or written, except the results
// of a generic for loop's call, which land through checked stores. A bound,
// not an exact account: a range counts whole.
int highestRegisterNamed(std::span<const uint32_t> code) {
  int high = 0;
  auto reg = [&high](int r) { high = std::max(high, r); };
  // Operands from kOpBitRk on are constants and name no register.
  auto rk = [&reg](int x) {
    if (x < kOpBitRk) reg(x);
  };
  for (size_t i = 0; i < code.size(); i++) {
    uint32_t w = code[i];
    int op = opGetOpCode(w);
    int a = opGetArgA(w), b = opGetArgB(w), c = opGetArgC(w);
    switch (op) {
      case OP_JMP: case OP_NOP: break;
      case OP_EQ: case OP_LT: case OP_LE: rk(b); rk(c); break;
      case OP_MOVE: case OP_MOVEN: case OP_UNM: case OP_NOT: case OP_LEN: case OP_TESTSET: reg(a); reg(b); break;
      case OP_GETTABLE: case OP_GETTABLEKS: case OP_SELF: reg(a + (op == OP_SELF ? 1 : 0)); reg(b); rk(c); break;
      case OP_SETTABLE: case OP_SETTABLEKS: case OP_ADD: case OP_SUB: case OP_MUL: case OP_DIV: case OP_MOD:
      case OP_POW: reg(a); rk(b); rk(c); break;
      case OP_LOADNIL: reg(std::max(a, b)); break;
      case OP_CONCAT: reg(a); reg(c); break;
      // Covers both ends of a call: with a 4 and operands 3 and 2 the arguments reach 6 and the
      // result stays in 4. Open counts are held at a, since their extent is not in the word.
      case OP_CALL: case OP_TAILCALL: reg(a + std::max(b - 1, 0)); reg(a + std::max(c - 2, 0)); break;
      case OP_RETURN: case OP_VARARG: reg(a + std::max(b - 2, 0)); break;
      case OP_SETLIST:
        reg(a + b);
        // The batch number after C = 0 is data.
        if (c == 0) i++;
        break;
      // The three hidden registers are followed by the visible loop variable at a + 3.
      case OP_FORLOOP: case OP_FORPREP: reg(a + 3); break;
      case OP_TFORLOOP: reg(a + 2); break;
      default: reg(a); break;
    }
  }
  return high;
}

}  // namespace

// --- entry ------------------------------------------------------------------

namespace {

// The error of a compile that failed with e; an exception that is no compile
// failure goes on up.
base::Error compileError(std::exception_ptr e, std::string_view name) {
  try {
    std::rethrow_exception(e);
  } catch (CompileFailure& f) {
    return base::MakeError<CompileError>(f.line, std::string(name), std::move(f.message));
  } catch (InternalFailure& f) {
    return base::New(std::move(f.message));
  }
}

}  // namespace

base::Result<Compiled> Compile(Global* g, parse::Chunk& parsed, std::string_view name) {
  Compiler compiler(g, parsed.Arena, name);
  ast::List<ast::Stmt> chunk = parsed.Stmts;
  ast::FunctionExpr main;
  // A chunk is compiled as a function with variable arguments, so ... is allowed at its top level.
  main.ParList.HasVargs = true;
  main.Stmts = chunk;
  if (!chunk.empty()) main.SetLastLine(eline(chunk.back()) + 1);
  try {
    FuncState fs(g, compiler.source(), nullptr, compiler.buffers());
    compiler.compileFunctionExpr(fs, &main, ecnone(0));
    // The prototype is pinned while fs still exists, so there is no moment at which the collector
    // could take it.
    return Compiled{fs.Proto, Pinned(g, fs.Proto)};
  } catch (...) {
    return base::Unexpected(compileError(std::current_exception(), name));
  }
}

namespace {

// Compiles the main function of a chunk batch by batch as the parse hands
// the statements over, so that only one top-level statement's tree at a time
// is in memory. A compile error is kept until the parse ends: a syntax error
// anywhere in the chunk is the one reported, as when the whole tree comes
// first.
class ChunkSink final : public parse::StmtSink {
 public:
  ChunkSink(Global* g, std::string_view name) : g_(g), compiler_(g, nodes_, name), name_(name) {
    try {
      fs_.emplace(g, compiler_.source(), nullptr, compiler_.buffers());
      // Needed for the set-up only. The statements arrive later through Statements, so the node
      // may go at the end of this scope.
      ast::FunctionExpr main;
      main.ParList.HasVargs = true;
      compiler_.beginFunction(*fs_, &main, ecnone(0));
    } catch (...) {
      failure_ = std::current_exception();
    }
  }

  void Statements(List<Stmt> stmts, bool last) override {
    // After a failure the parser goes on delivering statements, which are dropped, so that a later
    // syntax error can still be found.
    if (failure_) return;
    try {
      // The nodes of the last batch are gone and a new one may get the same address. An old mark
      // would then keep that node from being folded.
      fs_->unfoldable = nullptr;
      compiler_.compileStatements(*fs_, stmts, last);
      // Read while the statement exists. An empty last batch leaves the line of the batch before
      // it.
      if (!stmts.empty()) lastLine_ = eline(stmts.back()) + 1;
      nodes_.Rewind(start_);
      if (last) compiler_.endFunction(*fs_, lastLine_);
    } catch (...) {
      failure_ = std::current_exception();
    }
  }

  // After a parse without syntax errors.
  base::Result<Compiled> Result() {
    if (failure_) return base::Unexpected(compileError(failure_, name_));
    return Compiled{fs_->Proto, Pinned(g_, fs_->Proto)};
  }

 private:
  Global* g_;
  // The nodes the compiler adds, dropped with each batch's.
  ast::Arena nodes_;
  // Taken before the compiler adds a node, so that a rewind drops all the nodes of a batch. It
  // must stay between nodes_, which it reads, and compiler_, which holds a reference to that
  // arena.
  ast::Arena::Mark start_ = nodes_.Position();
  Compiler compiler_;
  std::string_view name_;
  // Declared after compiler_, whose buffers it uses, so that it is destroyed first. It is optional
  // so that the constructor can build it inside its try block.
  std::optional<FuncState> fs_;
  int lastLine_ = 0;
  std::exception_ptr failure_;
};

}  // namespace

base::Result<Compiled> CompileString(Global* g, std::string_view source, std::string_view name) {
  ChunkSink sink(g, name);
  // A syntax error is returned before the sink is asked, so it takes precedence over a compile
  // error kept from an earlier statement.
  if (base::Error err = parse::ParseEach(source, name, sink)) return base::Unexpected(std::move(err));
  return sink.Result();
}

// The same path for a source read in pieces: only the parser differs, the sink and the order of
// errors do not.
base::Result<Compiled> CompileReader(Global* g, parse::ByteReader& reader, std::string_view name) {
  ChunkSink sink(g, name);
  if (base::Error err = parse::ParseEach(reader, name, sink)) return base::Unexpected(std::move(err));
  return sink.Result();
}

}  // namespace lua::code
