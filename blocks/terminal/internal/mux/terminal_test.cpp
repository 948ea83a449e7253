/*
 * Tests the terminal multiplexer from the bottom up: the bytes of its in-band messages, the chunk
 * pool and queue, then whole clients driven through a fixture. A typical client test registers a
 * Sink under a nonce, feeds output with Out, waits until the client is idle and replays the sink's
 * bytes, comparing the replayed screen with the server's. Sinks that block or fail at a chosen
 * write play the slow and broken clients. Stall, forced-resize and compression delays run on the
 * fixture's clock, moved with Advance, while client writers are real threads, so a test has to
 * wait for a sink or client before it reads what arrived.
 */
#include "blocks/terminal/internal/mux/terminal.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <random>
#include <thread>

#include "base/json/json.h"
#include "base/sync/thread_names_test_util.h"
#include "blocks/terminal/internal/emu/screen.h"
#include "blocks/terminal/internal/mux/chunk.h"
#include "blocks/terminal/internal/mux/testing.h"
#include "sdk/block/data/data.h"

namespace blocks::terminal::internal::mux {
namespace {

using namespace std::chrono_literals;

// ---- In-band messages ----

TEST(InBand, MessagesByteForByte) {
  std::string s;
  newResizeAPC({24, 80, 0, 0}, {}).Encode(s, 1);
  EXPECT_EQ(s, "\x1b_jov1;1;{\"type\":\"resize\",\"cols\":80,\"rows\":24,\"cell_width_px\":0,\"cell_height_px\":0,"
               "\"owner\":null}\x1b\\");
  s.clear();
  // Both numbers are at their longest, 20 characters each, so this message is exactly as long as
  // its budget. The frame and nonce take 30 bytes and the JSON 56, which gives 86; the budget is
  // the same for exit code 0 because it doesn't depend on the value.
  childExitedAPC(INT64_MIN).Encode(s, UINT64_MAX);
  EXPECT_EQ(s, "\x1b_jov1;18446744073709551615;{\"type\":\"child_exited\",\"exit_code\":-9223372036854775808}\x1b\\");
  EXPECT_EQ(s.size(), 86u);
  EXPECT_EQ(childExitedAPC(0).EncodedLenBudget(), 86u);
  s.clear();
  themeAPC(term::DefaultColors{.Scheme = "dark"}).Encode(s, 7);
  EXPECT_EQ(s, "\x1b_jov1;7;{\"type\":\"theme\",\"scheme\":\"dark\"}\x1b\\");
  themeAPC full(term::DefaultColors{.Foreground = "#010203", .Background = "040506", .Cursor = "#070809",
                                    .Palette = {"1=#ef5350", "2=000000"}, .Scheme = "light"});
  s.clear();
  full.Encode(s, 9);
  EXPECT_EQ(s, "\x1b_jov1;9;{\"type\":\"theme\",\"foreground\":\"#010203\",\"background\":\"040506\",\"cursor\":"
               "\"#070809\",\"palette\":[\"1=#ef5350\",\"2=000000\"],\"scheme\":\"light\"}\x1b\\");
  EXPECT_EQ(full.EncodedLenBudget(), s.size() + 19);  // 20 digits instead of 1
  auto owner = ::sdk::apitypes::NewClientID();
  s.clear();
  // Small sizes with a real owner and the longest nonce: the encoded message must still fit the
  // fixed budget that a default resizeAPC reports.
  newResizeAPC({1, 2, 3, 4}, owner).Encode(s, UINT64_MAX);
  EXPECT_NE(s.find("\"owner\":\"" + owner.String() + "\""), std::string::npos);
  EXPECT_LE(s.size(), resizeAPC{}.EncodedLenBudget());
}

// ---- Chunk pool and queue ----

TEST(Chunks, PoolClassesAndCache) {
  // Capacities double from class 0 at 8 bytes, so class 13 is 8 << 13 = 65536. Longer data gets a
  // chunk of exactly its own size with class -1, which release frees instead of caching.
  chunkPool pool;
  struct Case {
    size_t len, cap;
    int8_t cls;
  } cases[] = {{1, 8, 0}, {8, 8, 0}, {9, 16, 1}, {40000, 65536, 13}, {65536, 65536, 13}, {70000, 70000, -1}};
  for (const auto& c : cases) {
    outputChunk* ch = pool.acquire(std::string(c.len, 'x'));
    EXPECT_EQ(ch->cap, c.cap) << c.len;
    EXPECT_EQ(ch->poolIndex, c.cls) << c.len;
    EXPECT_EQ(ch->dataBytesBudget, c.len);
    // Read after acquire, because acquire may take a chunk out of the cache: the 8-byte case can
    // reuse the chunk that the 1-byte case gave back. Only the release is then measured.
    size_t before = pool.cachedBytes();
    // The test holds the single reference, so release drops the last one and the chunk goes back
    // to the pool.
    ch->refs = 1;
    pool.release(ch);
    EXPECT_EQ(pool.cachedBytes(), c.cls < 0 ? before : before + c.cap + 64) << c.len;
  }
  pool.clear();
  EXPECT_EQ(pool.cachedBytes(), 0u);
  // The cache holds at most 512 KiB of cost.
  std::vector<outputChunk*> many;
  // A cached 65536-byte chunk costs 65600 with its 64 bytes of overhead. Seven cost 459200; an
  // eighth would make 524800, just over the limit of 524288, so three of the ten are not kept.
  for (int i = 0; i < 10; i++) many.push_back(pool.acquireEmpty(65536));
  for (auto* c : many) pool.recycle(c);
  EXPECT_EQ(pool.cachedBytes(), 7 * (65536 + 64u));
}

// Mixes pushes and pops so that the queue grows while its head moves. Of 5000 pushes, 1667 are
// popped in the loop, which leaves 3333 entries, more than the 2048 whose storage an emptied queue
// may keep.
TEST(Chunks, QueueOrderBudgetAndStorage) {
  chunkPool pool;
  chunkQueue q;
  std::vector<outputChunk*> got;
  for (int i = 0; i < 5000; i++) {
    outputChunk* c = pool.acquire(std::string(1 + i % 5, 'a'));
    c->refs = 1;
    q.push(c);
    if (i % 3 == 0) got.push_back(q.pop());
  }
  // The limit is inclusive: a push may bring the queue exactly to it but not one byte past it.
  EXPECT_TRUE(q.canPush(0, q.budget()));
  EXPECT_FALSE(q.canPush(1, q.budget()));
  while (!q.empty()) got.push_back(q.pop());
  EXPECT_EQ(q.budget(), 0u);
  EXPECT_EQ(q.tailCapacityForTest(), 0u);  // storage over 2048 entries is given back
  for (size_t i = 0; i < got.size(); i++) {
    // Lengths repeat 1 to 5 in push order, so a chunk that was lost, doubled or swapped shows up
    // as a wrong length at its index.
    EXPECT_EQ(got[i]->len, 1 + i % 5) << i;
    pool.release(got[i]);
  }
}

// ---- Clients ----

TEST(Mux, RegistrationErrorsAndClosedTerminal) {
  Fixture f;
  ASSERT_TRUE(f.mux);
  // A zero nonce is refused before any client exists, so the call yields an error and no client.
  auto bad = f.mux->RegisterClient(std::make_shared<Sink>(), 0, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "mux client nonce must be nonzero");
  auto sink = std::make_shared<Sink>();
  auto c = f.Register(sink, 5);
  f.mux->Close();
  // Close may be called twice; the second call must change nothing.
  f.mux->Close();
  EXPECT_TRUE(c->Done().IsClosed());
  EXPECT_TRUE(base::Is(c->Err(), ErrClosed));
  EXPECT_TRUE(base::Is(f.mux->RegisterClient(sink, 5, {}).error(), ErrClosed));
  EXPECT_TRUE(base::Is(f.mux->Lock([](term::Terminal&) { return base::Error(); }), ErrClosed));
  EXPECT_TRUE(base::Is(f.mux->Peek([](auto&, auto&) {}), ErrClosed));
  EXPECT_TRUE(base::Is(f.mux->PeekModes().error(), ErrClosed));
  EXPECT_TRUE(base::Is(f.mux->MemoryUsage().error(), ErrClosed));
  EXPECT_TRUE(base::Is(f.mux->Reset(), ErrClosed));
  bool ran = false;
  // Inspect is the exception after Close: it still runs its callback, where Lock and Peek return
  // ErrClosed.
  f.mux->Inspect([&](term::Terminal&) { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_EQ(std::string(ErrBufferFull.message()),
            "mux client buffer full: mux client resnapshot required: data stream reconnect required");
  EXPECT_TRUE(base::Is(ErrBufferFull, ::sdk::block::data::ErrReconnectRequired));
}

// Checks the order of a client's stream. "before" was written ahead of the registration, so it
// arrives inside the snapshot and not as plain output, while the title sequence and "after" follow
// byte for byte. The exit message comes last.
TEST(Mux, BootstrapOutputThemeAndExit) {
  Fixture f({}, {term::WithDefaultColors({.Background = "#ffffff"})});
  ASSERT_TRUE(f.mux);
  f.Out("before\r\n");
  auto owner = ::sdk::apitypes::NewClientID();
  auto sink = std::make_shared<Sink>();
  auto c = f.Register(sink, 42, owner);
  f.Out("\x1b]2;hello\x1b\\after");
  f.mux->completeOutput({.ExitCode = 7});
  ASSERT_TRUE(WaitIdle(*c));
  Replay r = ReplayStream(sink->Data(), 42);
  ASSERT_EQ(r.messages.size(), 3u);
  EXPECT_NE(r.messages[0].find("\"type\":\"resize\""), std::string::npos);
  EXPECT_NE(r.messages[0].find(owner.String()), std::string::npos);
  EXPECT_EQ(r.messages[1], "{\"type\":\"theme\",\"background\":\"#ffffff\"}");
  EXPECT_EQ(r.messages[2], "{\"type\":\"child_exited\",\"exit_code\":7}");
  EXPECT_EQ(r.plainAfterSnapshot, "\x1b]2;hello\x1b\\after");
  EXPECT_EQ(r.e->describe(), f.Describe());
  EXPECT_TRUE(f.mux->Done().IsClosed());

  // A client attached after the end: snapshot, resize, theme, child_exited.
  auto late = std::make_shared<Sink>();
  auto c2 = f.Register(late, 43);
  ASSERT_TRUE(WaitIdle(*c2));
  Replay r2 = ReplayStream(late->Data(), 43);
  ASSERT_EQ(r2.messages.size(), 3u);
  EXPECT_EQ(r2.messages[2], "{\"type\":\"child_exited\",\"exit_code\":7}");
  // A theme change after the end applies at once and follows child_exited.
  ASSERT_FALSE(f.mux->SetDefaultColors({.Scheme = "dark"}));
  // The sink keeps its earlier bytes, so the second replay starts again from the snapshot and
  // finds the same three messages plus the new theme.
  ASSERT_TRUE(WaitIdle(*c2));
  Replay r3 = ReplayStream(late->Data(), 43);
  ASSERT_EQ(r3.messages.size(), 4u);
  EXPECT_EQ(r3.messages[3], "{\"type\":\"theme\",\"scheme\":\"dark\"}");
}

// Threads of this process now running a client's writer.
int writersAtWork() {
  // Counts by thread name, so the result covers the writers of every mux in the process and not
  // just those of one fixture.
  return base::CountThreadsForTest([](std::string_view n) { return n == "mux-client"; });
}

// A client with nothing to write waits on the process's watches: many quiet
// clients hold no thread, and output still reaches each one.
TEST(Mux, QuietClientsHoldNoThreadAndStillGetOutput) {
  Fixture f;
  ASSERT_TRUE(f.mux);
  constexpr int kClients = 30;
  std::vector<std::shared_ptr<Sink>> sinks;
  std::vector<std::shared_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    sinks.push_back(std::make_shared<Sink>());
    clients.push_back(f.Register(sinks.back(), uint64_t(100 + i)));
  }
  for (auto& c : clients) ASSERT_TRUE(WaitIdle(*c));
  int busy = kClients;
  // An idle client may still hold its thread for a moment, so the count is polled for up to 200 x
  // 5 ms, about a second, rather than read once.
  for (int i = 0; i < 200 && busy > 0; ++i) {
    busy = writersAtWork();
    if (busy > 0) std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(busy, 0) << "writers still holding threads with nothing to write";
  f.Out("late");
  for (int i = 0; i < kClients; ++i) {
    ASSERT_TRUE(WaitIdle(*clients[i]));
    EXPECT_EQ(ReplayStream(sinks[i]->Data(), uint64_t(100 + i)).plainAfterSnapshot, "late") << i;
  }
}

// Without default colors the bootstrap carries only the resize message, hence one message instead
// of two. Output that arrives while no client is registered is not buffered for anyone, so the
// buffer count stays at 0.
TEST(Mux, NoThemeWithoutColorsAndNoBufferWithoutClients) {
  Fixture f;
  ASSERT_TRUE(f.mux);
  f.Out("x");
  auto m = f.mux->MemoryUsage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->OutputBufferBytes, 0u);
  auto sink = std::make_shared<Sink>();
  auto c = f.Register(sink, 1);
  ASSERT_TRUE(WaitIdle(*c));
  EXPECT_EQ(ReplayStream(sink->Data(), 1).messages.size(), 1u);
}

// If the program ends in the middle of an escape sequence, the exit message would be swallowed as
// part of that sequence. A CAN byte (0x18) goes out first to cancel it; after plain text such as
// "done" no CAN is sent.
TEST(Mux, CompletionInsideASequenceSendsCAN) {
  for (bool inside : {true, false}) {
    Fixture f;
    ASSERT_TRUE(f.mux);
    auto sink = std::make_shared<Sink>();
    auto c = f.Register(sink, 3);
    f.Out(inside ? "\x1b]2;unfinished" : "done");
    f.mux->completeOutput({.ExitCode = 0});
    ASSERT_TRUE(WaitIdle(*c));
    std::string d = sink->Data();
    size_t exitAt = d.find("\x1b_jov1;3;{\"type\":\"child_exited\"");
    ASSERT_NE(exitAt, std::string::npos);
    EXPECT_EQ(inside, exitAt > 0 && d[exitAt - 1] == '\x18');
  }
}

TEST(Mux, ZeroCopyTailAndStagedPiecesReachClientsAsOneChunk) {
  Fixture f;
  ASSERT_TRUE(f.mux);
  auto sink = std::make_shared<Sink>();
  auto c = f.Register(sink, 1);
  // Write 1 is the bootstrap. Waiting after each step ties every later entry of Writes() to a
  // known piece: index 1 is the zero-copy text, index 2 the joined "ab" and "cd".
  ASSERT_TRUE(sink->WaitWrites(1));
  f.OutZeroCopy("zero copy");
  ASSERT_TRUE(sink->WaitWrites(2));
  // Two pieces of one read (more, then not), nothing staged before: one chunk.
  // No reader runs, so the test may call the callback as the boundary writer would.
  (void)f.mux->processOutput("ab", true);
  (void)f.mux->processOutput("cd", false);
  ASSERT_TRUE(sink->WaitWrites(3));
  auto w = sink->Writes();
  EXPECT_EQ(w[1], 9u);
  EXPECT_EQ(w[2], 4u);
  // 64 KiB or more goes out as a chunk of its own, after what was staged.
  (void)f.mux->processOutput("s", true);
  (void)f.mux->processOutput(std::string(70000, 'y'), false);
  // The staged "s" must not be overtaken by the large piece: it is flushed as its own write of 1
  // byte, and the 70000 bytes follow as the fifth write.
  ASSERT_TRUE(sink->WaitWrites(5));
  w = sink->Writes();
  EXPECT_EQ(w[3], 1u);
  EXPECT_EQ(w[4], 70000u);
}

// Bytes the writer has already taken don't count against the backlog. With "first" in the writer's
// hands, 600 + 400 = 1000 is just allowed, and the next single byte makes 1001 and closes the
// client at once.
TEST(Mux, BacklogLimitIsExact) {
  Markers markers;
  Fixture f({WithMaxClientBacklogBytes(1000)});
  ASSERT_TRUE(f.mux);
  auto sink = std::make_shared<Sink>(/*blockAfter=*/1);
  auto c = f.Register(sink, 1);
  f.Out("first");  // taken by the writer, which blocks on it
  ASSERT_TRUE(sink->WaitBlocked());
  f.Out(std::string(600, 'a'));
  f.Out(std::string(400, 'b'));  // lands exactly on the limit
  EXPECT_FALSE(c->Done().IsClosed());
  EXPECT_FALSE(markers.Hit("a terminal client is closed because its buffer overflowed"));
  f.Out("c");
  EXPECT_TRUE(c->Done().IsClosed());
  EXPECT_TRUE(base::Is(c->Err(), ErrBufferFull));
  EXPECT_TRUE(markers.Hit("a terminal client is closed because its buffer overflowed"));
  // Lets the writer out of the blocked sink before the fixture is torn down.
  sink->Release();
}

// The reader pauses only when every client is behind by more than 2 MiB, and one client that
// catches up is enough to resume it. Both sinks let the bootstrap through and block on "x", so the
// queued bytes are known exactly.
TEST(Mux, BackPressurePauseStallAndResume) {
  Markers markers;
  Fixture f({WithStalledClientTimeout(10s)});
  ASSERT_TRUE(f.mux);
  auto blocked = std::make_shared<Sink>(1);
  auto other = std::make_shared<Sink>(1);
  auto b = f.Register(blocked, 1);
  auto o = f.Register(other, 2);
  f.Out("x");
  ASSERT_TRUE(blocked->WaitBlocked());
  ASSERT_TRUE(other->WaitBlocked());
  std::string piece(65536, 'p');
  for (int i = 0; i < 32; i++) f.Out(piece);  // 2 MiB: still at the threshold
  EXPECT_FALSE(f.mux->outputPausedForTest());
  EXPECT_FALSE(markers.Hit("the terminal pauses its reader because every client is behind"));
  // 32 x 65536 is 2097152, exactly the threshold; these 4 bytes go past it and the pause starts.
  f.Out("more");
  EXPECT_TRUE(f.mux->outputPausedForTest());
  EXPECT_TRUE(f.local->OutputPaused());
  EXPECT_TRUE(markers.Hit("the terminal pauses its reader because every client is behind"));
  // One drains; the other makes no progress for a whole stall period.
  EXPECT_FALSE(markers.Hit("a paused terminal reader resumes because a client caught up"));
  other->Release();
  ASSERT_TRUE(WaitIdle(*o));
  EXPECT_FALSE(f.mux->outputPausedForTest());  // resumed once one caught up
  EXPECT_TRUE(markers.Hit("a paused terminal reader resumes because a client caught up"));
  EXPECT_FALSE(markers.Hit("the terminal keeps reading for a caught-up client while another client is behind"));
  f.Out(std::string(100, 'q'));
  EXPECT_FALSE(f.mux->outputPausedForTest());  // the caught-up client keeps the reader going
  EXPECT_TRUE(markers.Hit("the terminal keeps reading for a caught-up client while another client is behind"));
  // The slow client is still far behind, but the fixture's clock hasn't moved, so its 10 s stall
  // timeout can't have run out.
  EXPECT_FALSE(b->Done().IsClosed());
  blocked->Release();
}

TEST(Mux, AClientAttachingWhilePausedLetsTheReaderGoOn) {
  Markers markers;
  Fixture f;
  ASSERT_TRUE(f.mux);
  auto blocked = std::make_shared<Sink>(1);
  auto b = f.Register(blocked, 1);
  f.Out("x");
  ASSERT_TRUE(blocked->WaitBlocked());
  // 33 x 65536 = 2162688 bytes, one piece more than the 2 MiB threshold. The new client starts
  // from a snapshot with no backlog, so not every client is behind any longer and the reader
  // resumes at registration.
  for (int i = 0; i < 33; i++) f.Out(std::string(65536, 'p'));
  ASSERT_TRUE(f.mux->outputPausedForTest());
  auto late = f.Register(std::make_shared<Sink>(), 2);
  EXPECT_FALSE(f.mux->outputPausedForTest());
  EXPECT_FALSE(f.local->OutputPaused());
  EXPECT_TRUE(markers.Hit("a client attaches while the terminal reader is paused and the reader goes on"));
  blocked->Release();
}

// When the stall period ends during a pause, a client that wrote nothing in that time is closed,
// but one still sending its bootstrap is spared although its backlog is just as large. The reader
// stays paused, because the spared client hasn't caught up.
TEST(Mux, StallClosesClientsWithoutProgressButNotBootstrapping) {
  Markers markers;
  Fixture f({WithStalledClientTimeout(10s)});
  ASSERT_TRUE(f.mux);
  auto stalled = std::make_shared<Sink>(1);
  auto booting = std::make_shared<Sink>(0);  // blocks on its bootstrap
  auto s = f.Register(stalled, 1);
  f.Out("x");
  ASSERT_TRUE(stalled->WaitBlocked());
  // Registered after "x", so that byte is in its snapshot and its queue holds the same 33 pieces
  // as the other client's.
  auto bt = f.Register(booting, 2);
  ASSERT_TRUE(booting->WaitBlocked());
  std::string piece(65536, 'p');
  for (int i = 0; i < 33; i++) f.Out(piece);
  ASSERT_TRUE(f.mux->outputPausedForTest());
  const std::string_view stallClosed =
      "a terminal client is closed because it made no progress while the reader was paused";
  const std::string_view noneCaughtUp = "a paused terminal reader has no client that has caught up";
  EXPECT_FALSE(markers.Hit(stallClosed));
  EXPECT_FALSE(markers.Hit(noneCaughtUp));
  f.fc.Advance(10s);
  EXPECT_TRUE(s->Done().IsClosed());
  EXPECT_TRUE(base::Is(s->Err(), ErrBufferFull));
  EXPECT_FALSE(bt->Done().IsClosed());
  EXPECT_TRUE(f.mux->outputPausedForTest());
  EXPECT_TRUE(markers.Hit(stallClosed));
  auto check = markers.Find(noneCaughtUp);
  ASSERT_TRUE(check);
  EXPECT_TRUE(check->Condition);
  // The check still sees both clients, so it runs before the stalled one is removed from the list.
  // Index -1 means that none had dropped to the resume mark of 1 MiB, which is half the pause
  // threshold.
  EXPECT_EQ(std::get<int64_t>(check->Details.at("clients")), 2);
  EXPECT_EQ(std::get<int64_t>(check->Details.at("caught_up_index")), -1);
  EXPECT_EQ(std::get<int64_t>(check->Details.at("resume_below_bytes")), 1048576);
  // Both backlogs, in list order: 33 pieces (and "x" already taken) each.
  const std::string each = std::to_string(33 * 65536);
  EXPECT_EQ(std::get<std::string>(check->Details.at("queued_bytes")), "[" + each + "," + each + "]");
  // Closing the last client while paused resumes the reader.
  (void)bt->Close();
  EXPECT_FALSE(f.mux->outputPausedForTest());
  EXPECT_FALSE(f.local->OutputPaused());
  stalled->Release();
  booting->Release();
}

TEST(Mux, WriteErrorsCloseOnlyThatClient) {
  Fixture f;
  ASSERT_TRUE(f.mux);
  // The first argument, -1, means the sink never blocks; the second is the number of writes that
  // succeed before it fails. 0 therefore fails the bootstrap and 1 the first output, and the two
  // errors name the stage.
  auto badBoot = std::make_shared<Sink>(-1, 0);
  auto badOut = std::make_shared<Sink>(-1, 1);
  auto good = std::make_shared<Sink>();
  auto c1 = f.Register(badBoot, 1);
  auto c2 = f.Register(badOut, 2);
  auto c3 = f.Register(good, 3);
  f.Out("data");
  ASSERT_TRUE(c1->Done().WaitFor(10s));
  ASSERT_TRUE(c2->Done().WaitFor(10s));
  EXPECT_EQ(c1->Err().message(), "writing terminal bootstrap: sink failed");
  EXPECT_EQ(c2->Err().message(), "writing terminal output: sink failed");
  ASSERT_TRUE(WaitIdle(*c3));
  EXPECT_FALSE(c3->Done().IsClosed());
}

// ---- Ground mutations ----

constexpr std::string_view kResizeForcedMessage =
    "a resize cannot wait for the parser to reach ground and every client takes a new snapshot";

// A resize that arrives inside a title sequence is held back until the sequence ends, because a
// message put in the middle would corrupt the stream. Pending resizes replace each other, so the
// client gets its bootstrap resize and the 40x12 one, but never 30x10.
TEST(Ground, ResizeWaitsForTheSequenceToEnd) {
  Fixture f;
  ASSERT_TRUE(f.mux);
  auto sink = std::make_shared<Sink>();
  auto c = f.Register(sink, 9);
  f.Out("\x1b]2;long ti");
  ASSERT_FALSE(f.mux->Resize({10, 30, 0, 0}, {}, nullptr));
  ASSERT_FALSE(f.mux->Resize({12, 40, 0, 0}, {}, nullptr));  // only the later one applies
  EXPECT_TRUE(f.mux->groundPendingForTest());
  f.Out("tle\x1b\\after");
  EXPECT_FALSE(f.mux->groundPendingForTest());
  ASSERT_TRUE(WaitIdle(*c));
  std::string d = sink->Data();
  size_t msg = d.find("\x1b_jov1;9;{\"type\":\"resize\",\"cols\":40,\"rows\":12", 1);
  ASSERT_NE(msg, std::string::npos);
  // The message sits directly behind the five bytes that end the title, and "after" follows it,
  // though both parts came in a single Out.
  EXPECT_EQ(d.substr(msg - 5, 5), "tle\x1b\\");
  EXPECT_EQ(d.substr(d.find("\x1b\\", msg) + 2), "after");
  Replay r = ReplayStream(d, 9);
  EXPECT_EQ(r.messages.size(), 2u);
  EXPECT_EQ(r.e->describe(), f.Describe());
}

// A sequence that never ends may delay a resize by 250 ms at most. After that the size is applied
// anyway, and since the clients' streams can't carry the message there, they are closed with an
// error that asks them to reconnect for a new snapshot.
TEST(Ground, NeverAtGroundForcesAfter250msAndClosesClients) {
  Markers markers;
  Fixture f;
  ASSERT_TRUE(f.mux);
  auto sink = std::make_shared<Sink>();
  auto c = f.Register(sink, 9);
  f.Out("\x1b]2;never ends");
  ASSERT_FALSE(f.mux->Resize({10, 30, 0, 0}, {}, nullptr));
  f.fc.Advance(249ms);
  EXPECT_FALSE(c->Done().IsClosed());
  EXPECT_FALSE(markers.Hit(kResizeForcedMessage));
  f.fc.Advance(1ms);
  EXPECT_TRUE(c->Done().IsClosed());
  EXPECT_TRUE(markers.Hit(kResizeForcedMessage));
  EXPECT_EQ(c->Err().message(), "mux client resnapshot required: data stream reconnect required");
  EXPECT_TRUE(base::Is(c->Err(), ::sdk::block::data::ErrReconnectRequired));
  f.mux->Inspect([&](term::Terminal& t) { EXPECT_EQ(t.Size(), (term::Size{10, 30, 0, 0})); });
}

TEST(Ground, WithoutClientsAppliesAtOnceAndOwnerAndScheduleEdges) {
  Fixture f;
  ASSERT_TRUE(f.mux);
  f.Out("\x1b]2;inside");
  int resized = 0;
  // With no client there is no stream to protect, so the resize applies and runs its callback at
  // once, even though the parser is inside a title.
  ASSERT_FALSE(f.mux->Resize({5, 20, 1, 2}, {}, [&] { resized++; }));
  EXPECT_EQ(resized, 1);
  EXPECT_FALSE(f.mux->groundPendingForTest());
  f.mux->SetPendingResizeOwner(::sdk::apitypes::NewClientID());  // nothing pending: nothing happens
  EXPECT_FALSE(f.mux->Schedule({Mutation{}, Mutation{}}));
  // With a client and a pending resize, the message names the new owner.
  auto sink = std::make_shared<Sink>();
  // The parser is still inside that title, so the next resize has to wait, and its owner can be
  // replaced until the terminator arrives.
  auto c = f.Register(sink, 4);
  ASSERT_FALSE(f.mux->Resize({6, 21, 0, 0}, {}, nullptr));
  auto owner = ::sdk::apitypes::NewClientID();
  f.mux->SetPendingResizeOwner(owner);
  f.Out("\x1b\\");
  ASSERT_TRUE(WaitIdle(*c));
  Replay r = ReplayStream(sink->Data(), 4);
  ASSERT_EQ(r.messages.size(), 2u);
  EXPECT_NE(r.messages[1].find(owner.String()), std::string::npos);
  // Scheme names are case-sensitive: "dark" is accepted elsewhere, "Dark" gives an error.
  auto bad = f.mux->SetDefaultColors({.Scheme = "Dark"});
  EXPECT_TRUE(bad);
}

TEST(Ground, ResetAndClear) {
  // On the alternate screen a clear sends nothing; at a marked prompt it erases screen and
  // scrollback. With the cursor on row 5 it deletes the five rows above, restores the cursor and
  // moves it up five, so the line "6" ends on row 0. With the cursor already on row 0 only the
  // scrollback goes. The literals are split as "\x1b" "7" because a hex escape takes in every hex
  // digit that follows it.
  struct Case {
    std::string setup;
    std::string wantBytes;  // what the client receives for the clear; empty: nothing
  } cases[] = {
      {"\x1b[?1049hx", ""},
      {"\x1b]133;A\x1b\\$ ", "\x1b[2J\x1b[3J"},
      {"1\r\n2\r\n3\r\n4\r\n5\r\n6", "\x1b" "7\x1b[H\x1b[5M\x1b" "8\x1b[5A\x1b[3J"},
      {"top", "\x1b[3J"},
  };
  for (const auto& tc : cases) {
    Fixture f;
    ASSERT_TRUE(f.mux);
    f.Out(tc.setup);
    auto sink = std::make_shared<Sink>();
    auto c = f.Register(sink, 2);
    ASSERT_TRUE(sink->WaitWrites(1));
    ASSERT_FALSE(f.mux->Clear());
    ASSERT_TRUE(WaitIdle(*c));
    Replay r = ReplayStream(sink->Data(), 2);
    EXPECT_EQ(r.plainAfterSnapshot, tc.wantBytes) << tc.setup;
    // The clear must have the same effect on the replayed screen as on the server's, whatever
    // bytes were chosen for it.
    EXPECT_EQ(r.e->describe(), f.Describe()) << tc.setup;
    if (tc.setup.starts_with("1\r\n")) {
      f.mux->Inspect([&](term::Terminal& t) {
        EXPECT_EQ(t.Emulator()->screen(emu::Screens::kPrimary).cursor.y, 0u);
        EXPECT_EQ(t.Emulator()->history_rows(), 0u);
      });
    }
  }
  Fixture f;
  ASSERT_TRUE(f.mux);
  auto sink = std::make_shared<Sink>();
  auto c = f.Register(sink, 2);
  ASSERT_FALSE(f.mux->Reset());
  ASSERT_TRUE(WaitIdle(*c));
  // CAN goes first so that the full reset, ESC c, can't be taken as part of an open sequence.
  EXPECT_EQ(ReplayStream(sink->Data(), 2).plainAfterSnapshot, "\x18\x1b" "c");
}

// A waiting resize needs more output to reach the end of the open sequence, and a paused reader
// would never deliver it. Scheduling the resize therefore lifts the pause, even with the client
// still more than 2 MiB behind.
TEST(Ground, PendingMutationEndsThePause) {
  Fixture f({WithStalledClientTimeout(10s)});
  ASSERT_TRUE(f.mux);
  auto sink = std::make_shared<Sink>(1);
  auto c = f.Register(sink, 1);
  f.Out("x");
  ASSERT_TRUE(sink->WaitBlocked());
  std::string piece(65536, 'p');
  for (int i = 0; i < 32; i++) f.Out(piece);
  f.Out("\x1b]2;open");
  ASSERT_TRUE(f.mux->outputPausedForTest());
  ASSERT_FALSE(f.mux->Resize({10, 30, 0, 0}, {}, nullptr));
  EXPECT_FALSE(f.mux->outputPausedForTest());
  EXPECT_FALSE(f.local->OutputPaused());
  f.Out(piece);  // while waiting for ground the reader is never paused
  EXPECT_FALSE(f.mux->outputPausedForTest());
  sink->Release();
}

// ---- Scrollback compression ----

TEST(Compression, RunsOncePerQuietPeriod) {
  Fixture f({WithScrollbackCompression(250ms)});
  ASSERT_TRUE(f.mux);
  std::string lines;
  for (int i = 0; i < 3000; i++) lines += "line " + std::to_string(i) + "\r\n";
  f.Out(lines);
  f.fc.Advance(200ms);
  EXPECT_EQ(f.mux->compressPassesForTest(), 0u);
  f.Out("x");  // activity: the quiet period starts again
  f.fc.Advance(200ms);
  EXPECT_EQ(f.mux->compressPassesForTest(), 0u);
  f.fc.Advance(50ms);
  EXPECT_EQ(f.mux->compressPassesForTest(), 1u);
  f.fc.Advance(10s);
  EXPECT_EQ(f.mux->compressPassesForTest(), 1u);  // no activity, no new pass
  auto m = f.mux->MemoryUsage();
  ASSERT_TRUE(m);
  EXPECT_GT(m->Emulator.primary.compressed_pages, 0u);
}

// ---- The stream property ----

TEST(Property, EveryClientStreamReplaysToTheServerScreen) {
  const std::vector<std::string> corpus = {
      "plain text ", "\r\n", "\x1b[31mred\x1b[0m", "\x1b]2;a title that is long\x1b\\", "\x1b[2;5H", "\x1b[K",
      "\x1b[?1049h", "\x1b[?1049l", "wide 界 chars ", "\x1b[3S", "\x1b" "7\x1b[10;1Hx\x1b" "8", "\x1b[?25l",
      "\x1b]133;A\x1b\\", std::string(3000, 'z'), "\x1b[1;20r", "\x1b[r", "\t|",
  };
  // Each seed fixes the whole run, so a failure can be repeated from the seed in its message.
  // Adding or removing a call to rng() changes every step after it.
  for (uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) {
    std::mt19937 rng(seed);
    Fixture f({WithMaxClientBacklogBytes(64 * 1024)});
    ASSERT_TRUE(f.mux);
    struct Live {
      std::shared_ptr<Sink> sink;
      std::shared_ptr<Client> client;
      uint64_t nonce;
      bool closedByUs = false;
    };
    std::vector<Live> clients;
    uint64_t nextNonce = 1;
    std::string stream;
    for (int step = 0; step < 300; step++) {
      // The ranges are weights in percent: 55 for output, 10 for a new client, and so on. With no
      // clients yet, a draw of 65 to 69 falls through to the resize branch and 95 to 99 does
      // nothing.
      int op = int(rng() % 100);
      if (op < 55) {
        // Output, split anywhere, sometimes straight into the handed-out tail.
        std::string piece;
        for (int k = int(rng() % 4); k >= 0; k--) piece += corpus[rng() % corpus.size()];
        while (!piece.empty()) {
          // n is at least 1, so the loop ends, and a cut may fall inside an escape sequence or a
          // multi-byte character.
          size_t n = 1 + rng() % piece.size();
          if (rng() % 2) {
            f.OutZeroCopy(piece.substr(0, n));
          } else {
            f.Out(piece.substr(0, n));
          }
          piece.erase(0, n);
        }
      } else if (op < 65) {
        // One sink in four blocks after 1 to 3 writes; the others get -1 and never block.
        auto sink = std::make_shared<Sink>(rng() % 4 == 0 ? int(1 + rng() % 3) : -1);
        uint64_t nonce = nextNonce++;
        auto c = f.Register(sink, nonce);
        clients.push_back({sink, c, nonce});
      } else if (op < 70 && !clients.empty()) {
        auto& l = clients[rng() % clients.size()];
        // Set only if the client was still open, so that one already closed by the mux keeps its
        // error and is judged by it below.
        if (!l.client->Done().IsClosed()) l.closedByUs = true;
        (void)l.client->Close();
      } else if (op < 78) {
        (void)f.mux->Resize({uint16_t(5 + rng() % 20), uint16_t(10 + rng() % 60), 0, 0}, {}, nullptr);
      } else if (op < 83) {
        static const char* bgs[] = {"#000000", "#ffffff", "#123456"};
        (void)f.mux->SetDefaultColors({.Foreground = "#abcdef", .Background = bgs[rng() % 3]});
      } else if (op < 86) {
        (void)f.mux->Reset();
      } else if (op < 90) {
        (void)f.mux->Clear();
      } else if (op < 95) {
        f.fc.Advance(std::chrono::milliseconds(rng() % 300));
      } else if (!clients.empty()) {
        clients[rng() % clients.size()].sink->Release();
      }
    }
    // Let every clock-driven change land, then every stalled sink go.
    f.fc.Advance(1s);
    f.Out("\x1b\\\x18");  // end any open sequence so the last changes apply
    f.fc.Advance(1s);
    for (auto& l : clients) l.sink->Release();
    // Taken after the last output and the last clock step, since either can still change the
    // server's screen.
    std::string want = f.Describe();
    for (auto& l : clients) {
      ASSERT_TRUE(WaitIdle(*l.client));
      if (l.client->Done().IsClosed()) {
        base::Error err = l.client->Err();
        if (l.closedByUs && !err) continue;
        // An overflowing backlog and a forced change both end in an error that asks for a new
        // snapshot; other failures are not accepted here.
        EXPECT_TRUE(base::Is(err, ErrResnapshotRequired) || base::Is(err, ErrClosed))
            << "seed " << seed << ": " << err.message();
        continue;
      }
      Replay r = ReplayStream(l.sink->Data(), l.nonce);
      ASSERT_TRUE(r.e);
      EXPECT_EQ(r.e->describe(), want) << "seed " << seed << " nonce " << l.nonce;
    }
  }
}

// The same property through a real pty and the local reader: the pieces are
// whatever the pty and the reader's read-ahead make of the program's bursts,
// a client attaches while output flows, and one client's sink stalls.
TEST(Property, RealPtyOutputReplaysToTheServerScreen) {
  constexpr int kLines = 4000;
  // Must equal the shell loop's output byte for byte: \347\225\214 in the printf is the same
  // character as \xe7\x95\x8c here. The stty -opost keeps the pty from turning the final \n into
  // another \r\n.
  std::string want;
  for (int i = 0; i < kLines; i++) {
    want += "\x1b[3" + std::to_string(i % 8) + "mline " + std::to_string(i) + " \x1b[0m\x1b]2;t" + std::to_string(i) +
            "\x1b\\ wide \xe7\x95\x8c\r\n";
  }
  base::Cmd cmd;
  cmd.path = "/bin/sh";
  cmd.args = {"sh", "-c",
              "stty -opost; i=0; while [ $i -lt " + std::to_string(kLines) +
                  " ]; do printf '\\033[3%dmline %d \\033[0m\\033]2;t%d\\033\\\\ wide \\347\\225\\214\\r\\n' "
                  "$((i % 8)) $i $i; [ $((i % 700)) -eq 0 ] && sleep 0.02; i=$((i + 1)); done; sleep 0.2"};
  cmd.env = {"PATH=/usr/bin:/bin"};
  auto l = term::Terminal::NewLocal(std::move(cmd), {term::WithSize({24, 80, 0, 0})});
  ASSERT_TRUE(l) << l.error().message();
  // Fetched before the move below hands the terminal to the mux; the test needs it later to start
  // the reader.
  term::Terminal* local = l->get();
  auto m = Terminal::New(std::move(*l));
  auto first = std::make_shared<Sink>();
  auto stalled = std::make_shared<Sink>(3);
  auto c1 = m->RegisterClient(first, 1, {}).value();
  auto c2 = m->RegisterClient(stalled, 2, {}).value();
  // Started after both registrations, so these two clients see the program's output from its first
  // byte and can be compared with the whole of it.
  local->Start();
  // Attach a third client once some output went by.
  for (int i = 0; i < 10000 && first->Data().size() < 20000; i++) std::this_thread::sleep_for(1ms);
  auto late = std::make_shared<Sink>();
  auto c3 = m->RegisterClient(late, 3, {}).value();
  stalled->Release();
  // Done closes when the program's output has ended, so the screen described next is the final
  // one.
  ASSERT_TRUE(m->Done().WaitFor(30s));
  std::string screen;
  m->Inspect([&](term::Terminal& t) { screen = t.Emulator()->describe(); });
  struct Watched {
    std::shared_ptr<Client> c;
    std::shared_ptr<Sink> sink;
    int nonce;
  };
  for (const Watched& w : {Watched{c1, first, 1}, Watched{c2, stalled, 2}, Watched{c3, late, 3}}) {
    const auto& [c, sink, nonce] = w;
    SCOPED_TRACE(nonce);
    ASSERT_TRUE(WaitIdle(*c));
    ASSERT_FALSE(c->Done().IsClosed()) << c->Err().message();
    Replay r = ReplayStream(sink->Data(), uint64_t(nonce));
    ASSERT_TRUE(r.e);
    EXPECT_EQ(r.e->describe(), screen);
    if (nonce != 3) {
      // Compared inside EXPECT_TRUE, so a mismatch prints the short message and not two very long
      // strings.
      EXPECT_TRUE(r.plainAfterSnapshot == want) << "the stream differs from the program's output";
    } else {
      // The late client got the earlier output in its snapshot, so its plain bytes can only be the
      // tail of the program's output.
      EXPECT_TRUE(want.ends_with(r.plainAfterSnapshot));
    }
  }
  m->Close();
}

}  // namespace
}  // namespace blocks::terminal::internal::mux
