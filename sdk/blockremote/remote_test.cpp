/*
 * Runs a remote block client against a block server started by the test and checks both sides:
 * what the caller gets back and which requests the server recorded. The fixture dials the server,
 * discovers its creators and keeps the echo creator; tests make blocks through it, send events
 * from the server and read the resulting actions from the channel given to SetEmitter. A replaced
 * process is played by a second server whose connection is handed to RebindNewProcess. Snapshot
 * and restore tests change the server with options or an interceptor that runs ahead of the echo
 * block. Teardown expects an empty scratch directory, so fixture tests also check that the client
 * cleaned up.
 */
#include "sdk/blockremote/remote.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs/removetree.h"
#include "base/log.h"
#include "sdk/apitypes/control.h"
#include "sdk/block/api/errors.h"
#include "sdk/blockserver/blockservertest/blockservertest.h"

namespace sdk::blockremote {
namespace {

namespace bst = ::sdk::blockserver::blockservertest;
namespace action = ::sdk::block::action;
namespace event = ::sdk::block::event;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// mkdtemp writes the chosen name over the X's in place, so it gets the string's own buffer. The
// caller owns the directory and has to remove it.
std::string scratchTemp() {
  std::string t = "/tmp/blockremote-test-XXXXXX";
  if (!::mkdtemp(t.data())) std::abort();
  return t;
}

// Lists directories as well as files, as paths relative to dir, and sorts them because directory
// iteration has no fixed order. If dir cannot be opened, ec takes the error and the list is empty,
// so an emptiness check also passes for a missing directory.
std::vector<std::string> filesBelow(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); it != std::filesystem::end(it); ++it) {
    out.push_back(std::filesystem::relative(it->path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The requests a block server got, by method.
std::vector<bst::Request> requestsOf(const bst::Server& srv, std::string_view method) {
  std::vector<bst::Request> out;
  for (auto& r : srv.Requests()) {
    if (r.Method == method) out.push_back(r);
  }
  return out;
}
// Keeps the order of the server's record, so tests can check sequences. A server set up through
// start already has the block_creator.list of its Discover in front; one reached only by
// RebindNewProcess begins empty.
std::vector<std::string> methodsOf(const bst::Server& srv) {
  std::vector<std::string> out;
  for (auto& r : srv.Requests()) out.push_back(r.Method);
  return out;
}

// An empty result means that nothing could be received within the limit. Tests that expect silence
// pass a short limit, since they wait it out in full.
std::optional<action::Action> recvAction(const base::Chan<action::Action>& ch, std::chrono::milliseconds limit = 10s) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), limit);
  auto a = ch.Recv(ctx);
  if (!a) return std::nullopt;
  return *a;
}

// For state that another thread changes without a signal. The condition is tried before the clock,
// so one that already holds costs no sleep.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A block server with the echo creator, a remote client on it and its
// creator; the scratch directories go into a directory of the test's own.
class RemoteBlocks : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = scratchTemp();
    start({});
  }
  // Sets up server, client and creator again from the given options; scratch_ must be set before.
  // The ASSERTs leave only this function, not the test that called it.
  void start(bst::Options o) {
    o.Creators.emplace(std::string(bst::kEchoCreator), bst::EchoCreator());
    srv_ = std::make_unique<bst::Server>(std::move(o));
    client_ = NewClient(dial(*srv_), {WithScratchDir(scratch_)});
    auto found = Discover(ctx_, client_);
    ASSERT_TRUE(found) << found.error().message();
    ASSERT_TRUE(found->Creators.contains(std::string(bst::kEchoCreator)));
    echo_ = found->Creators[std::string(bst::kEchoCreator)];
  }
  // A test may also call this by hand before a second start. The connections stay in dialled_, so
  // those of the first server then get CloseNow twice. client_ is null when a derived fixture
  // never got as far as making one.
  void TearDown() override {
    if (client_) client_->Close();
    for (auto& c : dialled_) c->CloseNow();
    // No call left a scratch directory behind.
    EXPECT_THAT(filesBelow(scratch_), ::testing::IsEmpty());
    (void)base::RemoveTree(scratch_);
  }
  // Each connection is kept in dialled_ so that teardown can close it even after the client has
  // moved to another one. EXPECT is used because ASSERT cannot return from a function with a
  // result.
  std::shared_ptr<bc::ControlClient> dial(const bst::Server& srv) {
    auto cfg = bc::NewConfig(srv.BaseURL(), srv.HTTP());
    EXPECT_TRUE(cfg) << cfg.error().message();
    auto c = (*cfg)->Control(ctx_);
    EXPECT_TRUE(c) << c.error().message();
    dialled_.push_back(*c);
    return *c;
  }
  // Casts to the concrete Block because the tests need remoteID. The result is null on failure, so
  // callers assert on it before use.
  std::shared_ptr<Block> create(const base::Context& ctx, block::Options options = {}) {
    auto b = echo_->Create(ctx, "plain", options);
    EXPECT_TRUE(b) << b.error().message();
    if (!b) return nullptr;
    return std::dynamic_pointer_cast<Block>(*b);
  }
  // Gives the result as JSON text, so the tests compare exact strings, field order included.
  base::Result<std::string> call(Block& b, std::string_view method, std::string_view args = "") {
    auto out = b.API().CallJSON(ctx_, method, args);
    if (!out) return base::Unexpected(out.error());
    return out->MarshalJSON();
  }
  // Everything the block server sent so far has been dispatched once this returns.
  void flush() {
    // The marker event has an ID of its own and is sent last, so its arrival shows that the
    // earlier ones were dispatched. This rests on events being dispatched in the order sent. It
    // does not show that a block's own channel was read.
    bt::BlockID id = ::sdk::apitypes::NewBlockID();
    auto [sub, unsub] = client_->subscribe(id);
    srv_->SendEvent(bt::BlockEvent{.BlockID = id, .Name = "sync"});
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
    EXPECT_TRUE(sub->events.Recv(ctx));
    unsub();
  }

  base::Context ctx_;
  std::string scratch_;
  // Members are destroyed in reverse order, so the creator, the client and the connections are
  // released before this server.
  std::unique_ptr<bst::Server> srv_;
  std::vector<std::shared_ptr<bc::ControlClient>> dialled_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<Creator> echo_;
};

