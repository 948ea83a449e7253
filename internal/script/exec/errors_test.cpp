/*
 * Pins down the texts, locations and identities of the errors a run reports, and the method table
 * it offers. Most tests check two sides of one error: what a person reads, and whether the
 * original failure can still be found inside it.
 */
#include "internal/script/exec/errors.h"

#include <gtest/gtest.h>

#include "internal/sessionapi/sessionapi.h"

namespace internal::script::exec {
namespace {

using ::sdk::apitypes::ConfigDiagnostic;
using ::sdk::apitypes::DiagnosticSeverityError;
using ::sdk::apitypes::DiagnosticSeverityWarning;

TEST(RunErrorsTest, StopsAndTheirIdentities) {
  EXPECT_TRUE(base::Is(base::Error(ErrStopped), ErrScriptStopped));
  base::Error exit = base::MakeError<ExitError>(3);
  EXPECT_EQ(exit.message(), "script stopped with code 3");
  // A stop with a code also matches ErrStopped, so callers who treat plain stops as success must
  // look for ExitError first.
  EXPECT_TRUE(base::Is(exit, ErrStopped));
  ASSERT_NE(base::As<ExitError>(exit), nullptr);
  EXPECT_EQ(base::As<ExitError>(exit)->Code, 3);
}

TEST(RunErrorsTest, NameReplacement) {
  struct renameCase {
    const char* text;
    const char* path;
    const char* name;
    const char* want;
  };
  const renameCase cases[] = {
      {"/home/u/demo.lua:7: boom", "/home/u/demo.lua", "demo.lua", "demo.lua:7: boom"},
      {"/home/u/demo.lua:7: see /home/u/demo.lua:9", "/home/u/demo.lua", "demo.lua", "demo.lua:7: see demo.lua:9"},
      // Only the path followed by a colon is a position.
      {"/home/u/demo.lua is missing", "/home/u/demo.lua", "demo.lua", "/home/u/demo.lua is missing"},
      {"demo.lua:7: boom", "", "demo.lua", "demo.lua:7: boom"},
      {"demo.lua:7: boom", "demo.lua", "demo.lua", "demo.lua:7: boom"},
  };
  // The text of the case is printed on failure, since the loop gives no other hint which one
  // broke.
  for (const auto& c : cases) EXPECT_EQ(renameText(c.text, c.path, c.name), c.want) << c.text;
  auto ds = rename({{.Severity = DiagnosticSeverityWarning, .Source = "/p/x.lua:2", .Message = "/p/x.lua:2: careful"}},
                   "/p/x.lua", "x.lua");
  EXPECT_EQ(ds[0].Source, "x.lua:2");
  EXPECT_EQ(ds[0].Message, "x.lua:2: careful");
}

TEST(RunErrorsTest, HandlerFailures) {
  // The script's name is "demo.lua" in all of these cases. An empty path means that nothing is
  // renamed before the location is split off.
  struct failureCase {
    std::string text;
    const char* path;
    const char* location;
    const char* message;
  };
  const failureCase cases[] = {
      {"demo.lua:7: boom\nstack traceback:\n\t[C]: in function 'error'", "", "demo.lua:7", "boom"},
      {"/home/u/demo.lua:7: boom\nstack traceback:\n\tx", "/home/u/demo.lua", "demo.lua:7", "boom"},
      {"demo.lua:x: boom", "", "", "demo.lua:x: boom"},
      {"demo.lua:: boom", "", "", "demo.lua:: boom"},
      {"  jov.exec:\n  went   wrong  ", "", "", "jov.exec: went wrong"},
      {"other.lua:3: boom", "", "", "other.lua:3: boom"},
  };
  for (const auto& c : cases) {
    base::Error cause = base::New(c.text);
    base::Error err = handlerFailure(cause, c.path, "demo.lua");
    const auto* se = base::As<ScriptError>(err);
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->Location, c.location) << c.text;
    EXPECT_EQ(se->Message, c.message) << c.text;
    // The raw failure, with its traceback and spacing, stays reachable as the cause however much
    // the text was trimmed.
    EXPECT_TRUE(base::Is(err, cause));
  }
  // Location and message join again to the text they were split from.
  EXPECT_EQ(handlerFailure(base::New("demo.lua:7: boom"), "", "demo.lua").message(), "demo.lua:7: boom");
}

TEST(RunErrorsTest, LoadFailures) {
  keymap::Layer layer;
  // The error stands between two warnings, so the test shows that it is picked by severity and not
  // by place.
  layer.Diagnostics = {
      {.Severity = DiagnosticSeverityWarning, .Source = "/p/demo.lua:1", .Message = "first"},
      {.Severity = DiagnosticSeverityError, .Source = "/p/demo.lua:4", .Message = "/p/demo.lua:4: bad"},
      {.Severity = DiagnosticSeverityWarning, .Source = "/p/demo.lua:5", .Message = "later"},
  };
  base::Error failure = base::MakeError<LoadError>(base::New("/p/demo.lua:4: bad"), layer);
  base::Error err = loadError(base::Background(), failure, "/p/demo.lua", "demo.lua");
  const auto* se = base::As<ScriptError>(err);
  ASSERT_NE(se, nullptr);
  // The location is the diagnostic's Source and the message its Message, both renamed. Unlike a
  // handler's failure, the message is not split.
  EXPECT_EQ(se->Location, "demo.lua:4");
  EXPECT_EQ(se->Message, "demo.lua:4: bad");
  // The error itself has moved out of the list; the two warnings remain in their order, renamed
  // too.
  ASSERT_EQ(se->Diagnostics.size(), 2u);
  EXPECT_EQ(se->Diagnostics[0].Source, "demo.lua:1");
  EXPECT_EQ(se->Diagnostics[1].Message, "later");
  EXPECT_TRUE(base::Is(err, failure));

  // Without an error diagnostic the failure's own text is the message.
  base::Error bare = base::MakeError<LoadError>(base::New("/p/demo.lua: gone"), keymap::Layer{});
  base::Error bareErr = loadError(base::Background(), bare, "/p/demo.lua", "demo.lua");
  const auto* b = base::As<ScriptError>(bareErr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Location, "");
  EXPECT_EQ(b->Message, "demo.lua: gone");

  // Not a LoadError, or the caller's cancellation: unchanged.
  base::Error plain = base::New("invalid JSON for jov.args");
  EXPECT_EQ(loadError(base::Background(), plain, "", "demo.lua"), plain);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  // This is a LoadError, but it wraps the error of a context that is done, so it comes back as it
  // is and the caller can recognise its own cancellation.
  base::Error cancelled = base::MakeError<LoadError>(ctx.Err(), keymap::Layer{});
  EXPECT_EQ(loadError(ctx, cancelled, "", "demo.lua"), cancelled);
}

TEST(RunErrorsTest, TheSessionAPIOfRuns) {
  const auto& runs = RunSessionAPIDescriptor();
  // The same address twice shows that the table is built once and shared.
  EXPECT_EQ(&runs, &RunSessionAPIDescriptor());
  const auto& session = sessionapi::SessionAPIDescriptor();
  // Together with the loop below, this proves that attach and detach are the only additions.
  EXPECT_EQ(runs.Methods.size(), session.Methods.size() + 2);
  for (const auto& [name, m] : session.Methods) EXPECT_EQ(runs.Methods.count(name), 1u) << name;
  EXPECT_EQ(runs.Methods.at("session.attach").Description,
            "Attach the connection to a session, so that the script hears its events.");
  EXPECT_EQ(runs.Methods.at("session.detach").Description,
            "Detach the connection from a session, so that the script no longer hears it.");
  // The run's table carries no input schema, even for the two methods that have a description.
  EXPECT_FALSE(runs.Methods.at("session.attach").Input);
  EXPECT_EQ(session.Methods.count("session.attach"), 0u);
  ASSERT_EQ(runs.Events.size(), session.Events.size());
  for (const auto& [name, schema] : session.Events) EXPECT_EQ(runs.Events.at(name), schema) << name;
}

}  // namespace
}  // namespace internal::script::exec
