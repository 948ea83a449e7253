#include "base/text/format.h"
#include "internal/server/registry/registry_fixture.h"

namespace internal::server {
namespace {

using namespace testing;

std::string sid(const SessionID& id) { return R"("session_id":")" + id.String() + "\""; }
std::string bid(const BlockID& id) { return R"("block_id":")" + id.String() + "\""; }

TEST(SessionMethodArgs, Table) {
  SessionID id = apitypes::NewSessionID();
  std::string escaped = id.String();
  escaped.replace(0, 1, "\\u0073");
  struct Row {
    std::string args;
    std::string want;  // remaining arguments, or the error text
    bool ok;
  };
  const Row rows[] = {
      {"{" + sid(id) + R"(,"window_id": "w" })", R"({"window_id": "w"})", true},
      {"{" + sid(id) + "}", "{}", true},
      {"  {" + sid(id) + "}  ", "{}", true},
      {R"({"session_id":")" + escaped + R"(","x":1})", R"({"x":1})", true},
      // Repeated: the full decode reads each in turn, and the last one holds.
      {R"({"x":1,"session_id":"session:0190a0a0-0000-7000-8000-000000000001","session_id":")" + id.String() + "\"}",
       R"({"x":1})", true},
      {R"({"session_id":"a",)" + sid(id) + "}", "", false},
      {"", "session_id is required", false},
      {"{}", "session_id is required", false},
      {R"({"session_id":null})", "session_id is required", false},
      {R"({"session_id":"session:00000000-0000-0000-0000-000000000000"})", "session_id is required", false},
      {R"({"session_id":"window:0190a0a0-0000-7000-8000-000000000001"})",
       "session_id: session ID must start with \"session:\": \"window:0190a0a0-0000-7000-8000-000000000001\"", false},
      {"[]", "", false},
      {"{" + sid(id) + "} x", "", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.args);
    auto got = decodeSessionMethodArgs(r.args);
    ASSERT_EQ(bool(got), r.ok) << (got ? got->args : got.error().message());
    if (r.ok) {
      EXPECT_EQ(got->args, r.want);
      EXPECT_EQ(got->id, id);
    } else if (!r.want.empty()) {
      EXPECT_EQ(got.error().message(), r.want);
    }
  }
}

TEST(RequestSessionID, Kinds) {
  SessionID id = apitypes::NewSessionID();
  EXPECT_EQ(requestSessionID("").kind, RequestSessionID::Kind::absent);
  EXPECT_EQ(requestSessionID(R"({"session_id":null})").kind, RequestSessionID::Kind::absent);
  auto one = requestSessionID("{" + sid(id) + "}");
  EXPECT_EQ(one.kind, RequestSessionID::Kind::id);
  EXPECT_EQ(one.id, id);
  EXPECT_EQ(requestSessionID(R"({"session_id":5})").kind, RequestSessionID::Kind::malformed);
  EXPECT_EQ(requestSessionID(R"({"session_id":"session:x"})").kind, RequestSessionID::Kind::malformed);
  EXPECT_EQ(requestSessionID("{} x").kind, RequestSessionID::Kind::malformed);
  auto twice = requestSessionID(R"({"session_id":"session:0190a0a0-0000-7000-8000-000000000001",)" + sid(id) + "}");
  EXPECT_EQ(twice.kind, RequestSessionID::Kind::repeated);
  EXPECT_EQ(twice.id, id);  // the one routing reads, the last
  auto cased = requestSessionID(R"({"Session_ID":")" + id.String() + "\"}");
  EXPECT_EQ(cased.kind, RequestSessionID::Kind::id);
  auto to = requestToSessionID(R"({"session_id":"session:x","to_session_id":")" + id.String() + "\"}");
  EXPECT_EQ(to.kind, RequestSessionID::Kind::id);
  EXPECT_EQ(to.id, id);
}

TEST(BlockMethodInput, Decoding) {
  SessionID s = apitypes::NewSessionID();
  BlockID b = apitypes::NewBlockID();
  auto in = decodeBlockMethodInput("{" + sid(s) + "," + bid(b) + R"(,"method":"wr\u0069te","args":{"a":1}})");
  ASSERT_TRUE(in);
  EXPECT_EQ(in->SessionID, s);
  EXPECT_EQ(in->BlockID, b);
  EXPECT_EQ(in->Method, "write");
  EXPECT_EQ(in->Args.text, R"({"a":1})");
  auto noArgs = decodeBlockMethodInput("{" + sid(s) + R"(,"method":"x"})");
  ASSERT_TRUE(noArgs);
  EXPECT_TRUE(noArgs->Args.empty());
  std::string escaped = s.String();
  escaped.replace(0, 1, "\\u0073");
  auto esc = decodeBlockMethodInput(R"({"session_id":")" + escaped + "\"}");
  ASSERT_TRUE(esc);
  EXPECT_EQ(esc->SessionID, s);
  auto trailing = decodeBlockMethodInput("{} {}");
  ASSERT_FALSE(trailing);
  EXPECT_TRUE(trailing.error().message().starts_with(
      "netapi: unexpected trailing JSON in args for \"block.method\": invalid character '{' after top-level value"))
      << trailing.error().message();
  auto bad = decodeBlockMethodInput(R"({"method":5})");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("netapi: decoding args for \"block.method\": "));
}