::sdk::apitypes::ListedBlockCreator listed(std::string name, std::string title = "Title") {
  return {.Name = std::move(name),
          .Title = std::move(title),
          .Description = "A description.",
          .Flavors = {{.Name = "f", .Flavor = "x.f", .Title = "F", .Description = "An f."}}};
}

// The extra listings each carry a different defect or oddity. Discover still succeeds: it leaves
// out what it cannot use and reports that in Problems.
TEST_F(RemoteBlocks, DiscoverKeepsTheUsableCreators) {
  auto dup = listed(std::string(bst::kEchoCreator), "Second echo");
  // A title of nothing but white space counts as missing, as the expected problem "creator title
  // is required" shows.
  auto blank = listed("com.example.blank", " \t ");
  auto badSchema = listed("com.example.badschema");
  // A JSON Schema "type" must be a string or an array, so 7 does not decode. In a flavor's options
  // this costs the whole creator; in a method's input, below, only that method.
  badSchema.Flavors[0].OptionsSchema.text = R"({"type":7})";
  auto badMethod = listed("com.example.badmethod");
  badMethod.API.Methods["broken"] = {.Description = "x", .InputSchema = base::json::Raw{R"({"type":7})"}};
  badMethod.API.Methods["fine"] = {.Description = "y"};
  auto twice = listed("com.example.twice");
  twice.Flavors.push_back({.Name = "f", .Flavor = "x.f2", .Title = "F2", .Description = "Later."});
  // SetUp has already started a server without the extra listings, so that one is taken down
  // first. Teardown removed its scratch directory, hence the new one.
  TearDown();
  scratch_ = scratchTemp();
  start({.ExtraListed = {dup, blank, badSchema, badMethod, twice}});

  auto found = Discover(ctx_, client_);
  ASSERT_TRUE(found) << found.error().message();
  std::vector<std::string> names;
  for (auto& [n, _] : found->Creators) names.push_back(n);
  // Both com.example.blank and com.example.badschema are gone. The echo name appears once although
  // it was listed twice.
  EXPECT_THAT(names, ::testing::ElementsAre("com.example.badmethod", "com.example.echo", "com.example.twice"));
  std::vector<std::string> problems;
  for (auto& p : found->Problems) problems.push_back(p.message());
  // Four problems for five extra listings: the flavor name repeated in com.example.twice is not
  // reported.
  ASSERT_EQ(problems.size(), 4u) << ::testing::PrintToString(problems);
  EXPECT_EQ(problems[0], R"(creator "com.example.echo" left out: advertised more than once)");
  EXPECT_EQ(problems[1],
            R"(creator "com.example.blank" left out: invalid metadata for remote creator "com.example.blank": creator title is required)");
  EXPECT_THAT(problems[2],
              ::testing::StartsWith(R"(creator "com.example.badschema" left out: decoding options schema for com.example.badschema.f: )"));
  EXPECT_THAT(problems[3], ::testing::StartsWith(R"(creator "com.example.badmethod": method "broken" left out: )"));

  // The first listing is the one kept; the rest of a creator with a broken
  // method is usable.
  auto echo = found->Creators["com.example.echo"];
  EXPECT_EQ(echo->Describe().Title, "Echo");
  EXPECT_TRUE(echo->DescribeAPI().Methods.contains("add"));
  auto bm = found->Creators["com.example.badmethod"];
  EXPECT_TRUE(bm->DescribeAPI().Methods.contains("fine"));
  EXPECT_FALSE(bm->DescribeAPI().Methods.contains("broken"));
  // A short name listed twice keeps the later listing.
  auto fl = found->Creators["com.example.twice"]->Flavors();
  ASSERT_EQ(fl.size(), 1u);
  EXPECT_EQ(fl["f"].Title, "F2");
  // Flavors gives a map of its own.
  fl.clear();
  EXPECT_EQ(found->Creators["com.example.twice"]->Flavors().size(), 1u);
}

// A missing client is refused when the creator is made, as an error, rather than at the first
// call.
TEST_F(RemoteBlocks, NewCreatorNeedsAClient) {
  auto c = NewCreator(nullptr, listed("x"));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "client is nil");
}

