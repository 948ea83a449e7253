/*
 * Neither function keeps state, so calls may come in any order.
 */
#include "internal/winenv/winenv.h"

namespace internal::winenv {

base::Error Snapshot() { return {}; }

environ::ListResult Refresh(const environ::List& env) { return {env, {}}; }

}  // namespace internal::winenv
