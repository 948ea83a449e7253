// Dump: a one-line text of a tree, for tests and the fuzz target.
//
// Each node shows its kind, its fields and "@line" (or "@line-lastline"
// when it has a last line): `assign@1(id(x)@1 = num(1)@1)`.
#pragma once

#include <string>

#include "lua/ast/ast.h"

namespace lua::ast {

std::string Dump(List<Stmt> stmts);
std::string Dump(const Expr* e);
std::string Dump(const Stmt* s);

}  // namespace lua::ast
