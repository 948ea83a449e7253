// The syntax tree of a Lua chunk.
//
// A chunk is a list of statements. Every expression node derives from Expr
// and every statement node from Stmt; each carries its kind, so code that
// walks the tree switches on `kind` and casts with As<T>. All nodes, texts
// and lists live in the Arena of the parse that made them (arena.h): nodes
// refer to their children by plain pointers, nothing points upwards, and the
// whole tree goes away with its arena.
//
// Lines: every node gets `line`, the line where it starts; block-like nodes
// also get `lastline`, where they end. An expression written in parentheses
// has no node of its own: its node's line becomes the line of "(".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace lua::ast {

struct Position {
  std::string Source;  // the chunk name
  int Line = 0;        // -1 once the end of the input has been read
  int Column = 0;      // a token's: 1-based column of its first byte
};

struct Token {
  int Type = 0;
  std::string_view Name;  // the kind's name (static text)
  std::string Str;        // source text; for a string literal its value
  Position Pos;

  // "<type:TIdent, str:x>"
  std::string String() const;
};

struct Node {
  int line = 0;
  int lastline = 0;

  int Line() const { return line; }
  void SetLine(int l) { line = l; }
  int LastLine() const { return lastline; }
  void SetLastLine(int l) { lastline = l; }
};
// Whatever carries the four position operations.
using PositionHolder = Node;

template <class T>
using List = std::span<T* const>;
using Names = std::span<const std::string_view>;

enum class ExprKind : uint8_t {
  Nil,
  False,
  True,
  Number,
  String,
  Comma3,
  Ident,
  AttrGet,
  Table,
  FuncCall,
  LogicalOp,
  RelationalOp,
  StringConcatOp,
  ArithmeticOp,
  UnaryMinusOp,
  UnaryNotOp,
  UnaryLenOp,
  Function,
  ConstLValue,  // made by the compiler's constant folding, never by the parser
};

enum class StmtKind : uint8_t {
  Assign,
  LocalAssign,
  FuncCall,
  DoBlock,
  While,
  Repeat,
  If,
  NumberFor,
  GenericFor,
  FuncDef,
  Return,
  Break,
  Label,
  Goto,
};

struct Expr : Node {
  ExprKind kind;

 protected:
  explicit Expr(ExprKind k) : kind(k) {}
};
using ExprBase = Expr;

struct Stmt : Node {
  StmtKind kind;

 protected:
  explicit Stmt(StmtKind k) : kind(k) {}
};
using StmtBase = Stmt;

// The base of the constant expressions.
struct ConstExprBase : Expr {
 protected:
  using Expr::Expr;
};

// As<T>(node) is node as a T, or null when it is another kind (or null).
template <class T, class N>
T* As(N* node) {
  return node && node->kind == T::kKind ? static_cast<T*>(node) : nullptr;
}
template <class T, class N>
const T* As(const N* node) {
  return node && node->kind == T::kKind ? static_cast<const T*>(node) : nullptr;
}

// Records that are neither expressions nor statements.

struct Field {
  Expr* Key = nullptr;  // null for a positional item
  Expr* Value = nullptr;
};

struct FuncName {
  Expr* Func = nullptr;      // IdentExpr or AttrGetExpr chain; null with a method part
  Expr* Receiver = nullptr;  // the chain before ":" for a.b:m
  std::string_view Method;
};

struct ParList {
  bool HasVargs = false;
  ast::Names Names;
};

// Expressions.

