/*
 * Pins the exact JSON of the control messages and how much damage their readers tolerate. Most
 * tests write a message and compare the whole text, or read text and check which members survived.
 * The tolerant and refusing cases are kept in separate tables, because a bad optional member must
 * be dropped while broken JSON or a wrongly typed required member must fail. An Error converts to
 * true when something failed, so EXPECT_FALSE around Unmarshal means the read succeeded. Later
 * tests cover stream frames, error texts and malformed input.
 */
#include "sdk/apitypes/control.h"

#include <gtest/gtest.h>

namespace sdk::apitypes {
namespace {

using base::json::Raw;

const std::string kToken = "-_-_AAEC-vv8ECAwfj_w_w";
constexpr std::string_view kClient = "client:01a10d99-0c06-7795-bf67-798ce4c36a33";

// Uses EXPECT rather than ASSERT because GoogleTest's fatal assertions return without a value and
// so do not compile in a function that returns one.
data::Secret Token() {
  data::Secret s;
  EXPECT_FALSE(s.UnmarshalText(kToken));
  return s;
}

// On failure this records the error and returns an empty string, so the caller's comparison fails
// as well instead of dereferencing a missing result.
template <class T>
std::string Write(const T& v) {
  auto out = base::json::Marshal(v);
  EXPECT_TRUE(out) << out.error().message();
  return out ? *out : std::string();
}

TEST(ControlHello, WriteAndRead) {
  ControlHello h;
  h.Type = "hello";
  // Everything but the type is at its zero value or absent, and such members are left out, not
  // written as null or 0.
  EXPECT_EQ(Write(h), R"({"type":"hello"})");
  h.ReconnectToken = Token();
  h.Client = ClientInfo{.Kind = ClientKind("cli"), .Name = "jov", .Version = "1.0"};
  h.APIRevision = 31;
  h.APIMinRevision = 2;
  std::string text = Write(h);
  EXPECT_EQ(text, R"({"type":"hello","reconnect_token":")" + kToken +
                      R"(","client":{"kind":"cli","name":"jov","version":"1.0"},"api_revision":31,"api_min_revision":2})");

  ControlHello back;
  ASSERT_FALSE(base::json::Unmarshal(text, back));
  EXPECT_EQ(back.Type, "hello");
  EXPECT_EQ(back.ReconnectToken, Token());
  ASSERT_TRUE(back.Client);
  EXPECT_EQ(back.Client->Name, "jov");
  EXPECT_EQ(back.Client->Kind, ClientKind("cli"));
  EXPECT_EQ(back.APIRevision, 31u);
  EXPECT_EQ(back.APIMinRevision, 2u);
  // Writing the copy again compares every member at once, including those not checked one by one
  // above, such as the client's version.
  EXPECT_EQ(Write(back), text);
}

// Every row must read without error; what varies is which optional members survive. Revisions fall
// back to 0, while the token and the client become absent.
TEST(ControlHello, TolerantReading) {
  // Worked rows: 4294967295 is the largest 32-bit value and is kept, while 4294967296 reads as 0.
  // Member names match in any case, so API_Revision gives 9. Of two api_revision members, 3 then
  // 5, the last one wins. An empty client object counts as a client, but one whose name is a
  // number is dropped.
  struct Case {
    std::string json;
    std::string type;
    bool token, client;
    uint32_t rev, min;
  } cases[] = {
      {R"({"type":"hello","api_revision":-1,"api_min_revision":"3","client":5,"reconnect_token":"nope"})", "hello",
       false, false, 0, 0},
      {R"({"type":"hello","api_revision":4294967295,"api_min_revision":4294967296})", "hello", false, false,
       4294967295u, 0},
      {R"({"type":"hello","api_revision":1.5,"api_min_revision":1e1})", "hello", false, false, 0, 0},
      {R"({"type":"hello","api_revision":null,"api_min_revision":{"x":1},"client":null})", "hello", false, false,
       0, 0},
      {R"({"type":"hello","api_revision":[7],"client":[],"reconnect_token":7})", "hello", false, false, 0, 0},
      {R"({"type":"hello","reconnect_token":")" + kToken + R"(==","client":{}})", "hello", true, true, 0, 0},
      {R"({"TYPE":"hello","API_Revision":9,"Reconnect_Token":")" + kToken + R"("})", "hello", true, false, 9, 0},
      {R"({"type":"hello","api_revision":3,"api_revision":5,"extra":{"deep":[1,2,3]}})", "hello", false, false, 5,
       0},
      {R"({"type":"hello","client":{"name":5}})", "hello", false, false, 0, 0},
      {R"({"api_revision":3})", "", false, false, 3, 0},
      {R"({"type":null})", "", false, false, 0, 0},
  };
  for (const auto& c : cases) {
    ControlHello h;
    base::Error err = base::json::Unmarshal(c.json, h);
    // The input is part of the message because the rows share one loop, and a fatal failure here
    // ends the test without running the later rows.
    ASSERT_FALSE(err) << c.json << ": " << err.message();
    EXPECT_EQ(h.Type, c.type) << c.json;
    EXPECT_EQ(!h.ReconnectToken.IsZero(), c.token) << c.json;
    EXPECT_EQ(h.Client.has_value(), c.client) << c.json;
    EXPECT_EQ(h.APIRevision, c.rev) << c.json;
    EXPECT_EQ(h.APIMinRevision, c.min) << c.json;
  }
}

