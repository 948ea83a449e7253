// The one conversion between JSON and Lua values. Every JSON text that
// reaches a script becomes Lua values through ToLua, every value that leaves
// one becomes JSON through FromLua; scripts get the same as jov.json.
//
//   auto v = luajson::ToLua(L, R"({"a":[1,2]})");   // a new table
//   auto text = luajson::FromLua(v);                 // {"a":[1,2]}
//
// Neither recurses on the C++ stack: a document nested 10000 deep, or a
// table that contains itself, costs heap, never the task's stack.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "internal/script/lualib/lualib.h"
#include "lua/state.h"

namespace internal::script::luajson {

inline constexpr int kMaxDepth = 10000;
inline constexpr size_t kMaxValues = 8388608;

// "cannot encode tables nested more than 10000 deep"
extern const base::Error ErrTooDeep;
// "cannot encode more than 8388608 values, counting a table once for every place it appears"
extern const base::Error ErrTooMany;
inline constexpr base::Sentinel ErrNotJSON{"text is not valid JSON"};

// The Lua value of one JSON text; nil for empty text. The value is pinned:
// it stays alive for as long as the result is held.
base::Result<lua::Pinned> ToLua(lua::LState* L, std::string_view text);

// The compact JSON of a Lua value; empty for nil.
base::Result<std::string> FromLua(const lua::LValue& value);

// The two readers behind ToLua, for tests: the single pass gives nothing
// for a text it does not take, the general reader decides every text.
std::optional<lua::Pinned> readSinglePass(lua::LState* L, std::string_view text);
base::Result<lua::Pinned> readGeneral(lua::LState* L, std::string_view text);

// jov.json: encode and decode.
class library final : public lualib::Library {
 public:
  base::Error Install(lualib::Runtime& rt) override;
};

}  // namespace internal::script::luajson
