/*
 * Runs small Lua scripts against a fake Prompter and compares what the prompt calls hand back,
 * with separate direct calls to Check. A test builds a uiFixture, which loads the script with a
 * test-only jov.testaction for declaring actions, then calls run to invoke one and get its result
 * as JSON text. On the way the request reaches fakePrompter, which records it in asked and replies
 * through the answer function the test installed. Tests read asked under the prompter's mutex
 * after a run has returned.
 */
#include "internal/script/ui/ui.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "base/log.h"
#include "internal/script/host.h"
#include "internal/script/script.h"

namespace internal::script::ui {
namespace {

namespace apitypes = ::sdk::apitypes;
using namespace std::chrono_literals;

// Records each request and answers with what the test set, at once.
class fakePrompter final : public Prompter {
 public:
  // Guards asked. Prompt also holds it while calling answer, so an answer function must not lock
  // it again.
  std::mutex mu;
  std::vector<Request> asked;
  // Tests replace this between runs to choose the next reply. The channel it returns may already
  // hold an answer, be filled later by another thread, or be closed empty.
  std::function<base::Chan<Answer>(const Request&)> answer = [](const Request&) { return Failed("busy"); };
  base::Chan<Answer> Prompt(const base::Context&, const Request& req) override {
    std::lock_guard lock(mu);
    asked.push_back(req);
    return answer(req);
  }
};

// Makes bodies able to suspend.
class deferredOnly final : public DeferredInvoker {
 public:
  // Neither method does real work: the bodies in these tests invoke no other action, so the
  // replies just satisfy the interface.
  base::Result<std::string> InvokeRaw(const base::Context&, std::string_view, std::string_view) override {
    return std::string();
  }
  base::Result<base::Chan<Reply>> InvokeDeferred(const base::Context&, std::string_view, std::string_view) override {
    return base::Unexpected(base::New("not here"));
  }
};

// Lua function behind jov.testaction(name, body): adds an action straight to the host's tables,
// with the name doubling as the title.
int declare(lua::LState* L) {
  luaHost* h = hostOf(L);
  std::string name(L->CheckString(1));
  // The index is taken before the push, when size() is still the slot the new action will get: the
  // first action gets 0, the second 1.
  h->actionIndex[name] = h->actions.size();
  // The body is called long after this function has returned, so it is stored through Pinned and
  // not as a bare Lua value.
  h->actions.push_back({.action = {.Name = name, .Title = name},
                        .run = lua::Pinned(L->G, lua::LValue(L->CheckFunction(2))),
                        .chunk = "ui.lua"});
  return 0;
}

// Makes declare callable from the scripts, which need actions because a prompt must be made from
// an action body.
class declareLibrary final : public lualib::Library {
 public:
  base::Error Install(lualib::Runtime& rt) override {
    rt.Set("testaction", lua::LValue(rt.State()->NewFunction(declare)));
    return {};
  }
};

// Loads one script and keeps it for the test. A load failure is recorded with EXPECT, since ASSERT
// cannot be used in a constructor, and leaves s null; tests therefore assert s before they call
// run.
struct uiFixture {
  std::shared_ptr<fakePrompter> prompter = std::make_shared<fakePrompter>();
  std::shared_ptr<Script> s;
  explicit uiFixture(const std::string& src, bool withPrompter = true, std::vector<Option> more = {}) {
    // The fixture's options are appended after the ones the test passed in.
    more.push_back(WithSandbox(false));
    more.push_back(WithInvoker(std::make_shared<deferredOnly>()));
    more.push_back(WithLibrary(std::make_shared<declareLibrary>()));
    // With withPrompter false the library gets a null prompter, though the member still exists and
    // stays unused.
    more.push_back(WithLibrary(NewLibrary(withPrompter ? prompter : nullptr)));
    more.push_back(WithSource("ui.lua", src));
    auto r = NewContext(base::Background(), std::move(more));
    EXPECT_TRUE(r) << r.error().message();
    if (r) s = *r;
  }
  // Folds success and failure into one string, so a failed invocation shows up in a comparison as
  // text starting with "error: ".
  std::string run(const std::string& action, const std::string& args = "") {
    auto r = s->Invoke(base::Background(), {.Name = action, .Args = args});
    return r ? r->Result : "error: " + r.error().message();
  }
};

// An action that calls jov.ui.<fn> with the options in args.code and gives
// back the three results, nil written as "NIL".
constexpr const char* kAsk = R"(
  local function show(v) if v == nil then return "NIL" end return v end
  jov.testaction("ask", function(ctx, args)
    local f = assert(loadstring("return " .. args.code))
    local a, b, c = f()
    return {show(a), show(b), show(c)}
  end)
  jov.testaction("raise", function(ctx, args)
    local f = assert(loadstring("return " .. args.code))
    local ok, err = pcall(f)
    return err
  end)
)";

// Builds the JSON arguments for the kAsk actions. Quoting is needed because the Lua source becomes
// a JSON string. The action puts "return " in front of it, so it must be an expression:
// jov.ui.input('x') is sent as {"code":"jov.ui.input('x')"}.
std::string code(const std::string& lua) { return R"({"code":)" + base::Quote(lua) + "}"; }

// Bad options must raise a Lua error instead of returning nil and a reason. The "raise" action
// catches it with pcall and returns the message.
TEST(UITest, OptionErrorsRaise) {
  uiFixture f(kAsk);
  ASSERT_TRUE(f.s);
  std::string many = "{";
  // One entry past the limit of 2000. The ids differ, so the duplicate check cannot be what
  // rejects the list.
  for (int i = 1; i <= 2001; i++) many += "'i" + std::to_string(i) + "',";
  many += "}";
  struct Case {
    std::string code;
    std::string want;
  };
  // The last case counts the whole prompt as JSON: 600000 letters of title plus 27 bytes for the
  // keys, quotes and braces around them.
  std::vector<Case> cases = {
      {"jov.ui.input('x')", "jov.ui.input: expected a table of options, got string"},
      {"jov.ui.input{ title = '  ' }", "jov.ui.input: title is required"},
      {"jov.ui.input{ title = {} }", "jov.ui.input: title must be a string, got table"},
      {"jov.ui.pick{ title = 't' }", "jov.ui.pick: items must be a list, got nil"},
      {"jov.ui.pick{ title = 't', items = {'a', 'b', x = 1} }",
       "jov.ui.pick: items must be a list, but it has the key \"x\""},
      {"jov.ui.pick{ title = 't', items = {'a', 'a'} }",
       "jov.ui.pick: items[2] has the id \"a\", which an earlier item has too"},
      {"jov.ui.pick{ title = 't', items = " + many + " }",
       "jov.ui.pick: items has 2001 entries, and the most a prompt can list is 2000"},
      {"jov.ui.pick{ title = 't', items = {}, multiple = true, allow_other = true }",
       "jov.ui.pick: allow_other cannot be combined with multiple"},
      {"jov.ui.pick{ title = 't', items = {''} }", "jov.ui.pick: items[1] must not be an empty string"},
      {"jov.ui.pick{ title = 't', items = {{title = 'x'}} }", "jov.ui.pick: items[1]: id is required"},
      {"jov.ui.pick{ title = 't', items = {5} }", "jov.ui.pick: items[1] must be a table or a string, got number"},
      {"jov.ui.pick{ title = 't', items = {}, multiple = 1 }", "jov.ui.pick: multiple must be true or false, got number"},
      {"jov.ui.input{ title = 't', timeout = 0 }", "jov.ui.input: timeout must be a number of seconds more than zero, got 0"},
      {"jov.ui.input{ title = string.rep('x', 600000) }",
       "jov.ui.input: the prompt is 600027 bytes as JSON, more than the limit of 524288 bytes (shorten its text)"},
  };
  for (const auto& c : cases) {
    std::string got = f.run("raise", code(c.code));
    // The message arrives inside a JSON string, where its quotes are escaped. Quoting the wanted
    // text and cutting off the outer quotes gives it the same escapes, and find allows for text
    // before or after it.
    EXPECT_NE(got.find(base::Quote(c.want).substr(1, base::Quote(c.want).size() - 2)), std::string::npos)
        << c.code << "\n  got " << got;
  }
  // The options are checked before anyone is asked, so no request may have got through.
  std::lock_guard lock(f.prompter->mu);
  EXPECT_TRUE(f.prompter->asked.empty());
}

TEST(UITest, TimeoutsItemsAndAnswers) {
  uiFixture f(kAsk);
  ASSERT_TRUE(f.s);
  struct T {
    std::string timeout;
    std::chrono::milliseconds want;
  };
  // Fractions of a millisecond must not vanish: 0.0004 s is 0.4 ms and becomes 1 ms, and 1.0005 s
  // becomes 1001 ms. Two hours is cut to one, and a missing timeout means 300 s.
  for (const auto& t : std::vector<T>{{"0.0004", 1ms}, {"7200", 1h}, {"1.0005", 1001ms}, {"nil", 300s}}) {
    f.prompter->answer = [](const Request&) { return Failed("timeout"); };
    EXPECT_EQ(f.run("ask", code("jov.ui.input{ title = 'x', timeout = " + t.timeout + " }")),
              R"(["NIL","timeout","NIL"])");
    std::lock_guard lock(f.prompter->mu);
    EXPECT_EQ(f.prompter->asked.back().Timeout, t.want) << t.timeout;
  }
  // Installs a reply that is ready before Prompt returns. The result is captured by value because
  // the stored function outlives this call.
  auto answer = [&](apitypes::ClientPromptResult r) {
    f.prompter->answer = [r](const Request&) {
      // Room for one answer lets TrySend succeed although nobody is receiving yet.
      base::Chan<Answer> ch(1);
      (void)ch.TrySend(Answer{.Result = r});
      return ch;
    };
  };
  // The client names c before a, but the script gets a before c, as the items are listed.
  answer({.IDs = std::vector<std::string>{"c", "a"}});
  EXPECT_EQ(f.run("ask", code("jov.ui.pick{ title = 't', items = {'a', 'b', {id = 'c', icon = 'star'}}, multiple = true }")),
            R"([["a","c"],"NIL","NIL"])");
  {
    std::lock_guard lock(f.prompter->mu);
    const auto& p = f.prompter->asked.back().Prompt;
    ASSERT_EQ(p.Items.size(), 3u);
    EXPECT_EQ(p.Items[2].Icon, "star");
    // The third item gave an id and an icon but no title, so its id serves as the title.
    EXPECT_EQ(p.Items[2].Title, "c");
  }
  // Typed text comes back from a pick as a table with a text field, which keeps it apart from the
  // plain string of a chosen id.
  answer({.Text = std::string("typed")});
  EXPECT_EQ(f.run("ask", code("jov.ui.pick{ title = 't', items = {'a'}, allow_other = true }")),
            R"([{"text":"typed"},"NIL","NIL"])");
  // An empty text is a real answer: the script sees "" and not nil.
  answer({.Text = std::string("")});
  EXPECT_EQ(f.run("ask", code("jov.ui.input{ title = 't' }")), R"(["","NIL","NIL"])");
  // Without multiple, the chosen id is returned bare and not in a list.
  answer({.IDs = std::vector<std::string>{"b"}});
  EXPECT_EQ(f.run("ask", code("jov.ui.pick{ title = 't', items = {'a', 'b'} }")), R"(["b","NIL","NIL"])");
  answer({.Cancelled = true});
  EXPECT_EQ(f.run("ask", code("jov.ui.input{ title = 't' }")), R"(["NIL","cancelled","NIL"])");
  // A reply that Check rejects does not raise; the script gets "failed" and the problem as the
  // third value.
  answer({.IDs = std::vector<std::string>{"z"}});
  EXPECT_EQ(f.run("ask", code("jov.ui.pick{ title = 't', items = {'a'} }")),
            R"(["NIL","failed","the answer does not fit the prompt: the prompt has no item with the id \"z\""])");
  // Unlike "timeout" above, which became the reason itself, this text is passed on as the message
  // beside the reason "failed".
  f.prompter->answer = [](const Request&) { return Failed("the client could not show the prompt: boom"); };
  EXPECT_EQ(f.run("ask", code("jov.ui.input{ title = 't' }")),
            R"(["NIL","failed","the client could not show the prompt: boom"])");
  // A channel closed without an answer.
  f.prompter->answer = [](const Request&) {
    // Receiving from the closed channel yields an answer with nothing set, which is then rejected
    // like any reply that sets none of the three fields.
    base::Chan<Answer> ch(1);
    ch.Close();
    return ch;
  };
  EXPECT_EQ(f.run("ask", code("jov.ui.input{ title = 't' }")),
            R"(["NIL","failed","the answer does not fit the prompt: the result must set exactly one of text, ids and cancelled"])");
  // 2000 items fit.
  std::string many = "{";
  for (int i = 1; i <= 2000; i++) many += "'i" + std::to_string(i) + "',";
  many += "}";
  // Choosing the last id shows that the list was kept to its end.
  answer({.IDs = std::vector<std::string>{"i2000"}});
  EXPECT_EQ(f.run("ask", code("jov.ui.pick{ title = 't', items = " + many + " }")), R"(["i2000","NIL","NIL"])");
}