TEST_F(RemoteBlocks, CreateSendsTheListedFlavorAndTheIdentity) {
  auto unknown = echo_->Create(ctx_, "fancy", {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), R"(unknown remote flavor "fancy" for creator "com.example.echo")");
  // The flavor is looked up in the creator's own listing, so an unknown one fails before a request
  // goes out.
  EXPECT_TRUE(requestsOf(*srv_, "block.create").empty());

  auto plain = create(ctx_, block::Options::JSON(R"({"k":1})"));
  ASSERT_TRUE(plain);
  // The identity travels in the context, not as an argument of Create.
  const block::Identity who{::sdk::apitypes::NewSessionID(), ::sdk::apitypes::NewBlockID()};
  auto owned = create(block::WithIdentity(ctx_, who));
  ASSERT_TRUE(owned);
  auto creates = requestsOf(*srv_, "block.create");
  ASSERT_EQ(creates.size(), 2u);
  // The short name "plain" goes out as the listed flavor "com.example.echo.plain". Comparing the
  // whole text also checks what is absent: no IDs in the first request, no options in the second.
  EXPECT_EQ(creates[0].Args, R"({"flavor":"com.example.echo.plain","options":{"k":1}})");
  EXPECT_EQ(creates[1].Args, R"({"flavor":"com.example.echo.plain","session_id":")" + who.SessionID.String() +
                                 R"(","block_id":")" + who.BlockID.String() + R"("})");

  // Methods go to the hosted block; the result comes back as it was.
  EXPECT_EQ(call(*plain, "add", R"({"n":2})").value_or(""), R"({"count":2})");
  // Empty arguments reach the hosted block as an empty object.
  EXPECT_EQ(call(*plain, "echo").value_or(""), R"({"echo":{}})");
  EXPECT_NE(plain->remoteID(), owned->remoteID());
  EXPECT_TRUE(plain->Close().nil());
  EXPECT_TRUE(owned->Close().nil());
}

// A replaced plug-in process: the next method call makes the hosted block
// again, tells it the session attachment first, then calls the method, and
// the block's events keep reaching the same channel.
TEST_F(RemoteBlocks, ReplacedProcessMakesTheBlockAgain) {
  auto b = create(ctx_);
  ASSERT_TRUE(b);
  base::Chan<action::Action> ch;
  b->SetEmitter(ch);
  const event::SessionAttached attached{::sdk::apitypes::NewSessionID(), ::sdk::apitypes::NewBlockID()};
  // An error converts to true when it holds a failure, so false means the event was accepted. The
  // block has to remember this attachment for the replay below.
  EXPECT_FALSE(b->Event(attached));
  const bt::BlockID first = b->remoteID();

  // Plays the new process. It is not asked for its creators, so its record starts empty and the
  // exact sequence below holds.
  bst::Server next({.Creators = {{std::string(bst::kEchoCreator), bst::EchoCreator()}}});
  ASSERT_TRUE(client_->RebindNewProcess(dial(next)).nil());

  // Nothing to snapshot in the new process, and nothing is made for it.
  base::Error snap = b->Snapshot(ctx_, *fsx::DirFS(scratch_ + "/unused"));
  // The client itself refuses: the new server receives nothing for the old ID.
  EXPECT_EQ(snap, base::Error(ErrHostedBlockGone));
  EXPECT_TRUE(next.Requests().empty());

  // "attached" returns the attachment the hosted block knows of. It can match only if the replayed
  // event arrived before the method.
  auto got = call(*b, "attached");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, R"({"session_id":")" + attached.SessionID.String() + R"(","block_id":")" +
                      attached.BlockID.String() + R"("})");
  EXPECT_THAT(methodsOf(next), ::testing::ElementsAre("block.create", "block.event", "block.method"));
  EXPECT_NE(b->remoteID(), first);

  // "emit" makes the hosted block send an event named "said" with the arguments as payload. The
  // channel was set before the replacement, so delivery shows that the block now listens under its
  // new ID.
  ASSERT_TRUE(call(*b, "emit", R"({"x":1})"));
  auto a = recvAction(ch);
  ASSERT_TRUE(a);
  const auto* ev = std::get_if<action::RawEventAction>(&*a);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->Name, "said");
  EXPECT_EQ(ev->Payload.text, R"({"x":1})");
  EXPECT_TRUE(b->Close().nil());
  EXPECT_EQ(requestsOf(next, "block.close").size(), 1u);
}

// Callers that find the hosted block gone at once may each make one; one
// is kept and the others are closed again.
TEST_F(RemoteBlocks, ConcurrentCallersKeepOneNewBlock) {
  auto b = create(ctx_);
  ASSERT_TRUE(b);
  bst::Server next({.Creators = {{std::string(bst::kEchoCreator), bst::EchoCreator()}}});
  ASSERT_TRUE(client_->RebindNewProcess(dial(next)).nil());
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      if (call(*b, "add", R"({"n":1})")) ++ok;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), 4);
  // How many callers get as far as creating depends on timing, from 1 to 4. If three do, creates
  // is 3, two of those blocks must have been closed and one is left. The counts are taken before
  // b->Close(), which would add another block.close.
  const size_t creates = requestsOf(next, "block.create").size();
  EXPECT_GE(creates, 1u);
  EXPECT_EQ(requestsOf(next, "block.close").size(), creates - 1);
  EXPECT_EQ(next.Blocks(), 1u);
  EXPECT_TRUE(b->Close().nil());
}

TEST_F(RemoteBlocks, FailedReplayClosesTheNewBlock) {
  auto b = create(ctx_);
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->Event(event::SessionAttached{::sdk::apitypes::NewSessionID(), ::sdk::apitypes::NewBlockID()}));
  bst::Server next({.Creators = {{std::string(bst::kEchoCreator), bst::EchoCreator()}},
                    .Intercept = [](std::string_view method, std::string_view) -> base::Error {
                      // An error from the interceptor is sent as the answer to the method; an
                      // empty one lets the echo block handle it. Creating thus works and only the
                      // replay fails.
                      if (method == "block.event") return base::New("events refused");
                      return {};
                    }});
  ASSERT_TRUE(client_->RebindNewProcess(dial(next)).nil());
  // The method "count" is not sent once the replay has failed. A block that does not know its
  // session is closed again instead of being kept.
  auto got = call(*b, "count");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), ::testing::StartsWith("replaying session attachment: "));
  EXPECT_THAT(got.error().message(), HasSubstr("events refused"));
  EXPECT_THAT(methodsOf(next), ::testing::ElementsAre("block.create", "block.event", "block.close"));
  EXPECT_EQ(next.Blocks(), 0u);
  (void)b->Close();
}