// Tolerance ends where the text is not one complete JSON object. Even the optional client must be
// well formed, since its extent has to be found before its content can be ignored.
TEST(ControlHello, Refusals) {
  const char* inputs[] = {
      R"({"type":5})",
      R"({"type":"hello")",
      R"({"type":"hello"} x)",
      R"({"type":"hello","client":{"name":})",
      "[]",
      "",
  };
  for (const char* in : inputs) {
    ControlHello h;
    h.Type = "kept";
    EXPECT_TRUE(base::json::Unmarshal(in, h)) << in;
  }
}

TEST(ControlWelcome, NewAndWrite) {
  ControlWelcome w = NewControlWelcome();
  // 1048576 is 1 << 20, the default limit. It is spelled out so that changing the constant shows
  // up here as a change on the wire.
  EXPECT_EQ(Write(w), R"({"type":"welcome","protocol":"jov.control.v1","limits":{"max_message_bytes":1048576}})");

  // An engaged but empty optional is different from an absent one: omitempty drops only the
  // latter, so [] is written here.
  w.Features = std::vector<std::string>{};
  EXPECT_EQ(Write(w),
            R"({"type":"welcome","protocol":"jov.control.v1","limits":{"max_message_bytes":1048576},"features":[]})");

  w.Client = ControlWelcomeClient{*ParseClientID(kClient), Token(), true};
  w.Carriers.push_back(Carrier{"quic", 4433, {"h3"}});
  w.Features = std::vector<std::string>{"a"};
  w.APIRevision = 31;
  w.APIServerRevision = 31;
  // Zero on purpose: api_min_revision is omitted from the expected text, although the other two
  // revisions are written.
  w.APIMinRevision = 0;
  std::string text = Write(w);
  EXPECT_EQ(text, R"({"type":"welcome","protocol":"jov.control.v1","limits":{"max_message_bytes":1048576},)"
                  R"("carriers":[{"carrier":"quic","port":4433,"alpn":["h3"]}],)"
                  R"("client":{"id":"client:01a10d99-0c06-7795-bf67-798ce4c36a33","reconnect_token":")" +
                      kToken + R"(","resumed":true},"features":["a"],"api_revision":31,"api_server_revision":31})");

  ControlWelcome back;
  ASSERT_FALSE(base::json::Unmarshal(text, back));
  // The omitted api_min_revision reads back as 0 and is omitted again, so the two texts match.
  EXPECT_EQ(Write(back), text);
  ASSERT_TRUE(back.Client);
  EXPECT_EQ(back.Client->ReconnectToken, Token());
  EXPECT_TRUE(back.Client->Resumed);
}