TEST(UITest, AnAnswerThatComesLaterResumesTheBody) {
  uiFixture f(kAsk);
  ASSERT_TRUE(f.s);
  // Copies of the channel share one queue, so what the thread sends on its copy reaches the one
  // Prompt returned.
  base::Chan<Answer> later(1);
  f.prompter->answer = [later](const Request&) { return later; };
  std::thread answerer([later] {
    // The delay gives the body time to suspend before the answer exists.
    std::this_thread::sleep_for(50ms);
    (void)later.TrySend(Answer{.Result = {.Text = std::string("later")}});
  });
  EXPECT_EQ(f.run("ask", code("jov.ui.input{ title = 't' }")), R"(["later","NIL","NIL"])");
  // A thread must be joined before its destructor runs, or the program terminates.
  answerer.join();
}

TEST(UITest, WhereNothingCanBeAsked) {
  uiFixture f(R"(
    early = {jov.ui.input{ title = 'x', items = {} }}
    jov.testaction("early", function() return {early[1] == nil, early[2], early[3] ~= nil} end)
    jov.testaction("pcall", function()
      local ok, a, b = pcall(jov.ui.input, { title = 'x' })
      return {a == nil, b}
    end)
  )");
  ASSERT_TRUE(f.s);
  EXPECT_EQ(f.run("early"), R"([true,"failed",true])");
  std::vector<std::string> warnings;
  // Read before the "pcall" action runs, so these two warnings both come from loading: one for the
  // ignored option, one for the prompt itself.
  for (const auto& d : f.s->Keymap().Diagnostics) warnings.push_back(d.Source + " " + d.Message);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "ui.lua:2 jov.ui.input: option \"items\" is not supported by this version of Jov and was ignored");
  EXPECT_TRUE(warnings[1].starts_with("ui.lua:2 jov.ui.input: a prompt can only be shown from the body of an action"))
      << warnings[1];
  EXPECT_EQ(f.run("pcall"), R"([true,"failed"])");
  std::lock_guard lock(f.prompter->mu);
  EXPECT_TRUE(f.prompter->asked.empty());

  uiFixture none(R"(
    jov.testaction("ask", function() return {jov.ui.input{ title = 'x' }} end)
  )",
                 false);
  ASSERT_TRUE(none.s);
  // Here the nil is not replaced by "NIL". The table has a gap at 1, so it is encoded as an object
  // with the key "2" and not as a list.
  EXPECT_EQ(none.run("ask"), R"({"2":"unsupported"})");
}

