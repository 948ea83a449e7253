/*
 * Checks both directions of the conversion, with a fresh Lua state for each test. Nesting at the
 * limit, one past it and a table that holds itself run on a thread with a small stack. Random
 * tables from a seeded maker are written and compared with a slow recursive model of the writer,
 * then read back and written again. Generated texts and hand-picked edge cases also go through
 * both readers, whose tables are compared by the text they write. Values must stay pinned while in
 * use, by the maker, by a Pinned passed in or by a reader's result.
 */
#include "internal/script/luajson/luajson.h"

#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "base/json/lexical.h"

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
  // The thread borrows fn by address, so it must have ended before this function returns.
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

// Builds depth tables, each holding the next at index 1, the innermost empty. Only the top one is
// pinned; the others live because each is linked to its parent before the next is made. Calling
// again with the same keep lets go of the earlier chain.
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
    // The 9999 outer tables write as one pair of brackets each and the empty innermost one as {},
    // so 2 * 9999 + 2 = 20000 characters.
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
    // Too much nesting in a text gives ErrNotJSON, not the writer's ErrTooDeep; exactly 10000
    // levels still read.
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


// ---------------------------------------------------------------- a model

// The writer as the rules state it, plainly recursive, for small values.
std::string modelKey(double d) {
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  // The shortest fixed form of a double takes a few hundred characters at most (5e-324 has 324
  // decimals), so ec needs no look. Keys get no exponent: 1e21 becomes a 1 and 21 zeros.
  char buf[1100];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, end);
}

std::string model(lua::LState* L, const lua::LValue& v) {
  std::string out;
  switch (v.Type()) {
    case lua::LValueType::Nil: return "null";
    case lua::LValueType::Bool: return v.AsBoolRaw() ? "true" : "false";
    case lua::LValueType::Number: base::json::internal::AppendFloat(out, v.AsNumberRaw(), false); return out;
    case lua::LValueType::String: base::json::internal::AppendQuoted(out, v.AsString()->view()); return out;
    default: break;
  }
  // Whatever is left is taken for a table, so callers may pass only nil, booleans, numbers,
  // strings and tables, without cycles.
  lua::LTable* t = v.AsTable();
  int64_t n = t->Len();
  std::vector<std::pair<lua::LValue, lua::LValue>> entries;
  for (auto kv = L->Next(t, lua::LNil); !kv.first.IsNil(); kv = L->Next(t, kv.first)) entries.push_back(kv);
  // Keys are distinct, so n entries that are all whole numbers from 1 to n are exactly 1..n. A
  // table {1, 2} with an extra field x has n = 2 but three entries and becomes an object, as does
  // an empty table, where n is 0.
  bool array = n >= 1 && static_cast<int64_t>(entries.size()) == n &&
               std::all_of(entries.begin(), entries.end(), [&](auto& e) {
                 return e.first.IsNumber() && e.first.AsNumberRaw() >= 1 && e.first.AsNumberRaw() <= static_cast<double>(n) &&
                        e.first.AsNumberRaw() == std::floor(e.first.AsNumberRaw());
               });
  if (array) {
    out += '[';
    for (int64_t i = 1; i <= n; i++) {
      if (i > 1) out += ',';
      out += model(L, t->RawGetInt(i));
    }
    return out + ']';
  }
  // Later in the traversal (array part, string keys, other keys) wins.
  std::map<std::string, lua::LValue> members;
  auto arrayPart = [&](const lua::LValue& k) {
    return k.IsNumber() && k.AsNumberRaw() >= 1 && k.AsNumberRaw() <= static_cast<double>(t->ArraySize()) &&
           k.AsNumberRaw() == std::floor(k.AsNumberRaw());
  };
  // Numbers and strings can share a name, so the order of the passes picks the winner. With t[1] =
  // "a" and t["1"] = "b", "b" wins if 1 lies within ArraySize(); otherwise the number comes in the
  // last pass and "a" wins. The map then yields the names in byte order.
  for (int pass = 0; pass < 3; pass++) {
    for (auto& [k, val] : entries) {
      bool inPass = pass == 0 ? arrayPart(k) : pass == 1 ? k.IsString() : (!k.IsString() && !arrayPart(k));
      if (!inPass) continue;
      members[k.IsString() ? std::string(k.AsString()->view()) : modelKey(k.AsNumberRaw())] = val;
    }
  }
  out += '{';
  bool first = true;
  for (auto& [name, val] : members) {
    if (!first) out += ',';
    first = false;
    base::json::internal::AppendQuoted(out, name);
    out += ':';
    out += model(L, val);
  }
  return out + '}';
}

