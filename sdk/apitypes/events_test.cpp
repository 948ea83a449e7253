/*
 * Checks the JSON form of events by writing, reading and rewriting a table of them, then tries
 * looser input, refused input, refused output and the event listing. The fixtures come in pairs, a
 * function that builds a value and a macro that spells its JSON, and Catalogue() joins them into
 * cases. The round-trip test sends those cases through MarshalJSON, DecodeEvent and the general
 * JSON layer and compares exact bytes. It also records the variant index of the cases it sees, so
 * a payload record without a case makes the test fail.
 */
#include "sdk/apitypes/events.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/json/json.h"

namespace sdk::apitypes {
namespace {

using base::json::Raw;

// These IDs are macros, not constants, so that the compiler can join them with the raw string
// pieces around them in the expected JSON. SID and SID2 differ in their last digit alone, as do
// CID and CID2, so a test that mixes up two IDs of one kind shows a mismatch.
#define SID "session:01a10d99-0c06-7795-bf67-798ce4c36a33"
#define SID2 "session:01a10d99-0c06-7795-bf67-798ce4c36a34"
#define BID "block:01a10d99-0c06-7795-bf67-798ce4c36a35"
#define WID "window:01a10d99-0c06-7795-bf67-798ce4c36a36"
#define CID "client:01a10d99-0c06-7795-bf67-798ce4c36a37"
#define CID2 "client:01a10d99-0c06-7795-bf67-798ce4c36a38"

// The ID values are parsed from the same macros that the expected JSON uses, so the value and its
// text cannot drift apart. The result is dereferenced unchecked: the macros must stay valid IDs of
// the matching kind.
SessionID Sess() { return *ParseSessionID(SID); }
SessionID Sess2() { return *ParseSessionID(SID2); }
BlockID Block() { return *ParseBlockID(BID); }
WindowID Win() { return *ParseWindowID(WID); }
ClientID Client() { return *ParseClientID(CID); }
ClientID Client2() { return *ParseClientID(CID2); }

// Reads a time with its offset and fraction, both of which the expected JSON repeats. The text
// must be valid RFC 3339, since the result is not checked.
base::Time At(std::string_view text) { return *base::ParseRFC3339(text); }

// The value behind PEER. Change the two together, because the cases compare whole byte strings.
// The principal fields left unset here have no member in PEER.
Principal PeerPrincipal() {
  Principal p;
  p.Kind = PrincipalKindPeer;
  p.Transport = PrincipalTransportUnix;
  p.Display = "uid 501";
  p.UID = 501;
  p.GID = 20;
  p.PID = 4242;
  return p;
}
// The members stand in the order the writer gives them. UID, GID and PID are JSON numbers, not
// strings.
#define PEER R"({"kind":"peer","transport":"unix","display":"uid 501","uid":501,"gid":20,"pid":4242})"

// The value behind REQUESTER. It carries Client2(), not Client(), so in client_performed the
// client that acted and the one that asked have different IDs. Platform, version and label stay
// unset and are left out of the info object.
PerformRequester Requester() {
  PerformRequester r;
  r.ClientID = Client2();
  r.Info.Kind = ClientKindCLI;
  r.Info.Name = "jov";
  r.Principal = PeerPrincipal();
  return r;
}
// Built by joining literals: the raw piece ends with an open quote, CID2 supplies the ID text, and
// the next piece starts with the closing quote. PEER is a whole object, so it goes in without
// quotes.
#define REQUESTER R"({"client_id":")" CID2 R"(","info":{"kind":"cli","name":"jov"},"principal":)" PEER "}"

// The value behind VIEW, filled well beyond the required members to show their names and order.
// ConnectionState is lost, so ConnectionLostAt is set with it. The bare client_joined case below
// shows which members disappear when they are empty.
ClientView View() {
  ClientView v;
  v.ClientID = Client();
  v.Info.Kind = ClientKindApp;
  v.Info.Platform = ClientPlatformMacOS;
  v.Info.Name = "Jov.app";
  v.Info.Version = "1.6.0";
  v.Info.Label = "studio";
  v.Principal.Kind = PrincipalKindTailscale;
  v.Principal.Transport = PrincipalTransportTailscale;
  v.Principal.Display = "alice@example.com";
  v.Principal.RemoteAddr = "100.64.0.7:51234";
  v.Principal.UserID = "u123";
  v.Principal.LoginName = "alice@example.com";
  v.Principal.Node = "phone";
  v.Principal.Tags = {"tag:ci"};
  v.Principal.Path = {"tailscale"};
  v.ConnectedAt = At("2024-05-01T10:20:30.12+02:00");
  v.ConnectionState = ClientConnectionLost;
  v.ConnectionLostAt = At("2024-05-01T11:00:00Z");
  v.SessionIDs = {Sess(), Sess2()};
  return v;
}
// connected_at keeps its +02:00 offset and its two fraction digits. A writer that turned times
// into UTC or padded the fraction would fail here. session_ids follows the order of the vector.
#define VIEW                                                                                                    \
  R"({"client_id":")" CID                                                                                       \
  R"(","info":{"kind":"app","platform":"macos","name":"Jov.app","version":"1.6.0","label":"studio"},)"          \
  R"("principal":{"kind":"tailscale","transport":"tailscale","display":"alice@example.com",)"                   \
  R"("remote_addr":"100.64.0.7:51234","user_id":"u123","login_name":"alice@example.com","node":"phone",)"       \
  R"("tags":["tag:ci"],"path":["tailscale"]},"connected_at":"2024-05-01T10:20:30.12+02:00",)"                  \
  R"("connection_state":"lost","connection_lost_at":"2024-05-01T11:00:00Z","session_ids":[")" SID R"(",")" SID2 \
  R"("]})"

// Puts a session event into the session Sess(), the ID that IN_SESSION writes. A case for another
// session, such as the zero one, has to build its SessionEvent itself.
SessionEvent InSession(SessionEventPayload p) { return SessionEvent{Sess(), std::move(p)}; }
// Both arguments must be string literals, or macros that expand to them, because they are joined
// at compile time. The payload is inserted as JSON, without quotes. The three closing braces end
// the inner event, the outer payload and the outer envelope, in that order.
#define IN_SESSION(type, payload) \
  R"({"type":"session_event","payload":{"session_id":")" SID R"(","event":{"type":")" type R"(","payload":)" payload "}}}"

// One case of the table. The json text serves as expected output and as input, so it must be in
// the writer's own form: compact, members in the writer's order, empty optional members left out.
// Looser spellings belong in LenientReading.
struct RoundTrip {
  std::string name;
  Event event;
  std::string json;
};

// Builds the table afresh on each call. The order of cases does not matter, since coverage is
// checked by variant index, and a record may have several cases. A new payload record in either
// variant needs at least one entry here.
std::vector<RoundTrip> Catalogue() {
  std::vector<RoundTrip> cases;
  // Taking the event as an Event lets a case pass a plain payload record, which converts to the
  // matching variant alternative.
  auto add = [&](std::string name, Event ev, std::string json) {
    cases.push_back({std::move(name), std::move(ev), std::move(json)});
  };

  // Args holds JSON text and is embedded as an object. Written as an ordinary string it would come
  // out quoted and escaped.
  add("client_call_requested", ClientCallRequested{"c1", "home", "session.set_label", Raw{R"({"label":"x"})"}},
      R"({"type":"client_call_requested","payload":{"call_id":"c1","server":"home","method":"session.set_label","args":{"label":"x"}}})");
  // An empty Raw leaves the args member out altogether, rather than writing null or {}.
  add("client_call_requested without args", ClientCallRequested{"c1", "home", "server.status", {}},
      R"({"type":"client_call_requested","payload":{"call_id":"c1","server":"home","method":"server.status"}})");
  add("client_changed", ClientChanged{View()}, R"({"type":"client_changed","payload":{"client":)" VIEW "}}");
  {
    // The least a client view writes. The info object goes away when nothing in it is set, and so
    // do the connection state and the session list, but principal.display stays as an empty
    // string.
    ClientView bare;
    bare.ClientID = Client();
    bare.Principal.Kind = PrincipalKindAnonymous;
    bare.Principal.Transport = PrincipalTransportTCP;
    bare.ConnectedAt = At("2024-05-01T10:20:30Z");
    add("client_joined", ClientJoined{bare},
        R"({"type":"client_joined","payload":{"client":{"client_id":")" CID
        R"(","principal":{"kind":"anonymous","transport":"tcp","display":""},"connected_at":"2024-05-01T10:20:30Z"}}})");
  }
  add("client_left", ClientLeft{Client()}, R"({"type":"client_left","payload":{"client_id":")" CID R"("}})");
  // A zero ID in a required member is written as null and reads back as the zero ID. Optional ID
  // members behave differently and are left out, as in the bare client_perform_requested case.
  add("client_left zero", ClientLeft{}, R"({"type":"client_left","payload":{"client_id":null}})");
  {
    ClientPerformRequested p;
    p.CallID = "p1";
    p.Action = "pane.split";
    p.Args = Raw{R"({"direction":"right"})"};
    p.Origin = ActionOriginKey;
    p.SessionID = Sess();
    p.BlockID = Block();
    p.Requester = Requester();
    add("client_perform_requested", p,
        R"({"type":"client_perform_requested","payload":{"call_id":"p1","action":"pane.split","args":{"direction":"right"},"origin":"key","session_id":")" SID
        R"(","block_id":")" BID R"(","requester":)" REQUESTER "}}");
    // With args, origin, session and block unset, their members vanish. The requester stays, and
    // inside it the principal keeps its three empty strings while the empty info is dropped.
    ClientPerformRequested bare;
    bare.CallID = "p2";
    bare.Action = "x";
    bare.Requester.ClientID = Client2();
    add("client_perform_requested bare", bare,
        R"({"type":"client_perform_requested","payload":{"call_id":"p2","action":"x","requester":{"client_id":")" CID2
        R"(","principal":{"kind":"","transport":"","display":""}}}})");
  }
  // The error member follows the optional: present here with its code and message, and absent from
  // the next case, where the optional is empty.
  add("client_performed", ClientPerformed{Client(), "pane.split", Requester(), PerformOutcomeRefused,
                                          ClientCallError{ErrorCodeRefused, "no"}},
      R"({"type":"client_performed","payload":{"client_id":")" CID R"(","action":"pane.split","requester":)" REQUESTER
      R"(,"outcome":"refused","error":{"code":"refused","message":"no"}}})");
  add("client_performed ok", ClientPerformed{Client(), "a", Requester(), PerformOutcomePerformed, std::nullopt},
      R"({"type":"client_performed","payload":{"client_id":")" CID R"(","action":"a","requester":)" REQUESTER
      R"(,"outcome":"performed"}})");
  add("client_prompt_ended", ClientPromptEnded{"q1", PromptEndReasonTimeout},
      R"({"type":"client_prompt_ended","payload":{"call_id":"q1","reason":"timeout"}})");
  {
    Prompt pick;
    pick.Kind = PromptKindPick;
    pick.Title = "Branch";
    pick.Confirm = "Check out";
    pick.Multiple = true;
    // The first item sets all six members. The second sets the ID and title, and its JSON has just
    // those two, so a false selected is left out and not written as false.
    pick.Items = {PromptItem{"main", "main", "default", "branch", "ahead 1", true}, PromptItem{"dev", "dev"}};
    add("client_prompt_requested", ClientPromptRequested{"q2", "git.checkout", pick, 30000},
        R"({"type":"client_prompt_requested","payload":{"call_id":"q2","action":"git.checkout","prompt":{"kind":"pick","title":"Branch","confirm":"Check out","multiple":true,"items":[{"id":"main","title":"main","subtitle":"default","icon":"branch","detail":"ahead 1","selected":true},{"id":"dev","title":"dev"}]},"timeout_ms":30000}})");
    // An input prompt uses placeholder and value in place of items. Its empty action is left out,
    // but timeout_ms is written even when it is 0.
    Prompt input;
    input.Kind = PromptKindInput;
    input.Title = "Name";
    input.Placeholder = "feature/x";
    input.Value = "feat";
    add("client_prompt_requested input", ClientPromptRequested{"q3", "", input, 0},
        R"({"type":"client_prompt_requested","payload":{"call_id":"q3","prompt":{"kind":"input","title":"Name","placeholder":"feature/x","value":"feat"},"timeout_ms":0}})");
  }
  add("client_script_events_dropped", ClientScriptEventsDropped{Sess(), Client(), "com.brindlewharf.terminal.bell"},
      R"({"type":"client_script_events_dropped","payload":{"session_id":")" SID R"(","client_id":")" CID
      R"(","event_name":"com.brindlewharf.terminal.bell"}})");
  // Six positional values, three of them names that are easily swapped: event type first, then
  // after the two IDs the creator name and the block event name.
  add("event_dropped", EventDropped{"block_event", Sess(), Block(), "com.brindlewharf.terminal", "output", 2000000},
      R"({"type":"event_dropped","payload":{"event_type":"block_event","session_id":")" SID R"(","block_id":")" BID
      R"(","creator_name":"com.brindlewharf.terminal","block_event_name":"output","size":2000000}})");
  // An event that belongs to no session or block. The zero IDs and empty names are left out, where
  // client_left above writes null for its zero ID. The size remains.
  add("event_dropped server-wide", EventDropped{"hosts_changed", {}, {}, "", "", 70000},
      R"({"type":"event_dropped","payload":{"event_type":"hosts_changed","size":70000}})");
  add("hosts_changed", HostsChanged{"ab12"}, R"({"type":"hosts_changed","payload":{"hash":"ab12"}})");
  // The generation is 2^64 - 1, the largest 64-bit unsigned value. A number that passed through a
  // double on the way would become 18446744073709551616 and fail the byte comparison.
  add("keymap_changed beyond 2^53", KeymapChanged{18446744073709551615u, "h"},
      R"({"type":"keymap_changed","payload":{"generation":18446744073709551615,"hash":"h"}})");
  add("session_created", SessionCreated{ListedSession{Sess(), Label("brisk-otter")}},
      R"({"type":"session_created","payload":{"session":{"session_id":")" SID R"(","label":"brisk-otter"}}})");
  add("session_destroyed", SessionDestroyed{Sess()},
      R"({"type":"session_destroyed","payload":{"session_id":")" SID R"("}})");
  add("session_moved", SessionMoved{Sess(), Sess2()},
      R"({"type":"session_moved","payload":{"session_id":")" SID R"(","before_session_id":")" SID2 R"("}})");
  // A zero BeforeSessionID stands for the end of the list. It is written by leaving the member
  // out, so null does not appear here.
  add("session_moved to the end", SessionMoved{Sess(), {}},
      R"({"type":"session_moved","payload":{"session_id":")" SID R"("}})");
  {
    TailscaleStatusChanged ts;
    ts.State = TailscaleStateRunning;
    ts.DNSName = "studio.tail1234.ts.net";
    ts.Account.LoginName = "alice@example.com";
    ts.TailnetName = "example.com";
    ts.AllowTailnetMembers = true;
    ts.Tags = {"tag:jov"};
    ts.HTTPS = ServerTailscaleHTTPSStatus{TailscaleHTTPSAvailable, "https://studio.tail1234.ts.net"};
    ts.ControlURL = "https://hs.example.com";
    add("tailscale_status_changed", ts,
        R"({"type":"tailscale_status_changed","payload":{"state":"running","dns_name":"studio.tail1234.ts.net","account":{"login_name":"alice@example.com"},"tailnet_name":"example.com","allow_tailnet_members":true,"tags":["tag:jov"],"https":{"state":"available","url":"https://studio.tail1234.ts.net"},"control_url":"https://hs.example.com"}})");
    // allow_tailnet_members is written even when false, unlike the false flags of a prompt. The
    // unset account, tags and https objects are left out.
    TailscaleStatusChanged off;
    off.Error = "listener failed";
    off.State = TailscaleStateDisabled;
    add("tailscale_status_changed off", off,
        R"({"type":"tailscale_status_changed","payload":{"error":"listener failed","state":"disabled","allow_tailnet_members":false}})");
    // An https status with a state but no URL: the object is kept and its url member alone is
    // dropped.
    TailscaleStatusChanged login;
    login.State = TailscaleStateNeedsLogin;
    login.AuthURL = "https://login.example.com/a/b";
    login.HTTPS.State = TailscaleHTTPSPending;
    add("tailscale_status_changed login", login,
        R"({"type":"tailscale_status_changed","payload":{"state":"needs_login","auth_url":"https://login.example.com/a/b","allow_tailnet_members":false,"https":{"state":"pending"}}})");
  }

  // Session events, each inside session_event.
  add("active_window_changed", InSession(ActiveWindowChanged{Win()}),
      IN_SESSION("active_window_changed", R"({"window_id":")" WID R"("})"));
  // No active window is the zero window ID, which leaves the payload an empty object. The payload
  // member itself is still written.
  add("active_window_changed none", InSession(ActiveWindowChanged{}), IN_SESSION("active_window_changed", "{}"));
  add("block_closed", InSession(BlockClosed{Block()}), IN_SESSION("block_closed", R"({"block_id":")" BID R"("})"));
  add("block_created", InSession(BlockCreated{Block()}), IN_SESSION("block_created", R"({"block_id":")" BID R"("})"));
  add("block_event", InSession(BlockEvent{Block(), "com.brindlewharf.terminal", "title", Raw{R"({"title":"vim \u003ca\u0026b\u003e"})"}}),
      IN_SESSION("block_event",
                 R"({"block_id":")" BID
                 R"(","creator_name":"com.brindlewharf.terminal","name":"title","payload":{"title":"vim \u003ca\u0026b\u003e"}})"));
  // The creator name and the payload are optional in a block event. Empty ones are left out, while
  // the block ID and the event's name remain.
  add("block_event without fields", InSession(BlockEvent{Block(), "", "bell", {}}),
      IN_SESSION("block_event", R"({"block_id":")" BID R"(","name":"bell"})"));
  // The owner comes before the previous owner. Client() and Client2() differ, so swapping the two
  // members would show.
  add("block_owner_changed", InSession(BlockOwnerChanged{Block(), Client(), Client2(), BlockOwnerReasonTake}),
      IN_SESSION("block_owner_changed",
                 R"({"block_id":")" BID R"(","owner":")" CID R"(","previous":")" CID2 R"(","reason":"take"})"));
  add("block_owner_changed no owners", InSession(BlockOwnerChanged{Block(), {}, {}, {}}),
      IN_SESSION("block_owner_changed", R"({"block_id":")" BID R"("})"));
  // The time has nine fraction digits with a 1 in the last place. Rounding to microseconds or
  // milliseconds would lose it.
  add("client_connected", InSession(ClientConnected{Client(), PeerPrincipal(), At("2024-05-01T10:20:30.000000001Z")}),
      IN_SESSION("client_connected",
                 R"({"client_id":")" CID R"(","principal":)" PEER R"(,"connected_at":"2024-05-01T10:20:30.000000001Z"})"));
  add("client_connection_changed lost",
      InSession(ClientConnectionChanged{Client(), PeerPrincipal(), ClientConnectionLost, At("2024-05-01T10:20:31Z")}),
      IN_SESSION("client_connection_changed",
                 R"({"client_id":")" CID R"(","principal":)" PEER
                 R"(,"connection_state":"lost","connection_lost_at":"2024-05-01T10:20:31Z"})"));
  // The counterpart of the lost case: without a lost time the connection_lost_at member is absent.
  add("client_connection_changed back",
      InSession(ClientConnectionChanged{Client(), PeerPrincipal(), ClientConnectionConnected, std::nullopt}),
      IN_SESSION("client_connection_changed",
                 R"({"client_id":")" CID R"(","principal":)" PEER R"(,"connection_state":"connected"})"));
  add("client_disconnected", InSession(ClientDisconnected{Client(), PeerPrincipal()}),
      IN_SESSION("client_disconnected", R"({"client_id":")" CID R"(","principal":)" PEER "}"));
  // This record is written with no members, but the envelope still carries an empty object as its
  // payload.
  add("creator_changed", InSession(CreatorChanged{}), IN_SESSION("creator_changed", "{}"));
  add("session_label_changed", InSession(SessionLabelChanged{Label("work")}),
      IN_SESSION("session_label_changed", R"({"label":"work"})"));
  // The revision is 2^53 + 1, the first whole number a double cannot hold. Read through a double
  // it would become 9007199254740992.
  add("session_view_changed beyond 2^53", InSession(SessionViewChanged{9007199254740993u}),
      IN_SESSION("session_view_changed", R"({"revision":9007199254740993})"));
  add("window_closed", InSession(WindowClosed{Win()}), IN_SESSION("window_closed", R"({"window_id":")" WID R"("})"));
  // An empty label is written as an empty string. Here the member is kept, unlike the empty
  // optional strings of other records.
  add("window_created empty label", InSession(WindowCreated{Win(), Label()}),
      IN_SESSION("window_created", R"({"window_id":")" WID R"(","label":""})"));
  add("window_label_changed", InSession(WindowLabelChanged{Win(), Label("logs")}),
      IN_SESSION("window_label_changed", R"({"window_id":")" WID R"(","label":"logs"})"));
  // Built without InSession, which would fill in Sess(). The wrapper's zero session is written as
  // null, and the inner event is unaffected.
  add("session_event with zero session", SessionEvent{SessionID(), BlockClosed{Block()}},
      R"({"type":"session_event","payload":{"session_id":null,"event":{"type":"block_closed","payload":{"block_id":")" BID
      R"("}}}})");

  // Names this build does not know pass through.
  add("unknown", UnknownEvent{"server_renamed", Raw{R"({"name":"x","n":[1,2]})"}},
      R"({"type":"server_renamed","payload":{"name":"x","n":[1,2]}})");
  // For a name outside the catalogue no payload shape is assumed, so an array is as good as an
  // object.
  add("unknown with a non-object payload", UnknownEvent{"future", Raw{"[1,true,null]"}},
      R"({"type":"future","payload":[1,true,null]})");
  // Only the inner name is unknown here. The outer event is still a SessionEvent, and the
  // UnknownSessionEvent sits inside it with its session ID intact.
  add("unknown session event", InSession(UnknownSessionEvent{"window_pinned", Raw{R"({"pinned":true})"}}),
      IN_SESSION("window_pinned", R"({"pinned":true})"));
  return cases;
}

