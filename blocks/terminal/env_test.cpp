#include "blocks/terminal/env.h"

#include <gtest/gtest.h>

#include "internal/environ/environ.h"

namespace blocks::terminal {
namespace {

EnvVars Read(std::string_view json) {
  EnvVars vars;
  auto err = base::json::Unmarshal(json, vars);
  EXPECT_FALSE(err) << err.message();
  return vars;
}

TEST(EnvOptionTest, ReadsKindsAndWritesThemBack) {
  EnvVars vars = Read(R"({"A":"x","B":7,"C":2.5,"D":null,"E":false,"F":1e400,"G":true,"H":[1],"I":{"a":1},"J":1e-400})");
  EXPECT_EQ(vars["A"], EnvValue{.value = "x"});
  EXPECT_EQ(vars["B"], EnvValue{.value = "7"});
  EXPECT_EQ(vars["C"], EnvValue{.value = "2.5"});
  EXPECT_EQ(vars["D"], EnvValue{.unset = true});
  EXPECT_EQ(vars["E"], EnvValue{.unset = true});
  EXPECT_EQ(vars["F"].invalid, "1e400");
  EXPECT_EQ(vars["G"].invalid, "true");
  EXPECT_EQ(vars["J"], EnvValue{.value = "0"}) << "an underflow reads as zero";
  auto out = base::json::Marshal(vars);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, R"({"A":"x","B":"7","C":"2.5","D":null,"E":null,"F":1e400,"G":true,"H":[1],"I":{"a":1},"J":"0"})");
  EXPECT_EQ(RemovedNames(vars), (std::vector<std::string>{"D", "E"}));

  EnvVars bad;
  EXPECT_TRUE(base::json::Unmarshal(R"({"A":"x\q"})", bad)) << "a malformed string fails the read";
}

TEST(EnvOptionTest, FormatsNumbersAsGoDoes) {
  const std::pair<double, std::string> cases[] = {
      {8, "8"},           {-3, "-3"},           {1e3, "1000"},          {1e21, "1000000000000000000000"},
      {0.0, "0"},         {-0.0, "0"},          {2.5, "2.5"},           {0.0001, "0.0001"},
      {0.00001, "1e-05"}, {123456.5, "123456.5"}, {1234567.5, "1.2345675e+06"}, {1e23, "100000000000000000000000"},
      {-0.5, "-0.5"},     {1.5e300, "15" + std::string(299, '0')},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(FormatEnvNumber(v), want) << v;
}

TEST(EnvOptionTest, Validation) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"A":true})", "env A must be a string, a number, or null or false to remove it, got true"},
      {R"({"A":[]})", "env A must be a string, a number, or null or false to remove it, got an array"},
      {R"({"A":{}})", "env A must be a string, a number, or null or false to remove it, got an object"},
      {R"({"A":-1e400})", "env A must be a string, a number, or null or false to remove it, got a number too large to read"},
      {R"({"":"x","A":true})", "env has a variable with an empty name"},
      {R"({"A=B":"x"})", "env variable name \"A=B\" must not contain ="},
      {R"({"A\u0000":"x"})", "env variable name \"A\\x00\" must not contain a NUL byte"},
      {R"({"A":"x\u0000y"})", "env A value must not contain a NUL byte"},
      {R"({"B":true,"A":[]})", "env A must be a string, a number, or null or false to remove it, got an array"},
  };
  for (const auto& [json, want] : cases) {
    auto err = ValidateEnv(Read(json));
    ASSERT_TRUE(err) << json;
    EXPECT_EQ(err.message(), want) << json;
  }
  EnvVars removal;
  removal["A"] = EnvValue{.value = "x\0y", .unset = true};
  EXPECT_FALSE(ValidateEnv(removal)) << "a removal's value is never looked at";
  EXPECT_FALSE(ValidateEnv(Read(R"({"A":"x","B":null})")));
}

TEST(EnvOptionTest, Apply) {
  struct Case {
    std::string name;
    EnvList env;
    std::string json;
    bool fold;
    EnvList want;
  };
  const Case cases[] = {
      {"none", {"A=1"}, "{}", false, {"A=1"}},
      {"set and remove", {"A=1", "B=2", "C", "D=4"}, R"({"D":"x","B":null,"A":"y"})", false, {"C", "A=y", "D=x"}},
      {"exact names keep other cases", {"Path=/a"}, R"({"path":"/b"})", false, {"Path=/a", "path=/b"}},
      {"folded path", {"Path=/a"}, R"({"path":"/b"})", true, {"path=/b"}},
      {"folded removal wins", {"foo=1", "FOO=2", "Foo=3", "X=1"}, R"({"FOO":"x","foo":null})", true, {"X=1"}},
      {"exact set and removal", {"foo=1", "FOO=2"}, R"({"FOO":"x","foo":null})", false, {"FOO=x"}},
      {"folded last decides", {}, R"({"A":"1","a":"2"})", true, {"a=2"}},
      {"value with =", {}, R"({"A":"b=c"})", false, {"A=b=c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ApplyEnv(c.env, Read(c.json), c.fold), c.want) << c.name;

  EXPECT_EQ(SetEnv({"TERM=dumb", "A=1", "TERM=vt100"}, "TERM", "xterm-256color", internal::environ::KeyEqual),
            (EnvList{"A=1", "TERM=xterm-256color"}));
}

TEST(EnvOptionTest, KeepRemoved) {
  auto eq = internal::environ::KeyEqual;
  EnvList after{"A=1", "LANG=C", "B=2"};
  EXPECT_EQ(KeepRemoved({}, after, {}, eq), after);
  EXPECT_EQ(KeepRemoved({}, after, {"LANG"}, eq), (EnvList{"A=1", "B=2"})) << "the system file brought it back";
  EXPECT_EQ(KeepRemoved({"LANG=x"}, after, {"LANG"}, eq), after) << "set again between removal and fill-in";
  EXPECT_EQ(KeepRemoved({}, after, {"lang"}, eq), after) << "names compare exactly";
}

TEST(EnvOptionTest, ParseArguments) {
  EnvLookup lookup = [](std::string_view name) -> std::optional<std::string> {
    if (name == "USER") return "ann";
    return std::nullopt;
  };
  auto none = ParseEnvVars({}, lookup, false);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  auto folded = ParseEnvVars({"A=1", "a=2"}, lookup, true);
  ASSERT_TRUE(folded);
  EXPECT_EQ(**folded, (EnvVars{{"a", EnvValue{.value = "2"}}}));

  auto exact = ParseEnvVars({"A=1", "a=2", "HOME", "USER", "X=y=z", "A=3"}, lookup, false);
  ASSERT_TRUE(exact);
  EXPECT_EQ(**exact, (EnvVars{{"A", EnvValue{.value = "3"}},
                              {"a", EnvValue{.value = "2"}},
                              {"HOME", EnvValue{.unset = true}},
                              {"USER", EnvValue{.value = "ann"}},
                              {"X", EnvValue{.value = "y=z"}}}));

  const std::pair<std::vector<std::string>, std::string_view> bad[] = {
      {{"=x"}, "environment variable \"=x\" has no name"},
      {{"A=1", std::string("B=\0", 3)}, "environment variable \"B\" contains a NUL byte"},
      {{std::string("C\0", 2)}, "environment variable \"C\\x00\" contains a NUL byte"},
  };
  for (const auto& [args, want] : bad) {
    auto got = ParseEnvVars(args, lookup, false);
    ASSERT_FALSE(got) << want;
    EXPECT_EQ(got.error().message(), want);
  }
}

}  // namespace
}  // namespace blocks::terminal