TEST(ControlWelcome, TolerantReading) {
  // Left without its closing brace: each row supplies more members, starting with a comma, and the
  // loop adds the brace. The required members are valid throughout, so only the optional ones are
  // under test.
  const std::string head = R"({"type":"welcome","protocol":"jov.control.v1","limits":{"max_message_bytes":65536})";
  // Lists are filtered element by element. Of null, port 70000 and a carrier with only a name, two
  // remain, because 70000 does not fit 16 bits while null and missing members read as defaults.
  // Likewise [null,{}] yields one feature, the empty string. A client is kept or dropped whole, so
  // an id with the window prefix loses it.
  struct Case {
    std::string members;
    size_t carriers;
    bool client;
    // Absent is expected both for a features value that is not an array and for a received [],
    // since the reader engages the list only when it has a name to put in it.
    std::optional<std::vector<std::string>> features;
    uint32_t rev;
  } cases[] = {
      {R"(,"carriers":[{"carrier":"quic","port":4433,"alpn":["h3"]},7])", 1, false, std::nullopt, 0},
      {R"(,"carriers":"none")", 0, false, std::nullopt, 0},
      {R"(,"carriers":[null,{"port":70000},{"carrier":"b"}])", 2, false, std::nullopt, 0},
      {R"(,"features":["a",1,"b"])", 0, false, std::vector<std::string>{"a", "b"}, 0},
      {R"(,"features":[])", 0, false, std::nullopt, 0},
      {R"(,"features":{"a":1})", 0, false, std::nullopt, 0},
      {R"(,"features":[null,{}])", 0, false, std::vector<std::string>{""}, 0},
      {R"(,"client":{"id":"client:01a10d99-0c06-7795-bf67-798ce4c36a33","reconnect_token":")" + kToken + R"("})", 0,
       true, std::nullopt, 0},
      {R"(,"client":{"id":"window:01a10d99-0c06-7795-bf67-798ce4c36a33"})", 0, false, std::nullopt, 0},
      {R"(,"client":{"reconnect_token":"short"})", 0, false, std::nullopt, 0},
      {R"(,"client":"x","api_revision":"31")", 0, false, std::nullopt, 0},
      {R"(,"client":null,"api_revision":31)", 0, false, std::nullopt, 31},
  };
  for (const auto& c : cases) {
    std::string json = head + c.members + "}";
    ControlWelcome w;
    base::Error err = base::json::Unmarshal(json, w);
    ASSERT_FALSE(err) << json << ": " << err.message();
    EXPECT_EQ(w.Type, "welcome");
    EXPECT_EQ(w.Limits.MaxMessageBytes, 65536);
    EXPECT_EQ(w.Carriers.size(), c.carriers) << json;
    EXPECT_EQ(w.Client.has_value(), c.client) << json;
    EXPECT_EQ(w.Features, c.features) << json;
    EXPECT_EQ(w.APIRevision, c.rev) << json;
  }

  // The table compares only the number of carriers; this reads one list again to check that the
  // survivor next to the bad element 7 kept its own values.
  ControlWelcome w;
  ASSERT_FALSE(base::json::Unmarshal(head + R"(,"carriers":[{"carrier":"quic","port":4433,"alpn":["h3"]},7]})", w));
  ASSERT_EQ(w.Carriers.size(), 1u);
  EXPECT_EQ(w.Carriers[0].Name, "quic");
  EXPECT_EQ(w.Carriers[0].Port, 4433);
  EXPECT_EQ(w.Carriers[0].ALPN, std::vector<std::string>{"h3"});
}

// Unlike the optional members, type, protocol and limits are decoded in their own types during the
// first pass, so a string or 1.5 as the message limit fails the whole welcome. The unfinished
// carriers array fails as broken JSON, not as a bad carrier.
TEST(ControlWelcome, Refusals) {
  const char* inputs[] = {
      R"({"type":"welcome","protocol":"jov.control.v1","limits":"big"})",
      R"({"type":"welcome","protocol":1,"limits":{}})",
      R"({"type":true})",
      R"({"type":"welcome","limits":{"max_message_bytes":"1"}})",
      R"({"type":"welcome","limits":{"max_message_bytes":1.5}})",
      R"({"type":"welcome","carriers":[)",
  };
  for (const char* in : inputs) {
    ControlWelcome w;
    EXPECT_TRUE(base::json::Unmarshal(in, w)) << in;
  }
}

TEST(ControlWelcomeClient, PrintingNeverShowsTheToken) {
  ControlWelcomeClient c{*ParseClientID(kClient), Token(), false};
  EXPECT_EQ(c.String(), "control client client:01a10d99-0c06-7795-bf67-798ce4c36a33");
  EXPECT_EQ(fmt::format("{}", c), c.String());
  // The plain text is 58 characters, so a width of 70 really pads it. This shows that a format
  // specification still goes through String() and does not bring in other members.
  EXPECT_EQ(fmt::format("{:>70}", c).find(kToken), std::string::npos);
  // The wire form always carries the token, zero or not.
  EXPECT_EQ(Write(ControlWelcomeClient{}), R"({"id":null,"reconnect_token":"AAAAAAAAAAAAAAAAAAAAAA"})");
}