// Sends each case through both directions and both ways in, then checks that the table left no
// record out.
TEST(Events, EveryCatalogueEventRoundTrips) {
  std::set<std::string> seen;
  for (const auto& c : Catalogue()) {
    SCOPED_TRACE(c.name);
    auto written = JSONEvent(c.event).MarshalJSON();
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(*written, c.json);

    // Reads the expected text, not the text just written, so the reading half is judged against
    // the table even if the writing half went wrong.
    auto read = DecodeEvent(c.json);
    ASSERT_TRUE(read) << read.error().message();
    // Comparing the index first tells a payload decoded as the wrong record apart from one with
    // the right type and wrong contents.
    EXPECT_EQ(read->index(), c.event.index());
    EXPECT_TRUE(*read == c.event);
    // Writing the decoded value shows that reading lost nothing the writer would have put out.
    auto again = JSONEvent(*read).MarshalJSON();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, c.json);

    // The JSON layer's entry points give the same bytes.
    auto via = base::json::Marshal(JSONEvent(c.event));
    ASSERT_TRUE(via);
    EXPECT_EQ(*via, c.json);
    JSONEvent back;
    // Unmarshal returns an error, which tests true when something failed. ASSERT_FALSE therefore
    // demands success, here and with UnmarshalJSON below.
    ASSERT_FALSE(base::json::Unmarshal(c.json, back));
    EXPECT_TRUE(back == JSONEvent(c.event));

    // Session events share one alternative of Event, so they are recorded by the index of their
    // inner variant. BlockClosed, at inner index 1, gives "s1"; a server event such as
    // ClientChanged gives "e1"; an unknown session event gives "u14". Event is dereferenced
    // unchecked, so a case in Catalogue() must not hold a SessionEvent without one.
    if (const auto* se = std::get_if<SessionEvent>(&c.event)) {
      seen.insert(std::string(se->Event->index() < kSessionEventCount ? "s" : "u") +
                  std::to_string(se->Event->index()));
    } else {
      seen.insert("e" + std::to_string(c.event.index()));
    }
  }
  // Every record of both catalogues is among the cases.
  for (size_t i = 0; i < kServerEventCount; ++i) EXPECT_TRUE(seen.count("e" + std::to_string(i))) << i;
  // Counts up to kSessionEventCount, which leaves out UnknownSessionEvent. The index printed on
  // failure is the position of the missing record in the variant.
  for (size_t i = 0; i < kSessionEventCount; ++i) EXPECT_TRUE(seen.count("s" + std::to_string(i))) << i;
}

