/*
 * Helpers that library functions call on their own Lua state to read arguments and to raise errors
 * in the caller's name.
 */
#include "internal/script/lualib/lualib.h"

#include <cmath>

namespace internal::script::lualib {

std::pair<std::chrono::nanoseconds, bool> CheckSeconds(lua::LState* L, std::string_view function,
                                                       std::string_view argument, const lua::LValue& value) {
  if (!value.IsNumber()) {
    L->RaiseError("{}: {} must be a number, got {}", function, argument, lua::TypeName(value.Type()));
  }
  double s = value.AsNumberRaw();
  // NaN fails every comparison, so it needs its own test; positive infinity passes and is capped
  // below.
  if (std::isnan(s) || s < 0) {
    L->RaiseError("{}: {} must be zero or more, got {}", function, argument, lua::NumberToString(s));
  }
  // Past the largest duration the product no longer fits 64 bits.
  if (s >= 9223372036.854776) return {kMaxDuration, true};
  // The cast drops any fraction of a nanosecond: 1.5 gives 1500000000.
  return {std::chrono::nanoseconds(static_cast<int64_t>(s * 1e9)), true};
}

lua::LValue OptValue(lua::LState* L, int n) { return L->GetTop() >= n ? L->Get(n) : lua::LNil; }

void RaiseContextError(lua::LState* L, const base::Error& err) {
  L->raiseError(1, err ? err.message() : "context canceled");
}

}  // namespace internal::script::lualib
