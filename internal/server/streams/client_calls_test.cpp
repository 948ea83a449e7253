// The table of calls waiting for a client's answer, client.reply, and calls
// relayed to other servers through the client.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/server/streams/calls_fixture.h"

namespace internal::server {
namespace {

using namespace testing;  // NOLINT

std::string codeOfCall(const base::Error& err) { return std::string(base::CodeOf(err)); }

TEST(PendingCalls, TakeRunsCheckAndAdmitAndDeliversOnce) {
  pendingCalls calls;
  auto [plain, plainReply] = calls.add(false);
  int admits = 0;
  bool admitAnswer = true;
  // The check accepts only the text 1, and admit returns whatever admitAnswer holds at that
  // moment, so the steps below can have the same entry refused by one gate and then by the other.
  auto [checked, checkedReply] = calls.addChecked(
      base::Background(), true,
      [](const base::json::Raw& r) { return r.text == "1" ? base::Error() : base::New("wrong"); },
      [&](bool) {
        admits++;
        return admitAnswer;
      });
  // The context is cancelled after the entry is added, so the entry is in the table but its caller
  // has already given up when take is tried on it.
  auto [cancelled, cancelledReply] = [&] {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto out = calls.addChecked(ctx, false, nullptr, nullptr);
    cancel();
    return out;
  }();
  EXPECT_EQ(plain, "1");
  EXPECT_EQ(checked, "2");
  EXPECT_EQ(cancelled, "3");

  const base::json::Raw wrong{"2"}, right{"1"};
  // A refusal must leave the entry waiting: the same ID is tried again below and is taken in the
  // end.
  auto refused = calls.take(checked, &wrong);
  EXPECT_FALSE(refused.call);
  EXPECT_EQ(refused.checkErr.message(), "wrong");
  EXPECT_EQ(admits, 0) << "a failed check never reaches admit";
  admitAnswer = false;
  // The right result passes the check and reaches admit, which turns it down. The count rises to 1
  // and the call still waits for another answer.
  EXPECT_FALSE(calls.take(checked, &right).call);
  EXPECT_EQ(admits, 1);
  admitAnswer = true;
  // An error answer skips the check.
  auto taken = calls.take(checked, nullptr);
  ASSERT_TRUE(taken.call);
  EXPECT_TRUE(taken.call->perform);
  EXPECT_FALSE(calls.take(checked, &right).call) << "answered already";
  // A caller that stopped waiting takes nothing; its entry stays for its owner.
  EXPECT_FALSE(calls.take(cancelled, &right).call);
  // Of the three entries only the checked one has been taken, so the plain and the cancelled ones
  // are left.
  EXPECT_EQ(calls.size(), 2u);
  // No answer was ever taken for this entry, so abandon has nothing to hand over and returns an
  // empty value.
  EXPECT_FALSE(calls.abandon(cancelled, cancelledReply));
  EXPECT_FALSE(calls.take("9", &right).call);
  EXPECT_EQ(calls.add(false).first, "4") << "IDs are never reused";
}

// abandon settles the race with an arriving answer: either the answer is
// handed over by abandon or it was never taken.
TEST(PendingCalls, AbandonRacingAnAnswerSettlesOnce) {
  // Which side wins is up to the scheduler, so the race is run many times, each round on a fresh
  // table with a single call.
  for (int round = 0; round < 200; round++) {
    pendingCalls calls;
    auto [id, reply] = calls.add(true);
    std::atomic<bool> go{false};
    bool delivered = false;
    std::thread answer([&] {
      // The thread spins until go is set, so that take and abandon start as close together as
      // possible.
      while (!go) {
      }
      const base::json::Raw r{"true"};
      auto t = calls.take(id, &r);
      if (t.call) {
        // This plain bool needs no lock, because the main thread reads it only after join.
        delivered = true;
        (void)t.call->reply.TrySend(callReply{r, {}});
      }
    });
    go = true;
    auto got = calls.abandon(id, reply);
    answer.join();
    // If take wins but the answer is not yet in the queue, abandon must still come back with it.
    // If abandon wins, take must find no call. Either way the two flags agree and the table is
    // empty.
    EXPECT_EQ(got.has_value(), delivered) << round;
    EXPECT_EQ(calls.size(), 0u);
  }
}

TEST(ClientReply, BadRepliesAndTheirTexts) {
  CallWorld w;
  auto app = w.connect("app");
  // The entry is added straight to the stream's table. It gets the ID 1, which the cases below
  // name in their arguments.
  auto [id, reply] = app->s()->calls().pending.add(true);
  struct Case {
    std::string args;
    std::string code;
    std::string text;
  } cases[] = {
      {R"({"call_id":"1","client_id":"x","result":1})", "",
       R"(client reply request: decoding client.reply input: "client_id" is not accepted: the request always acts )"
       R"(as the calling client)"},
      {R"({"result":1})", "", "client reply request: call_id is required"},
      {R"({"call_id":"1","result":[)", "", ""},
      {R"({"call_id":"1"})", "bad_request", R"(the reply to call "1" must set exactly one of result and error)"},
      {R"({"call_id":"1","result":null,"error":{"message":"x"}})", "bad_request",
       R"(the reply to call "1" must set exactly one of result and error)"},
      {R"({"call_id":"7","result":1})", "not_found",
       R"(no call "7" is waiting for a reply: it was never made, was already answered, or timed out)"},
  };
  // A case with an empty code must fail as an invalid request, the others with their own code. An
  // empty text skips the comparison of messages, as for the broken JSON. A null result next to an
  // error counts as both being set, so that case is refused too.
  for (const auto& c : cases) {
    auto out = app->call("client.reply", c.args);
    ASSERT_FALSE(out) << c.args;
    if (c.code.empty()) {
      EXPECT_TRUE(base::Is(out.error(), netapi::ErrInvalidRequest)) << c.args;
    } else {
      EXPECT_EQ(codeOfCall(out.error()), c.code) << c.args;
    }
    if (!c.text.empty()) {
      EXPECT_EQ(out.error().message(), c.text) << c.args;
    }
  }
  EXPECT_EQ(reply.Len(), 0u) << "no bad reply reached the call";

  // A null result counts as an answer.
  auto ok = app->call("client.reply", R"({"call_id":"1","result":null})");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, "{}");
  // TryRecv does not wait, so the answer has to be in the queue by the time client.reply returns.
  EXPECT_EQ(reply.TryRecv()->result.text, "null");
}

TEST(ClientReply, ErrorAnswersKeepTheirCodeOnlyForPerformCalls) {
  CallWorld w;
  auto app = w.connect("app");
  // The flag given to add marks a perform call, and it decides below whether the code of an error
  // answer survives.
  auto [performID, performReply] = app->s()->calls().pending.add(true);
  auto [plainID, plainReply] = app->s()->calls().pending.add(false);
  auto [uncodedID, uncodedReply] = app->s()->calls().pending.add(true);
  ASSERT_TRUE(app->reply(performID, R"("error":{"code":"refused","message":"no thanks"})"));
  ASSERT_TRUE(app->reply(plainID, R"("error":{"code":"refused","message":"no thanks"})"));
  ASSERT_TRUE(app->reply(uncodedID, R"("error":{"message":"broke"})"));
  auto perform = performReply.TryRecv()->err;
  EXPECT_EQ(perform.message(), "no thanks");
  EXPECT_EQ(codeOfCall(perform), "refused");
  auto plain = plainReply.TryRecv()->err;
  EXPECT_EQ(plain.message(), "no thanks");
  // For a plain call only the message is kept: the code the client sent leaves no
  // ClientActionError behind.
  EXPECT_EQ(base::As<ClientActionError>(plain), nullptr);
  // A perform call whose error names no code is reported as internal.
  EXPECT_EQ(codeOfCall(uncodedReply.TryRecv()->err), "internal");
}

TEST(ClientReply, LongMessagesAreCutOnACharacterBoundary) {
  // 4092 ASCII bytes, then "é" straddling the cut at 4093.
  std::string straddle = std::string(4092, 'a') + "\xC3\xA9" + std::string(900, 'b');
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {std::string(4096, 'x'), std::string(4096, 'x')},
      {std::string(4097, 'x'), std::string(4093, 'x') + "\xE2\x80\xA6"},
      {straddle, std::string(4092, 'a') + "\xE2\x80\xA6"},
  };
  // The ellipsis takes 3 bytes, so a message that is too long keeps at most 4096 - 3 = 4093 bytes
  // of its own. In the last case the two-byte character sits at offsets 4092 and 4093, so the cut
  // would split it. It is dropped whole, which leaves 4092 + 3 = 4095 bytes.
  for (const auto& c : cases) EXPECT_EQ(cutReplyMessage(c.in), c.want) << c.in.size();

