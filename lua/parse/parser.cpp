/*
 * Reads Lua source by recursive descent, one token ahead, and builds syntax tree nodes in an
 * arena. The entry points at the end wrap text or a reader in a Scanner and a Lexer and run a
 * Parser over them, which yields either a whole Chunk or batches of statements for a StmtSink.
 * Parsing methods start with their first token in t_ and leave there the token after their
 * construct. Unfinished lists wait on stacks shared by all nesting levels. A syntax error unwinds
 * the recursion as a ParseFailure, which the two functions that create the Parser turn into a
 * returned Error.
 */
#include "lua/parse/parser.h"

#include <string>
#include <vector>

#include <fmt/format.h>

namespace lua::parse {

namespace {

using namespace lua::ast;

// How a prefix expression ended, which decides what may follow it.
enum class Prefix { Var, Call, Paren };

// Lets Primary tell "(f())", where the parentheses hold a call itself, from "(f() + 1)", where
// they hold a combination.
struct Operand {
  Expr* e;
  bool bareCall;  // a call as written, not inside parentheses nor combined
};

// SubExpr takes an operator when left is above its limit, and reads the right operand with right
// as the new limit. Equal powers group to the left: in a - b - c the operand after the first "-"
// has limit 6, the second "-" has left 6, so it is not taken there and the result is (a - b) - c.
struct BinaryOp {
  int left, right;  // binding power on each side
  ExprKind kind;
  std::string_view text;
};

// Left and right binding powers; ".." and "^" bind tighter to the right.
constexpr int kUnaryPriority = 8;

// On a token that is no binary operator, op is left as it was and the caller's loop ends.
bool BinaryOf(int t, BinaryOp& op) {
  switch (t) {
    case TOr: op = {1, 1, ExprKind::LogicalOp, "or"}; return true;
    case TAnd: op = {2, 2, ExprKind::LogicalOp, "and"}; return true;
    case '<': op = {3, 3, ExprKind::RelationalOp, "<"}; return true;
    case '>': op = {3, 3, ExprKind::RelationalOp, ">"}; return true;
    case TLte: op = {3, 3, ExprKind::RelationalOp, "<="}; return true;
    case TGte: op = {3, 3, ExprKind::RelationalOp, ">="}; return true;
    case TEqeq: op = {3, 3, ExprKind::RelationalOp, "=="}; return true;
    case TNeq: op = {3, 3, ExprKind::RelationalOp, "~="}; return true;
    // Left 5 is above the limit 4 of its own right operand, so a .. b .. c groups as a .. (b ..
    // c), one recursion per operator.
    case T2Comma: op = {5, 4, ExprKind::StringConcatOp, ".."}; return true;
    case '+': op = {6, 6, ExprKind::ArithmeticOp, "+"}; return true;
    case '-': op = {6, 6, ExprKind::ArithmeticOp, "-"}; return true;
    case '*': op = {7, 7, ExprKind::ArithmeticOp, "*"}; return true;
    case '/': op = {7, 7, ExprKind::ArithmeticOp, "/"}; return true;
    case '%': op = {7, 7, ExprKind::ArithmeticOp, "%"}; return true;
    // Left 10 beats the unary limit 8, so -a ^ b is -(a ^ b).
    case '^': op = {10, 9, ExprKind::ArithmeticOp, "^"}; return true;
    default: return false;
  }
}

// The tokens that end a block; any other token starts a statement.
bool BlockFollow(int t) { return t == 0 || t == TElse || t == TElseIf || t == TEnd || t == TUntil; }

// A token kind as messages name it.
std::string KindText(int kind) {
  switch (kind) {
    case 0: return "<eof>";
    case TIdent: return "<name>";
    case TNumber: return "<number>";
    case TString: return "<string>";
    case TEqeq: return "==";
    case TNeq: return "~=";
    case TLte: return "<=";
    case TGte: return ">=";
    case T2Comma: return "..";
    case T3Comma: return "...";
    case T2Colon: return "::";
    default: break;
  }
  // The words are indexed by distance from TAnd, so their order must match the token constants
  // from TAnd to TGoto without a gap. A keyword added in one place has to be added in the other.
  if (kind >= TAnd && kind <= TGoto) {
    static constexpr std::string_view kWords[] = {
        "and", "break", "do", "else", "elseif", "end", "false", "for", "function", "if", "in",
        "local", "nil", "not", "or", "return", "repeat", "then", "true", "until", "while", "goto",
    };
    return std::string(kWords[kind - TAnd]);
  }
  return std::string(TokenName(kind));
}

// Helps RunEach decide whether pending statements can be handed over. Return and break are missing
// because RunEach tests for them itself.
bool StartsStat(int t) {
  switch (t) {
    case TDo: case TWhile: case TRepeat: case TIf: case TFor: case TFunction:
    case TLocal: case T2Colon: case TGoto: case TIdent: case '(':
      return true;
    default:
      return false;
  }
}

class Parser {
 public:
  // Nodes go to arena, names to names (which may be the same arena).
  Parser(Lexer& lx, Arena& arena, Arena& names) : lx_(lx), ar_(arena), names_ar_(names) {}