// Without an earlier SessionAttached there is no block.event between create and method. The count
// is 0 because the new block begins with fresh state.
TEST_F(RemoteBlocks, NoAttachmentNoReplay) {
  auto b = create(ctx_);
  ASSERT_TRUE(b);
  bst::Server next({.Creators = {{std::string(bst::kEchoCreator), bst::EchoCreator()}}});
  ASSERT_TRUE(client_->RebindNewProcess(dial(next)).nil());
  EXPECT_EQ(call(*b, "count").value_or(""), R"({"count":0})");
  EXPECT_THAT(methodsOf(next), ::testing::ElementsAre("block.create", "block.method"));
  EXPECT_TRUE(b->Close().nil());
}

TEST_F(RemoteBlocks, ClosedByItsHostedBlock) {
  auto b = create(ctx_);
  ASSERT_TRUE(b);
  base::Chan<action::Action> ch;
  b->SetEmitter(ch);
  // The server's notice that the hosted block has ended reaches the session as a CloseAction.
  srv_->SendEvent(bt::Closed{b->remoteID()});
  auto a = recvAction(ch);
  ASSERT_TRUE(a);
  EXPECT_TRUE(std::holds_alternative<action::CloseAction>(*a));
  // The forwarder has ended and left the client.
  EXPECT_TRUE(waitFor([&] { return client_->subscribedBlocks() == 0; }));
  // With the hosted block already gone, Close succeeds without a request, and Snapshot reports
  // ErrHostedBlockGone.
  EXPECT_TRUE(b->Close().nil());
  EXPECT_TRUE(requestsOf(*srv_, "block.close").empty());
  EXPECT_EQ(b->Snapshot(ctx_, *fsx::DirFS(scratch_ + "/unused")), base::Error(ErrHostedBlockGone));
}

TEST_F(RemoteBlocks, CheckpointGetsThroughAFullQueue) {
  auto b = create(ctx_);
  ASSERT_TRUE(b);
  base::Chan<action::Action> ch;  // nobody reads yet: the forwarder waits on it
  b->SetEmitter(ch);
  const bt::BlockID id = b->remoteID();
  // More events than the queue holds. Those that find it full are dropped, while the checkpoint
  // sent after them has to arrive all the same.
  for (int i = 0; i < 20; ++i) srv_->SendEvent(bt::BlockEvent{.BlockID = id, .Name = "e" + std::to_string(i)});
  srv_->SendEvent(bt::Action{.BlockID = id, .Action = action::JSONAction(action::CheckpointAction{})});
  // Everything must be dispatched while nobody reads. If reading began earlier, places would come
  // free and more than nine events could get through.
  flush();
  int events = 0;
  bool checkpoint = false;
  while (!checkpoint) {
    auto a = recvAction(ch);
    ASSERT_TRUE(a) << "no checkpoint after " << events << " events";
    if (std::holds_alternative<action::CheckpointAction>(*a)) checkpoint = true;
    else ++events;
  }
  // The queue's eight places and the one being delivered; the rest dropped.
  EXPECT_LE(events, 9);
  EXPECT_TRUE(b->Close().nil());
}

// The session's channel replaced while an action waits on the old one:
// the action goes to the new one.
TEST_F(RemoteBlocks, ReplacedChannelGetsTheWaitingAction) {
  auto b = create(ctx_);
  ASSERT_TRUE(b);
  // Nobody reads from first, so the event stays undelivered until the channel is replaced.
  base::Chan<action::Action> first, second;
  b->SetEmitter(first);
  srv_->SendEvent(bt::BlockEvent{.BlockID = b->remoteID(), .Name = "waiting"});
  flush();
  b->SetEmitter(second);
  auto a = recvAction(second);
  ASSERT_TRUE(a);
  const auto* ev = std::get_if<action::RawEventAction>(&*a);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->Name, "waiting");
  // The action was moved and not copied: the old channel stays silent for the short limit.
  EXPECT_FALSE(recvAction(first, 100ms));
  EXPECT_TRUE(b->Close().nil());
}

// A close action and the closed notice for the same block must give the session one CloseAction,
// after whatever was waiting before them.
TEST_F(RemoteBlocks, CloseAndClosedInOneWake) {
  auto b = create(ctx_);
  ASSERT_TRUE(b);
  base::Chan<action::Action> ch;
  b->SetEmitter(ch);
  const bt::BlockID id = b->remoteID();
  // Keeps the forwarder busy on the unread channel so that the three messages after it pile up and
  // are found together.
  srv_->SendEvent(bt::BlockEvent{.BlockID = id, .Name = "held"});
  srv_->SendEvent(bt::Action{.BlockID = id, .Action = action::JSONAction(action::CheckpointAction{})});
  srv_->SendEvent(bt::Action{.BlockID = id, .Action = action::JSONAction(action::CloseAction{})});
  srv_->SendEvent(bt::Closed{id});
  flush();
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    auto a = recvAction(ch);
    ASSERT_TRUE(a);
    got.push_back(action::KindOf(*a).name());
  }
  // The order is that of sending: event, checkpoint, close. The receive after this checks that no
  // second close follows.
  EXPECT_EQ(got, (std::vector<std::string>{typeid(action::RawEventAction).name(), typeid(action::CheckpointAction).name(),
                                           typeid(action::CloseAction).name()}));
  EXPECT_TRUE(waitFor([&] { return client_->subscribedBlocks() == 0; }));
  EXPECT_FALSE(recvAction(ch, 100ms));
  EXPECT_TRUE(b->Close().nil());
  // The server had already said the block was closed, so Close has nothing to ask of it.
  EXPECT_TRUE(requestsOf(*srv_, "block.close").empty());
}

