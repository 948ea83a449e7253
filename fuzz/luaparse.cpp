// The Lua lexer and parser.
//
// The input is Lua source. Checked:
//   - Parse ends with a tree or an Error worded "fuzz:<line>: <message> near '<token>'";
//   - reading the source through a reader in small pieces gives the same
//     tree or the same error text as reading it whole;
//   - an accepted chunk, written back as source with every operator in
//     parentheses, parses to the same tree (lines aside);
//   - an accepted chunk compiles to a prototype or a CompileError, and a
//     prototype lists; the collector runs at every allocation meanwhile.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/oracle.h"
#include "lua/ast/ast.h"
#include "lua/ast/dump.h"
#include "lua/code/compile.h"
#include "lua/object.h"
#include "lua/parse/parser.h"

namespace {

namespace ast = lua::ast;
namespace parse = lua::parse;
using fuzz::Show;

// Hands the text out from the front, at most piece_ bytes a call, whatever room the parser offers.
// It holds only a view, so the source must outlive the reader, and since reading uses the view up,
// a reader serves one parse.
class PieceReader : public parse::ByteReader {
 public:
  PieceReader(std::string_view text, size_t piece) : text_(text), piece_(piece) {}
  long Read(char* buf, size_t size) override {
    // The smallest of the three wins, so neither the buffer nor the text is overrun. Ten bytes in
    // pieces of 7 come as 7, then 3, then 0 for the end.
    size_t n = std::min({size, piece_, text_.size()});
    std::copy_n(text_.data(), n, buf);
    text_.remove_prefix(n);
    return long(n);
  }

 private:
  std::string_view text_;
  size_t piece_;
};

// Escapes are decimal and padded to three digits, because Lua reads up to three: byte 1 followed
// by the character 2 must come out as \0012, as \12 would be one byte. Going through unsigned char
// keeps high bytes positive, so 0xff gives \255.
std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out += char(c);
    } else {
      out += fmt::format("\\{:03d}", c);
    }
  }
  return out + "\"";
}

// Turns a tree back into source. The methods call each other down the tree and append to out in
// source order, so out is complete only once the outermost Block returns.
class Writer {
 public:
  std::string out;

  void Block(ast::List<ast::Stmt> stmts) {
    for (const ast::Stmt* s : stmts) {
      Stmt(s);
      // Without the semicolon, a statement starting with a parenthesis would join the one before
      // it: "a = f" and then "(g())()" would read as a call of f.
      out += ";\n";
    }
  }