  List<Stmt> Run() {
    next();
    List<Stmt> stmts = Block();
    // Block also stops at "end", "else", "elseif" and "until", so a stray one at the top level is
    // caught here.
    if (t_ != 0) expected(0);
    return stmts;
  }

  // The chunk as Block reads it, each batch handed over and its nodes
  // dropped before the next statement is made.
  void RunEach(StmtSink& sink) {
    next();
    // Counts the level that Block would count, so both ways of parsing refuse the same depth.
    enter();
    Arena::Mark start = ar_.Position();
    // The sink gets a view of stmts_ itself and must be done with the nodes when it returns, since
    // the list is then cleared and the arena rewound. Names live in the other arena and survive
    // the rewind; the text of string and number literals does not.
    auto flush = [&](bool last) {
      sink.Statements(List<Stmt>(stmts_.data(), stmts_.size()), last);
      stmts_.clear();
      ar_.Rewind(start);
    };
    for (;;) {
      if (t_ == ';') {
        next();
        continue;
      }
      // The pending statements are not the block's last ones once another
      // statement that is not a label follows.
      if (!stmts_.empty() && (t_ == TReturn || t_ == TBreak || (StartsStat(t_) && t_ != T2Colon))) flush(false);
      if (t_ == TReturn) {
        auto* r = make<ReturnStmt>(line());
        next();
        if (!BlockFollow(t_) && t_ != ';') r->Exprs = ExprList();
        if (t_ == ';') next();
        stmts_.push_back(r);
        break;
      }
      if (t_ == TBreak) {
        stmts_.push_back(make<BreakStmt>(line()));
        next();
        if (t_ == ';') next();
        break;
      }
      if (BlockFollow(t_)) break;
      // A label after a statement stays in the same batch. For "x = 1 ::a:: y = 2" the batch with
      // x = 1 and the label goes out when y is seen, and y = 2 comes in the last one.
      Stmt* s = Statement();
      stmts_.push_back(s);
    }
    leave();
    if (t_ != 0) expected(0);
    // Runs even when nothing is pending, so an empty source still gives the sink one call, with an
    // empty list and last set. After a syntax error this call is not reached, though earlier
    // batches may have been delivered.
    flush(true);
  }

 private:
  // Moves t_ and lx_.Token on together, so a token's text and line must be taken before this call.
  void next() { t_ = lx_.Lex(); }
  int line() const { return lx_.Token.Pos.Line; }
  [[noreturn]] void syntax() { lx_.Error("syntax error"); }
  [[noreturn]] void unexpected() { lx_.Error("unexpected symbol"); }
  [[noreturn]] void expected(int kind) { lx_.Error(fmt::format("'{}' expected", KindText(kind))); }
  void expect(int kind) {
    if (t_ != kind) expected(kind);
    next();
  }
  // Consumes the token that closes what opener opened at line where, and
  // gives that token's line. A missing one is named with its opener when
  // that stands on another line, as a person looks for it there.
  int closing(int kind, int opener, int where) {
    if (t_ != kind) {
      if (where == lx_.scanner().Line()) expected(kind);
      lx_.Error(fmt::format("'{}' expected (to close '{}' at line {})", KindText(kind), KindText(opener), where));
    }
    int l = line();
    next();
    return l;
  }
  std::string_view name() {
    if (t_ != TIdent) expected(TIdent);
    std::string_view v = names_ar_.Copy(lx_.Token.Str);
    next();
    return v;
  }
  // Paired with leave() on the normal path. An error skips the leave() calls, which does no harm
  // because the Parser is given up with it.
  void enter() {
    if (++level_ > kMaxSyntaxLevels) lx_.ChunkError("chunk has too many syntax levels");
  }
  void leave() { --level_; }