  CallWorld w;
  auto app = w.connect("app");
  auto [id, reply] = app->s()->calls().pending.add(true);
  // The same cut must apply to a message that arrives through client.reply, here one of 5000
  // bytes.
  ASSERT_TRUE(app->reply(id, R"("error":{"code":"failed","message":")" + std::string(5000, 'm') + R"("})"));
  const std::string got = reply.TryRecv()->err.message();
  EXPECT_LE(got.size(), 4096u);
  EXPECT_TRUE(got.ends_with("\xE2\x80\xA6"));
}

TEST(Relay, AnswersErrorsAndTheTimeLimit) {
  CallWorld w;
  auto app = w.connect("app");
  auto& s = *app->s();
  const base::json::Raw args{R"({"label":"x"})"};

  // Answered: the result as the client gave it.
  auto answered = std::async(std::launch::async, [&] {
    return relayCall(s, base::Background(), "laptop", "s1", "session.set_label", args);
  });
  auto ev = app->waitEvent<apitypes::ClientCallRequested>(1);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->CallID, "1");
  EXPECT_EQ(ev->Server, "s1");
  EXPECT_EQ(ev->Method, "session.set_label");
  EXPECT_EQ(ev->Args, args);
  ASSERT_TRUE(app->reply("1", R"("result":{"revision":3})"));
  auto got = answered.get();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->text, R"({"revision":3})");

  // No answer within the limit: the call is then unknown.
  const int64_t before = w.f.clock.Waiters();
  auto late = std::async(std::launch::async, [&] {
    return relayCall(s, base::Background(), "laptop", "s1", "session.set_label", args);
  });
  ASSERT_TRUE(w.f.clock.BlockUntilFor(before + 1, std::chrono::seconds(5)));
  w.f.clock.Advance(std::chrono::seconds(10));
  auto timedOut = late.get();
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error().message(), R"(session.set_label: no reply from "laptop" within 10s)");
  auto after = app->reply("2", R"("result":1)");
  ASSERT_FALSE(after);
  EXPECT_EQ(codeOfCall(after.error()), "not_found");

  // The caller gives up.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto gaveUp = std::async(std::launch::async, [&, ctx = ctx] {
    return relayCall(s, ctx, "laptop", "s1", "block.method", args);
  });
  // Waiting for the event first makes sure the call has been sent, so the cancellation meets the
  // wait for the answer and not the sending.
  ASSERT_TRUE(app->waitEvent<apitypes::ClientCallRequested>(3));
  cancel();
  auto stopped = gaveUp.get();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), R"(waiting for the client to call block.method on "laptop": context canceled)");

  // The client's stream closes.
  auto closing = std::async(std::launch::async, [&] {
    return relayCall(s, base::Background(), "laptop", "s1", "block.method", args);
  });
  ASSERT_TRUE(app->waitEvent<apitypes::ClientCallRequested>(4));
  s.Close();
  auto closed = closing.get();
  ASSERT_FALSE(closed);
  EXPECT_EQ(codeOfCall(closed.error()), "conflict");
  EXPECT_EQ(closed.error().message(),
            R"(the connection closed while waiting for the client to call block.method on "laptop")");
  // An answer, a timeout, a cancellation and a closed stream must each remove their entry.
  EXPECT_EQ(s.calls().pending.size(), 0u);
}