// Covers the two inner layers on their own, which the catalogue reaches only through a whole
// server event.
TEST(Events, SessionEnvelopeAndWrapperRoundTrip) {
  // SessionJSONEvent is the bare inner envelope: type and payload, with no session ID.
  SessionJSONEvent ev(BlockCreated{Block()});
  auto text = ev.MarshalJSON();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"type":"block_created","payload":{"block_id":")" BID R"("}})");
  SessionJSONEvent back;
  ASSERT_FALSE(back.UnmarshalJSON(*text));
  EXPECT_TRUE(back == ev);

  // SessionEvent by itself writes the payload of "session_event", that is, the session ID and the
  // inner envelope without the outer type.
  SessionEvent wrapper{Sess(), WindowClosed{Win()}};
  auto wtext = wrapper.MarshalJSON();
  ASSERT_TRUE(wtext);
  EXPECT_EQ(*wtext,
            R"({"session_id":")" SID R"(","event":{"type":"window_closed","payload":{"window_id":")" WID R"("}}})");
  SessionEvent wback;
  ASSERT_FALSE(wback.UnmarshalJSON(*wtext));
  EXPECT_TRUE(wback == wrapper);

  // Nested in another record, the envelope keeps its form.
  struct Holder {
    // Holder has a single JSON member, so the envelope is reached through the field mapping and
    // not by a direct call.
    JSONEvent ev;
    JOV_JSON_FIELDS(field(&Holder::ev, "ev"))
  };
  Holder h{JSONEvent(SessionDestroyed{Sess()})};
  auto htext = base::json::Marshal(h);
  ASSERT_TRUE(htext);
  EXPECT_EQ(*htext, R"({"ev":{"type":"session_destroyed","payload":{"session_id":")" SID R"("}}})");
  Holder hback;
  ASSERT_FALSE(base::json::Unmarshal(*htext, hback));
  EXPECT_TRUE(hback.ev == h.ev);
}