// A plug-in cannot speak for a client: a caller in its action is dropped
// before the session sees the action.
TEST_F(RemoteBlocks, PlantedCallerNeverReachesTheSession) {
  auto b = create(ctx_);
  ASSERT_TRUE(b);
  base::Chan<action::Action> ch;
  b->SetEmitter(ch);
  // Target, method and arguments are ordinary; the caller is the one field the client must take
  // out, and the rest of the action still goes through.
  action::RawAPIAction planted{.Caller = action::Caller{.ClientID = ::sdk::apitypes::NewClientID()},
                               .Target = ::sdk::apitypes::NewBlockID(),
                               .Method = "write",
                               .ID = 3,
                               .Args = base::json::Raw{"{}"}};
  srv_->SendEvent(bt::Action{.BlockID = b->remoteID(), .Action = action::JSONAction(planted)});
  auto a = recvAction(ch);
  ASSERT_TRUE(a);
  const auto* got = std::get_if<action::RawAPIAction>(&*a);
  ASSERT_NE(got, nullptr);
  EXPECT_FALSE(got->Caller.has_value());
  EXPECT_EQ(got->Method, "write");
  EXPECT_EQ(got->Target, planted.Target);
  EXPECT_TRUE(b->Close().nil());
}

TEST_F(RemoteBlocks, CloseOnce) {
  auto b = create(ctx_);
  ASSERT_TRUE(b);
  base::Error first = b->Close();
  EXPECT_TRUE(first.nil());
  // The second Close returns the remembered result. The single block.close below shows that it
  // sent nothing.
  EXPECT_EQ(b->Close(), first);
  EXPECT_EQ(requestsOf(*srv_, "block.close").size(), 1u);
  EXPECT_EQ(srv_->Blocks(), 0u);

  // A failed close is remembered as it is.
  auto c = create(ctx_);
  ASSERT_TRUE(c);
  // Closes the hosted block without the Block knowing, so that its own Close is answered with 404.
  ASSERT_FALSE(client_->CloseBlock(ctx_, c->remoteID()));
  base::Error failed = c->Close();
  ASSERT_TRUE(failed);
  EXPECT_EQ(base::StatusOf(failed), 404) << failed.message();
  EXPECT_EQ(c->Close(), failed);
  // Three requests: the close of b, the direct one through the client, and the first Close of c.
  // The second Close of c adds none.
  EXPECT_EQ(requestsOf(*srv_, "block.close").size(), 3u);
}

