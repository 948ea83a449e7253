// Work a bound table's first calls would do, done ahead of them.
#pragma once

#include <initializer_list>
#include <string_view>

#include "sdk/block/api/api.h"

namespace sdk::block::api {

// Resolves the schemas of the named methods of a table whose bindings share
// it (a compiled table's methods resolve theirs at their first call); names
// the table lacks are skipped. For methods a program knows it will soon
// call, so the resolved schemas are made at a moment, and on a thread, of
// its choosing.
void ResolveAhead(const API& bound, std::initializer_list<std::string_view> names);

}  // namespace sdk::block::api