// Prompts that fail after loading are reported to the logger, where the previous test found
// load-time ones in the diagnostics.
TEST(UITest, AfterLoadingEachWrongCallSiteIsWarnedOnce) {
  auto sink = std::make_shared<base::MemorySink>();
  base::Logger logger(base::LoggerOptions{.sink = sink, .timestamps = false});
  uiFixture f(R"(
    jov.testaction("loop", function()
      local got = {}
      for i = 1, 3 do
        local ok, a, b = pcall(jov.ui.input, { title = 'x' })
        got[i] = b
      end
      local ok, a, b = pcall(jov.ui.pick, { title = 'y', items = {} })
      got[4] = b
      return got
    end)
  )",
              true, {WithLogger(logger)});
  ASSERT_TRUE(f.s);
  EXPECT_EQ(f.run("loop"), R"(["failed","failed","failed","failed"])");
  EXPECT_EQ(f.run("loop"), R"(["failed","failed","failed","failed"])");
  std::vector<std::string> lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2u) << sink->Text();
  EXPECT_NE(lines[0].find("jov.ui.input: a prompt can only be shown from the body of an action"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("ui.lua:5"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("jov.ui.pick: a prompt can only be shown"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("ui.lua:8"), std::string::npos) << lines[1];
}

TEST(UITest, CheckTable) {
  apitypes::Prompt input{.Kind = apitypes::PromptKindInput, .Title = "t"};
  apitypes::Prompt pick{.Kind = apitypes::PromptKindPick, .Title = "t", .Items = {{.ID = "a"}, {.ID = "b"}}};
  // The two variants differ from the plain pick in one flag each, so a different verdict comes
  // from that flag.
  apitypes::Prompt multi = pick;
  multi.Multiple = true;
  apitypes::Prompt other = pick;
  other.AllowOther = true;
  using R = apitypes::ClientPromptResult;
  using IDs = std::vector<std::string>;
  struct Case {
    R result;
    const apitypes::Prompt* prompt;
    std::string problem;
  };
  // An empty text may accompany a cancellation, but a non-empty one may not. An empty id list is
  // fine with multiple and wrong without it. The repeated id is tested on multi because a plain
  // pick would already fail on the count.
  std::vector<Case> cases = {
      {{.Text = std::string(""), .Cancelled = true}, &input, ""},
      {{.Text = std::string("x"), .Cancelled = true}, &input, "a cancelled result must not carry text or ids"},
      {{}, &input, "the result must set exactly one of text, ids and cancelled"},
      {{.Text = std::string("x"), .IDs = IDs{"a"}}, &pick, "the result must set exactly one of text, ids and cancelled"},
      {{.IDs = IDs{"a"}}, &input, "the prompt takes text, not ids"},
      {{.IDs = IDs{}}, &pick, "the prompt takes exactly one id"},
      {{.IDs = IDs{"a", "b"}}, &pick, "the prompt takes exactly one id"},
      {{.IDs = IDs{}}, &multi, ""},
      {{.IDs = IDs{"a", "a"}}, &multi, "the id \"a\" is listed more than once"},
      {{.IDs = IDs{"c\n"}}, &pick, "the prompt has no item with the id \"c\\n\""},
      {{.Text = std::string("x")}, &input, ""},
      {{.Text = std::string("x")}, &other, ""},
      {{.Text = std::string("x")}, &pick, "the prompt takes ids, not text"},
      {{.Text = std::string("x")}, &multi, "the prompt takes ids, not text"},
  };
  for (const auto& c : cases) {
    auto [problem, ok] = Check(c.result, *c.prompt);
    EXPECT_EQ(problem, c.problem);
    // The flag and the text must agree: ok is true exactly when the problem is empty.
    EXPECT_EQ(ok, c.problem.empty()) << c.problem;
  }
}

}  // namespace
}  // namespace internal::script::ui