TEST(StreamMessages, Write) {
  // An empty Raw stands for no payload and the member is left out, which differs from a payload of
  // null.
  EXPECT_EQ(Write(NewStreamRequest("1", "session.list", {})), R"({"type":"request","id":"1","method":"session.list"})");
  // The raw payload is written compactly: the spaces inside the braces are gone, while the value
  // is unchanged.
  EXPECT_EQ(Write(NewStreamRequest("a b", "session.view", Raw{R"({ "session_id" : null })"})),
            R"({"type":"request","id":"a b","method":"session.view","payload":{"session_id":null}})");

  // seq has no omit option in a response, so 0, meaning no event was queued before it, is still
  // written.
  EXPECT_EQ(Write(NewStreamResponse("1", 0, {})), R"({"type":"response","id":"1","seq":0})");
  StreamResponse ok = NewStreamResponse("1", 12, Raw{"[1,2]"});
  EXPECT_EQ(Write(ok), R"({"type":"response","id":"1","seq":12,"payload":[1,2]})");

  StreamResponse failed = NewStreamErrorResponse("2", 0, StreamError{ErrorCodeNotFound, "no block <x>", 404});
  EXPECT_EQ(Write(failed),
            R"({"type":"response","id":"2","seq":0,"error":{"code":"not_found","message":"no block \u003cx\u003e","status":404}})");

  StreamEvent ev = NewStreamEvent(1, Raw{R"({"type":"session_created","payload":{}})"});
  EXPECT_EQ(Write(ev), R"({"type":"event","seq":1,"payload":{"type":"session_created","payload":{}}})");

  // A frame omits its zero seq, unlike StreamResponse and StreamEvent. It is meant for reading,
  // and writing it does not reproduce either message exactly.
  EXPECT_EQ(Write(StreamFrame{}), R"({"type":""})");
  StreamRequest read;
  ASSERT_FALSE(base::json::Unmarshal(R"({"id":"1","method":"m"})", read));
  EXPECT_EQ(read.Type, "") << "reading must not invent a type the peer did not send";
  EXPECT_EQ(Write(ErrorResponse{"not allowed", {}, std::nullopt, false}), R"({"error":"not allowed"})");
  // Accounts present but empty is written as [], while the absent list in the line before leaves
  // no member at all.
  EXPECT_EQ(Write(ErrorResponse{"not allowed", ErrorCodeRefused, std::vector<std::string>{}, true}),
            R"({"error":"not allowed","code":"refused","accounts":[],"any_regular_account":true})");
}

// The texts are already in the writer's form, with members in declaration order and no spaces, so
// reading and writing must give back the same bytes.
TEST(StreamMessages, RoundTrip) {
  const char* texts[] = {
      R"({"type":"request","id":"7","method":"session.view","payload":{"session_id":"session:01a10d99-0c06-7795-bf67-798ce4c36a33"}})",
      R"({"type":"response","id":"7","seq":3,"payload":{"a":[true,null]}})",
      R"({"type":"response","id":"8","seq":0,"error":{"code":"added_later","message":"m","status":418}})",
      R"({"type":"event","seq":18446744073709551615,"payload":{"type":"x","payload":{}}})",
  };
  // All four must also read as a StreamFrame, even the request: its method has no field there and
  // is ignored.
  for (const char* t : texts) {
    StreamFrame f;
    ASSERT_FALSE(base::json::Unmarshal(t, f)) << t;
  }
  StreamRequest req;
  ASSERT_FALSE(base::json::Unmarshal(texts[0], req));
  EXPECT_EQ(Write(req), texts[0]);
  StreamResponse resp;
  ASSERT_FALSE(base::json::Unmarshal(texts[1], resp));
  EXPECT_EQ(Write(resp), texts[1]);
  StreamResponse failed;
  // The code added_later checks that an error code need not be a known one to be read and written
  // unchanged.
  ASSERT_FALSE(base::json::Unmarshal(texts[2], failed));
  EXPECT_EQ(Write(failed), texts[2]);
  StreamEvent ev;
  // This seq is 18446744073709551615, the largest uint64_t. It would not survive a detour through
  // a double, which cannot hold it exactly.
  ASSERT_FALSE(base::json::Unmarshal(texts[3], ev));
  EXPECT_EQ(Write(ev), texts[3]);
}