TEST(BlockMethodAlias, Table) {
  auto isCreator = [](std::string_view c) { return c == "com.brindlewharf.terminal"; };
  base::Error notFound = base::MakeError<netapi::MethodNotFoundError>("x");
  auto ok = blockMethodAlias("com.brindlewharf.terminal.write", notFound, isCreator);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->first, "com.brindlewharf.terminal");
  EXPECT_EQ(ok->second, "write");
  EXPECT_FALSE(blockMethodAlias("com.other.write", notFound, isCreator));
  EXPECT_FALSE(blockMethodAlias("com.brindlewharf.terminal.", notFound, isCreator));
  EXPECT_FALSE(blockMethodAlias(".write", notFound, isCreator));
  EXPECT_FALSE(blockMethodAlias("com.brindlewharf.terminal.write", base::New("other"), isCreator));
}

TEST(InjectBlockMethod, Table) {
  EXPECT_EQ(*injectBlockMethod("", "write"), R"({"method":"write"})");
  EXPECT_EQ(*injectBlockMethod(" {} ", "write"), R"({"method":"write"})");
  EXPECT_EQ(*injectBlockMethod(R"({"a":1,"method":"evil","b":[2]})", "write"), R"({"method":"write","a":1,"b":[2]})");
  EXPECT_EQ(*injectBlockMethod(R"({"a":1})", "say \"hi\""), R"({"method":"say \"hi\"","a":1})");
  EXPECT_EQ(injectBlockMethod("null", "write").error().message(), "decoding block method body: expected object");
  EXPECT_TRUE(injectBlockMethod("{", "write").error().message().starts_with("decoding block method body: "));
}

TEST(BlockCreatorMismatch, Text) {
  BlockID b = apitypes::NewBlockID();
  base::Error err = base::MakeError<BlockCreatorMismatchError>("com.x.terminal", "write", b, "test.fake");
  EXPECT_EQ(err.message(),
            "com.x.terminal.write is for com.x.terminal blocks, but block " + b.String() + " is a test.fake block");
  EXPECT_EQ(base::CodeOf(err), "conflict");
}

TEST(BlockEventJSON, Table) {
  struct Row {
    std::string raw;
    std::string wantType;  // the decoded event's type, or the error's start
    bool ok;
  };
  const Row rows[] = {
      {R"({"type":"paste","payload":{"text":"hi"}})", "paste", true},
      {R"({"type":"focus"})", "focus", true},
      {R"({"type":"p\u0061ste","payload":{"text":"hi"}})", "paste", true},
      {R"({"type":"no_such","payload":{"x":1}})", "no_such", true},
      {R"({"type":"paste","payload":{"text":5}})", "decoding paste event payload: ", false},
      {R"({"type":""})", "event type is required", false},
      {R"({"payload":{}})", "event type is required", false},
      {R"({"type":"creator_changed","payload":[]})", "decoding creator_changed event payload: ", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.raw);
    auto got = DecodeBlockEventJSON(r.raw);
    ASSERT_EQ(bool(got), r.ok) << (got ? "" : got.error().message());
    if (r.ok) {
      ASSERT_TRUE(*got);
      EXPECT_EQ(event::TypeName(**got), r.wantType);
    } else {
      EXPECT_TRUE(got.error().message().starts_with(r.wantType)) << got.error().message();
    }
  }
  auto paste = DecodeBlockEventJSON(R"({"type":"paste","payload":{"text":"hi"}})");
  EXPECT_EQ(std::get<::sdk::block::input::PasteEvent>(**paste).Text, "hi");
  auto unknown = DecodeBlockEventJSON(R"({"type":"no_such","payload":{"x":1}})");
  EXPECT_EQ(std::get<event::UnknownEvent>(**unknown).Payload.text, R"({"x":1})");
  EXPECT_EQ(eventTypeName(event::Event(event::BlockClosed{})), "block_closed");
}

// ---------------------------------------------------------------- through a session

struct BlockFixture {
  Registry r;
  std::shared_ptr<Blocks> blocks = std::make_shared<Blocks>(r.s, base::Logger());
  netapi::Router router;
  BlockFixture() {
    r.s->Register(router);
    blocks->Register(router);
  }
  base::Result<netapi::Output> call(const base::Context& ctx, std::string method, std::string args) {
    return router.ServeAPI(ctx, netapi::Request{std::move(method), std::move(args)});
  }
};

