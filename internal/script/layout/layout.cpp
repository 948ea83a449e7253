#include "internal/script/layout/layout.h"

namespace internal::script::layout {

namespace {

int block(lua::LState* L) {
  lua::LTable* spec = L->CheckTable(1);
  lua::LTable* node = L->NewTable();
  L->Push(lua::LValue(node));
  L->RawSetField(node, "block", lua::LValue(spec));
  return 1;
}

// The one builder of both splits; spec tables are stored as they are.
int split(lua::LState* L, std::string_view direction) {
  double ratio = L->CheckNumber(1);
  lua::LTable* before = L->CheckTable(2);
  lua::LTable* after = L->CheckTable(3);
  lua::LTable* inner = L->NewTable();
  L->Push(lua::LValue(inner));
  L->RawSetField(inner, "direction", lua::LValue(L->NewString(direction)));
  L->RawSetField(inner, "ratio", lua::LValue(ratio));
  L->RawSetField(inner, "before", lua::LValue(before));
  L->RawSetField(inner, "after", lua::LValue(after));
  lua::LTable* node = L->NewTable();
  L->Push(lua::LValue(node));
  L->RawSetField(node, "split", lua::LValue(inner));
  return 1;
}

int horizontal(lua::LState* L) { return split(L, "horizontal"); }
int vertical(lua::LState* L) { return split(L, "vertical"); }

}  // namespace

base::Error library::Install(lualib::Runtime& rt) {
  lua::LState* L = rt.State();
  lua::LTable* t = L->NewTable();
  lua::Pinned keep(L->G, lua::LValue(t));
  L->RawSetField(t, "block", lua::LValue(L->NewFunction(block)));
  L->RawSetField(t, "horizontal", lua::LValue(L->NewFunction(horizontal)));
  L->RawSetField(t, "vertical", lua::LValue(L->NewFunction(vertical)));
  rt.Set("layout", lua::LValue(t));
  return {};
}

}  // namespace internal::script::layout