 private:
  void Names(ast::Names names) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (i) out += ", ";
      out += names[i];
    }
  }
  void Exprs(ast::List<ast::Expr> list) {
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) out += ", ";
      Expr(list[i]);
    }
  }
  // An expression where only a prefix expression may stand.
  void Prefix(const ast::Expr* e) {
    auto* call = ast::As<ast::FuncCallExpr>(e);
    // Lua lets these stand before an index, a call or a method name as they are. A call with
    // AdjustRet is left to the next case, since Expr gives it its parentheses.
    if (e->kind == ast::ExprKind::Ident || e->kind == ast::ExprKind::AttrGet || (call && !call->AdjustRet)) {
      Expr(e);
      return;
    }
    if (call || ast::As<ast::Comma3Expr>(e)) {
      Expr(e);  // already written in parentheses
      return;
    }
    // Literals, tables, functions and operators need the parentheses here: "x":rep(3) is no Lua,
    // ("x"):rep(3) is. An operator ends up with two pairs, as in ((a + b))["c"].
    out += "(";
    Expr(e);
    out += ")";
  }
  // Starts at the parameter list, so that function expressions and named definitions can share it;
  // the caller has already written "function" and any name.
  void Body(const ast::FunctionExpr* f) {
    out += "(";
    Names(f->ParList.Names);
    if (f->ParList.HasVargs) out += f->ParList.Names.empty() ? "..." : ", ...";
    out += ")\n";
    Block(f->Stmts);
    out += "end";
  }
  // The parentheses spell out the tree's grouping, so precedence and associativity play no part: a
  // - (b - c) stays distinct from (a - b) - c. The spaces matter for concatenation, as 1..2 would
  // be read as one malformed number.
  void Binary(const ast::Expr* l, std::string_view op, const ast::Expr* r) {
    out += "(";
    Expr(l);
    out += " ";
    out += op;
    out += " ";
    Expr(r);
    out += ")";
  }

  void Expr(const ast::Expr* e) {
    using K = ast::ExprKind;
    switch (e->kind) {
      case K::Nil: out += "nil"; break;
      case K::False: out += "false"; break;
      case K::True: out += "true"; break;
      case K::Number: out += ast::As<ast::NumberExpr>(e)->Value; break;
      case K::ConstLValue: out += fmt::format("{}", ast::As<ast::ConstLValueExpr>(e)->Value); break;  // never parsed
      case K::String: out += Quoted(ast::As<ast::StringExpr>(e)->Value); break;
      // In Lua, parentheses cut "..." down to its first value, so the two forms are different
      // expressions and must not be written alike.
      case K::Comma3: out += ast::As<ast::Comma3Expr>(e)->AdjustRet ? "(...)" : "..."; break;
      case K::Ident: out += ast::As<ast::IdentExpr>(e)->Value; break;
      case K::AttrGet: {
        auto* g = ast::As<ast::AttrGetExpr>(e);
        Prefix(g->Object);
        // Each index takes the bracket form, a.b coming out as a["b"], which suits a key of any
        // kind. String keys are written in double quotes, so no "[[" arises to open a long string.
        out += "[";
        Expr(g->Key);
        out += "]";
        break;
      }
      case K::Table: {
        out += "{";
        for (const ast::Field& f : ast::As<ast::TableExpr>(e)->Fields) {
          // A positional field has no key: {1, x = 2} comes out as {1, ["x"] = 2, }. Lua allows
          // the trailing comma, and a call in last place still yields all its results.
          if (f.Key) {
            out += "[";
            Expr(f.Key);
            out += "] = ";
          }
          Expr(f.Value);
          out += ", ";
        }
        out += "}";
        break;
      }
      case K::FuncCall: {
        auto* c = ast::As<ast::FuncCallExpr>(e);
        if (c->AdjustRet) out += "(";
        // A null Func marks a method call, which keeps its object in Receiver and its name in
        // Method.
        if (c->Func) {
          Prefix(c->Func);
        } else {
          Prefix(c->Receiver);
          out += ":";
          out += c->Method;
        }
        out += "(";
        Exprs(c->Args);
        out += ")";
        if (c->AdjustRet) out += ")";
        break;
      }
      case K::LogicalOp: {
        auto* b = ast::As<ast::LogicalOpExpr>(e);
        Binary(b->Lhs, b->Operator, b->Rhs);
        break;
      }
      case K::RelationalOp: {
        auto* b = ast::As<ast::RelationalOpExpr>(e);
        Binary(b->Lhs, b->Operator, b->Rhs);
        break;
      }
      case K::StringConcatOp: {
        auto* b = ast::As<ast::StringConcatOpExpr>(e);
        Binary(b->Lhs, "..", b->Rhs);
        break;
      }
      case K::ArithmeticOp: {
        auto* b = ast::As<ast::ArithmeticOpExpr>(e);
        Binary(b->Lhs, b->Operator, b->Rhs);
        break;
      }
      // The outer pair settles what the minus covers: -x^2 becomes (- (x ^ 2)), while (-x)^2
      // becomes ((- x) ^ 2).
      case K::UnaryMinusOp:
        out += "(- ";
        Expr(ast::As<ast::UnaryMinusOpExpr>(e)->Expr);
        out += ")";
        break;
      case K::UnaryNotOp:
        out += "(not ";
        Expr(ast::As<ast::UnaryNotOpExpr>(e)->Expr);
        out += ")";
        break;
      case K::UnaryLenOp:
        out += "(# ";
        Expr(ast::As<ast::UnaryLenOpExpr>(e)->Expr);
        out += ")";
        break;
      case K::Function:
        out += "function";
        Body(ast::As<ast::FunctionExpr>(e));
        break;
    }
  }

  void Stmt(const ast::Stmt* s) {
    using K = ast::StmtKind;
    switch (s->kind) {
      case K::Assign: {
        auto* a = ast::As<ast::AssignStmt>(s);
        Exprs(a->Lhs);
        out += " = ";
        Exprs(a->Rhs);
        break;
      }
      case K::LocalAssign: {
        auto* a = ast::As<ast::LocalAssignStmt>(s);
        out += "local ";
        Names(a->Names);
        // A local without values gets no equals sign, since "local a =" would not parse.
        if (!a->Exprs.empty()) {
          out += " = ";
          Exprs(a->Exprs);
        }
        break;
      }
      case K::FuncCall: Expr(ast::As<ast::FuncCallStmt>(s)->Expr); break;
      case K::DoBlock:
        out += "do\n";
        Block(ast::As<ast::DoBlockStmt>(s)->Stmts);
        out += "end";
        break;
      case K::While: {
        auto* w = ast::As<ast::WhileStmt>(s);
        out += "while ";
        Expr(w->Condition);
        out += " do\n";
        Block(w->Stmts);
        out += "end";
        break;
      }
      case K::Repeat: {
        auto* r = ast::As<ast::RepeatStmt>(s);
        out += "repeat\n";
        Block(r->Stmts);
        out += "until ";
        Expr(r->Condition);
        break;
      }
      case K::If: {
        auto* i = ast::As<ast::IfStmt>(s);
        out += "if ";
        Expr(i->Condition);
        out += " then\n";
        Block(i->Then);
        // The else is written even when its branch is empty. An elseif can only be an if nested in
        // Else, so it comes out in that longer form with its own end.
        out += "else\n";
        Block(i->Else);
        out += "end";
        break;
      }
      case K::NumberFor: {
        auto* f = ast::As<ast::NumberForStmt>(s);
        out += "for ";
        out += f->Name;
        out += " = ";
        Expr(f->Init);
        out += ", ";
        Expr(f->Limit);
        // An omitted step stays omitted; writing the default of 1 would add a node to the tree.
        if (f->Step) {
          out += ", ";
          Expr(f->Step);
        }
        out += " do\n";
        Block(f->Stmts);
        out += "end";
        break;
      }
      case K::GenericFor: {
        auto* f = ast::As<ast::GenericForStmt>(s);
        out += "for ";
        Names(f->Names);
        out += " in ";
        Exprs(f->Exprs);
        out += " do\n";
        Block(f->Stmts);
        out += "end";
        break;
      }
      case K::FuncDef: {
        auto* f = ast::As<ast::FuncDefStmt>(s);
        out += "function ";
        // For "function a.b:c()" Func is null and Receiver holds a.b; the method name follows
        // after a colon.
        FuncPath(f->Name->Func ? f->Name->Func : f->Name->Receiver);
        if (!f->Name->Func) {
          out += ":";
          out += f->Name->Method;
        }
        Body(f->Func);
        break;
      }
      case K::Return:
        out += "return ";
        Exprs(ast::As<ast::ReturnStmt>(s)->Exprs);
        break;
      case K::Break: out += "break"; break;
      case K::Label:
        out += "::";
        out += ast::As<ast::LabelStmt>(s)->Name;
        out += "::";
        break;
      case K::Goto:
        out += "goto ";
        out += ast::As<ast::GotoStmt>(s)->Label;
        break;
    }
  }

  // A function's name allows only dots, so the bracket form Expr uses would be a syntax error
  // here. The recursion reaches the leftmost name first: a.b.c writes a, then .b, then .c. It
  // relies on string keys and an identifier at the root.
  void FuncPath(const ast::Expr* e) {
    if (auto* g = ast::As<ast::AttrGetExpr>(e)) {
      FuncPath(g->Object);
      out += ".";
      out += ast::As<ast::StringExpr>(g->Key)->Value;
      return;
    }
    out += ast::As<ast::IdentExpr>(e)->Value;
  }
};