TEST(BlockEvent, Table) {
  BlockFixture f;
  SessionPtr s = f.r.create();
  ASSERT_TRUE(s);
  BlockID b = s->View().Windows[0].FocusedBlockID;
  auto block = f.r.creator->made().at(0);
  SessionID gone = apitypes::NewSessionID();
  struct Row {
    std::string args;
    std::string err;  // empty: success
  };
  std::string head = "{" + sid(s->ID()) + "," + bid(b);
  const Row rows[] = {
      {head + R"(,"event":{"type":"paste","payload":{"text":"hi"}}})", ""},
      {head + R"(,"event":{"type":"focus"}})", ""},
      {head + R"(,"event":{"type":"p\u0061ste","payload":{"text":"esc"}}})", ""},
      {head + R"(,"event":{"type":"no_such"}})", "event type \"no_such\" is not supported by this server"},
      {head + R"(,"event":{"type":"block_closed"}})", "event type \"block_closed\" is sent only by the server, not by a client"},
      {head + R"(,"event":{"type":"session_view_changed"}})",
       "event type \"session_view_changed\" is sent only by the server, not by a client"},
      {head + R"(,"event":{"type":"paste","payload":{"text":5}}})",
       "netapi: decoding args for \"block.event\": decoding paste event payload: "},
      {head + "}", "event is required"},
      {"{" + sid(gone) + "}", "session " + gone.String() + " not found"},
      {head + "} x", "netapi: unexpected trailing JSON in args for \"block.event\": "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args);
    auto out = f.call({}, "block.event", row.args);
    if (row.err.empty()) {
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_EQ(*out->Encode(), "{}");
    } else {
      ASSERT_FALSE(out);
      EXPECT_TRUE(out.error().message().starts_with(row.err)) << out.error().message();
    }
  }
  ASSERT_TRUE(block->WaitEvents([](const auto& evs) {
    int pastes = 0;
    for (const auto& e : evs) pastes += std::holds_alternative<::sdk::block::input::PasteEvent>(e);
    return pastes == 2;
  }));
}

TEST(BlockMethod, RoutesToTheSessionAndChecksTheCreator) {
  BlockFixture f;
  SessionPtr s = f.r.create();
  BlockID b = s->View().Windows[0].FocusedBlockID;
  auto noBlock = f.call({}, "block.method", "{" + sid(s->ID()) + R"(,"method":"write"})");
  ASSERT_FALSE(noBlock);
  EXPECT_EQ(noBlock.error().message(), "block_id is required");
  EXPECT_TRUE(base::Is(noBlock.error(), netapi::ErrInvalidRequest));
  // The fake block has no methods: the session answers for it.
  auto missing = f.call({}, "block.method", "{" + sid(s->ID()) + "," + bid(b) + R"(,"method":"write"})");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(base::Is(missing.error(), netapi::ErrInvalidRequest)) << missing.error().message();
  // A creator method for another creator is refused before the session sees it.
  netapi::Request req{"block.method", *injectBlockMethod("{" + sid(s->ID()) + "," + bid(b) + "}", "write")};
  auto mismatch = f.blocks->serveMethod({}, req, "com.other.terminal");
  ASSERT_FALSE(mismatch);
  ASSERT_NE(base::As<BlockCreatorMismatchError>(mismatch.error()), nullptr);
  EXPECT_EQ(base::As<BlockCreatorMismatchError>(mismatch.error())->BlockCreator, "test.fake");
}

TEST(BlockClose, Table) {
  BlockFixture f;
  SessionPtr s = f.r.create({}, 2);
  auto view = s->View();
  BlockID first = view.Windows[0].FocusedBlockID;
  WindowID firstWindow = view.Windows[0].WindowID;
  auto both = f.blocks->close({}, {s->ID(), first, firstWindow, false, false});
  EXPECT_EQ(both.error().message(), "block_id and window_id are mutually exclusive");
  EXPECT_TRUE(base::Is(both.error(), session::ErrValidation));
  auto neither = f.blocks->close({}, {s->ID(), {}, {}, false, false});
  EXPECT_EQ(neither.error().message(), "block_id or window_id is required");
  auto keep = f.blocks->close({}, {s->ID(), first, {}, true, false});
  ASSERT_FALSE(keep);
  EXPECT_EQ(keep.error().message(), "cannot close the last block in window " + firstWindow.String());
  WindowID gone = apitypes::NewWindowID();
  auto noWindow = f.blocks->close({}, {s->ID(), {}, gone, false, false});
  EXPECT_TRUE(base::Is(noWindow.error(), session::ErrWindowNotFound));
  // The window need not be the active one (the second is).
  auto byWindow = f.blocks->close({}, {s->ID(), {}, firstWindow, false, false});
  ASSERT_TRUE(byWindow) << byWindow.error().message();
  EXPECT_EQ(byWindow->BlockID, first);
  EXPECT_EQ(s->View().Windows.size(), 1u);
  // A detached block: the revision stays.
  auto detached = s->NewBlock({}, kFlavor);
  ASSERT_TRUE(detached);
  uint64_t rev = s->currentViewRevision();
  auto closed = f.blocks->close({}, {s->ID(), detached->id, {}, true, false});
  ASSERT_TRUE(closed) << closed.error().message();
  EXPECT_EQ(closed->Revision, rev);
}

}  // namespace
}  // namespace internal::server