// A minimal payload type with one integer, so that a string in a, or an array instead of an
// object, is a decoding error.
struct Target {
  int a = 0;
  JOV_JSON_FIELDS(field(&Target::a, "a"))
};

TEST(StreamFrame, DecodeInto) {
  // The rows follow the order of the checks. With both a payload of 5 and an error object, the
  // error wins and a stays -1. A missing payload is fine for a response but refused for an event.
  // An unknown type is refused by DecodeInto, not while the frame itself is read.
  struct Case {
    std::string frame;
    std::string error;  // empty: success
    int a;              // the target's value afterwards (it starts at -1)
  } cases[] = {
      {R"({"type":"event","seq":1,"payload":{"a":4}})", "", 4},
      {R"({"type":"response","id":"1","seq":1,"payload":{"a":5}})", "", 5},
      {R"({"type":"response","id":"1","seq":1})", "", -1},
      {R"({"type":"response","id":"1","seq":1,"payload":{"a":5},"error":{"code":"not_found","message":"gone","status":404}})",
       R"(stream response "1" failed: gone (status=404 code=not_found))", -1},
      {R"({"type":"response","error":{"code":"internal","message":"boom","status":500}})",
       "stream response failed: boom (status=500 code=internal)", -1},
      {R"({"seq":1,"payload":{"a":4}})", "stream frame type is required", -1},
      {R"({"type":"event","seq":1})", "stream event payload is empty", -1},
      {R"({"type":"hello"})", R"(unknown stream frame type "hello")", -1},
      {R"({"type":"event","payload":{"a":"x"}})", "decoding stream event payload: ", -1},
      {R"({"type":"response","payload":[1]})", "decoding stream response payload: ", -1},
  };
  for (const auto& c : cases) {
    StreamFrame f;
    ASSERT_FALSE(base::json::Unmarshal(c.frame, f)) << c.frame;
    // -1 appears in no payload and is not the default 0, so an untouched target can be told from
    // one that was read or reset.
    Target t{-1};
    base::Error err = f.DecodeInto(t);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.frame << ": " << err.message();
    } else {
      ASSERT_TRUE(err) << c.frame;
      // Only the start is compared, because a payload error ends with the JSON reader's own
      // wording, which these rows leave open.
      EXPECT_EQ(err.message().substr(0, c.error.size()), c.error) << c.frame;
    }
    EXPECT_EQ(t.a, c.a) << c.frame;
  }

  StreamFrame unknown;
  unknown.Type = "pong";
  Target t;
  // The message also carries the quoted type, so callers must recognise the error with Is and not
  // by comparing text.
  EXPECT_TRUE(base::Is(unknown.DecodeInto(t), ErrUnknownStreamFrameType));

  StreamFrame failed;
  ASSERT_FALSE(base::json::Unmarshal(
      R"({"type":"response","id":"9","error":{"code":"session_not_found","message":"no such session","status":404}})",
      failed));
  base::Error err = failed.DecodeInto(t);
  // The typed error must come through DecodeInto unwrapped or findable by As, since callers need
  // its ID and code. The null check is fatal because the pointer is dereferenced next.
  const auto* re = base::As<StreamResponseError>(err);
  ASSERT_NE(re, nullptr);
  EXPECT_EQ(re->ID, "9");
  EXPECT_EQ(re->Code, ErrorCodeSessionNotFound);
  EXPECT_EQ(re->Status, 404);
  // CodeOf and StatusOf get these values from the overrides in StreamResponseError, without the
  // caller naming that class.
  EXPECT_EQ(base::CodeOf(err), "session_not_found");
  EXPECT_EQ(base::StatusOf(err), 404);
}

