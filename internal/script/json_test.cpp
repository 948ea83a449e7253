// jov.json and jov.layout as scripts see them.
#include <gtest/gtest.h>

#include "internal/script/host.h"
#include "internal/script/script.h"

namespace internal::script {
namespace {

using namespace std::chrono_literals;

// A failed creation is recorded as a test failure and yields null, so callers assert the pointer
// before they use it.
std::shared_ptr<Script> newScript() {
  auto s = NewContext(base::Background(), WithSandbox(true));
  EXPECT_TRUE(s) << s.error().message();
  return s ? *s : nullptr;
}

// Loads code as a chunk named t.lua in the given script, with a deadline of 60 seconds. An empty
// error means the chunk ran to its end, so a failing Lua assert reaches C++ as the error's message
// and EXPECT_FALSE(run(...)) reads as success.
base::Error run(Script& s, const std::string& code) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 60s);
  auto r = loadString(scriptTestAccess::core(s), ctx, "t.lua", code, false, nullptr, false);
  cancel();
  return r ? base::Error() : r.error();
}

TEST(JSONTest, EncodeCases) {
  auto s = newScript();
  ASSERT_TRUE(s);
  // Each line: a Lua expression and the exact text encode gives, or the
  // message it fails with.
  struct encodeCase {
    const char* value;
    const char* want;
  };
  // Keys sort as text, so -1 comes before 0, and a table with a hole or a named field becomes an
  // object with its indexes as string keys. A number is spelled differently by place: 1e21 as a
  // value gives 1e+21, while as a key it is written out in full digits. The metatable case shows
  // that __len and __index do not add elements.
  const encodeCase cases[] = {
      {"{}", "{}"},
      {"{1, 2, 3}", "[1,2,3]"},
      {"{1, nil, 3}", R"({"1":1,"3":3})"},
      {"{b = 1, a = 2}", R"({"a":2,"b":1})"},
      {"nil", "null"},
      {"3", "3"},
      {"0.1", "0.1"},
      {"1e21", "1e+21"},
      {"1e-7", "1e-7"},
      {"-0", "-0"},
      {"123456789012", "123456789012"},
      {"{[2.5] = 'x'}", R"({"2.5":"x"})"},
      {"{[1e21] = 1}", R"({"1000000000000000000000":1})"},
      {"{[1e-7] = 1}", R"({"0.0000001":1})"},
      {"{[math.huge] = 1, [-math.huge] = 2}", R"({"+Inf":1,"-Inf":2})"},
      {"{[0] = 'a', [-1] = 'b'}", R"({"-1":"b","0":"a"})"},
      {"'<a&b>'", R"("\u003ca\u0026b\u003e")"},
      {"'\\226\\128\\168'", R"("\u2028")"},
      {"'a\\255b'", R"("a\ufffdb")"},
      {"{1, 2, x = 3}", R"({"1":1,"2":2,"x":3})"},
      {"setmetatable({}, {__len = function() return 3 end, __index = function() return 1 end})", "{}"},
      {"{a = {}}", R"({"a":{}})"},
      {"{true, false, 'x'}", R"([true,false,"x"])"},
  };
  for (const auto& c : cases) {
    // The long bracket [==[ takes the wanted text literally, so its quotes and backslashes need no
    // second escaping for Lua.
    std::string code = std::string("local got, err = jov.json.encode(") + c.value + ")\n" +
                       "assert(got == [==[" + c.want + "]==], tostring(got) .. ' ' .. tostring(err))";
    // The second run happens just on failure, because gtest evaluates the streamed operands only
    // then; it repeats the chunk to fetch its message.
    EXPECT_FALSE(run(*s, code)) << c.value << " -> " << run(*s, code).message();
  }
  struct failCase {
    const char* value;
    const char* message;
  };
  // These refusals come back as nil plus a message and do not raise. The wrapping loop puts 10000
  // tables around an empty one, which makes 10001 levels, one over the limit. The last case holds
  // two distinct tables, yet counts 3000 times 3000, or 9000000 values, which is above 8388608.
  const failCase fails[] = {
      {"math.huge", "jov.json.encode: cannot encode infinity or NaN as JSON"},
      {"0/0", "jov.json.encode: cannot encode infinity or NaN as JSON"},
      {"{[true] = 1}", "jov.json.encode: cannot encode Lua table key boolean as JSON object key"},
      {"{f = tostring}", "jov.json.encode: cannot encode Lua function as JSON"},
      {"(function() local t = {} t.self = t return t end)()", "jov.json.encode: cannot encode a table that contains itself"},
      {"(function() local t = {} for i = 1, 10000 do t = {t} end return t end)()",
       "jov.json.encode: cannot encode tables nested more than 10000 deep"},
      {"(function() local inner = {} for i = 1, 3000 do inner[i] = i end local t = {} for i = 1, 3000 do t[i] = inner end return t end)()",
       "jov.json.encode: cannot encode more than 8388608 values, counting a table once for every place it appears"},
  };
  for (const auto& c : fails) {
    std::string code = std::string("local got, err = jov.json.encode(") + c.value + ")\n" +
                       "assert(got == nil and err == [==[" + c.message + "]==], tostring(got) .. ' ' .. tostring(err))";
    EXPECT_FALSE(run(*s, code)) << c.value << " -> " << run(*s, code).message();
  }
  // A chain of exactly 10000 tables encodes; options and indenting.
  EXPECT_FALSE(run(*s, "local t = {} for i = 1, 9999 do t = {t} end assert(#jov.json.encode(t) == 20000 - 1 + 1)"));
  // Zero is a true value in Lua, so indent = 0 switches indenting on just as true does, with two
  // spaces per level; false leaves the compact form. An empty table stays {} on one line either
  // way.
  EXPECT_FALSE(run(*s, "assert(jov.json.encode({a = {}}, {indent = true}) == '{\\n  \"a\": {}\\n}')"));
  EXPECT_FALSE(run(*s, "assert(jov.json.encode({a = {}}, {indent = 0}) == '{\\n  \"a\": {}\\n}')"));
  EXPECT_FALSE(run(*s, "assert(jov.json.encode({a = {}}, {indent = false}) == '{\"a\":{}}')"));
  EXPECT_FALSE(run(*s, "local a, b = jov.json.encode(1, 'x') "
                       "assert(a == nil and b == 'jov.json.encode: options must be a table, got string')"));
  EXPECT_FALSE(run(*s, "assert(jov.json.encode() == 'null')"));
}