// Makes random Lua values from a seed, so a seed named in a failure rebuilds its value in the same
// build. It pins each string and table it makes, so it must outlive every use of them.
class valueMaker {
 public:
  valueMaker(lua::LState* L, uint32_t seed) : L_(L), rng_(seed) {}

  lua::LValue value(int depth) {
    // Cases 5 and 6 make tables. From depth 4 on only leaves are picked, so at most four tables
    // nest, fewer than the five levels the single pass refuses.
    switch (pick(depth > 3 ? 5 : 7)) {
      case 0: return lua::LValue(pick(2) == 0);
      case 1: return lua::LValue(number());
      case 2:
      case 3: return str();
      case 4: return lua::LNil;
      default: return table(depth + 1);
    }
  }

 private:
  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
  double number() {
    const double specials[] = {-0.0, 0.0, 1e21, 1e-7, 5e-324, 2.2250738585072014e-308, 0.1, -2.5, 1e20, 123456789.0, 3.0};
    if (pick(2) == 0) return specials[pick(std::size(specials))];
    // A whole number from -2^31 to 2^31 - 1 times a power of two from -40 to 39: always finite, so
    // the writer has no reason to refuse it.
    return std::ldexp(static_cast<double>(rng_()) - 2147483648.0, pick(80) - 40);
  }
  lua::LValue str() {
    const char* pieces[] = {"a", "1", "2.5", "<&>", "\xff", "\xe2\x80\xa8", "\xc3\xa9", "\"", "\\", "\n", ""};
    std::string s;
    int n = pick(4);
    for (int i = 0; i < n; i++) s += pieces[pick(std::size(pieces))];
    lua::LValue v(L_->NewString(s));
    keep_.emplace_back(L_->G, v);
    return v;
  }
  lua::LValue table(int depth) {
    lua::LTable* t = L_->NewTable();
    keep_.emplace_back(L_->G, lua::LValue(t));
    int n = pick(6);
    bool sequence = pick(2) == 0;
    for (int i = 0; i < n; i++) {
      lua::LValue v = value(depth);
      keep_.emplace_back(L_->G, v);
      if (sequence) {
        // Skipping nil leaves no holes, so these tables write as arrays unless they stay empty.
        if (!v.IsNil()) t->Append(v);
        continue;
      }
      switch (pick(4)) {
        case 0: t->RawSetInt(pick(5) + 1, v); break;  // holes and collisions with "1"
        case 1: L_->RawSetField(t, std::to_string(pick(5) + 1), v); break;
        case 2: L_->RawSet(t, lua::LValue(number()), v); break;
        default: {
          lua::LValue k = str();
          // The empty name is not made here; a fixed text in BothReadersAgree covers it.
          if (k.AsString()->size() > 0) L_->RawSet(t, k, v);
        }
      }
    }
    return lua::LValue(t);
  }

  lua::LState* L_;
  std::mt19937 rng_;
  std::vector<lua::Pinned> keep_;
};