  template <class T>
  T* make(int line) {
    T* n = ar_.New<T>();
    n->line = line;
    return n;
  }

  // Lists are gathered on shared stacks and copied into the arena when
  // complete; a nested list always completes before its outer one goes on.
  template <class T>
  std::span<const T> take(std::vector<T>& stack, size_t mark) {
    // Only the entries from mark on belong to the list being finished. In g(3, f(1, 2)) the outer
    // list holds 3 when the inner one starts with mark 1; the inner one copies out 1 and 2 and
    // shrinks the stack to 1, and the outer list then adds the call.
    auto list = ar_.Copy(std::span<const T>(stack.data() + mark, stack.size() - mark));
    stack.resize(mark);
    return list;
  }

  List<Stmt> Block();
  Stmt* Statement();
  // The attribute stops the compiler from folding these functions back into Statement, which would
  // add up their frames at each nesting level.
  [[gnu::noinline]] Stmt* DoStat(int l);
  [[gnu::noinline]] Stmt* WhileStat(int l);
  [[gnu::noinline]] Stmt* RepeatStat(int l);
  [[gnu::noinline]] Stmt* IfStat(int l);
  [[gnu::noinline]] Stmt* ForStat(int l);
  [[gnu::noinline]] Stmt* FunctionStat(int l);
  [[gnu::noinline]] Stmt* LocalStat(int l);
  [[gnu::noinline]] Stmt* LabelStat(int l);
  [[gnu::noinline]] Stmt* GotoStat(int l);
  Stmt* ExprStat();
  FunctionExpr* FuncBody(int l);
  Expr* Primary(Prefix& how);
  Expr* Suffixes(Expr* e, Prefix& how);
  List<Expr> Args();
  List<Expr> ExprList();
  // Limit 0 lets any binary operator through, as the lowest left power is 1.
  Expr* Expression() { return SubExpr(0, nullptr).e; }
  Operand SubExpr(int limit, Expr* first);
  Operand Simple();
  TableExpr* Table();
  Names NameList(std::string_view first);