// What readers accept beyond the writer's own form.
TEST(Events, LenientReading) {
  // One accepted input, the value it must give and, optionally, its text when written again. Among
  // the rules shown: a null payload leaves a known record at its defaults but stays null for an
  // unknown name; member names match in any case, event names only exactly; an owner reason
  // outside the list is dropped, while a prompt end reason outside the list is kept.
  struct Case {
    std::string name;
    std::string json;
    Event want;
    std::string rewritten;  // empty: not checked
  } cases[] = {
      {"unknown without payload", R"({"type":"future"})", UnknownEvent{"future", Raw{"{}"}},
       R"({"type":"future","payload":{}})"},
      {"unknown payload kept as received", "{\"type\":\"future\", \"payload\": { \"a\" : [ 1 , 2 ] } }",
       UnknownEvent{"future", Raw{"{ \"a\" : [ 1 , 2 ] }"}}, R"({"type":"future","payload":{"a":[1,2]}})"},
      {"unknown null payload", R"({"type":"future","payload":null})", UnknownEvent{"future", Raw{"null"}},
       R"({"type":"future","payload":null})"},
      {"creator_changed without payload", R"({"type":"session_event","payload":{"session_id":")" SID
       R"(","event":{"type":"creator_changed"}}})",
       InSession(CreatorChanged{}), IN_SESSION("creator_changed", "{}")},
      {"creator_changed from any object", IN_SESSION("creator_changed", R"({"x":1,"y":{"z":[]}})"),
       InSession(CreatorChanged{}), IN_SESSION("creator_changed", "{}")},
      {"session_view_changed without payload",
       R"({"type":"session_event","payload":{"session_id":")" SID R"(","event":{"type":"session_view_changed"}}})",
       InSession(SessionViewChanged{0}), IN_SESSION("session_view_changed", R"({"revision":0})")},
      {"known name, null payload", R"({"type":"client_left","payload":null})", ClientLeft{},
       R"({"type":"client_left","payload":{"client_id":null}})"},
      {"extra members are dropped", R"({"type":"hosts_changed","payload":{"hash":"h","more":[1]},"seq":7})",
       HostsChanged{"h"}, R"({"type":"hosts_changed","payload":{"hash":"h"}})"},
      {"members in any order and case", R"({"PAYLOAD":{"Hash":"h"},"Type":"hosts_changed"})", HostsChanged{"h"},
       ""},
      {"unknown outcome reads as failed",
       R"({"type":"client_performed","payload":{"client_id":")" CID R"(","action":"a","outcome":"exploded","error":null}})",
       ClientPerformed{Client(), "a", {}, PerformOutcomeFailed, std::nullopt}, ""},
      {"unknown owner reason is dropped",
       IN_SESSION("block_owner_changed", R"({"block_id":")" BID R"(","reason":"Take"})"),
       InSession(BlockOwnerChanged{Block(), {}, {}, {}}),
       IN_SESSION("block_owner_changed", R"({"block_id":")" BID R"("})")},
      {"owner reason that is a number",
       IN_SESSION("block_owner_changed", R"({"block_id":")" BID R"(","reason":7})"),
       InSession(BlockOwnerChanged{Block(), {}, {}, {}}), ""},
      {"owner reason outside the list",
       IN_SESSION("block_owner_changed", R"({"block_id":")" BID R"(","reason":"stolen"})"),
       InSession(BlockOwnerChanged{Block(), {}, {}, {}}), ""},
      {"client kind not listed",
       R"({"type":"client_joined","payload":{"client":{"client_id":")" CID
       R"(","info":{"kind":"robot","platform":5},"connected_at":"2024-05-01T10:20:30Z"}}})",
       [] {
         // A client kind or platform outside the list becomes Other, whether it arrives as a
         // string ("robot") or as a number (5). The absent principal stays at its defaults. The
         // lambda exists because the record is filled field by field.
         ClientJoined j;
         j.Client.ClientID = Client();
         j.Client.Info.Kind = ClientKindOther;
         j.Client.Info.Platform = ClientPlatformOther;
         j.Client.ConnectedAt = At("2024-05-01T10:20:30Z");
         return Event(j);
       }(),
       ""},
      {"kept enumerations keep new values", R"({"type":"client_prompt_ended","payload":{"call_id":"x","reason":"superseded"}})",
       ClientPromptEnded{"x", PromptEndReason("superseded")},
       R"({"type":"client_prompt_ended","payload":{"call_id":"x","reason":"superseded"}})"},
      {"zero session in the wrapper", R"({"type":"session_event","payload":{"event":{"type":"block_closed"}}})",
       SessionEvent{SessionID(), BlockClosed{}}, ""},
      {"unknown session event without payload",
       R"({"type":"session_event","payload":{"session_id":")" SID R"(","event":{"type":"later"}}})",
       InSession(UnknownSessionEvent{"later", Raw{"{}"}}), IN_SESSION("later", "{}")},
      {"session event name is not a server event", R"({"type":"block_closed","payload":{}})",
       UnknownEvent{"block_closed", Raw{"{}"}}, ""},
      {"server event name is not a session event", IN_SESSION("session_created", "{}"),
       InSession(UnknownSessionEvent{"session_created", Raw{"{}"}}), ""},
      {"names match exactly", R"({"type":"Hosts_Changed","payload":{}})", UnknownEvent{"Hosts_Changed", Raw{"{}"}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = DecodeEvent(c.json);
    ASSERT_TRUE(read) << read.error().message();
    // Compares the value itself, so for unknown events the payload text must match as received. In
    // the case with spaces, the Raw keeps them.
    EXPECT_TRUE(*read == c.want);
    // Rewriting brings the input to the writer's form: spaces go, extra members of a known record
    // go, and a missing payload comes out as {} or as the record's defaults, such as a revision of
    // 0.
    if (!c.rewritten.empty()) {
      auto text = JSONEvent(*read).MarshalJSON();
      ASSERT_TRUE(text) << text.error().message();
      EXPECT_EQ(*text, c.rewritten);
    }
  }
}