TEST_F(RemoteBlocks, SnapshotAndRestoreRoundTrip) {
  auto b = create(ctx_);
  ASSERT_TRUE(b);
  // The echo block saves its count as text in a file named "counter", so adding 5 must leave "5"
  // there.
  ASSERT_TRUE(call(*b, "add", R"({"n":5})"));
  const std::string saved = scratchTemp();
  auto sink = fsx::DirFS(saved);
  ASSERT_TRUE(b->Snapshot(ctx_, *sink).nil());
  EXPECT_EQ(sink->ReadFile("counter").value_or(""), "5");
  EXPECT_TRUE(b->Close().nil());

  const block::Identity who{::sdk::apitypes::NewSessionID(), ::sdk::apitypes::NewBlockID()};
  // The first block is closed by now, so a count of 5 can come only from the saved files.
  auto restored = echo_->Restore(block::WithIdentity(ctx_, who), "plain", {}, sink.get());
  ASSERT_TRUE(restored) << restored.error().message();
  auto rb = std::dynamic_pointer_cast<Block>(*restored);
  EXPECT_EQ(call(*rb, "count").value_or(""), R"({"count":5})");
  auto restores = requestsOf(*srv_, "block.restore");
  ASSERT_EQ(restores.size(), 1u);
  // The server is given a scratch copy under the configured directory, not the caller's own
  // directory.
  EXPECT_THAT(restores[0].Args, HasSubstr(R"("dir":")" + scratch_ + "/jov-block-restore-"));
  EXPECT_THAT(restores[0].Args, HasSubstr(who.SessionID.String()));
  EXPECT_TRUE(rb->Close().nil());
  (void)base::RemoveTree(saved);
}

// Null saved state is allowed. The request is still block.restore, but without a "dir", as no
// scratch directory is made.
TEST_F(RemoteBlocks, RestoreWithoutSavedFiles) {
  auto r = echo_->Restore(ctx_, "plain", block::Options::JSON(R"({"k":2})"), nullptr);
  ASSERT_TRUE(r) << r.error().message();
  auto restores = requestsOf(*srv_, "block.restore");
  ASSERT_EQ(restores.size(), 1u);
  EXPECT_EQ(restores[0].Args, R"({"flavor":"com.example.echo.plain","options":{"k":2}})");
  EXPECT_TRUE((*r)->Close().nil());
}

TEST_F(RemoteBlocks, RestoreFromATreeThatDoesNotCopy) {
  auto sinkLines = std::make_shared<base::MemorySink>();
  client_->SetLogger(base::Logger(base::LoggerOptions{.sink = sinkLines, .format = base::LogFormat::kJSON,
                                                      .timestamps = false}));
  const std::string saved = scratchTemp();
  // The copy refuses a link whatever it points to, so the target need not exist.
  ASSERT_EQ(::symlink("/etc/hostname", (saved + "/counter").c_str()), 0);
  auto tree = fsx::DirFS(saved);
  auto r = echo_->Restore(ctx_, "plain", {}, tree.get());
  // A copy that fails costs the saved state, not the block: the restore goes on and a warning is
  // logged.
  ASSERT_TRUE(r) << r.error().message();
  auto restores = requestsOf(*srv_, "block.restore");
  ASSERT_EQ(restores.size(), 1u);
  // The directory enters the request only after a complete copy, so a half-filled one is not
  // offered to the plug-in.
  EXPECT_THAT(restores[0].Args, ::testing::Not(HasSubstr("\"dir\"")));
  EXPECT_THAT(sinkLines->Text(), HasSubstr("restoring a hosted block from nothing: cannot copy its saved state"));
  EXPECT_THAT(sinkLines->Text(), HasSubstr("not a regular file"));
  EXPECT_TRUE((*r)->Close().nil());
  (void)base::RemoveTree(saved);
}

// Makes only the scratch directory. Each test starts a server with its own options before using
// echo_, which is null until then.
class RemoteBlocksWithout : public RemoteBlocks {
 protected:
  void SetUp() override { scratch_ = scratchTemp(); }
};

TEST_F(RemoteBlocksWithout, SnapshotMethod) {
  start({.NoSnapshot = true});
  auto b = create(ctx_);
  ASSERT_TRUE(b);
  const std::string saved = scratchTemp();
  // A server without the method counts as a block with nothing to save: the snapshot succeeds and
  // the sink stays empty.
  ASSERT_TRUE(b->Snapshot(ctx_, *fsx::DirFS(saved)).nil());
  EXPECT_THAT(filesBelow(saved), ::testing::IsEmpty());
  // The client learns that the method is missing from the answer, so one request does go out.
  EXPECT_EQ(requestsOf(*srv_, "block.snapshot").size(), 1u);
  EXPECT_TRUE(b->Close().nil());
  (void)base::RemoveTree(saved);
}

TEST_F(RemoteBlocksWithout, RestoreMethod) {
  start({.NoRestore = true});
  const std::string saved = scratchTemp();
  // The saved 9 is there so that the count of 0 below proves it was not used.
  ASSERT_TRUE(fsx::WriteFile(*fsx::DirFS(saved), "counter", "9").nil());
  const block::Identity who{::sdk::apitypes::NewSessionID(), ::sdk::apitypes::NewBlockID()};
  auto r = echo_->Restore(block::WithIdentity(ctx_, who), "plain", block::Options::JSON(R"({"k":3})"),
                          fsx::DirFS(saved).get());
  ASSERT_TRUE(r) << r.error().message();
  // The list request comes from start. The restore is tried first, and only its answer leads to an
  // ordinary create.
  EXPECT_THAT(methodsOf(*srv_), ::testing::ElementsAre("block_creator.list", "block.restore", "block.create"));
  // The create that stands in for the restore has to carry the same options and identity.
  EXPECT_EQ(requestsOf(*srv_, "block.create")[0].Args,
            R"({"flavor":"com.example.echo.plain","options":{"k":3},"session_id":")" + who.SessionID.String() +
                R"(","block_id":")" + who.BlockID.String() + R"("})");
  // A fresh block: the saved state is not used.
  auto rb = std::dynamic_pointer_cast<Block>(*r);
  EXPECT_EQ(call(*rb, "count").value_or(""), R"({"count":0})");
  EXPECT_TRUE(rb->Close().nil());
  (void)base::RemoveTree(saved);
}

// "not_found" with status 404 is an error of the block server, not a
// missing method.
TEST_F(RemoteBlocksWithout, NotFoundIsAnError) {
  start({.Intercept = [](std::string_view method, std::string_view) -> base::Error {
    if (method == "block.snapshot" || method == "block.restore") {
      return base::Errorf("{}: no such thing", block::api::ErrNotFound);
    }
    return {};
  }});
  auto b = create(ctx_);
  ASSERT_TRUE(b);
  const std::string saved = scratchTemp();
  base::Error snap = b->Snapshot(ctx_, *fsx::DirFS(saved));
  ASSERT_TRUE(snap);
  // Code and status can still be read from the error the caller gets, not just its text.
  EXPECT_EQ(base::CodeOf(snap), "not_found") << snap.message();
  EXPECT_EQ(base::StatusOf(snap), 404);
  ASSERT_TRUE(fsx::WriteFile(*fsx::DirFS(saved), "counter", "1").nil());
  auto r = echo_->Restore(ctx_, "plain", {}, fsx::DirFS(saved).get());
  // Falling back to a create here would silently lose the saved state. A 404 counts as a missing
  // method only when the code says so or is empty.
  ASSERT_FALSE(r);
  EXPECT_EQ(base::CodeOf(r.error()), "not_found");
  EXPECT_EQ(requestsOf(*srv_, "block.create").size(), 1u);  // only the first block's
  EXPECT_TRUE(b->Close().nil());
  (void)base::RemoveTree(saved);
}