  Lexer& lx_;
  Arena& ar_;
  Arena& names_ar_;
  // 0 also means end of input, so next() has to run before anything looks at t_.
  int t_ = 0;
  // The call that loads the chunk is the first level.
  int level_ = 1;
  std::vector<Stmt*> stmts_;
  std::vector<Expr*> exprs_;
  std::vector<std::string_view> names_;
  std::vector<Field> fields_;
};

// Leaves the closing token to the caller, which knows which one it needs. RunEach repeats this
// loop for the top level, so a change to the rules here belongs there too.
List<Stmt> Parser::Block() {
  enter();
  size_t mark = stmts_.size();
  for (;;) {
    if (t_ == ';') {
      next();
      continue;
    }
    // Return and break leave the loop, so whatever follows must close the block; in "return 1; x =
    // 1" the x is met by a caller that expects the end.
    if (t_ == TReturn) {
      auto* r = make<ReturnStmt>(line());
      next();
      if (!BlockFollow(t_) && t_ != ';') r->Exprs = ExprList();
      if (t_ == ';') next();
      stmts_.push_back(r);
      break;
    }
    if (t_ == TBreak) {
      stmts_.push_back(make<BreakStmt>(line()));
      next();
      if (t_ == ';') next();
      break;
    }
    if (BlockFollow(t_)) break;
    Stmt* s = Statement();
    stmts_.push_back(s);
  }
  leave();
  return take(stmts_, mark);
}

// The caller has already consumed the first name, because "for" must see the token after it to
// choose its form.
Names Parser::NameList(std::string_view first) {
  size_t mark = names_.size();
  names_.push_back(first);
  while (t_ == ',') {
    next();
    names_.push_back(name());
  }
  return take(names_, mark);
}

// One function per statement kind keeps the frame of each nesting level
// small: only the kind being read is on the stack.
Stmt* Parser::Statement() {
  switch (t_) {
    case TDo: return DoStat(line());
    case TWhile: return WhileStat(line());
    case TRepeat: return RepeatStat(line());
    case TIf: return IfStat(line());
    case TFor: return ForStat(line());
    case TFunction: return FunctionStat(line());
    case TLocal: return LocalStat(line());
    case T2Colon: return LabelStat(line());
    case TGoto: return GotoStat(line());
    default: return ExprStat();
  }
}

Stmt* Parser::DoStat(int l) {
  auto* s = make<DoBlockStmt>(l);
  next();
  s->Stmts = Block();
  s->lastline = closing(TEnd, TDo, l);
  return s;
}

Stmt* Parser::WhileStat(int l) {
  auto* s = make<WhileStmt>(l);
  next();
  s->Condition = Expression();
  expect(TDo);
  s->Stmts = Block();
  s->lastline = closing(TEnd, TWhile, l);
  return s;
}

Stmt* Parser::RepeatStat(int l) {
  auto* s = make<RepeatStmt>(l);
  next();
  s->Stmts = Block();
  closing(TUntil, TRepeat, l);
  s->Condition = Expression();
  // This is the line recorded for the condition, which for a condition over several lines need not
  // be its last.
  s->lastline = s->Condition->line;
  return s;
}

Stmt* Parser::IfStat(int l) {
  auto* top = make<IfStmt>(l);
  next();
  top->Condition = Expression();
  expect(TThen);
  top->Then = Block();
  IfStmt* last = top;
  // Each elseif becomes an IfStmt that is the sole statement in the Else of the one before. The
  // loop with last builds this chain without recursion, so a long one uses neither stack nor
  // syntax levels.
  while (t_ == TElseIf) {
    auto* e = make<IfStmt>(line());
    next();
    e->Condition = Expression();
    expect(TThen);
    e->Then = Block();
    Stmt* one[] = {e};
    last->Else = ar_.Copy(std::span<Stmt* const>(one));
    last = e;
  }
  if (t_ == TElse) {
    next();
    // A final else belongs to the last condition read, not to the first.
    last->Else = Block();
  }
  // The lines of "end" go to the outermost node alone; the elseif nodes do not get a lastline
  // here.
  top->lastline = closing(TEnd, TIf, l);
  return top;
}

Stmt* Parser::ForStat(int l) {
  next();
  std::string_view first = name();
  if (t_ == '=') {
    auto* s = make<NumberForStmt>(l);
    s->Name = first;
    next();
    s->Init = Expression();
    expect(',');
    s->Limit = Expression();
    if (t_ == ',') {
      next();
      s->Step = Expression();
    }
    expect(TDo);
    s->Stmts = Block();
    s->lastline = closing(TEnd, TFor, l);
    return s;
  }
  // Reached when no "=" follows the first name, so "for i do end" fails here with both choices
  // named.
  if (t_ != ',' && t_ != TIn) lx_.Error("'=' or 'in' expected");
  auto* s = make<GenericForStmt>(l);
  s->Names = NameList(first);
  expect(TIn);
  s->Exprs = ExprList();
  expect(TDo);
  s->Stmts = Block();
  s->lastline = closing(TEnd, TFor, l);
  return s;
}

Stmt* Parser::FunctionStat(int l) {
  auto* s = make<FuncDefStmt>(l);
  next();
  auto* fn = ar_.New<FuncName>();
  auto* id = make<IdentExpr>(line());
  id->Value = name();
  // The dotted name grows to the left: a.b.c becomes an index by "c" of an index by "b" of a. For
  // a.b:c the path a.b is the receiver and "c" the method.
  Expr* path = id;
  while (t_ == '.') {
    next();
    int nl = line();
    auto* key = make<StringExpr>(nl);
    key->Value = name();
    auto* get = make<AttrGetExpr>(nl);
    get->Object = path;
    get->Key = key;
    path = get;
  }
  if (t_ == ':') {
    next();
    // One name may follow the colon, so in "function a:b.c()" the "." reaches FuncBody, which
    // expects "(".
    fn->Receiver = path;
    fn->Method = name();
  } else {
    fn->Func = path;
  }
  s->Name = fn;
  s->Func = FuncBody(l);
  s->lastline = s->Func->lastline;
  return s;
}

Stmt* Parser::LocalStat(int l) {
  auto* s = make<LocalAssignStmt>(l);
  next();
  // "local function f" gives the same node kind as "local f = function", with one name and one
  // expression, but here lastline is set as well.
  if (t_ == TFunction) {
    next();
    std::string_view n = name();
    s->Names = ar_.Copy(std::span<const std::string_view>(&n, 1));
    FunctionExpr* f = FuncBody(l);
    Expr* one[] = {f};
    s->Exprs = ar_.Copy(std::span<Expr* const>(one));
    s->lastline = f->lastline;
    return s;
  }
  s->Names = NameList(name());
  if (t_ == '=') {
    next();
    s->Exprs = ExprList();
  }
  return s;
}

Stmt* Parser::LabelStat(int l) {
  auto* s = make<LabelStmt>(l);
  next();
  s->Name = name();
  expect(T2Colon);
  return s;
}

// Only the name is stored. Whether a matching label exists is not checked during parsing.
Stmt* Parser::GotoStat(int l) {
  auto* s = make<GotoStmt>(l);
  next();
  s->Label = name();
  return s;
}

Stmt* Parser::ExprStat() {
  Prefix how;
  // Primary sets how and Suffixes updates it, so it describes the last part: f().x ends as Var and
  // can be assigned to, a.b() ends as Call and can stand alone.
  Expr* e = Suffixes(Primary(how), how);
  if (how == Prefix::Call) {
    auto* s = make<FuncCallStmt>(e->line);
    s->Expr = e;
    return s;
  }
  // Anything else must be an assignment; only names and indexings can be
  // assigned to.
  if (how != Prefix::Var) syntax();
  size_t mark = exprs_.size();
  exprs_.push_back(e);
  while (t_ == ',') {
    next();
    Expr* v = Suffixes(Primary(how), how);
    if (how != Prefix::Var) syntax();
    exprs_.push_back(v);
  }
  expect('=');
  auto* s = make<AssignStmt>(e->line);
  s->Lhs = take(exprs_, mark);
  s->Rhs = ExprList();
  return s;
}

// l: the line of "function", where a missing "end" is looked for.
FunctionExpr* Parser::FuncBody(int l) {
  if (t_ != '(') expected('(');
  // This node carries the line of "(", not that of "function".
  auto* f = make<FunctionExpr>(line());
  next();
  auto param = [&] {
    if (t_ != TIdent) lx_.Error("<name> or '...' expected");
    return name();
  };
  if (t_ == T3Comma) {
    f->ParList.HasVargs = true;
    next();
  } else if (t_ != ')') {
    size_t mark = names_.size();
    names_.push_back(param());
    while (t_ == ',') {
      next();
      // After "..." the loop ends and ")" must follow, so "function f(a, ..., b)" is refused.
      if (t_ == T3Comma) {
        f->ParList.HasVargs = true;
        next();
        break;
      }
      names_.push_back(param());
    }
    f->ParList.Names = take(names_, mark);
  }
  expect(')');
  f->Stmts = Block();
  f->lastline = closing(TEnd, TFunction, l);
  return f;
}

Expr* Parser::Primary(Prefix& how) {
  if (t_ == TIdent) {
    auto* id = make<IdentExpr>(line());
    id->Value = name();
    how = Prefix::Var;
    return id;
  }
  if (t_ != '(') unexpected();
  int l = line();
  next();
  Operand inner = SubExpr(0, nullptr);
  closing(')', '(', l);
  how = Prefix::Paren;
  if (inner.bareCall) {
    // The cast holds because bareCall is set just when the last suffix read built a FuncCallExpr.
    // AdjustRet records the parentheses, which in Lua cut the results to one value.
    static_cast<FuncCallExpr*>(inner.e)->AdjustRet = true;
    return inner.e;
  }
  inner.e->line = l;
  if (auto* v = As<Comma3Expr>(inner.e)) v->AdjustRet = true;
  return inner.e;
}

// Wraps e in one node per suffix, so a.b[1]() becomes a call of an index of an index, and a long
// chain needs no recursion. New nodes take the line where the chain began. With no suffix, e and
// how come back unchanged.
Expr* Parser::Suffixes(Expr* e, Prefix& how) {
  for (;;) {
    switch (t_) {
      case '.': {
        next();
        auto* key = make<StringExpr>(line());
        key->Value = name();
        auto* get = make<AttrGetExpr>(e->line);
        get->Object = e;
        get->Key = key;
        e = get;
        how = Prefix::Var;
        break;
      }
      case '[': {
        next();
        Expr* key = Expression();
        expect(']');
        auto* get = make<AttrGetExpr>(e->line);
        get->Object = e;
        get->Key = key;
        e = get;
        how = Prefix::Var;
        break;
      }
      case ':': {
        next();
        auto* call = make<FuncCallExpr>(e->line);
        call->Receiver = e;
        call->Method = name();
        call->Args = Args();
        e = call;
        how = Prefix::Call;
        break;
      }
      // The line of "(" is not compared with that of e, so a parenthesis on a new line continues
      // the call.
      case '(':
      case TString:
      case '{': {
        auto* call = make<FuncCallExpr>(e->line);
        call->Func = e;
        call->Args = Args();
        e = call;
        how = Prefix::Call;
        break;
      }
      default:
        return e;
    }
  }
}

List<Expr> Parser::Args() {
  if (t_ == TString) {
    auto* s = make<StringExpr>(line());
    s->Value = ar_.Copy(lx_.Token.Str);
    next();
    Expr* one[] = {s};
    return ar_.Copy(std::span<Expr* const>(one));
  }
  if (t_ == '{') {
    Expr* one[] = {Table()};
    return ar_.Copy(std::span<Expr* const>(one));
  }
  // Only a method name can lead here without arguments, as the other caller has already seen one
  // of the three openers.
  if (t_ != '(') lx_.Error("function arguments expected");
  int l = line();
  next();
  if (t_ == ')') {
    next();
    return {};
  }
  List<Expr> args = ExprList();
  closing(')', '(', l);
  return args;
}

List<Expr> Parser::ExprList() {
  size_t mark = exprs_.size();
  exprs_.push_back(Expression());
  while (t_ == ',') {
    next();
    exprs_.push_back(Expression());
  }
  return take(exprs_, mark);
}

// Reads an operand, then takes operators while they bind tighter than limit. In a + b * c the
// right side of "+" has limit 6 and "*" has 7, so b * c is grouped first; in a * b + c the limit
// is 7 and "+" has 6, so a * b is finished and the outer loop goes on with "+".
Operand Parser::SubExpr(int limit, Expr* first) {
  enter();
  Operand r;
  if (first) {
    Prefix how = Prefix::Var;
    r.e = Suffixes(first, how);
    r.bareCall = how == Prefix::Call;
  } else if (t_ == TNot || t_ == '-' || t_ == '#') {
    int op = t_;
    next();
    // With limit 8, "-a * b" negates a alone, because "*" has 7.
    Expr* operand = SubExpr(kUnaryPriority, nullptr).e;
    Expr* u;
    if (op == TNot) {
      auto* n = make<UnaryNotOpExpr>(operand->line);
      n->Expr = operand;
      u = n;
    } else if (op == '-') {
      auto* n = make<UnaryMinusOpExpr>(operand->line);
      n->Expr = operand;
      u = n;
    } else {
      auto* n = make<UnaryLenOpExpr>(operand->line);
      n->Expr = operand;
      u = n;
    }
    r = {u, false};
  } else {
    r = Simple();
  }
  BinaryOp op;
  while (BinaryOf(t_, op) && op.left > limit) {
    next();
    Expr* rhs = SubExpr(op.right, nullptr).e;
    Expr* lhs = r.e;
    Expr* node;
    switch (op.kind) {
      case ExprKind::LogicalOp: {
        auto* n = make<LogicalOpExpr>(lhs->line);
        n->Operator = op.text, n->Lhs = lhs, n->Rhs = rhs;
        node = n;
        break;
      }
      case ExprKind::RelationalOp: {
        auto* n = make<RelationalOpExpr>(lhs->line);
        n->Operator = op.text, n->Lhs = lhs, n->Rhs = rhs;
        node = n;
        break;
      }
      case ExprKind::StringConcatOp: {
        auto* n = make<StringConcatOpExpr>(lhs->line);
        n->Lhs = lhs, n->Rhs = rhs;
        node = n;
        break;
      }
      default: {
        auto* n = make<ArithmeticOpExpr>(lhs->line);
        n->Operator = op.text, n->Lhs = lhs, n->Rhs = rhs;
        node = n;
        break;
      }
    }
    // Any operator clears bareCall, so parentheses around the result are not taken for parentheses
    // around a call.
    r = {node, false};
  }
  leave();
  return r;
}

Operand Parser::Simple() {
  int l = line();
  switch (t_) {
    case TNumber: {
      auto* n = make<NumberExpr>(l);
      n->Value = ar_.Copy(lx_.Token.Str);
      next();
      return {n, false};
    }
    case TString: {
      auto* n = make<StringExpr>(l);
      n->Value = ar_.Copy(lx_.Token.Str);
      next();
      return {n, false};
    }
    case TNil: next(); return {make<NilExpr>(l), false};
    case TTrue: next(); return {make<TrueExpr>(l), false};
    case TFalse: next(); return {make<FalseExpr>(l), false};
    case T3Comma: next(); return {make<Comma3Expr>(l), false};
    // Constructors, like the literals and functions here, return without going through Suffixes,
    // so "x = {}.a" is refused while "x = ({}).a" is accepted.
    case '{': return {Table(), false};
    case TFunction: {
      next();
      FunctionExpr* body = FuncBody(l);
      // FuncBody's node has the line of "(", so its contents move to a new node that has the line
      // of "function".
      auto* f = make<FunctionExpr>(l);
      f->ParList = body->ParList;
      f->Stmts = body->Stmts;
      f->lastline = body->lastline;
      return {f, false};
    }
    default: {
      Prefix how;
      Expr* e = Suffixes(Primary(how), how);
      return {e, how == Prefix::Call};
    }
  }
}

TableExpr* Parser::Table() {
  int l = line();
  auto* t = make<TableExpr>(l);
  expect('{');
  size_t mark = fields_.size();
  while (t_ != '}') {
    Field f;
    if (t_ == TIdent) {
      // A name is a key only when "=" follows it; else it starts the value.
      int nl = line();
      std::string_view n = name();
      if (t_ == '=') {
        next();
        auto* key = make<StringExpr>(nl);
        key->Value = n;
        f.Key = key;
        f.Value = Expression();
      } else {
        auto* id = make<IdentExpr>(nl);
        id->Value = n;
        // The name is already consumed, so SubExpr continues from it. In {a = 1, a + 1} the first
        // a is a key, and the second becomes the left operand of "+" in a field without a key.
        f.Value = SubExpr(0, id).e;
      }
    } else if (t_ == '[') {
      next();
      f.Key = Expression();
      expect(']');
      expect('=');
      f.Value = Expression();
    } else {
      f.Value = Expression();
    }
    fields_.push_back(f);
    // A separator before "}" is allowed, so {1, 2,} ends at the loop condition. In {1 2} the
    // missing separator leaves the loop and closing reports the 2.
    if (t_ != ',' && t_ != ';') break;
    next();
  }
  closing('}', '{', l);
  t->Fields = take(fields_, mark);
  return t;
}

base::Result<Chunk> Run(Scanner& scanner) {
  Lexer lexer(scanner);
  Chunk chunk;
  try {
    // Nodes and names share the chunk's arena, which works because Run does not rewind it.
    Parser p(lexer, chunk.Arena, chunk.Arena);
    chunk.Stmts = p.Run();
  } catch (ParseFailure& f) {
    return base::Unexpected(base::MakeError<Error>(std::move(f.error)));
  }
  lexer.Stmts = chunk.Stmts;
  return chunk;
}

base::Error RunEach(Scanner& scanner, StmtSink& sink) {
  Lexer lexer(scanner);
  Arena nodes;
  // Kept apart from nodes so that names stay valid across batches. Both arenas end with this
  // function, so a sink that needs a name later must copy it.
  Arena names(1024);
  try {
    Parser p(lexer, nodes, names);
    p.RunEach(sink);
  } catch (ParseFailure& f) {
    // The sink may already have received batches by now, so a caller must be ready to discard
    // them.
    return base::MakeError<Error>(std::move(f.error));
  }
  return {};
}

}  // namespace

// Unlike Parse, this returns no tree: the sink sees the statements during the call, and an empty
// Error means the whole text was read.
base::Error ParseEach(std::string_view text, std::string_view name, StmtSink& sink) {
  Scanner scanner(text, std::string(name));
  return RunEach(scanner, sink);
}

base::Error ParseEach(ByteReader& reader, std::string_view name, StmtSink& sink) {
  Scanner scanner(reader, std::string(name));
  return RunEach(scanner, sink);
}

base::Result<Chunk> Parse(std::string_view text, std::string_view name) {
  Scanner scanner(text, std::string(name));
  return Run(scanner);
}

base::Result<Chunk> Parse(ByteReader& reader, std::string_view name) {
  Scanner scanner(reader, std::string(name));
  return Run(scanner);
}

}  // namespace lua::parse
