// hosts.list, hosts.put, hosts.remove, the write loop over the store, the
// list's encoding and hash, and the hosts_changed notifier.
#include <thread>

#include <gtest/gtest.h>

#include "internal/jsonschema/schema.h"
#include "internal/server/core/hosts_fixture.h"

namespace internal::server::testing {
namespace {

// Sends requests to a server whose store, loader and host rules are fakes, so a test can plant
// file contents, change what a read returns or make a write fail. A put or remove reads the layer,
// edits it and hands it back to the store; the fake's puts counts those attempts and writes the
// ones that succeeded. The notifier works on its own task, so its events may come after the
// answer. Tests of silence therefore use eventsBefore, which makes one more change and waits for
// its event, instead of sleeping and hoping nothing arrives.
const std::string kHostsFile = "hosts/everywhere.json";

// Without an id the record's ID is left unset, and the tests then find the host under DeclaredID
// of its label. An id that is given must parse, because the result is dereferenced at once.
hosts::Declaration hostsDecl(std::string label, std::string endpoint, int line, std::string id = {}) {
  hosts::Declaration d;
  d.Record.Label = std::move(label);
  d.Record.Endpoints = {std::move(endpoint)};
  if (!id.empty()) d.Record.ID = *apitypes::ParseHostRecordID(id);
  d.Source = {"init.lua", line};
  return d;
}

// Cuts the first and last character and decodes no escapes, which is enough for hex hashes and
// plain labels. Text shorter than two characters, such as the "" of an absent member, comes back
// as it is.
std::string unquote(const std::string& s) { return s.size() >= 2 ? s.substr(1, s.size() - 2) : s; }

// The labels of hosts.list, in order.
std::vector<std::string> hostsLabels(HostsRig& h) {
  std::vector<std::string> out;
  auto list = h.member(h.text("hosts.list"), "hosts");
  base::json::Reader r(list);
  (void)r.read_array([&](base::json::Reader& el) -> base::Error {
    auto raw = el.read_raw();
    if (!raw) return raw.error();
    // Each element is taken as raw JSON first and then searched for its label, so the other
    // members needn't be known here.
    out.push_back(unquote(h.member(std::string(*raw), "label")));
    return {};
  });
  return out;
}

TEST(HostsMethods, Descriptions) {
  HostsRig h;
  std::map<std::string, netapi::MethodDesc> byName;
  for (auto& d : h.srv().Router().MethodDesc()) byName[d.Method] = d;
  struct Row {
    std::string method, description;
    std::vector<std::string> inputs, outputs;
  };
  const std::vector<Row> rows = {
      {"hosts.list", "List the server's hosts: the other Jov servers you connect to by label.", {},
       {"hosts", "hash", "diagnostics"}},
      {"hosts.put", "Add a host to the server's host list, or replace the host with the same ID.", {"host"},
       {"host", "hash"}},
      {"hosts.remove", "Remove a host from the server's host list.", {"id"}, {"removed", "hash"}},
  };
  for (const auto& r : rows) {
    // Checked before the lookup because operator[] would insert an empty description for a missing
    // name, and the failures after it would mislead.
    ASSERT_TRUE(byName.contains(r.method)) << r.method;
    const auto& d = byName[r.method];
    EXPECT_EQ(d.Description, r.description);
    EXPECT_FALSE(d.Ordered);
    EXPECT_FALSE(d.Local);
    EXPECT_FALSE(h.srv().localMethod(r.method));
    // Both schemas are dereferenced next, so a missing one has to end the test here.
    ASSERT_TRUE(d.Input && d.Output) << r.method;
    auto in = ::internal::jsonschema::Write(*d.Input).value_or("");
    auto out = ::internal::jsonschema::Write(*d.Output).value_or("");
    // Looks for the quoted name anywhere in the schema text, which leaves the order and layout of
    // the schema free.
    for (const auto& m : r.inputs) EXPECT_NE(in.find("\"" + m + "\""), std::string::npos) << r.method << " " << m;
    for (const auto& m : r.outputs) EXPECT_NE(out.find("\"" + m + "\""), std::string::npos) << r.method << " " << m;
  }
  // The record's ID is a plain string in both directions.
  EXPECT_NE(::internal::jsonschema::Write(*byName["hosts.remove"].Input).value_or("").find(R"("type":"string")"), std::string::npos);
  // The rig's store factory recorded this path: the state directory "/state" with "/overlay"
  // added.
  EXPECT_EQ(h.storeDir, "/state/overlay");
}

TEST(HostsMethods, WithoutAStateDirectoryOnlyDeclaredHostsAreListed) {
  HostsRig h({.stateDir = false, .declared = {hostsDecl("studio", "ssh://studio", 3)}});
  // The factory would have recorded its directory, so an empty value shows that no store was made.
  EXPECT_TRUE(h.storeDir.empty());
  EXPECT_EQ(hostsLabels(h), std::vector<std::string>{"studio"});
  // With a store, a remove of "{}" answers removed false; here it must fail like the put, so the
  // missing store matters even for a request that would change nothing.
  for (const auto& [method, args] : std::vector<std::pair<std::string, std::string>>{
           {"hosts.put", R"({"host":{"label":"x","endpoints":["y"]}})"}, {"hosts.remove", "{}"}}) {
    auto out = h.call(method, args);
    ASSERT_FALSE(out) << method;
    EXPECT_EQ(base::CodeOf(out.error()), "not_supported");
    EXPECT_EQ(out.error().message(),
              "this server keeps no host list because it was started without a state directory");
  }
}

TEST(HostsEncoding, GoldenBytesAndHashes) {
  HostsRig h;
  // An empty list: "[]" and the hash of those two bytes.
  auto empty = h.text("hosts.list");
  // Compared as a whole, which also shows that an empty diagnostics list leaves its member out.
  EXPECT_EQ(empty, R"({"hosts":[],"hash":"4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945"})");
  overlay::RawLayer stored;
  // Stored as beta, Alpha, Gamma and listed as Alpha, beta, Gamma. Plain byte order would put
  // Gamma before beta, and order by id would put Gamma first, so only a sort by label that ignores
  // case gives the expected list. The literal is split before "b > c" because the compiler would
  // otherwise read that b as another digit of the hex escape.
  stored.Entries = {
      {R"({"id":"host:0190c2a4-0000-7000-8000-000000000002", "label":"beta", "endpoints":["ssh://b"], "icon":"<b>&</b>"})"},
      {"{\"id\":\"host:0190c2a4-0000-7000-8000-000000000001\",\"label\":\"Alpha\",\"endpoints\":[\"x\"],"
       "\"note\":\"a\xE2\x80\xA8"
       "b > c\"}"},
      {R"({"label":"Gamma","id":"host:0190c2a4-0000-7000-8000-000000000000","endpoints":["y"]})"},
  };
  h.store->setFile(overlay::HostsAddress(), sst::FakeStore::encode(stored));
  // Spaces between members are gone, the characters <, >, & and U+2028 are escaped, and Gamma
  // keeps its label ahead of its id: entries are compacted, but their members aren't reordered.
  const std::string golden =
      R"([{"id":"host:0190c2a4-0000-7000-8000-000000000001","label":"Alpha","endpoints":["x"],"note":"a\u2028b \u003e c"},)"
      R"({"id":"host:0190c2a4-0000-7000-8000-000000000002","label":"beta","endpoints":["ssh://b"],"icon":"\u003cb\u003e\u0026\u003c/b\u003e"},)"
      R"({"label":"Gamma","id":"host:0190c2a4-0000-7000-8000-000000000000","endpoints":["y"]}])";
  // Taken over the golden text byte for byte, so a change in spacing, escaping or order breaks it
  // even when the hosts stay the same.
  const std::string hash = "93ba3a6a769f80f5c3bbf890660bd478ef5f7a460cb9bd2004d966748370630a";
  auto enc = encodeHostList({{stored.Entries[0], {}}, {stored.Entries[1], {}}, {stored.Entries[2], {}}});
  ASSERT_TRUE(enc);
  // Without records the order is the stored one: the sort reads the labels.
  EXPECT_NE(enc->list, golden);
  auto list = h.text("hosts.list");
  EXPECT_EQ(list, R"({"hosts":)" + golden + R"(,"hash":")" + hash + R"("})");
  // The same hash for the same list, whichever method reports it; the
  // notifier saw the file change on that read.
  EXPECT_TRUE(h.waitForChange(hash));
  // No host has this ID, so nothing is removed, and the answer still carries the current list's
  // hash.
  auto removed = h.text("hosts.remove", R"({"id":"host:0190c2a4-0000-7000-8000-0000000000ff"})");
  EXPECT_EQ(removed, R"({"removed":false,"hash":")" + hash + R"("})");
}

TEST(HostsPut, EdgeCases) {
  HostsRig h({.declared = {hostsDecl("studio", "ssh://studio", 3)}});
  const std::string declaredID = sst::FakeHostsLibrary::DeclaredID("studio").String();

  // The same host twice stores once and answers the first updated_at.
  h.rig->clock.Advance(std::chrono::milliseconds(120));
  auto first = h.text("hosts.put", R"({"host":{"id":"host:0190c2a4-0000-7000-8000-000000000001","label":"Laptop",)"
                                   R"("endpoints":["ssh://laptop"],"colour":"teal","source":"x.lua:1"}})");
  const std::string stored = h.member(first, "host");
  EXPECT_NE(stored.find(R"("colour":"teal")"), std::string::npos) << first;
  // The sent source is dropped, while colour, which is just as little a part of the record's known
  // members, is kept.
  EXPECT_EQ(stored.find("source"), std::string::npos) << first;
  EXPECT_NE(stored.find(R"("updated_at":")"), std::string::npos) << first;
  EXPECT_EQ(h.store->writes, 1);
  // Time moves on so that a fresh updated_at would differ from the first. The second put also
  // sends its own updated_at, which must neither count as a change nor replace the stored one.
  h.rig->clock.Advance(std::chrono::seconds(5));
  auto again = h.text("hosts.put", R"({"host":{"id":"host:0190c2a4-0000-7000-8000-000000000001","label":"Laptop",)"
                                   R"("endpoints":["ssh://laptop"],"colour":"teal","updated_at":"2001-01-01T00:00:00Z"}})");
  EXPECT_EQ(again, first);
  EXPECT_EQ(h.store->writes, 1);
  // Unknown members come back from hosts.list unchanged.
  EXPECT_NE(h.member(h.text("hosts.list"), "hosts").find(stored), std::string::npos);

  struct Row {
    std::string name, host, code, message;
  };
  // The rows run in order against one server and build on each other: "desk" clashes only because
  // the first row stored "Desk". "LAPTOP" is refused without an id, then accepted with the id of
  // the host that holds the label, since a host can't clash with itself. The last row does the
  // same with a declared host's ID. An empty code means the put succeeds.
  const std::vector<Row> rows = {
      {"a new host without id", R"({"label":"Desk","endpoints":["d"]})", "", ""},
      {"another new host without id", R"({"label":"Tower","endpoints":["t"]})", "", ""},
      {"a new host under a taken label", R"({"label":"desk","endpoints":["d2"]})", "conflict",
       R"(the label "Desk" is already used by the host at d)"},
      {"a label that differs only in case", R"({"label":"LAPTOP","endpoints":["l"]})", "conflict",
       R"(the label "Laptop" is already used by the host at ssh://laptop)"},
      {"the other host's id replaces it",
       R"({"id":"host:0190c2a4-0000-7000-8000-000000000001","label":"LAPTOP","endpoints":["l"]})", "", ""},
      {"a declared host's label", R"({"label":"Studio","endpoints":["s"]})", "conflict",
       R"(the label "studio" is already used by the host at ssh://studio declared at init.lua:3)"},
      {"a declared host's id stores it in its place",
       R"({"id":")" + declaredID + R"(","label":"Studio","endpoints":["ssh://studio2"]})", "", ""},
  };
  for (const auto& r : rows) {
    auto out = h.call("hosts.put", R"({"host":)" + r.host + "}");
    if (r.code.empty()) {
      // gtest evaluates the streamed text only when the check fails, so error() isn't asked of a
      // successful result.
      EXPECT_TRUE(out) << r.name << ": " << out.error().message();
      continue;
    }
    ASSERT_FALSE(out) << r.name;
    EXPECT_EQ(base::CodeOf(out.error()), r.code) << r.name;
    EXPECT_EQ(out.error().message(), r.message) << r.name;
  }
  // Studio is both declared and stored by now but is listed once, with the stored spelling.
  EXPECT_EQ(hostsLabels(h), (std::vector<std::string>{"Desk", "LAPTOP", "Studio", "Tower"}));
  // Removing the stored copy of a declared host removes both.
  auto gone = h.text("hosts.remove", R"({"id":")" + declaredID + R"("})");
  EXPECT_EQ(h.member(gone, "removed"), "true");
  // The declaration is still in the loader, so deleting only the stored entry would have let
  // "studio" show again.
  EXPECT_EQ(hostsLabels(h), (std::vector<std::string>{"Desk", "LAPTOP", "Tower"}));
  // Only a put of that id brings it back.
  ASSERT_TRUE(h.call("hosts.put", R"({"host":{"id":")" + declaredID + R"(","label":"studio","endpoints":["s"]}})"));
  // "studio" stands before "Tower" because the order ignores case; by bytes it would come last.
  EXPECT_EQ(hostsLabels(h), (std::vector<std::string>{"Desk", "LAPTOP", "studio", "Tower"}));
}

TEST(HostsRemove, HidesDeclaredHostsOnce) {
  HostsRig h({.declared = {hostsDecl("studio", "ssh://studio", 3), hostsDecl("nas", "ssh://nas", 4)}});
  const std::string id = sst::FakeHostsLibrary::DeclaredID("studio").String();
  struct Row {
    std::string args, removed;
    // The store's running total after the row, not the row's own count: the first removal writes
    // once and the total stays 1 for the other three.
    int writes;
  };
  const std::vector<Row> rows = {
      {R"({"id":")" + id + R"("})", "true", 1},
      {R"({"id":")" + id + R"("})", "false", 1},
      {"{}", "false", 1},
      {R"({"id":"host:0190c2a4-0000-7000-8000-0000000000ff"})", "false", 1},
  };
  for (const auto& r : rows) {
    auto out = h.text("hosts.remove", r.args);
    EXPECT_EQ(h.member(out, "removed"), r.removed) << r.args << " " << out;
    EXPECT_EQ(h.store->writes, r.writes) << r.args;
    // Holds for the rows that remove nothing as well: the answer's hash is that of the list as it
    // now stands.
    EXPECT_EQ(unquote(h.member(out, "hash")), h.listHash());
  }
  EXPECT_EQ(hostsLabels(h), std::vector<std::string>{"nas"});
  // The line break sits in an ordinary literal between the raw ones, because a raw literal would
  // keep \n as two characters.
  EXPECT_NE(h.store->file(overlay::HostsAddress()).find(R"("removals": [)" "\n    " R"({"id":")" + id + R"("})"),
            std::string::npos)
      << h.store->file(overlay::HostsAddress());
}

TEST(HostsPut, HostileRecordsWriteNothing) {
  HostsRig h;
  // One character over the limit of 64 that the message names.
  const std::string long65(65, 'x');
  struct Row {
    std::string method, args, code, message;
    // Set where the message ends in the parser's own detail, so that only its stable beginning is
    // compared.
    bool prefix = false;
  };
  // The rows cover arguments that don't parse, a host that isn't a usable record, and records that
  // break a single rule. "Host_ID" is refused even though the record has no "host_id" beside it:
  // the odd case alone is enough.
  const std::vector<Row> rows = {
      {"hosts.put", "not json", "bad_request", "invalid hosts.put request: ", true},
      {"hosts.put", R"({"host":{"label":"a","endpoints":["b"]}} {})", "bad_request", "invalid hosts.put request: ",
       true},
      {"hosts.put", R"({"host":5})", "bad_request", "host record host: ", true},
      {"hosts.put", R"({"host":["a"]})", "bad_request", "host record host: ", true},
      {"hosts.put", R"({"host":{"id":"nope","label":"a","endpoints":["b"]}})", "bad_request", "host record host: ",
       true},
      {"hosts.put", R"({"host":{"id":"session:0190c2a4-0000-7000-8000-000000000001","label":"a","endpoints":["b"]}})",
       "bad_request", "host record host: ", true},
      {"hosts.put", R"({"host":{"label":"a","Label":"b","endpoints":["c"]}})", "bad_request",
       R"(host record Label: differs from "label" only in case, and clients that ignore case would read it as that field)"},
      {"hosts.put", R"({"host":{"label":"a","endpoints":["c"],"Host_ID":"z"}})", "bad_request",
       R"(host record Host_ID: differs from "host_id" only in case, and clients that ignore case would read it as that field)"},
      {"hosts.put", R"({"host":{"endpoints":["c"]}})", "bad_request", "host record label: is empty"},
      {"hosts.put", R"({})", "bad_request", "host record host: ", true},
      {"hosts.put", R"({"host":{"label":" a","endpoints":["c"]}})", "bad_request",
       R"(host record label: " a" has leading or trailing space)"},
      {"hosts.put", R"({"host":{"label":"   ","endpoints":["c"]}})", "bad_request",
       R"(host record label: "   " has leading or trailing space)"},
      {"hosts.put", R"({"host":{"label":")" + long65 + R"(","endpoints":["c"]}})", "bad_request",
       "host record label: is longer than 64 characters"},
      {"hosts.put", R"({"host":{"label":"a","endpoints":[]}})", "bad_request",
       "host record endpoints: is empty, but a host needs at least one endpoint"},
      {"hosts.put", R"({"host":{"label":"a","endpoints":["ok","not ok"]}})", "bad_request",
       "host record endpoints[1]: endpoint not ok holds a space"},
      // The argument decoding refuses these as invalid requests, which the
      // transport answers with "bad_request".
      {"hosts.remove", R"({"id":"host:nope"})", "", "netapi: decoding args for \"hosts.remove\": ", true},
      {"hosts.remove", R"({"id":5})", "", "netapi: decoding args for \"hosts.remove\": ", true},
  };
  for (const auto& r : rows) {
    auto out = h.call(r.method, r.args);
    ASSERT_FALSE(out) << r.args;
    EXPECT_EQ(base::CodeOf(out.error()), r.code) << r.args << ": " << out.error().message();
    // An empty code isn't a pass here: the error must still be the transport's invalid-request
    // error.
    if (r.code.empty()) {
      EXPECT_TRUE(base::Is(out.error(), netapi::ErrInvalidRequest)) << r.args;
    }
    if (r.prefix) {
      EXPECT_TRUE(out.error().message().starts_with(r.message)) << r.args << ": " << out.error().message();
    } else {
      EXPECT_EQ(out.error().message(), r.message) << r.args;
    }
  }
  // Counts attempts, not just successes, so every refusal came before the store was asked to
  // write.
  EXPECT_EQ(h.store->puts, 0);
  EXPECT_EQ(h.store->file(overlay::HostsAddress()), "");
  // 64 characters outside ASCII pass.
  std::string wide;
  // Each step adds one character of two bytes, 128 bytes in all, so the put passes only if the
  // limit counts characters.
  for (int i = 0; i < 64; ++i) wide += "\xC3\xA9";
  ASSERT_TRUE(h.call("hosts.put", R"({"host":{"label":")" + wide + R"(","endpoints":["c"]}})"));
  // Only the put just above may have been announced before the barrier. Its signal can also merge
  // with the barrier's, so there may be one event or none.
  EXPECT_TRUE(h.eventsBefore().size() <= 1);
}

TEST(HostsStore, FaultsLeaveTheFileAndSendNothing) {
  const std::string valid = R"({"host":{"label":"a","endpoints":["b"]}})";
  struct Row {
    std::string name;
    std::function<void(sst::FakeStore&)> setup;
    std::string code, message;
    // How many times the request hands a layer to the store: 0 when reading the file already
    // fails, 1 for a failed write that isn't tried again, 5 when each attempt turns out stale.
    int puts;
    bool prefix = false;
  };
  const std::vector<Row> rows = {
      {"every write stale",
       [](sst::FakeStore& s) {
         s.setBeforeRead([n = 0](const overlay::Address&, std::string& bytes, bool& exists) mutable {
           // A new n on each read gives the file new bytes and so a new hash. The hash an attempt
           // started from no longer matches when the store reads again for the write, and the
           // request gives up after the fifth try.
           bytes = R"({"version":1,"entries":[],"n":)" + std::to_string(++n) + "}";
           exists = true;
         });
       },
       "conflict",
       "the stored data kept changing while this request ran, so try again: stored layer changed since it was read, "
       "and its hash is now ",
       5, true},
      {"a broken file",
       [](sst::FakeStore& s) { s.setFile(overlay::HostsAddress(), "{not json"); }, "conflict",
       kHostsFile + " is not a JSON object", 0},
      {"a file of a newer version",
       [](sst::FakeStore& s) { s.setFile(overlay::HostsAddress(), R"({"version": 2 })"); }, "conflict",
       kHostsFile + " has version 2, but this Jov reads only version 1, so a newer Jov probably wrote it", 0},
      {"a damaged stored host",
       [](sst::FakeStore& s) { s.setFile(overlay::HostsAddress(), R"({"entries":[{"label":"x"}]})"); }, "conflict",
       "invalid stored host record: " + kHostsFile + ": entries[0] has no id", 0},
      {"a damaged removal",
       [](sst::FakeStore& s) { s.setFile(overlay::HostsAddress(), R"({"entries":[],"removals":[{"id":7}]})"); },
       "conflict", "invalid stored host record: " + kHostsFile + ": removals[0] ", 0, true},
      {"a failed write", [](sst::FakeStore& s) { s.setWriteErr(base::New("disk full")); }, "internal",
       "write " + kHostsFile + ": disk full", 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh server for each row, so that one row's fault and counts don't reach the next.
    HostsRig h;
    r.setup(*h.store);
    // Taken after the setup, so it holds the planted file and not the empty one the rig starts
    // with.
    const std::string before = h.store->file(overlay::HostsAddress());
    auto out = h.call("hosts.put", valid);
    ASSERT_FALSE(out);
    EXPECT_EQ(base::CodeOf(out.error()), r.code);
    if (r.prefix) {
      EXPECT_TRUE(out.error().message().starts_with(r.message)) << out.error().message();
    } else {
      EXPECT_EQ(out.error().message(), r.message);
    }
    EXPECT_EQ(h.store->puts, r.puts);
    EXPECT_EQ(h.store->writes, 0);
    // A read hook supplies its own bytes, so the file is compared only in the rows without one.
    if (!h.store->hasBeforeRead()) {
      EXPECT_EQ(h.store->file(overlay::HostsAddress()), before);
    }
    // eventsBefore clears the read hook and the write error but not the file, and its own put
    // would fail on the damaged contents.
    h.store->setFile(overlay::HostsAddress(), "");
    EXPECT_TRUE(h.eventsBefore().empty());
  }
}

TEST(HostsStore, StaleWritesAreRetriedFourTimes) {
  HostsRig h;
  // Eight reads (four attempts: a read, then the write's read) see a file
  // that changed in between; the fifth attempt writes.
  // Only the request's own reads count: the notifier reads on its task too.
  h.store->setBeforeRead([n = 0, self = std::this_thread::get_id()](const overlay::Address&, std::string& bytes,
                                                                    bool& exists) mutable {
    // The thread is tested first, so a read by the notifier returns without raising n. From the
    // ninth read of the request on, the file's real contents are left alone and the write can go
    // through.
    if (std::this_thread::get_id() != self || ++n > 8) return;
    bytes = R"({"version":1,"entries":[],"n":)" + std::to_string(n) + "}";
    exists = true;
  });
  auto out = h.text("hosts.put", R"({"host":{"label":"a","endpoints":["b"]}})");
  // Four stale attempts and the one that wrote. Only that last one appears in writes.
  EXPECT_EQ(h.store->puts, 5) << out;
  EXPECT_EQ(h.store->writes, 1);
  EXPECT_EQ(unquote(h.member(out, "hash")), h.listHash());
  // The other members of the file are the fake's to keep; the host is in.
  EXPECT_EQ(hostsLabels(h), std::vector<std::string>{"a"});
}

TEST(HostsStore, AnOversizedLayerIsTooLarge) {
  HostsRig h;
  // The icon alone is as long as the limit, so the layer around it must exceed it.
  const std::string icon(overlay::kMaxStoredLayerBytes, 'i');
  auto out = h.call("hosts.put", R"({"host":{"label":"a","endpoints":["b"],"icon":")" + icon + R"("}})");
  ASSERT_FALSE(out);
  EXPECT_EQ(base::CodeOf(out.error()), "too_large");
  // The size between the two checked parts depends on how the layer is encoded, so it is left
  // open.
  EXPECT_TRUE(out.error().message().starts_with(kHostsFile + " would be "));
  EXPECT_TRUE(out.error().message().ends_with(" bytes, which is more than the limit of 1048576"));
  EXPECT_EQ(h.store->writes, 0);
  EXPECT_TRUE(h.eventsBefore().empty());
}

TEST(HostsErrors, Mapping) {
  const base::Error stale = base::MakeError<overlay::StaleError>("abc");
  struct Row {
    std::string name;
    base::Error err;
    std::string code, message;
  };
  // Only the stale error gains text, the advice to try again; the others keep their message and
  // gain a code. The first four rows are store failures, which hostsError has to pass on to the
  // store's rules.
  const std::vector<Row> rows = {
      {"stale", stale, "conflict",
       "the stored data kept changing while this request ran, so try again: stored layer changed since it was read, "
       "and its hash is now abc"},
      {"too large", overlay::detailErrorf(overlay::ErrStoredLayerTooLarge, "big"), "too_large", "big"},
      {"invalid file", overlay::detailErrorf(overlay::ErrInvalidStoredLayerFile, "bad file"), "conflict", "bad file"},
      {"other", base::New("disk"), "internal", "disk"},
      {"record", base::MakeError<hosts::RecordError>("label", base::New("is empty")), "bad_request",
       "host record label: is empty"},
      {"label", hosts::newLabelConflictError({{}, {.Label = "a", .Endpoints = {"b"}}}), "conflict",
       R"(the label "a" is already used by the host at b)"},
      {"stored record", base::Errorf("{}: x", hosts::ErrInvalidStoredRecord), "conflict",
       "invalid stored host record: x"},
  };
  for (const auto& r : rows) {
    base::Error got = hostsError(r.err);
    EXPECT_EQ(base::CodeOf(got), r.code) << r.name;
    EXPECT_EQ(got.message(), r.message) << r.name;
    // The original error stays in the chain, so a caller can still test for the cause behind the
    // code.
    EXPECT_TRUE(base::Is(got, r.err)) << r.name;
    ASSERT_NE(base::As<StoreError>(got), nullptr) << r.name;
  }
  EXPECT_NE(base::As<overlay::StaleError>(storeError(stale)), nullptr);
  base::Error made = storeErrorf(apitypes::ErrorCode("not_found"), "no {} here", "host");
  EXPECT_EQ(made.message(), "no host here");
  EXPECT_EQ(base::CodeOf(made), "not_found");
}

TEST(HostsNotifier, AnnouncesNewHashesOnly) {
  HostsRig h;
  // Two quick puts: at least one event, the last with the final hash.
  auto first = h.text("hosts.put", R"({"host":{"label":"a","endpoints":["b"]}})");
  auto second = h.text("hosts.put", R"({"host":{"label":"c","endpoints":["d"]}})");
  const std::string final = unquote(h.member(second, "hash"));
  EXPECT_TRUE(h.waitForChange(final));
  // Read only after the final hash has arrived, so no event of the two puts is still to come.
  const auto afterPuts = h.changes();
  EXPECT_GE(afterPuts.size(), 1u);
  // The notifier may read the list between the puts and announce both hashes, or read once after
  // both and announce only the last.
  EXPECT_LE(afterPuts.size(), 2u);
  // A put that changes nothing writes nothing and announces nothing.
  const int writes = h.store->writes;
  // Sends the stored record back whole, updated_at included, so there is nothing to change.
  auto same = h.text("hosts.put", R"({"host":)" + h.member(first, "host") + "}");
  EXPECT_EQ(h.member(same, "host"), h.member(first, "host"));
  EXPECT_EQ(h.store->writes, writes);
  // A change by another process shows at the store's next read.
  overlay::RawLayer other;
  other.Entries = {{R"({"id":"host:0190c2a4-0000-7000-8000-000000000009","label":"z","endpoints":["z"]})"}};
  h.store->setFile(overlay::HostsAddress(), sst::FakeStore::encode(other));
  // Asking for the list makes the store read the replaced file, and that read is what lets the
  // notifier learn of it.
  const std::string outside = h.listHash();
  EXPECT_TRUE(h.waitForChange(outside));
  auto all = h.eventsBefore();
  // Exactly one event more than after the two puts: the outside change counts, while the repeated
  // put must have added none. The barrier's own event is already taken off.
  ASSERT_EQ(all.size(), afterPuts.size() + 1);
  EXPECT_EQ(all.back(), outside);
}

TEST(HostsNotifier, StopsWithTheServer) {
  HostsRig h;
  auto store = h.store;
  ASSERT_TRUE(h.srv().Close().nil());
  // A second Close must succeed too, with the notifier already stopped.
  ASSERT_TRUE(h.srv().Close().nil());
  // Closed: no subscriber is left, and a change announces nothing.
  overlay::RawLayer other;
  other.Entries = {{R"({"id":"host:0190c2a4-0000-7000-8000-000000000009","label":"z","endpoints":["z"]})"}};
  // Replaces the file and then reads it, the same steps that led to an event while the server was
  // open.
  store->setFile(overlay::HostsAddress(), sst::FakeStore::encode(other));
  (void)store->Get(overlay::HostsAddress());
  (void)store->Get(overlay::HostsAddress());
  // Checked directly, because eventsBefore would wait for an announcement that a closed server
  // doesn't make.
  EXPECT_TRUE(h.changes().empty());
}

}  // namespace
}  // namespace internal::server::testing