// What the plug-in leaves in the scratch directory: nested files keep their
// paths; a link or a named pipe stops the copy, naming it, after what came
// before it.
TEST_F(RemoteBlocksWithout, HostileScratchTrees) {
  // The interceptor runs while the server handles a request and reads plant, which the test
  // changes between cases; both sides take this lock.
  std::mutex mu;
  std::string plant;  // "nested", "link" or "fifo"
  start({.Intercept = [&](std::string_view method, std::string_view args) -> base::Error {
    if (method != "block.snapshot") return {};
    bt::SnapshotInput in;
    if (base::Error err = base::json::Unmarshal(args, in)) return err;
    std::lock_guard l(mu);
    auto fs = fsx::DirFS(in.Dir);
    (void)fsx::WriteFile(*fs, "a_first", "1");
    if (plant == "nested") (void)fsx::WriteFile(*fs, "d1/d2/deep.txt", "deep");
    if (plant == "link") (void)::symlink("/etc/hostname", (in.Dir + "/b_link").c_str());
    // An ordinary open of a named pipe for reading waits for a writer, so a copy that tried it
    // could hang.
    if (plant == "fifo") (void)::mkfifo((in.Dir + "/b_fifo").c_str(), 0600);
    return {};
  }});
  auto b = create(ctx_);
  ASSERT_TRUE(b);
  // The names are chosen for their order. After the interceptor the echo block writes "counter";
  // the copy takes a_first, stops at b_link or b_fifo and never gets to counter. With "nested"
  // nothing stops it and all five entries arrive.
  struct Case {
    std::string plant;
    std::string want;  // empty: success
    std::vector<std::string> files;
  } cases[] = {
      {"nested", "", {"a_first", "counter", "d1", "d1/d2", "d1/d2/deep.txt"}},
      {"link", "copying hosted block snapshot: copy b_link: not a regular file", {"a_first"}},
      {"fifo", "copying hosted block snapshot: copy b_fifo: not a regular file", {"a_first"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plant);
    {
      // Released before Snapshot is called: the interceptor takes the same lock, and holding it
      // here would leave both waiting.
      std::lock_guard l(mu);
      plant = c.plant;
    }
    const std::string saved = scratchTemp();
    base::Error err = b->Snapshot(ctx_, *fsx::DirFS(saved));
    if (c.want.empty()) {
      EXPECT_TRUE(err.nil()) << err.message();
    } else {
      EXPECT_EQ(err.message(), c.want);
      EXPECT_TRUE(base::Is(err, fsx::ErrNotRegularFile));
    }
    // A failed snapshot does not undo what it has copied, so a_first remains in the sink.
    EXPECT_EQ(filesBelow(saved), c.files);
    (void)base::RemoveTree(saved);
  }
  EXPECT_TRUE(b->Close().nil());
}

// Deeper than a path can name: the copy fails, nothing crashes or hangs,
// and the scratch directory still goes.
TEST_F(RemoteBlocksWithout, DeepScratchTree) {
  start({.Intercept = [](std::string_view method, std::string_view args) -> base::Error {
    if (method != "block.snapshot") return {};
    bt::SnapshotInput in;
    if (base::Error err = base::json::Unmarshal(args, in)) return err;
    // Long names reach the bound in few levels.
    const std::string name(250, 'd');
    // Goes down one directory at a time by descriptor. Twenty names of 250 characters plus slashes
    // make about 5020 bytes, more than the 4096 that Linux takes in one path.
    int fd = ::open(in.Dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < 20 && fd >= 0; ++i) {
      (void)::mkdirat(fd, name.c_str(), 0700);
      const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      // The parent is closed before this, so one descriptor is held at any depth. A failed step
      // leaves -1, which ends the loop.
      fd = next;
    }
    if (fd >= 0) {
      const int f = ::openat(fd, "leaf", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (f >= 0) ::close(f);
      ::close(fd);
    }
    return {};
  }});
  auto b = create(ctx_);
  ASSERT_TRUE(b);
  const std::string saved = scratchTemp();
  base::Error err = b->Snapshot(ctx_, *fsx::DirFS(saved));
  ASSERT_TRUE(err);
  // The message can contain the very long path, so only its beginning is printed on failure.
  EXPECT_THAT(err.message(), ::testing::StartsWith("copying hosted block snapshot: ")) << err.message().substr(0, 300);
  EXPECT_TRUE(b->Close().nil());
  // Part of the deep tree may have been copied here, so removing it is checked and not ignored.
  EXPECT_TRUE(base::RemoveTree(saved).nil());
}

// The plug-in puts a link to another directory where the scratch directory
// was: nothing is read through it.
TEST_F(RemoteBlocksWithout, OpeningTheSwappedScratchDirectoryFails) {
  const std::string elsewhere = scratchTemp();
  ASSERT_TRUE(fsx::WriteFile(*fsx::DirFS(elsewhere), "secret", "s").nil());
  // Made under the same parent as the scratch directory, because rename cannot move a directory to
  // another file system.
  const std::string moved = scratchTemp();
  std::string scratchPath;
  start({.Intercept = [&](std::string_view method, std::string_view args) -> base::Error {
    if (method != "block.snapshot") return {};
    bt::SnapshotInput in;
    if (base::Error err = base::json::Unmarshal(args, in)) return err;
    // The name ends in random characters, so the request is the one place to learn it for the
    // exact message below.
    scratchPath = in.Dir;
    // The directory has to move away first, since symlink fails on a name that exists.
    if (::rename(in.Dir.c_str(), (moved + "/was").c_str()) != 0) return base::New("rename failed");
    if (::symlink(elsewhere.c_str(), in.Dir.c_str()) != 0) return base::New("symlink failed");
    return {};
  }});
  // The echo block then writes its counter through the link; the server
  // reads nothing through it.
  auto b = create(ctx_);
  ASSERT_TRUE(b);
  const std::string saved = scratchTemp();
  base::Error err = b->Snapshot(ctx_, *fsx::DirFS(saved));
  ASSERT_TRUE(err);
  // The client opens the path with O_DIRECTORY and O_NOFOLLOW. The link is then neither followed
  // nor accepted as a directory, and the open fails before a file is read.
  EXPECT_EQ(err.message(), "opening snapshot scratch directory: open " + scratchPath + ": not a directory");
  EXPECT_THAT(filesBelow(saved), ::testing::IsEmpty());
  // The link went with the scratch directory; what it pointed at stayed.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(scratchPath)));
  EXPECT_EQ(fsx::DirFS(elsewhere)->ReadFile("secret").value_or(""), "s");
  EXPECT_TRUE(b->Close().nil());
  for (const auto& d : {elsewhere, moved, saved}) (void)base::RemoveTree(d);
}

TEST_F(RemoteBlocksWithout, ScratchDirectoryCannotBeMade) {
  // A regular file as parent makes creating "/below" fail even for root, whom permissions would
  // not stop. It is unlinked at the end because teardown expects scratch_ to be empty.
  const std::string file = scratch_ + "/plain";
  ASSERT_TRUE(fsx::WriteFile(*fsx::DirFS(scratch_), "plain", "x").nil());
  // Built by hand because start would give the client scratch_ itself.
  srv_ = std::make_unique<bst::Server>(bst::Options{.Creators = {{std::string(bst::kEchoCreator), bst::EchoCreator()}}});
  client_ = NewClient(dial(*srv_), {WithScratchDir(file + "/below")});
  auto found = Discover(ctx_, client_);
  ASSERT_TRUE(found);
  echo_ = found->Creators[std::string(bst::kEchoCreator)];
  auto b = create(ctx_);
  ASSERT_TRUE(b);
  base::Error err = b->Snapshot(ctx_, *fsx::DirFS(scratch_ + "/unused"));
  EXPECT_THAT(err.message(), ::testing::StartsWith("creating scratch directory: "));
  // Unlike a failed copy of the saved state, a missing scratch directory fails the restore. In
  // both calls the error comes before a request is sent.
  auto r = echo_->Restore(ctx_, "plain", {}, fsx::DirFS(scratch_).get());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("creating scratch directory: "));
  EXPECT_TRUE(requestsOf(*srv_, "block.snapshot").empty());
  EXPECT_TRUE(requestsOf(*srv_, "block.restore").empty());
  EXPECT_TRUE(b->Close().nil());
  ::unlink(file.c_str());
}

// Without a shared file system only the block ID goes, and no directory is made.
TEST_F(RemoteBlocksWithout, SharedFileSystem) {
  // The missing snapshot method has to count as success on this path too, where no directory is
  // involved.
  srv_ = std::make_unique<bst::Server>(
      bst::Options{.Creators = {{std::string(bst::kEchoCreator), bst::EchoCreator()}}, .NoSnapshot = true});
  client_ = NewClient(dial(*srv_), {WithScratchDir(scratch_), WithoutSharedFS()});
  auto found = Discover(ctx_, client_);
  ASSERT_TRUE(found);
  echo_ = found->Creators[std::string(bst::kEchoCreator)];
  auto b = create(ctx_);
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->Snapshot(ctx_, *fsx::DirFS(scratch_ + "/unused")).nil());
  auto snaps = requestsOf(*srv_, "block.snapshot");
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].Args, R"({"block_id":")" + b->remoteID().String() + R"("})");
  // A saved tree is passed, yet without a shared file system it is neither copied nor named in the
  // request.
  auto r = echo_->Restore(ctx_, "plain", {}, fsx::DirFS(scratch_).get());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(requestsOf(*srv_, "block.restore")[0].Args, ::testing::Not(HasSubstr("\"dir\"")));
  EXPECT_TRUE(b->Close().nil());
  EXPECT_TRUE((*r)->Close().nil());
}