TEST(Events, DecodingErrors) {
  // One refused input and the start of its message. Texts that end in a colon and a space leave
  // the cause open. Messages nest from the outside in: a bad block ID inside a session event reads
  // "decoding session_event event payload: decoding session event: decoding block_closed event
  // payload: " and then the cause. The deep nesting inputs have balanced brackets, so it is their
  // depth that gets them refused.
  struct Case {
    std::string name;
    std::string json;
    std::string error;  // empty: only that it fails
  } cases[] = {
      {"missing type", R"({"payload":{}})", "event type is required"},
      {"empty type", R"({"type":"","payload":{"x":1}})", "event type is required"},
      {"null type", R"({"type":null})", "event type is required"},
      {"null envelope", "null", "event type is required"},
      {"type not a string", R"({"type":5})", "decoding event envelope: "},
      {"array envelope", R"([{"type":"hosts_changed"}])", "decoding event envelope: "},
      {"string envelope", R"("hosts_changed")", "decoding event envelope: "},
      {"payload is a string", R"({"type":"hosts_changed","payload":"h"})", "decoding hosts_changed event payload: "},
      {"payload is an array", R"({"type":"session_created","payload":[]})",
       "decoding session_created event payload: "},
      {"member of the wrong kind", R"({"type":"keymap_changed","payload":{"generation":"1"}})",
       "decoding keymap_changed event payload: "},
      {"negative unsigned", R"({"type":"keymap_changed","payload":{"generation":-1}})",
       "decoding keymap_changed event payload: "},
      {"ID that does not parse", R"({"type":"client_left","payload":{"client_id":"client:nope"}})",
       "decoding client_left event payload: "},
      {"ID of another kind", R"({"type":"client_left","payload":{"client_id":")" SID R"("}})",
       "decoding client_left event payload: "},
      {"bad time", R"({"type":"client_joined","payload":{"client":{"connected_at":"yesterday"}}})",
       "decoding client_joined event payload: "},
      {"session_event without event", R"({"type":"session_event","payload":{"session_id":")" SID R"("}})",
       "decoding session_event event payload: decoding session event: event is required"},
      {"session_event without payload", R"({"type":"session_event"})",
       "decoding session_event event payload: decoding session event: event is required"},
      {"session_event with null event", R"({"type":"session_event","payload":{"event":null}})",
       "decoding session_event event payload: decoding session event: event is required"},
      {"session_event payload not an object", R"({"type":"session_event","payload":[1]})",
       "decoding session_event event payload: decoding session event: "},
      {"session_event with a bad session ID", R"({"type":"session_event","payload":{"session_id":")" BID
       R"(","event":{"type":"block_closed"}}})",
       "decoding session_event event payload: decoding session event: "},
      {"inner event without type", R"({"type":"session_event","payload":{"event":{"payload":{}}}})",
       "decoding session_event event payload: decoding session event: event type is required"},
      {"inner envelope of the wrong shape", R"({"type":"session_event","payload":{"event":"block_closed"}})",
       "decoding session_event event payload: decoding session event: decoding event envelope: "},
      {"inner payload that does not fit", IN_SESSION("block_closed", R"({"block_id":12})"),
       "decoding session_event event payload: decoding session event: decoding block_closed event payload: "},
      {"inner window label of the wrong kind", IN_SESSION("window_created", R"({"label":false})"),
       "decoding session_event event payload: decoding session event: decoding window_created event payload: "},
      // Malformed JSON gives the reader's own errors.
      {"empty text", "", ""},
      {"truncated", R"({"type":"hosts_changed","payload":{"hash":)", ""},
      {"trailing garbage", R"({"type":"hosts_changed"} x)", ""},
      {"bad literal", R"({"type":"hosts_changed","payload":nul})", ""},
      {"deep nesting", R"({"type":"future","payload":)" + std::string(5000, '[') + std::string(5000, ']') + "}", ""},
      {"deep nesting inside a known payload",
       R"({"type":"client_call_requested","payload":{"args":)" + std::string(200, '[') + std::string(200, ']') +
           "}}",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = DecodeEvent(c.json);
    // Must be an ASSERT, because the next line asks for the error, which is there only when
    // decoding failed.
    ASSERT_FALSE(read);
    std::string msg = read.error().message();
    EXPECT_FALSE(msg.empty());
    if (!c.error.empty()) {
      // Cuts the message to the length of the expected text and so checks a prefix. The whole
      // message is printed on a mismatch.
      EXPECT_EQ(msg.substr(0, c.error.size()), c.error) << msg;
    }
  }
}

