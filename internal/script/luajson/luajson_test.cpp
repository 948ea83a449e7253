#include "internal/script/luajson/luajson.h"

#include <pthread.h>

#include <functional>

#include <gtest/gtest.h>

namespace internal::script::luajson {
namespace {

// Runs fn on a thread with a 256 KiB stack: the conversions must not need
// a frame per level of nesting.
void onSmallStack(std::function<void()> fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t t;
  auto body = [](void* p) -> void* {
    (*static_cast<std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, body, &fn), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

lua::LValue chain(lua::LState* L, int depth, lua::Pinned& keep) {
  lua::LTable* top = L->NewTable();
  keep.set(lua::LValue(top));
  lua::LTable* t = top;
  for (int i = 1; i < depth; i++) {
    lua::LTable* inner = L->NewTable();
    t->RawSetInt(1, lua::LValue(inner));
    t = inner;
  }
  return lua::LValue(top);
}

TEST(LuaJSONTest, DeepValuesOnASmallStack) {
  onSmallStack([] {
    lua::StatePtr state = lua::NewState(lua::Options{.SkipOpenLibs = true});
    lua::LState* L = state.get();
    lua::Pinned keep(L->G, lua::LNil);
    auto ok = FromLua(chain(L, 10000, keep));
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->size(), 20000u);
    auto deep = FromLua(chain(L, 10001, keep));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error(), ErrTooDeep);
    lua::LTable* self = L->NewTable();
    keep.set(lua::LValue(self));
    L->RawSetField(self, "me", lua::LValue(self));
    auto cyc = FromLua(lua::LValue(self));
    ASSERT_FALSE(cyc);
    EXPECT_EQ(cyc.error().message(), "cannot encode a table that contains itself");
    std::string brackets(100000, '[');
    auto bad = ToLua(L, brackets + std::string(100000, ']'));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), base::Error(ErrNotJSON));
    auto fine = ToLua(L, std::string(10000, '[') + std::string(10000, ']'));
    ASSERT_TRUE(fine);
    auto back = FromLua(fine->get());
    ASSERT_TRUE(back);
    // The innermost empty array reads as an empty table, which writes as {}.
    EXPECT_EQ(*back, std::string(9999, '[') + "{}" + std::string(9999, ']'));
  });
}

}  // namespace
}  // namespace internal::script::luajson