TEST(LuaJSONTest, WriterMatchesAModelAndRoundTrips) {
  lua::StatePtr state = lua::NewState(lua::Options{.SkipOpenLibs = true});
  lua::LState* L = state.get();
  for (uint32_t seed = 1; seed <= 3000; seed++) {
    valueMaker make(L, seed);
    lua::LValue v = make.value(0);
    // The writer gives empty text for a bare nil, while the model says null.
    if (v.IsNil()) continue;
    std::string want = model(L, v);
    auto got = FromLua(v);
    ASSERT_TRUE(got) << "seed " << seed << ": " << got.error().message();
    ASSERT_EQ(*got, want) << "seed " << seed;
    auto back = ToLua(L, *got);
    ASSERT_TRUE(back) << "seed " << seed << ": " << *got;
    auto again = FromLua(back->get());
    ASSERT_TRUE(again) << "seed " << seed;
    // Values that read back from the text write the same text, except that
    // tables that became empty write as objects, and invalid bytes, written
    // as the escape of U+FFFD, read back as that character, written as is.
    auto normalised = ToLua(L, *again);
    ASSERT_TRUE(normalised);
    // After one trip through the reader the text must be stable: another read and write changes
    // nothing.
    EXPECT_EQ(*FromLua(normalised->get()), *again) << "seed " << seed;
    if (got->find("[]") == std::string::npos && got->find("\\ufffd") == std::string::npos) {
      EXPECT_EQ(*again, *got) << "seed " << seed;
    }
  }
}


// The single pass and the general reader make equal tables of every text
// the single pass takes; it takes the shallow, valid UTF-8 ones.
TEST(LuaJSONTest, BothReadersAgree) {
  lua::StatePtr state = lua::NewState(lua::Options{.SkipOpenLibs = true});
  lua::LState* L = state.get();
  // The general reader must take every one of these, even the lone surrogate, the invalid byte and
  // 1e400. The single pass may decline, but where it answers it must agree, for instance on
  // whether a later null removes a repeated member.
  std::vector<std::string> texts = {
      "[1,null,2]", R"({"a":1,"a":null})", R"({"a":null,"a":1})", " {\"a\" : [ 1 , 2 ] } \n", R"("\ud800")",
      R"("\ud800\udc00\udc00")", R"("\u00e9\/\b\f\n\r\t")", "-0", "1e400", "-1e400", "1e-400", "0.1e1",
      "123456789012345678901234567890", R"([[[["four"]]]])", R"([[[[["five"]]]]])", R"({"1":"a","2":"b"})",
      R"([{"a":[{"b":[]}]}])", "[]", "{}", "null", "true", "\"\"", "[\"\xc3\xa9\"]", "[\"\xff\"]",
      R"({"":1})", "[1,2,3,null]", R"([null,null])",
  };
  for (uint32_t seed = 1; seed <= 3000; seed++) {
    valueMaker make(L, seed);
    lua::LValue v = make.value(0);
    if (v.IsNil()) continue;
    auto text = FromLua(v);
    ASSERT_TRUE(text);
    texts.push_back(*text);
  }
  // Tables compared through the writer, which orders members; an infinity
  // compares as the writer's refusal.
  const auto written = [](const lua::Pinned& v) {
    auto text = FromLua(v.get());
    return text ? *text : text.error().message();
  };
  int taken = 0;
  for (const auto& text : texts) {
    auto general = readGeneral(L, text);
    ASSERT_TRUE(general) << text;
    auto single = readSinglePass(L, text);
    // Declining is allowed, so the count of taken texts below guards against a loop that compares
    // nothing.
    if (!single) continue;
    ++taken;
    ASSERT_EQ(written(*single), written(*general)) << text;
    auto viaToLua = ToLua(L, text);
    ASSERT_TRUE(viaToLua);
    EXPECT_EQ(written(*viaToLua), written(*general)) << text;
  }
  EXPECT_GT(taken, 1000);
  // What it does not take, the general reader decides.
  for (std::string_view text : {"[[[[[1]]]]]", "[\"\xff\"]", "[1,]", "{\"a\" 1}", "1 2", " "}) {
    // Some of these are valid JSON and some are not: an empty result means undecided, not invalid.
    // ToLua then takes the five nested arrays and rejects the trailing comma.
    EXPECT_FALSE(readSinglePass(L, text)) << text;
  }
  EXPECT_TRUE(ToLua(L, "[[[[[1]]]]]"));
  EXPECT_FALSE(ToLua(L, "[1,]"));
  EXPECT_EQ(written(*ToLua(L, "[[[[[1]]]]]")), "[[[[[1]]]]]");
  // The single pass must take this text too, reading it as negative infinity, which only the
  // writer refuses.
  EXPECT_EQ(written(*readSinglePass(L, "-1e400")), "cannot encode infinity or NaN as JSON");
}

}  // namespace
}  // namespace internal::script::luajson