// Separates text that is not JSON from JSON of the wrong shape. The envelope prefix belongs to the
// second kind, such as {"type":5}, and must not appear on the first.
TEST(Events, MalformedJSONIsTheReadersOwnError) {
  // Four ways to be malformed: no text, an object that never closes, a comma with no member after
  // it, and one closing brace too many.
  for (std::string_view text : {"", "{", R"({"type":"x",})", "{\"type\":\"x\"}}"}) {
    SCOPED_TRACE(text);
    auto read = DecodeEvent(text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message().find("decoding event envelope"), std::string::npos) << read.error().message();
    // Either kind of reader error will do: a syntax error, or the one for text that ends too soon.
    // Both are looked up through the error helpers, so the caller can still recognise the cause.
    EXPECT_TRUE(base::As<base::json::SyntaxError>(read.error()) || base::Is(read.error(), base::json::ErrUnexpectedEnd))
        << read.error().message();
  }
}

// Reading must finish before the target changes. A reader that filled the target in place would
// leave it half updated after an error.
TEST(Events, FailedReadLeavesTargetAlone) {
  JSONEvent ev(HostsChanged{"keep"});
  // The error tests true, so this expects the read to fail: hash is a number where a string is
  // required.
  EXPECT_TRUE(ev.UnmarshalJSON(R"({"type":"hosts_changed","payload":{"hash":1}})"));
  EXPECT_TRUE(ev == JSONEvent(HostsChanged{"keep"}));

  SessionEvent wrapper{Sess(), BlockClosed{Block()}};
  // The text has a valid session ID, SID2, but no event. The failure is about the event, so a
  // reader that stored the ID as it went would have replaced Sess() by then, which the next line
  // would catch.
  EXPECT_TRUE(wrapper.UnmarshalJSON(R"({"session_id":")" SID2 R"("})"));
  EXPECT_EQ(wrapper.SessionID, Sess());
}