#define JOV_LUA_EXPR(Type, Base, Kind) \
  struct Type : Base {                 \
    static constexpr ExprKind kKind = ExprKind::Kind; \
    Type() : ast::Base(kKind) {}

JOV_LUA_EXPR(NilExpr, ConstExprBase, Nil)
};
JOV_LUA_EXPR(FalseExpr, ConstExprBase, False)
};
JOV_LUA_EXPR(TrueExpr, ConstExprBase, True)
};
JOV_LUA_EXPR(NumberExpr, ConstExprBase, Number)
  std::string_view Value;  // the literal as written: "0x1F", "1e3", ".5"
};
JOV_LUA_EXPR(StringExpr, ConstExprBase, String)
  std::string_view Value;  // bytes, escapes processed
};
JOV_LUA_EXPR(Comma3Expr, Expr, Comma3)
  bool AdjustRet = false;  // written in parentheses: exactly one value
};
JOV_LUA_EXPR(IdentExpr, Expr, Ident)
  std::string_view Value;
};
JOV_LUA_EXPR(AttrGetExpr, Expr, AttrGet)
  Expr* Object = nullptr;
  Expr* Key = nullptr;
};
JOV_LUA_EXPR(TableExpr, Expr, Table)
  std::span<const Field> Fields;
};
JOV_LUA_EXPR(FuncCallExpr, Expr, FuncCall)
  Expr* Func = nullptr;      // null for a method call
  Expr* Receiver = nullptr;  // the object of a method call
  std::string_view Method;
  List<Expr> Args;
  bool AdjustRet = false;  // written in parentheses: exactly one value
};
JOV_LUA_EXPR(LogicalOpExpr, Expr, LogicalOp)
  std::string_view Operator;  // "and", "or"
  Expr* Lhs = nullptr;
  Expr* Rhs = nullptr;
};
JOV_LUA_EXPR(RelationalOpExpr, Expr, RelationalOp)
  std::string_view Operator;  // "<", ">", "<=", ">=", "==", "~="
  Expr* Lhs = nullptr;
  Expr* Rhs = nullptr;
};
JOV_LUA_EXPR(StringConcatOpExpr, Expr, StringConcatOp)
  Expr* Lhs = nullptr;
  Expr* Rhs = nullptr;
};
JOV_LUA_EXPR(ArithmeticOpExpr, Expr, ArithmeticOp)
  std::string_view Operator;  // "+", "-", "*", "/", "%", "^"
  Expr* Lhs = nullptr;
  Expr* Rhs = nullptr;
};
JOV_LUA_EXPR(UnaryMinusOpExpr, Expr, UnaryMinusOp)
  ast::Expr* Expr = nullptr;
};
JOV_LUA_EXPR(UnaryNotOpExpr, Expr, UnaryNotOp)
  ast::Expr* Expr = nullptr;
};
JOV_LUA_EXPR(UnaryLenOpExpr, Expr, UnaryLenOp)
  ast::Expr* Expr = nullptr;
};
JOV_LUA_EXPR(FunctionExpr, Expr, Function)
  ast::ParList ParList;
  List<Stmt> Stmts;
};
// A numeric constant that folding made of an arithmetic subtree.
JOV_LUA_EXPR(ConstLValueExpr, Expr, ConstLValue)
  double Value = 0;
};
#undef JOV_LUA_EXPR

// Statements.

#define JOV_LUA_STMT(Type, Kind) \
  struct Type : Stmt {           \
    static constexpr StmtKind kKind = StmtKind::Kind; \
    Type() : ast::Stmt(kKind) {}

JOV_LUA_STMT(AssignStmt, Assign)
  List<Expr> Lhs;  // IdentExpr or AttrGetExpr each
  List<Expr> Rhs;
};
JOV_LUA_STMT(LocalAssignStmt, LocalAssign)
  ast::Names Names;
  List<Expr> Exprs;  // empty when no values are given
};
JOV_LUA_STMT(FuncCallStmt, FuncCall)
  ast::Expr* Expr = nullptr;  // always a FuncCallExpr
};
JOV_LUA_STMT(DoBlockStmt, DoBlock)
  List<Stmt> Stmts;
};
JOV_LUA_STMT(WhileStmt, While)
  Expr* Condition = nullptr;
  List<Stmt> Stmts;
};
JOV_LUA_STMT(RepeatStmt, Repeat)
  Expr* Condition = nullptr;
  List<Stmt> Stmts;
};
JOV_LUA_STMT(IfStmt, If)
  Expr* Condition = nullptr;
  List<Stmt> Then;
  List<Stmt> Else;  // an "elseif" is the one IfStmt of its predecessor's Else
};
JOV_LUA_STMT(NumberForStmt, NumberFor)
  std::string_view Name;
  Expr* Init = nullptr;
  Expr* Limit = nullptr;
  Expr* Step = nullptr;  // null when not written
  List<Stmt> Stmts;
};
JOV_LUA_STMT(GenericForStmt, GenericFor)
  ast::Names Names;
  List<Expr> Exprs;
  List<Stmt> Stmts;
};
JOV_LUA_STMT(FuncDefStmt, FuncDef)
  FuncName* Name = nullptr;
  FunctionExpr* Func = nullptr;
};
JOV_LUA_STMT(ReturnStmt, Return)
  List<Expr> Exprs;
};
JOV_LUA_STMT(BreakStmt, Break)
};
JOV_LUA_STMT(LabelStmt, Label)
  std::string_view Name;
};
JOV_LUA_STMT(GotoStmt, Goto)
  std::string_view Label;
};
#undef JOV_LUA_STMT

}  // namespace lua::ast
