// Prompts put to every connected app: the first answer wins, the others are
// told the prompt ended, and every way a prompt can end without an answer.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/server/streams/calls_fixture.h"

namespace internal::server {
namespace {

using namespace testing;  // NOLINT

// The refusal cases below depend on this shape: a pick of one item, with only the IDs a and b.
apitypes::Prompt pickAB() {
  return apitypes::Prompt{.Kind = apitypes::PromptKindPick,
                          .Title = "Branch",
                          .Items = {{.ID = "a", .Title = "A"}, {.ID = "b", .Title = "B"}}};
}

// Three connected apps, with the prompt asked on behalf of the first. The world is declared before
// the clients and the prompter made from it, so it is destroyed after them.
struct PromptWorld {
  CallWorld w;
  std::unique_ptr<CallClient> one = w.connect("app", "one");
  std::unique_ptr<CallClient> two = w.connect("app", "two");
  std::unique_ptr<CallClient> three = w.connect("app", "three");
  std::shared_ptr<Prompter> prompter = newConfigPrompter(*w.f.server);

  // The limit runs on the fixture's clock, which moves only when a test advances it, so 30 s does
  // not pass while a slow test runs.
  base::Chan<PromptAnswer> ask(const base::Context& ctx = base::Background(),
                               std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return prompter->Prompt(WithStream(ctx, one->s()), {pickAB(), limit});
  }
  // Waits until each app shows the prompt; their call IDs.
  std::vector<std::string> shown(size_t n = 1) {
    // Ordered one, two, three, with an empty string where no event came, so ids[1] belongs to the
    // second app in any case.
    std::vector<std::string> ids;
    for (auto* c : {one.get(), two.get(), three.get()}) {
      auto ev = c->waitEvent<apitypes::ClientPromptRequested>(n);
      EXPECT_TRUE(ev);
      ids.push_back(ev ? ev->CallID : "");
    }
    return ids;
  }
  std::vector<apitypes::ClientPromptEnded> ended(CallClient& c) { return c.events<apitypes::ClientPromptEnded>(); }
  bool waitEnded(CallClient& c, size_t n = 1) { return c.waitEvent<apitypes::ClientPromptEnded>(n).has_value(); }
};

TEST(Prompts, TheFirstAnswerWinsAndTheOthersAreTold) {
  PromptWorld p;
  auto answer = p.ask();
  auto ids = p.shown();
  auto ev = p.two->events<apitypes::ClientPromptRequested>()[0];
  EXPECT_EQ(ev.Prompt, pickAB());
  EXPECT_EQ(ev.TimeoutMS, 30000);

  // The second app answers although the first is the one in scope: being in scope gives no
  // priority.
  ASSERT_TRUE(p.two->reply(ids[1], R"("result":{"ids":["a"]})"));
  auto got = answer.Recv(base::Background());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Reason, "");
  EXPECT_EQ(got->Result.IDs, std::optional<std::vector<std::string>>({"a"}));
  // The end events are sent before the answer is queued, but each client still has to receive its
  // own, hence the waits.
  ASSERT_TRUE(p.waitEnded(*p.one));
  ASSERT_TRUE(p.waitEnded(*p.three));
  EXPECT_EQ(p.ended(*p.one)[0].CallID, ids[0]);
  EXPECT_EQ(p.ended(*p.one)[0].Reason, apitypes::PromptEndReasonAnswered);
  EXPECT_TRUE(p.ended(*p.two).empty()) << "the winner is not told";
  // The third app's entry left its call table when the prompt stopped, so its reply finds no call
  // and changes nothing.
  auto late = p.three->reply(ids[2], R"("result":{"ids":["b"]})");
  ASSERT_FALSE(late);
  EXPECT_EQ(base::CodeOf(late.error()), "not_found");
  // No polling is needed: runPrompt collects every wait, clearing the flags, before it sends the
  // answer received above.
  for (auto* c : {p.one.get(), p.two.get(), p.three.get()}) EXPECT_FALSE(c->s()->calls().prompting.load());
}

TEST(Prompts, ResultsThatDoNotFitAreRefusedAndTheAppMayAnswerAgain) {
  PromptWorld p;
  auto answer = p.ask();
  auto ids = p.shown();
  struct Case {
    std::string result;
    std::string why;
  } cases[] = {
      {R"({"text":"x","ids":["a"]})", "the result must set exactly one of text, ids and cancelled"},
      {R"({"ids":["a","b"]})", "the prompt takes exactly one id"},
      {R"({"ids":["c"]})", R"(the prompt has no item with the id "c")"},
      {R"({"text":"x"})", "the prompt takes ids, not text"},
      {R"({"cancelled":true,"text":"x"})", "a cancelled result must not carry text or ids"},
      {R"([1])", "the result is not a prompt result: "},
  };
  // All six go to the same call ID. A refused result leaves the entry in the table, which is what
  // allows the next attempt; had one been taken, the following reply would fail with another code.
  for (const auto& c : cases) {
    auto out = p.one->reply(ids[0], R"("result":)" + c.result);
    ASSERT_FALSE(out) << c.result;
    EXPECT_EQ(base::CodeOf(out.error()), "bad_request");
    // Only the start is compared, because the decoder's own message follows in the last case.
    EXPECT_TRUE(out.error().message().starts_with(R"(the reply to call ")" + ids[0] + R"(" was not accepted: )" +
                                                  c.why))
        << out.error().message();
  }
  EXPECT_EQ(answer.Len(), 0u);
  // Cancelled on its own fits the prompt. It is a result and not an error, so it stops the prompt
  // for the other two apps as well.
  ASSERT_TRUE(p.one->reply(ids[0], R"("result":{"cancelled":true})"));
  auto got = answer.Recv(base::Background());
  EXPECT_EQ(got->Reason, "cancelled") << "a cancelled answer still wins";
  ASSERT_TRUE(p.waitEnded(*p.two));
  EXPECT_EQ(p.ended(*p.two)[0].Reason, apitypes::PromptEndReasonAnswered);
}

TEST(Prompts, EndingsWithoutAnAnswer) {
  // Time passes.
  {
    PromptWorld p;
    // The prompt's timer is created on its own task, some time after the event goes out. Waiting
    // for one more waiter than before makes sure the timer exists; advancing earlier would leave
    // it with its full 5 s still to run.
    const int64_t before = p.w.f.clock.Waiters();
    auto answer = p.ask(base::Background(), std::chrono::seconds(5));
    p.shown();
    ASSERT_TRUE(p.w.f.clock.BlockUntilFor(before + 1, std::chrono::seconds(5)));
    p.w.f.clock.Advance(std::chrono::seconds(5));
    EXPECT_EQ(answer.Recv(base::Background())->Reason, "timeout");
    // Nobody answered, so all three waits end as stopped and every app is told, the asking one
    // included.
    for (auto* c : {p.one.get(), p.two.get(), p.three.get()}) {
      ASSERT_TRUE(p.waitEnded(*c));
      EXPECT_EQ(p.ended(*c)[0].Reason, apitypes::PromptEndReasonTimeout);
    }
  }
  // The action stops waiting.
  {
    PromptWorld p;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto answer = p.ask(ctx);
    p.shown();
    // Cancels the context the prompt was asked with, which runPrompt watches beside the timer.
    cancel();
    EXPECT_EQ(answer.Recv(base::Background())->Reason, "cancelled");
    ASSERT_TRUE(p.waitEnded(*p.three));
    EXPECT_EQ(p.ended(*p.three)[0].Reason, apitypes::PromptEndReasonCancelled);
  }
  // Every app fails: the first reason other than unsupported.
  {
    PromptWorld p;
    auto answer = p.ask();
    auto ids = p.shown();
    // The three failures can arrive in any order with the same outcome: not_supported is passed
    // over, the closed stream only raises gone, and the second app's message is the one reason
    // left to report.
    ASSERT_TRUE(p.one->reply(ids[0], R"("error":{"code":"not_supported","message":"old"})"));
    ASSERT_TRUE(p.two->reply(ids[1], R"("error":{"code":"internal","message":"the window closed"})"));
    p.three->s()->Close();
    EXPECT_EQ(answer.Recv(base::Background())->Reason, "the client could not show the prompt: the window closed");
  }
  // The only app cannot show it.
  {
    CallWorld w;
    auto app = w.connect("app");
    auto answer = newConfigPrompter(*w.f.server)->Prompt(WithStream(base::Background(), app->s()),
                                                          {pickAB(), std::chrono::seconds(30)});
    auto ev = app->waitEvent<apitypes::ClientPromptRequested>();
    ASSERT_TRUE(ev);
    ASSERT_TRUE(app->reply(ev->CallID, R"("error":{"code":"not_supported","message":"no prompts here"})"));
    // The one failure was passed over and no client is gone, so the last choice, unsupported,
    // remains.
    EXPECT_EQ(answer.Recv(base::Background())->Reason, "unsupported");
  }
  // Apps that went away.
  {
    CallWorld w;
    auto app = w.connect("app");
    auto answer = newConfigPrompter(*w.f.server)->Prompt(WithStream(base::Background(), app->s()),
                                                          {pickAB(), std::chrono::seconds(30)});
    ASSERT_TRUE(app->waitEvent<apitypes::ClientPromptRequested>());
    // The app leaves without replying. Its wait ends through the connection, not through an
    // answer, and counts as gone.
    app->conn.closeFunc()();
    EXPECT_EQ(answer.Recv(base::Background())->Reason, "no_client");
  }
}

TEST(Prompts, AnswersAtOnceWhenNoAppCanBeAsked) {
  // Revision 2 has no prompt events.
  compat::Config cfg;
  // The event exists from revision 3 on, while the old app below connects with revision 2. Sending
  // to it fails as too old, which is how unsupported comes about without any reply.
  cfg.Current = 3;
  cfg.Min = 0;
  cfg.Since["client_prompt_requested"] = 3;
  cfg.Changes = {compat::jsonchange::Drop(3, {"client_prompt_requested"})};
  CallWorld w(compat::Must(compat::New(cfg)));
  auto cli = w.connect("cli");
  auto old = w.connect("app", "", 2);
  auto prompter = newConfigPrompter(*w.f.server);
  const PromptRequest req{pickAB(), std::chrono::seconds(30)};

  struct Case {
    std::string name;
    std::function<base::Context()> ctx;
    std::string want;
  } cases[] = {
      {"no client in scope", [] { return base::Background(); }, "no_client"},
      {"a command line only, and an app too old", [&] { return WithStream(base::Background(), cli->s()); },
       "unsupported"},
  };
  for (const auto& c : cases) {
    auto answer = prompter->Prompt(c.ctx(), req);
    // Checked without waiting: with nobody to ask, the answer is in the queue before Prompt
    // returns.
    ASSERT_EQ(answer.Len(), 1u) << c.name;
    EXPECT_EQ(answer.TryRecv()->Reason, c.want) << c.name;
  }
  old->s()->Close();
  // With the old app closed, only the command line is left. It is not an app, so it is skipped
  // without setting busy or unsupported.
  EXPECT_EQ(prompter->Prompt(WithStream(base::Background(), cli->s()), req).TryRecv()->Reason, "no_client");

  // An app showing a prompt is busy.
  auto app = w.connect("app");
  auto first = prompter->Prompt(WithStream(base::Background(), cli->s()), req);
  ASSERT_TRUE(app->waitEvent<apitypes::ClientPromptRequested>());
  // The app's flag is still set by the first prompt, so the second finds nobody free and ends at
  // once.
  auto second = prompter->Prompt(WithStream(base::Background(), cli->s()), req);
  ASSERT_EQ(second.Len(), 1u);
  EXPECT_EQ(second.TryRecv()->Reason, "busy");
  EXPECT_EQ(app->events<apitypes::ClientPromptRequested>().size(), 1u);
  // The refused second prompt must leave the first one's call and flag alone, so the first can
  // still be answered.
  ASSERT_TRUE(app->reply(app->events<apitypes::ClientPromptRequested>()[0].CallID, R"("result":{"ids":["b"]})"));
  EXPECT_EQ(first.Recv(base::Background())->Result.IDs, std::optional<std::vector<std::string>>({"b"}));
}

// A configuration action asks through the prompter the loader was given:
// the event names the action, and the action's ordered turn is given up
// while the person thinks.
TEST(Prompts, AnActionAsksAndGivesUpItsTurn) {
  CallWorld w;
  w.ports.loader.setPrompter(newConfigPrompter(*w.f.server));
  auto app = w.connect("app");
  // Stands in for a configuration action: it asks with the context of the client.action call and
  // blocks until the person has answered.
  w.ports.loader.invoke = [&](const base::Context& ctx, const ScriptInvokeRequest&) -> base::Result<ScriptInvokeResult> {
    auto answer = w.ports.loader.prompter()->Prompt(ctx, {pickAB(), std::chrono::seconds(30)});
    auto got = answer.Recv(base::Background());
    return ScriptInvokeResult{base::json::Raw{base::json::Marshal(got->Result).value()}, {}};
  };
  auto turn = std::make_shared<netapi::OrderedTurn>("r1", "r0", [](netapi::OrderedTurn&) {});
  // The call returns only after the reply sent further down, so it needs a thread of its own.
  auto ran = std::async(std::launch::async, [&] {
    return app->call("client.action", R"({"action":"pick_branch"})", netapi::WithOrderedTurn(base::Background(), turn));
  });
  auto ev = app->waitEvent<apitypes::ClientPromptRequested>();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Action, "pick_branch");
  // Not answered at once: the turn is given up while the person thinks.
  for (int i = 0; i < 5000 && turn->State() != netapi::OrderedTurn::kReleased; i++) {
    // The event goes out before Prompt reaches the release, so seeing the event does not yet prove
    // the turn was given up. The loop allows about five seconds for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(turn->State(), netapi::OrderedTurn::kReleased);
  ASSERT_TRUE(app->reply(ev->CallID, R"("result":{"ids":["a"]})"));
  auto out = ran.get();
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, R"({"result":{"ids":["a"]},"client_actions":[],"ordered_after":"r0"})");
}