TEST(Events, WritingErrors) {
  // One event that cannot be written and the start of its message. As in decoding, the layers add
  // their prefixes from the outside in, so a bad block event payload is reported under
  // session_event first and block_event second.
  struct Case {
    std::string name;
    JSONEvent ev;
    std::string error;  // prefix
  } cases[] = {
      {"no event", JSONEvent(), "event is required"},
      {"unknown without type", JSONEvent(UnknownEvent{"", Raw{"{}"}}), "unknown event type is required"},
      {"bad raw args", JSONEvent(ClientCallRequested{"c", "s", "m", Raw{"{oops"}}),
       "encoding client_call_requested event payload: "},
      {"bad unknown payload", JSONEvent(UnknownEvent{"future", Raw{"[1,"}}), "encoding future event payload: "},
      {"time beyond year 9999",
       JSONEvent(ClientJoined{[] {
         // RFC 3339 has room for four year digits, so a time in the year 10000 has no text form
         // and the whole event is refused.
         ClientView v;
         v.ConnectedAt = base::DateOf(10000, 1, 1, 0, 0, 0, 0);
         return v;
       }()}),
       "encoding client_joined event payload: "},
      {"session event without event", JSONEvent(SessionEvent{Sess(), std::nullopt}),
       "encoding session_event event payload: session event payload is required"},
      {"unknown session event without type", JSONEvent(SessionEvent{Sess(), UnknownSessionEvent{"", {}}}),
       "encoding session_event event payload: unknown session event type is required"},
      {"bad block event payload", JSONEvent(SessionEvent{Sess(), BlockEvent{Block(), "", "bell", Raw{"}"}}}),
       "encoding session_event event payload: encoding block_event event payload: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = c.ev.MarshalJSON();
    // If writing succeeds against expectation, the text it produced is printed. Stopping here
    // keeps error() from being asked of a success.
    ASSERT_FALSE(text) << *text;
    std::string msg = text.error().message();
    EXPECT_EQ(msg.substr(0, c.error.size()), c.error) << msg;
    // Through the JSON layer the failure is the same.
    auto via = base::json::Marshal(c.ev);
    ASSERT_FALSE(via);
    // Compares the full message, not a prefix, so the JSON layer may neither add words of its own
    // nor lose the cause.
    EXPECT_EQ(via.error().message(), msg);
  }

  // Called directly, the session envelope reports its own error without the "encoding
  // session_event event payload: " prefix that the table above expects from the outer envelope.
  EXPECT_EQ(SessionJSONEvent().MarshalJSON().error().message(), "event is required");
  EXPECT_EQ(SessionJSONEvent(UnknownSessionEvent{"", {}}).MarshalJSON().error().message(),
            "unknown session event type is required");
  auto bad = SessionJSONEvent(BlockEvent{Block(), "", "bell", Raw{"nope"}}).MarshalJSON();
  ASSERT_FALSE(bad);
  // rfind with position 0 can match only at the start, so a result of 0 means that the message
  // begins with this prefix.
  EXPECT_EQ(bad.error().message().rfind("encoding block_event event payload: ", 0), 0u) << bad.error().message();
  // The wrapper has its own wording for a missing event, different from the "event is required" of
  // both envelopes.
  SessionEvent empty{Sess(), std::nullopt};
  EXPECT_EQ(empty.MarshalJSON().error().message(), "session event payload is required");
}

TEST(Events, UnknownEventsAreWrittenAsGiven) {
  // A catalogue name in an UnknownEvent is not checked against its record.
  auto text = JSONEvent(UnknownEvent{"session_created", Raw{R"({"anything": [true]})"}}).MarshalJSON();
  ASSERT_TRUE(text);
  // The space after the colon in the raw payload is gone: the writer compacts raw text but keeps
  // its members and values.
  EXPECT_EQ(*text, R"({"type":"session_created","payload":{"anything":[true]}})");
  // The name "session_event" brings no demand for a session ID or an inner event here, and the
  // payload may be a bare number.
  auto wrapped = JSONEvent(UnknownEvent{"session_event", Raw{"7"}}).MarshalJSON();
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(*wrapped, R"({"type":"session_event","payload":7})");
  // Raw payloads get the writer's escapes like every written string.
  auto escaped = JSONEvent(UnknownEvent{"future", Raw{R"({ "t": "<a&b>" })"}}).MarshalJSON();
  ASSERT_TRUE(escaped);
  EXPECT_EQ(*escaped, R"({"type":"future","payload":{"t":"\u003ca\u0026b\u003e"}})");
  // An empty Raw as an unknown event's payload is written as {}, matching how a missing payload is
  // read. The optional args of client_call_requested, by contrast, are left out when empty.
  auto empty = JSONEvent(UnknownEvent{"future", {}}).MarshalJSON();
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, R"({"type":"future","payload":{}})");
}

