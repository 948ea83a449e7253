/*
 * Renders a syntax tree as one line of text by recursion: the Dump overloads for lists,
 * expressions and statements call one another, and small helpers add positions and join lists.
 * Each overload for a single node switches on its kind, so the As casts inside a case match the
 * kind just tested and yield no null. Children become strings before the parent's text is put
 * together, so the recursion goes as deep as the tree does. The tree is only read.
 */
#include "lua/ast/dump.h"

#include <fmt/format.h>

#include "base/text/format.h"

namespace lua::ast {

namespace {

std::string At(const Node* n) {
  if (n->lastline) return fmt::format("@{}-{}", n->line, n->lastline);
  return fmt::format("@{}", n->line);
}

std::string Exprs(List<Expr> list) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += Dump(list[i]);
  }
  return out;
}

std::string NameText(Names names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += names[i];
  }
  return out;
}

// The separator depends on whether names come first: a and b with varargs give "a, b, ...",
// varargs alone give "...".
std::string Params(const ParList& p) {
  std::string out = NameText(p.Names);
  if (p.HasVargs) out += p.Names.empty() ? "..." : ", ...";
  return out;
}

}  // namespace

// The brackets stay for an empty list, so an "if" with no else part still ends in "else []".
std::string Dump(List<Stmt> stmts) {
  std::string out = "[";
  for (size_t i = 0; i < stmts.size(); ++i) {
    if (i) out += "; ";
    out += Dump(stmts[i]);
  }
  return out + "]";
}

// A null child shows as "<null>", so a tree with unset fields can still be dumped. The switch has
// no default, which lets compilers warn when a new kind is not handled.
std::string Dump(const Expr* e) {
  if (!e) return "<null>";
  switch (e->kind) {
    case ExprKind::Nil: return "nil" + At(e);
    case ExprKind::False: return "false" + At(e);
    case ExprKind::True: return "true" + At(e);
    // This prints the folded double, while a Number node prints its literal as written: 0x1F stays
    // "num(0x1F)" but would fold to "const(31)".
    case ExprKind::ConstLValue: return fmt::format("const({}){}", As<ConstLValueExpr>(e)->Value, At(e));
    case ExprKind::Number: return fmt::format("num({}){}", As<NumberExpr>(e)->Value, At(e));
    case ExprKind::String: return fmt::format("str({}){}", base::Quote(As<StringExpr>(e)->Value), At(e));
    // The parentheses around the choice matter: + binds tighter than ?:, so without them the
    // "(...)" form would lose its position.
    case ExprKind::Comma3: return (As<Comma3Expr>(e)->AdjustRet ? "(...)" : "...") + At(e);
    case ExprKind::Ident: return fmt::format("id({}){}", As<IdentExpr>(e)->Value, At(e));
    case ExprKind::AttrGet: {
      auto* g = As<AttrGetExpr>(e);
      return fmt::format("get({}, {}){}", Dump(g->Object), Dump(g->Key), At(e));
    }
    case ExprKind::Table: {
      std::string out = "{";
      auto* t = As<TableExpr>(e);
      for (size_t i = 0; i < t->Fields.size(); ++i) {
        if (i) out += ", ";
        // Positional items have a null Key and show only their value, which tells them apart from
        // items with an explicit key.
        if (t->Fields[i].Key) out += "[" + Dump(t->Fields[i].Key) + "]=";
        out += Dump(t->Fields[i].Value);
      }
      return out + "}" + At(e);
    }
    case ExprKind::FuncCall: {
      auto* c = As<FuncCallExpr>(e);
      // A null Func marks a method call, whose callee is then written as receiver, colon and
      // method name.
      std::string callee = c->Func ? Dump(c->Func) : fmt::format("{}:{}", Dump(c->Receiver), c->Method);
      // "call1" marks a call cut to exactly one value. The semicolon separates callee and
      // arguments even when there are none.
      return fmt::format("{}({}; {}){}", c->AdjustRet ? "call1" : "call", callee, Exprs(c->Args), At(e));
    }
    case ExprKind::LogicalOp: {
      auto* b = As<LogicalOpExpr>(e);
      return fmt::format("({} {} {}){}", Dump(b->Lhs), b->Operator, Dump(b->Rhs), At(e));
    }
    case ExprKind::RelationalOp: {
      auto* b = As<RelationalOpExpr>(e);
      return fmt::format("({} {} {}){}", Dump(b->Lhs), b->Operator, Dump(b->Rhs), At(e));
    }
    case ExprKind::StringConcatOp: {
      auto* b = As<StringConcatOpExpr>(e);
      return fmt::format("({} .. {}){}", Dump(b->Lhs), Dump(b->Rhs), At(e));
    }
    case ExprKind::ArithmeticOp: {
      auto* b = As<ArithmeticOpExpr>(e);
      return fmt::format("({} {} {}){}", Dump(b->Lhs), b->Operator, Dump(b->Rhs), At(e));
    }
    case ExprKind::UnaryMinusOp: return fmt::format("(-{}){}", Dump(As<UnaryMinusOpExpr>(e)->Expr), At(e));
    case ExprKind::UnaryNotOp: return fmt::format("(not {}){}", Dump(As<UnaryNotOpExpr>(e)->Expr), At(e));
    case ExprKind::UnaryLenOp: return fmt::format("(#{}){}", Dump(As<UnaryLenOpExpr>(e)->Expr), At(e));
    case ExprKind::Function: {
      auto* f = As<FunctionExpr>(e);
      return fmt::format("function({}){} {}", Params(f->ParList), At(e), Dump(f->Stmts));
    }
  }
  return "<?>";
}

