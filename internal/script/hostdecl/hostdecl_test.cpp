#include "internal/script/hostdecl/hostdecl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/text/format.h"
#include "internal/script/lualib/fakeruntime.h"
#include "internal/script/script.h"

namespace internal::script::hostdecl {
namespace {

using Lines = std::vector<std::string>;

Lines texts(const std::vector<::sdk::apitypes::ConfigDiagnostic>& ds) {
  Lines out;
  for (const auto& d : ds) {
    out.push_back(std::string(d.Severity == ::sdk::apitypes::DiagnosticSeverityWarning ? "warning" : "error") + " " +
                  d.Source + " " + d.Message);
  }
  return out;
}

// "label [endpoints] id icon @source", one per declaration.
Lines declared(const Collector& c) {
  Lines out;
  for (const auto& d : c.Declarations()) {
    std::string line = d.Record.Label + " [";
    for (size_t i = 0; i < d.Record.Endpoints.size(); ++i) line += (i ? " " : "") + d.Record.Endpoints[i];
    line += "] " + (d.Record.ID.IsZero() ? std::string("-") : d.Record.ID.String()) + " " +
            (d.Record.Icon.empty() ? std::string("-") : d.Record.Icon) + " @" + d.Source.String();
    out.push_back(line);
  }
  return out;
}

struct run {
  Lines diagnostics;
  std::string err;
};

run runPlain(lualib::Library& lib, const std::string& code) {
  lua::StatePtr state = lualib::FakeRuntime::NewState();
  state->G->SetStress(code.find("for i") == std::string::npos && code.find("string.rep") == std::string::npos);
  lualib::FakeRuntime rt(state.get());
  if (base::Error err = lib.Install(rt)) return {{}, "install: " + err.message()};
  std::string err = rt.Run("init.lua", code);
  return {texts(rt.reports), err};
}

run runHosted(std::shared_ptr<lualib::Library> lib, const std::string& code) {
  auto s = NewContext(base::Background(), WithLoadTimeout(std::chrono::minutes(2)), WithLibrary(std::move(lib)),
                      WithSource("init.lua", code));
  if (!s) return {{}, s.error().message()};
  run out{texts((*s)->Keymap().Diagnostics), ""};
  (void)(*s)->Close();
  return out;
}

constexpr const char* kID = "host:0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B";

struct hostCase {
  const char* name;
  std::string code;
  Lines warnings;
  Lines declarations;
};

std::string ignored(const std::string& cause) { return "warning init.lua:1 jov.host: " + cause + ", so this host is ignored"; }

std::vector<hostCase> hostCases() {
  return {
      {"one endpoint", "jov.host{label = 'studio', endpoint = 'ssh://studio'}", {}, {"studio [ssh://studio] - - @init.lua:1"}},
      {"all members",
       std::string("\njov.host{label = 'lab', endpoints = {'a', 'b'}, id = '") + kID + "', icon = 'server'}",
       {},
       {"lab [a b] host:0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b server @init.lua:2"}},
      {"an empty label passes here", "jov.host{label = '', endpoint = 'x'}", {}, {" [x] - - @init.lua:1"}},
      {"a list element", "jov.host{'studio'}", {ignored("unknown member \"1\"")}, {}},
      {"two misspellings, the first in byte order",
       "jov.host{label = 'a', endpoint = 'b', lable = 1, Icon = 2}",
       {ignored("unknown member \"Icon\"")},
       {}},
      {"keys of other types",
       "jov.host{label = 'a', endpoint = 'b', [true] = 1, [2.5] = 1}",
       {ignored("unknown member \"2.5\"")},
       {}},
      {"a table as key", "jov.host{label = 'a', endpoint = 'b', [{}] = 1}", {"?table"}, {}},
      {"a label that is a number", "jov.host{label = 5, endpoint = 'x'}",
       {ignored("member \"label\" must be a string, got number")}, {}},
      {"no label", "jov.host{endpoint = 'x'}", {ignored("member \"label\" is required")}, {}},
      {"an endpoint that is a table", "jov.host{label = 'a', endpoint = {}}",
       {ignored("member \"endpoint\" must be a string, got table")}, {}},
      {"an icon that is a boolean", "jov.host{label = 'a', endpoint = 'x', icon = true}",
       {ignored("member \"icon\" must be a string, got boolean")}, {}},
      {"both endpoint forms", "jov.host{label = 'a', endpoint = 'x', endpoints = {'y'}}",
       {ignored("set \"endpoint\" or \"endpoints\", not both")}, {}},
      {"no endpoint", "jov.host{label = 'a'}", {ignored("member \"endpoints\" is required")}, {}},
      {"endpoints not a table", "jov.host{label = 'a', endpoints = 'x'}",
       {ignored("member \"endpoints\" must be a list of strings, got string")}, {}},
      {"empty endpoints", "jov.host{label = 'a', endpoints = {}}",
       {ignored("member \"endpoints\" is empty, but a host needs at least one endpoint")}, {}},
      {"an endpoint that is a number", "jov.host{label = 'a', endpoints = {'x', 2}}",
       {ignored("member \"endpoints\" item 2 must be a string, got number")}, {}},
      {"a named endpoint", "jov.host{label = 'a', endpoints = {'x', main = 'y'}}",
       {ignored("member \"endpoints\" must be a list of strings, not a table with names")}, {}},
      {"a hole in the endpoints", "jov.host{label = 'a', endpoints = {'x', nil, 'z'}}",
       {ignored("member \"endpoints\" must be a list of strings, not a table with names")}, {}},
      {"an endpoint past the list", "local e = {'x'} e[5] = 'y' jov.host{label = 'a', endpoints = e}",
       {ignored("member \"endpoints\" must be a list of strings, not a table with names")}, {}},
      {"an id without its prefix", "jov.host{label = 'a', endpoint = 'x', id = 'studio'}",
       {ignored("member \"id\": host ID must start with \"host:\": \"studio\"")}, {}},
      {"an id that is not a UUID", "jov.host{label = 'a', endpoint = 'x', id = 'host:nope'}", {"?uuid"}, {}},
      {"a string instead of a table", "jov.host('studio')",
       {"warning init.lua:1 jov.host: expected a table, got string, so no host was declared"}, {}},
      {"no argument", "jov.host()", {"warning init.lua:1 jov.host: expected a table, got nil, so no host was declared"},
       {}},
      // Lookups are raw: metamethods that would lie are never asked.
      {"a lying metatable",
       "jov.host(setmetatable({}, {__index = function(_, k) return 'x' end, __len = function() return 3 end, "
       "__pairs = function() error('asked') end}))",
       {ignored("member \"label\" is required")}, {}},
      {"lying endpoints",
       "jov.host{label = 'a', endpoints = setmetatable({'x'}, {__index = function() return 'y' end, "
       "__len = function() return 9 end})}",
       {}, {"a [x] - - @init.lua:1"}},
      {"a hundred thousand endpoints",
       "local e = {} for i = 1, 100000 do e[i] = 'ssh://h' .. i end jov.host{label = 'many', endpoints = e} "
       "e[100001] = 5 jov.host{label = 'more', endpoints = e}",
       {ignored("member \"endpoints\" item 100001 must be a string, got number")},
       {"?many"}},
      {"a label of 16 MiB", "jov.host{label = string.rep('x', 16777216), endpoint = 'x'}", {},
       {std::string(16777216, 'x') + " [x] - - @init.lua:1"}},
      {"a key of 16 MiB", "jov.host{label = 'a', endpoint = 'x', [string.rep('k', 16777216)] = 1}",
       {ignored("unknown member " + base::QuoteExcerpt(std::string(16777216, 'k')))}, {}},
      {"the file goes on", "jov.host(1)\njov.host{label = 'b', endpoint = 'y'}",
       {"warning init.lua:1 jov.host: expected a table, got number, so no host was declared"},
       {"b [y] - - @init.lua:2"}},
  };
}

TEST(HostDecl, HostTable) {
  for (const auto& c : hostCases()) {
    SCOPED_TRACE(c.name);
    auto collector = Collect();
    run plain = runPlain(*collector, c.code);
    EXPECT_EQ(plain.err, "");
    // A few texts carry what is not worth spelling out here: their start.
    Lines want = c.warnings;
    for (size_t i = 0; i < want.size() && i < plain.diagnostics.size(); ++i) {
      if (want[i] == "?table") {
        EXPECT_TRUE(plain.diagnostics[i].starts_with("warning init.lua:1 jov.host: unknown member \"table: "))
            << plain.diagnostics[i];
        want[i] = plain.diagnostics[i];
      } else if (want[i] == "?uuid") {
        EXPECT_TRUE(plain.diagnostics[i].starts_with("warning init.lua:1 jov.host: member \"id\": invalid host ID UUID: "))
            << plain.diagnostics[i];
        want[i] = plain.diagnostics[i];
      }
    }
    EXPECT_EQ(plain.diagnostics, want);
    EXPECT_EQ(texts(collector->Warnings()), want);
    Lines decls = declared(*collector);
    if (c.declarations == Lines{"?many"}) {
      ASSERT_EQ(collector->Declarations().size(), 1u);
      EXPECT_EQ(collector->Declarations()[0].Record.Endpoints.size(), 100000u);
      EXPECT_EQ(collector->Declarations()[0].Record.Endpoints.back(), "ssh://h100000");
    } else {
      EXPECT_EQ(decls, c.declarations);
    }

    // The script host gives the same, apart from a table's address.
    auto hostedCollector = Collect();
    run hosted = runHosted(hostedCollector, c.code);
    EXPECT_EQ(hosted.err, "");
    if (c.warnings != Lines{"?table"}) { EXPECT_EQ(hosted.diagnostics, want); }
    EXPECT_EQ(hostedCollector->Declarations().size(), collector->Declarations().size());

    // The checking form warns the same and records nothing.
    run checked = runPlain(*Library(), c.code);
    if (c.warnings != Lines{"?table"}) { EXPECT_EQ(checked.diagnostics, want); }

    // The refusing form warns its text for each call, whatever it holds.
    auto refusing = Refuse(std::string(kClientRefusal));
    run refused = runHosted(refusing, c.code);
    size_t calls = 0;
    for (size_t at = c.code.find("jov.host"); at != std::string::npos; at = c.code.find("jov.host", at + 1)) ++calls;
    ASSERT_EQ(refused.diagnostics.size(), calls);
    for (const auto& d : refused.diagnostics) {
      EXPECT_TRUE(d.starts_with("warning init.lua:") && d.ends_with(std::string(kClientRefusal))) << d;
    }
    EXPECT_TRUE(refusing->Declarations().empty());
    EXPECT_EQ(refusing->Warnings().size(), calls);
  }
}

TEST(HostDecl, AfterLoading) {
  const std::shared_ptr<lualib::Library> libs[] = {Collect(), Refuse(std::string(kClientRefusal)), Library()};
  for (const auto& lib : libs) {
    lua::StatePtr state = lualib::FakeRuntime::NewState();
    lualib::FakeRuntime rt(state.get());
    ASSERT_FALSE(lib->Install(rt));
    rt.loading = false;
    EXPECT_EQ(rt.Run("late.lua", "\n\njov.host{label = 'a', endpoint = 'b'}"),
              "late.lua:3: jov.host: hosts can only be declared while the file loads");
    EXPECT_EQ(rt.Run("late.lua", "jov.host()"), "late.lua:1: jov.host: hosts can only be declared while the file loads");
    EXPECT_TRUE(rt.reports.empty());
  }

  // Through the script host: a handler runs after the load.
  auto collector = Refuse(std::string(kClientRefusal));
  auto s = NewContext(base::Background(), WithLibrary(collector),
                      WithSource("init.lua", "jov.on('session_created', function()\n  jov.host{}\nend)"));
  ASSERT_TRUE(s) << s.error().message();
  DispatchResult r = (*s)->Dispatch(base::Background(), {.Source = "server", .Type = "session_created"});
  auto done = r.Done.Recv(base::Background());
  ASSERT_TRUE(done && *done);
  EXPECT_EQ(done->message(), "init.lua:2: jov.host: hosts can only be declared while the file loads");
  EXPECT_TRUE(collector->Warnings().empty());
  (void)(*s)->Close();
}

TEST(HostDecl, OneScriptPerCollector) {
  auto collector = Collect();
  lua::StatePtr one = lualib::FakeRuntime::NewState(), two = lualib::FakeRuntime::NewState();
  lualib::FakeRuntime a(one.get()), b(two.get());
  EXPECT_FALSE(collector->Install(a));
  base::Error again = collector->Install(b);
  EXPECT_TRUE(base::Is(again, ErrAlreadyInstalled));
  EXPECT_EQ(again.message(), "hostdecl: Collector already installed in another script");

  // Through the host, the second script does not load.
  auto used = Collect();
  auto first = NewContext(base::Background(), WithLibrary(used));
  ASSERT_TRUE(first);
  auto second = NewContext(base::Background(), WithLibrary(used));
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), ErrAlreadyInstalled)) << second.error().message();
  (void)(*first)->Close();

  // The debug library cannot reach the function's state: it goes on.
  lua::StatePtr four = lualib::FakeRuntime::NewState();
  lualib::FakeRuntime d(four.get());
  auto kept = Collect();
  ASSERT_FALSE(kept->Install(d));
  EXPECT_EQ(d.Run("d.lua", "debug.setupvalue(jov.host, 1, 'x') jov.host{label = 'a', endpoint = 'b'}"), "");
  EXPECT_EQ(kept->Declarations().size(), 1u);

  // A jov table that has the member already keeps it.
  lua::StatePtr three = lualib::FakeRuntime::NewState();
  lualib::FakeRuntime c(three.get());
  ASSERT_EQ(c.Run("x.lua", "jov.host = 1"), "");
  EXPECT_FALSE(Library()->Install(c));
  EXPECT_EQ(c.setErr.message(), "jov.host is already set, so a library cannot set it");
}

}  // namespace
}  // namespace internal::script::hostdecl