TEST(IsMethodNotFound, OnlyTheMissingMethodAnswer) {
  using ::sdk::apitypes::ErrorCode;
  using ::sdk::apitypes::StreamResponseError;
  auto answer = [](std::string code, int status) {
    return base::MakeError<StreamResponseError>("1", ErrorCode(std::move(code)), "m", status);
  };
  EXPECT_TRUE(isMethodNotFound(answer("method_not_found", 404)));
  // The code alone is enough; the status does not have to be 404.
  EXPECT_TRUE(isMethodNotFound(answer("method_not_found", 0)));
  // An answer with no code is judged by its status, so an empty code with 404 counts and one with
  // 500 does not.
  EXPECT_TRUE(isMethodNotFound(answer("", 404)));
  // The answer is found inside a wrapping error as well.
  EXPECT_TRUE(isMethodNotFound(base::Errorf("calling: {}", answer("method_not_found", 404))));
  EXPECT_FALSE(isMethodNotFound(answer("not_found", 404)));
  EXPECT_FALSE(isMethodNotFound(answer("", 500)));
  // The same code and status on another type of error do not count: it has to be an answer from
  // the stream.
  EXPECT_FALSE(isMethodNotFound(base::WithCode(base::New("plain"), "method_not_found", 404)));
  // Snapshot asks this about its result before looking for a failure, so no error must give false.
  EXPECT_FALSE(isMethodNotFound(base::Error()));
}

}  // namespace
}  // namespace sdk::blockremote