TEST(Relay, UnsentCallsFailWithACode) {
  CallWorld w;
  auto app = w.connect("app");
  // The label alone already has kMaxEventBytes characters, so the event around it must exceed the
  // limit. The call fails without any reply from the client.
  auto big = relayCall(*app->s(), base::Background(), "laptop", "s1", "block.method",
                       base::json::Raw{R"({"x":")" + std::string(kMaxEventBytes, 'x') + R"("})"});
  ASSERT_FALSE(big);
  EXPECT_EQ(codeOfCall(big.error()), "too_large");
  EXPECT_TRUE(big.error().message().starts_with(R"(cannot ask the client to call block.method on "laptop": )"))
      << big.error().message();

  // A stream without a receiving connection.
  servertest::FakeControlConn idle;
  auto c = w.f.connect(idle);
  auto unsent = relayCall(*c.Stream(), base::Background(), "laptop", "s1", "block.method", {});
  ASSERT_FALSE(unsent);
  EXPECT_EQ(codeOfCall(unsent.error()), "conflict");
  // A call that could not be sent must not stay in the table, where nobody would ever answer it.
  EXPECT_EQ(c.Stream()->calls().pending.size(), 0u);
}

// Relays, prompts and perform requests draw their IDs from one counter.
TEST(CallIDs, RelaysPromptsAndPerformsShareOneCounter) {
  CallWorld w;
  auto app = w.connect("app");
  auto cli = w.connect("cli");
  // startRelay hands back a queue instead of blocking, so this call stays open while the prompt
  // and the perform request draw their IDs.
  auto relay = startRelay(*app->s(), base::Background(), "laptop", "s1", "session.view", {});
  ASSERT_TRUE(relay);
  auto prompter = newConfigPrompter(*w.f.server);
  auto answer = prompter->Prompt(WithStream(base::Background(), app->s()),
                                 {apitypes::Prompt{.Kind = apitypes::PromptKindInput, .Title = "Name"},
                                  std::chrono::seconds(30)});
  // client.perform blocks until the app answers, hence the thread. The request comes from cli but
  // is put to app, so it takes the next ID of app's stream, 3.
  auto performed = std::async(std::launch::async, [&] {
    return cli->call("client.perform", R"({"client_id":")" + app->s()->ID().String() + R"(","action":"x"})");
  });
  auto call = app->waitEvent<apitypes::ClientCallRequested>();
  auto prompt = app->waitEvent<apitypes::ClientPromptRequested>();
  auto perform = app->waitEvent<apitypes::ClientPerformRequested>();
  ASSERT_TRUE(call && prompt && perform);
  EXPECT_EQ(call->CallID, "1");
  EXPECT_EQ(prompt->CallID, "2");
  EXPECT_EQ(perform->CallID, "3");
  // The replies go out in reverse order, so each one has to find its call by ID and not by its
  // turn.
  ASSERT_TRUE(app->reply("3", R"("result":null)"));
  ASSERT_TRUE(app->reply("2", R"("result":{"text":"n"})"));
  ASSERT_TRUE(app->reply("1", R"("result":{})"));
  EXPECT_TRUE(performed.get());
  EXPECT_EQ(answer.Recv(base::Background())->Result.Text, std::optional<std::string>("n"));
  EXPECT_TRUE(relay->Recv(base::Background()));
}

}  // namespace
}  // namespace internal::server