// A peer chooses both strings, so a 1 MiB value must not end up whole in an error message or a
// log.
TEST(StreamFrame, LongTypeAndIDAreShownByTheirStart) {
  const std::string mb(1 << 20, 'z');
  StreamFrame unknown;
  unknown.Type = "hello" + mb;
  Target t;
  // The excerpt holds 60 characters: the 5 of hello and 55 of the z's. The dots after the closing
  // quote mark the cut.
  EXPECT_EQ(unknown.DecodeInto(t).message(), R"(unknown stream frame type "hello)" + mb.substr(0, 55) + R"("...)");
  StreamFrame failed;
  failed.Type = "response";
  failed.ID = mb;
  failed.Error = StreamError{ErrorCode("odd"), "m", 0};
  // Here the ID is nothing but z's, so all 60 characters of the excerpt come from it.
  EXPECT_EQ(failed.ResponseError().message(),
            R"(stream response ")" + mb.substr(0, 60) + R"("... failed: m (status=0 code=odd))");
}

TEST(StreamFrame, ResponseErrorIgnoresType) {
  StreamFrame f;
  // With no error object the result is the empty Error, even though this frame has no type and
  // DecodeInto would refuse it.
  EXPECT_FALSE(f.ResponseError());
  f.Type = "event";
  // The quote inside the ID must come out escaped, so that the end of the ID stays recognisable in
  // the message.
  f.ID = "x\"y";
  f.Error = StreamError{ErrorCode("odd"), "m", 0};
  EXPECT_EQ(f.ResponseError().message(), R"(stream response "x\"y" failed: m (status=0 code=odd))");
}

TEST(ControlRevisionError, TextAndOutdated) {
  // The server's newest, 31, is just below the client's oldest, 32: the closest two ranges can be
  // without sharing a revision.
  ControlRevisionError server_old({0, 31}, {32, 40});
  EXPECT_EQ(server_old.Outdated(), "server");
  EXPECT_EQ(server_old.message(), "no common API revision: server speaks 0 to 31, client needs 32 to 40; update the server");
  // The reverse case: 31 is not below 0, so the client is named as the side to update.
  ControlRevisionError client_old({5, 31}, {0, 3});
  EXPECT_EQ(client_old.Outdated(), "client");
  EXPECT_EQ(client_old.message(), "no common API revision: server speaks 5 to 31, client needs 0 to 3; update the client");
}

// The inputs aim at the parser's limits: thousands of unclosed levels, invalid UTF-8, a lone
// surrogate, a control character and text cut off early. Each goes through all three readers.
TEST(ControlMessages, HostileInputNeverCrashes) {
  std::string deep(5000, '[');
  std::string deep_obj;
  for (int i = 0; i < 3000; ++i) deep_obj += R"({"a":)";
  // The input with an embedded NUL is built with its length, 17, because a constructor given only
  // the pointer would stop at the NUL.
  const std::string inputs[] = {
      R"({"type":"hello","client":)" + deep + "}",
      R"({"type":"hello","client":)" + deep_obj + "}",
      R"({"type":"hello","extra":)" + deep + "}",
      std::string("{\"type\":\"hel\xff\xfelo\"}"),
      std::string(R"({"type":"hello","reconnect_token":")") + std::string(1 << 20, 'A') + "\"}",
      R"({"type":"welcome","protocol":"jov.control.v1","limits":{},"features":)" + deep + "}",
      std::string("{\"type\":\"hello\0\"}", 17),
      "{\"type\":\"\\ud800\"}",
      "{\"type\":",
      "{",
      "\"",
      "\xff",
  };
  // Results are ignored here, since some inputs are readable and others not; the loop asks only
  // that every call returns.
  for (const auto& in : inputs) {
    ControlHello h;
    (void)base::json::Unmarshal(in, h);
    ControlWelcome w;
    (void)base::json::Unmarshal(in, w);
    StreamFrame f;
    // DecodeInto runs only on frames that were read, as its checks rely on the members being
    // filled in.
    if (!base::json::Unmarshal(in, f)) {
      Target t;
      (void)f.DecodeInto(t);
    }
  }
  ControlHello h;
  // Nesting this deep is an error even inside an optional member, so the client is not simply
  // dropped.
  EXPECT_TRUE(base::json::Unmarshal(R"({"type":"hello","client":)" + deep + "}", h));
  EXPECT_FALSE(base::json::Unmarshal(std::string("{\"type\":\"hel\xff\xfelo\"}"), h));
  // Invalid UTF-8 does not fail the read. Each of the two bad bytes becomes its own U+FFFD, which
  // is EF BF BD in UTF-8, hence the two triples.
  EXPECT_EQ(h.Type, "hel\xef\xbf\xbd\xef\xbf\xbdlo");
}

}  // namespace
}  // namespace sdk::apitypes