// The tree's text without its lines.
std::string Shape(ast::List<ast::Stmt> stmts) {
  std::string d = ast::Dump(stmts), out;
  out.reserve(d.size());
  for (size_t i = 0; i < d.size(); ++i) {
    // Drops the mark with the digits and minus signs right after it. The lines have to go because
    // Writer breaks lines in its own places, so they differ from the source's.
    if (d[i] == '@') {
      while (i + 1 < d.size() && ((d[i + 1] >= '0' && d[i + 1] <= '9') || d[i + 1] == '-')) ++i;
      continue;
    }
    out += d[i];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view src = fuzz::AsText(data, size);
  auto whole = parse::Parse(src, "fuzz");
  // Pieces of one byte put a refill between any two characters; pieces of seven let it fall at
  // varying places within tokens.
  for (size_t piece : {size_t(1), size_t(7)}) {
    PieceReader reader(src, piece);
    auto pieces = parse::Parse(reader, "fuzz");
    FUZZ_CHECK(bool(whole) == bool(pieces), "{} read in pieces of {}: {} against {}", Show(src), piece,
               whole ? "accepted" : whole.error().message(), pieces ? "accepted" : pieces.error().message());
    if (whole) {
      // The full dump is compared here, lines included, because both parses read the same text.
      FUZZ_CHECK(ast::Dump(whole->Stmts) == ast::Dump(pieces->Stmts), "{} read in pieces of {} gives another tree",
                 Show(src), piece);
    } else {
      FUZZ_CHECK(whole.error().message() == pieces.error().message(), "{} in pieces of {}: {} against {}",
                 Show(src), piece, Show(whole.error().message()), Show(pieces.error().message()));
    }
  }
  if (!whole) {
    const parse::Error* e = base::As<parse::Error>(whole.error());
    FUZZ_CHECK(e != nullptr, "{}: an error of another kind: {}", Show(src), whole.error().message());
    std::string text = e->message();
    std::string head = fmt::format("fuzz:{}: {}", e->Pos.Line, e->Message);
    bool shaped = e->Pos.Line >= 1 && text == (e->Token.empty() ? head : head + " near '" + e->Token + "'");
    FUZZ_CHECK(shaped, "{}: malformed error text {}", Show(src), Show(text));
    return 0;
  }
  // Writing back has to come before Compile, which changes the tree in place.
  Writer w;
  w.Block(whole->Stmts);
  auto again = parse::Parse(w.out, "fuzz");
  if (!again) {
    // Every operator in parentheses may nest deeper than the source did.
    const parse::Error* e = base::As<parse::Error>(again.error());
    // That is the one refusal let through: a+b+c becomes ((a + b) + c), one level more for each
    // operator. Such an input ends here and is not compiled.
    FUZZ_CHECK(e && e->Message == "chunk has too many syntax levels", "{} written as {} is refused: {}", Show(src),
               Show(w.out), again.error().message());
    return 0;
  }
  FUZZ_CHECK(Shape(whole->Stmts) == Shape(again->Stmts), "{} written as {} parses to another tree:\n{}\n{}", Show(src),
             Show(w.out), Shape(whole->Stmts), Shape(again->Stmts));

  // Built by the first input to get this far and kept for later ones, so stress is switched on
  // once.
  static lua::StatePtr state = [] {
    lua::StatePtr L = lua::NewState();
    L->G->SetStress(true);
    return L;
  }();
  auto compiled = lua::code::Compile(state->G, *whole, "fuzz");
  // Folding rewrote the tree; it must still be whole.
  (void)ast::Dump(whole->Stmts);
  // The prototype is only listed, not run, so a source that loops forever cannot hang the target
  // here.
  if (compiled) {
    FUZZ_CHECK(!compiled->Proto->String().empty(), "{}: empty listing", Show(src));
  } else {
    FUZZ_CHECK(base::As<lua::code::CompileError>(compiled.error()) != nullptr, "{}: an error of another kind: {}",
               Show(src), compiled.error().message());
  }
  return 0;
}