TEST(JSONTest, DecodeCases) {
  auto s = newScript();
  ASSERT_TRUE(s);
  // A null in an array is dropped and later elements close up, so [1, null, 3] has length 2. A
  // repeated key keeps its last value, and a last value of null removes the key. Backslashes are
  // halved twice, by C++ and then by Lua, before the decoder sees an escape: the surrogate pair
  // becomes the four bytes of U+1F600, and a lone half becomes U+FFFD.
  const char* ok[] = {
      "local t = jov.json.decode('[1, null, 3]') assert(#t == 2 and t[1] == 1 and t[2] == 3)",
      "local t = jov.json.decode('{\"a\": null}') assert(next(t) == nil)",
      "local t = jov.json.decode('[]') assert(next(t) == nil and jov.json.encode(t) == '{}')",
      "local n = select('#', jov.json.decode('null')) assert(n == 1 and jov.json.decode('null') == nil)",
      "assert(jov.json.decode('1e400') == math.huge)",
      "assert(jov.json.decode('-1e400') == -math.huge)",
      "assert(jov.json.decode('{\"a\": 1, \"a\": 2}').a == 2)",
      "assert(next(jov.json.decode('{\"a\": 1, \"a\": null}')) == nil)",
      "assert(jov.json.decode('\"a\\255b\"') == 'a\\239\\191\\189b')",
      "assert(jov.json.decode('\"\\\\ud83d\\\\ude00\"') == '\\240\\159\\152\\128')",
      "assert(jov.json.decode('\"\\\\ud83d\"') == '\\239\\191\\189')",
      "local t = jov.json.decode('{\"a\":{\"b\":{\"c\":{\"d\":{\"e\":[1]}}}}}') assert(t.a.b.c.d.e[1] == 1)",
      "local t = jov.json.decode(string.rep('[', 10000) .. string.rep(']', 10000)) assert(type(t) == 'table')",
      "local t = jov.json.decode(' {\"x\": [true, false, \"s\", 0.5, -0]} ') assert(t.x[1] == true and t.x[4] == 0.5)",
  };
  for (const char* code : ok) EXPECT_FALSE(run(*s, code)) << code << " -> " << run(*s, code).message();
  // Each entry is a Lua expression. 10001 nested brackets are one more than the depth accepted
  // above, and too much depth gives the same message as bad syntax.
  const char* invalid[] = {"''", "'   '", "'{} x'", "'[1,]'", "'[01]'", "'{\"a\" 1}'", "'\"\\\\x\"'", "'\"a\\nb\"'",
                           "string.rep('[', 10001) .. string.rep(']', 10001)", "string.rep('[', 100000)", "'nul'",
                           "'1.'", "'-'", "'{\"a\":1,}'"};
  for (const char* text : invalid) {
    std::string code = std::string("local a, b = jov.json.decode(") + text + ")\n" +
                       "assert(a == nil and b == 'jov.json.decode: text is not valid JSON', tostring(b))";
    EXPECT_FALSE(run(*s, code)) << text << " -> " << run(*s, code).message();
  }
  EXPECT_FALSE(run(*s, "local a, b = jov.json.decode(5) "
                       "assert(a == nil and b == 'jov.json.decode: text must be a string, got number')"));
}