// An answer racing the time limit: it wins exactly when its reply was
// accepted.
TEST(Prompts, AnAnswerRacingTheTimeLimitSettlesOnce) {
  CallWorld w;
  auto app = w.connect("app");
  auto prompter = newConfigPrompter(*w.f.server);
  // The same app serves all rounds, so each round also depends on the previous one having cleared
  // the flag; otherwise the prompt would end as busy and no new event would come.
  for (int round = 0; round < 50; round++) {
    const int64_t before = w.f.clock.Waiters();
    auto answer = prompter->Prompt(WithStream(base::Background(), app->s()), {pickAB(), std::chrono::seconds(1)});
    auto ev = app->waitEvent<apitypes::ClientPromptRequested>(size_t(round + 1));
    ASSERT_TRUE(ev);
    // The timer must be running before the race starts, or the advance would not reach its limit.
    ASSERT_TRUE(w.f.clock.BlockUntilFor(before + 1, std::chrono::seconds(5)));
    std::atomic<bool> go{false};
    base::Result<std::string> replied = base::Unexpected(base::New("not yet"));
    std::thread answering([&] {
      // Spinning keeps the thread ready, so that the reply and the clock's advance start as close
      // together as possible.
      while (!go) {
      }
      replied = app->reply(ev->CallID, R"("result":{"ids":["a"]})");
    });
    go = true;
    w.f.clock.Advance(std::chrono::seconds(1));
    // Joining comes before replied is read, since the other thread writes it.
    answering.join();
    auto got = answer.Recv(base::Background());
    ASSERT_TRUE(got);
    // If the reply is admitted first, stop returns false and runPrompt waits for the answer,
    // leaving Reason empty. If the time limit stops the prompt first, admit refuses the reply and
    // Reason is "timeout". An accepted reply with a timeout, or a refused one with an answer,
    // would break the rule.
    EXPECT_EQ(replied.has_value(), got->Reason.empty()) << round << ": " << got->Reason;
    // The flag is cleared once the prompt's waits are collected.
    for (int i = 0; i < 1000 && app->s()->calls().prompting.load(); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(app->s()->calls().prompting.load());
  }
}

}  // namespace
}  // namespace internal::server