// Ties the listing to the variants: its order, the split between server and session events, and
// the record type of its entries.
TEST(Events, Listing) {
  const auto& types = EventTypes();
  // 16 server events and 14 session events make 30. This is an ASSERT because the lines below
  // index up to 29.
  ASSERT_EQ(types.size(), 30u);
  EXPECT_EQ(types[0].Name, "client_call_requested");
  EXPECT_FALSE(types[0].SessionScoped);
  EXPECT_TRUE(types[0].Payload == typeid(ClientCallRequested));
  // Indexes 15 and 16 are the two sides of the boundary: the last server event and the first
  // session event. An entry added to the server part shifts all the session entries, and the
  // numbers here must follow.
  EXPECT_EQ(types[15].Name, "tailscale_status_changed");
  EXPECT_EQ(types[16].Name, "active_window_changed");
  EXPECT_TRUE(types[16].SessionScoped);
  EXPECT_TRUE(types[29].Payload == typeid(WindowLabelChanged));
  std::set<std::string_view> names;
  for (size_t i = 0; i < types.size(); ++i) {
    // Scope must agree with position: false for indexes 0 to 15, true from 16 on.
    EXPECT_EQ(types[i].SessionScoped, i >= 16) << types[i].Name;
    EXPECT_FALSE(types[i].Description.empty()) << types[i].Name;
    EXPECT_NE(types[i].Name, "session_event");
    names.insert(types[i].Name);
  }
  // A set keeps one copy of equal names, so a size of 30 shows that no name is listed twice, even
  // across the two scopes.
  EXPECT_EQ(names.size(), 30u);

  // The visitor sees the same entries with their record types.
  size_t n = 0;
  bool match = true;
  // ForEachEventType passes the record type as an explicit template argument, so the visitor needs
  // a template parameter that cannot be deduced from the call; a lambda with a template parameter
  // list provides it.
  ForEachEventType([&]<class T>(const EventType& t) {
    // Comparing addresses shows that the visitor is handed the listing's own entries and not
    // copies. It relies on EventTypes() returning the same vector on each call. The type check
    // catches a listing whose order differs from that of the variants.
    match = match && t.Payload == typeid(T) && &t == &types[n];
    ++n;
  });
  // match says nothing about entries that were not visited, so the count is needed to show that
  // the visit reached the end.
  EXPECT_EQ(n, 30u);
  EXPECT_TRUE(match);
}

}  // namespace
}  // namespace sdk::apitypes
