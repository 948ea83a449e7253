/*
 * Runs the helpers inside real Lua calls, since they read the call's arguments and raise Lua
 * errors. Small native functions wrap one helper each, and call runs them protected, turning a
 * raised error into text that the tests compare word for word.
 */
#include "internal/script/lualib/lualib.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace internal::script::lualib {
namespace {

using namespace std::chrono_literals;

// Reads its first argument with CheckSeconds and gives the nanoseconds.
int readSeconds(lua::LState* L) {
  auto [d, ok] = CheckSeconds(L, "jov.sleep", "seconds", L->Get(1));
  // The largest count rounds when it becomes a double; the expected values go through the same
  // conversion, so exact comparison holds.
  L->Push(lua::LValue(static_cast<double>(d.count())));
  L->Push(lua::LValue(ok));
  return 2;
}

int third(lua::LState* L) {
  L->Push(OptValue(L, 3));
  return 1;
}

int raiseDeadline(lua::LState* L) { RaiseContextError(L, base::ErrDeadlineExceeded); }

struct callResult {
  lua::LValue first;
  std::string err;
};

// Calls fn with args and gives its first result or the error text. The result is not pinned; the
// tests read only numbers and nil from it.
callResult call(lua::LState* L, lua::LGFunction fn, std::vector<lua::LValue> args) {
  L->Push(lua::LValue(L->NewFunction(fn)));
  for (auto& a : args) L->Push(a);
  // One result is asked for, so the ok that readSeconds pushes second is dropped.
  auto err = L->PCall(static_cast<int>(args.size()), 1, nullptr, false);
  if (err) return {lua::LNil, err->ObjectText};
  lua::LValue v = L->Get(-1);
  L->Pop(1);
  return {v, ""};
}

TEST(LualibTest, CheckSeconds) {
  lua::StatePtr state = lua::NewState(lua::Options{.SkipOpenLibs = true});
  lua::LState* L = state.get();
  struct secondsCase {
    lua::LValue value;
    double nanos;
    const char* err;
  };
  const secondsCase cases[] = {
      {lua::LValue(0.0), 0, ""},
      {lua::LValue(1.5), 1.5e9, ""},
      {lua::LValue(1e300), static_cast<double>(std::numeric_limits<int64_t>::max()), ""},
      {lua::LValue(9223372036.854776), static_cast<double>(std::numeric_limits<int64_t>::max()), ""},
      {lua::LValue(-0.001), 0, "jov.sleep: seconds must be zero or more, got -0.001"},
      {lua::LValue(std::nan("")), 0, "jov.sleep: seconds must be zero or more, got nan"},
      {lua::LValue(L->NewString("1")), 0, "jov.sleep: seconds must be a number, got string"},
      {lua::LNil, 0, "jov.sleep: seconds must be a number, got nil"},
  };
  for (const auto& c : cases) {
    callResult r = call(L, readSeconds, {c.value});
    EXPECT_EQ(r.err, c.err) << c.value.String();
    // After an error first is nil, so it is read as a number only where no error is expected.
    if (!*c.err) {
      EXPECT_EQ(r.first.AsNumberRaw(), c.nanos) << c.value.String();
    }
  }
}

TEST(LualibTest, OptValueAndContextErrors) {
  lua::StatePtr state = lua::NewState(lua::Options{.SkipOpenLibs = true});
  lua::LState* L = state.get();
  EXPECT_TRUE(call(L, third, {lua::LValue(1.0), lua::LValue(2.0)}).first.IsNil());
  // An explicit nil as third argument looks the same as a missing one.
  EXPECT_TRUE(call(L, third, {lua::LValue(1.0), lua::LValue(2.0), lua::LNil}).first.IsNil());
  EXPECT_EQ(call(L, third, {lua::LValue(1.0), lua::LValue(2.0), lua::LValue(3.0)}).first.AsNumberRaw(), 3.0);
  EXPECT_EQ(call(L, raiseDeadline, {}).err, "context deadline exceeded");
}

}  // namespace
}  // namespace internal::script::lualib