std::string Dump(const Stmt* s) {
  if (!s) return "<null>";
  switch (s->kind) {
    case StmtKind::Assign: {
      auto* a = As<AssignStmt>(s);
      return fmt::format("assign{}({} = {})", At(s), Exprs(a->Lhs), Exprs(a->Rhs));
    }
    case StmtKind::LocalAssign: {
      auto* a = As<LocalAssignStmt>(s);
      return fmt::format("local{}({} = {})", At(s), NameText(a->Names), Exprs(a->Exprs));
    }
    case StmtKind::FuncCall: return fmt::format("callstmt{}({})", At(s), Dump(As<FuncCallStmt>(s)->Expr));
    case StmtKind::DoBlock: return fmt::format("do{} {}", At(s), Dump(As<DoBlockStmt>(s)->Stmts));
    case StmtKind::While: {
      auto* w = As<WhileStmt>(s);
      return fmt::format("while{}({}) {}", At(s), Dump(w->Condition), Dump(w->Stmts));
    }
    case StmtKind::Repeat: {
      auto* r = As<RepeatStmt>(s);
      // The condition follows the body, as in the source.
      return fmt::format("repeat{} {} until({})", At(s), Dump(r->Stmts), Dump(r->Condition));
    }
    case StmtKind::If: {
      auto* i = As<IfStmt>(s);
      // An "elseif" appears as a nested "if" inside the brackets of the else list.
      return fmt::format("if{}({}) {} else {}", At(s), Dump(i->Condition), Dump(i->Then), Dump(i->Else));
    }
    case StmtKind::NumberFor: {
      auto* f = As<NumberForStmt>(s);
      // A step that was not written shows as "-" instead of the "<null>" that Dump would give.
      return fmt::format("for{}({} = {}, {}, {}) {}", At(s), f->Name, Dump(f->Init), Dump(f->Limit),
                         f->Step ? Dump(f->Step) : "-", Dump(f->Stmts));
    }
    case StmtKind::GenericFor: {
      auto* f = As<GenericForStmt>(s);
      return fmt::format("forin{}({} in {}) {}", At(s), NameText(f->Names), Exprs(f->Exprs), Dump(f->Stmts));
    }
    case StmtKind::FuncDef: {
      auto* f = As<FuncDefStmt>(s);
      // Name itself must be set, since it is read without a test. Its null Func selects the method
      // form.
      std::string name = f->Name->Func ? Dump(f->Name->Func)
                                       : fmt::format("{}:{}", Dump(f->Name->Receiver), f->Name->Method);
      return fmt::format("funcdef{}({}) {}", At(s), name, Dump(f->Func));
    }
    case StmtKind::Return: return fmt::format("return{}({})", At(s), Exprs(As<ReturnStmt>(s)->Exprs));
    case StmtKind::Break: return "break" + At(s);
    case StmtKind::Label: return fmt::format("label{}({})", At(s), As<LabelStmt>(s)->Name);
    case StmtKind::Goto: return fmt::format("goto{}({})", At(s), As<GotoStmt>(s)->Label);
  }
  // Reached only when kind holds a value outside the enumeration.
  return "<?>";
}

}  // namespace lua::ast
