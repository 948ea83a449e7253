/*
 * Builds the debugging text of a token from its kind name and source text.
 */
#include "lua/ast/ast.h"

#include <fmt/format.h>

namespace lua::ast {

std::string Token::String() const { return fmt::format("<type:{}, str:{}>", Name, Str); }

}  // namespace lua::ast