TEST(JSONTest, GlobalsArriveAsLuaValues) {
  auto s = NewContext(base::Background(), WithGlobalJSON("args", R"({"n": [1, 2], "s": "x"})"),
                      WithSource("g.lua", "assert(jov.args.n[2] == 2 and jov.args.s == 'x')"));
  EXPECT_TRUE(s) << s.error().message();
  // The name json belongs to a library table under jov, so a global of that name makes creation
  // fail and neither replaces the other silently.
  auto taken = NewContext(base::Background(), WithGlobalJSON("json", "1"));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "jov.json is already set, so a library cannot set it");
}

TEST(LayoutTest, Builders) {
  auto s = newScript();
  ASSERT_TRUE(s);
  // The ratio goes through Lua's number coercion, so the string 0.5 arrives as a number, and 2
  // shows there is no upper limit of 1. block keeps the caller's table itself, so a label set
  // later appears in the node. In the find patterns %( is a literal bracket and .- skips the
  // function's name.
  base::Error err = run(*s, R"lua(
    local a, b = {flavor = "a"}, {flavor = "b"}
    local v = jov.layout.vertical(0.25, jov.layout.block(a), jov.layout.block(b))
    assert(jov.json.encode(v) == '{"split":{"after":{"block":{"flavor":"b"}},"before":{"block":{"flavor":"a"}},"direction":"vertical","ratio":0.25}}')
    local h = jov.layout.horizontal("0.5", {}, {})
    assert(h.split.ratio == 0.5 and type(h.split.ratio) == "number" and h.split.direction == "horizontal")
    assert(jov.layout.horizontal(2, {}, {}).split.ratio == 2)
    local spec = {}
    local node = jov.layout.block(spec)
    spec.label = "later"
    assert(node.block == spec and node.block.label == "later")
    local ok, err = pcall(jov.layout.horizontal, 0.5, {})
    assert(not ok and err:find("bad argument #3 to .- %(table expected, got nil%)"), err)
    ok, err = pcall(jov.layout.block, nil)
    assert(not ok and err:find("bad argument #1 to .- %(table expected, got nil%)"), err)
    ok, err = pcall(jov.layout.vertical, {}, {}, {})
    assert(not ok and err:find("bad argument #1 to .- %(number expected, got table%)"), err)
  )lua");
  EXPECT_FALSE(err) << err.message();
}

}  // namespace
}  // namespace internal::script
