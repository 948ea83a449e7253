/*
 * Checks the host rules from single records up to the combination of declared and stored hosts.
 * Most cases build a layer from raw JSON strings, run one operation and compare the resulting text
 * byte for byte, so member order and spelling matter in the expected strings. Results of one step
 * often feed the next, as when a put is edited and put again. Several cases also look at the input
 * layer afterwards, because operations must return a changed copy.
 */
#include <gtest/gtest.h>


#include "base/encoding/hash.h"
#include "base/encoding/uuid.h"
#include "base/time.h"
#include "internal/hosts/hosts.h"

namespace internal::hosts {
namespace {

using base::json::Raw;

// The strings go in unchecked, so that damaged records can be tested as well. The name set here
// turns up in the expected error messages.
overlay::RawLayer libTestLayer(std::vector<std::string> entries, std::vector<std::string> removals = {}) {
  overlay::RawLayer l;
  l.Name = "hosts/everywhere.json";
  l.Scope = overlay::Scope::everywhere;
  l.Origin = overlay::Origin::stored;
  for (auto& e : entries) l.Entries.push_back(Raw{std::move(e)});
  for (auto& r : removals) l.Removals.push_back(Raw{std::move(r)});
  return l;
}

const char* const kID1 = "host:0190c2a4-0000-7000-8000-000000000001";
const char* const kID2 = "host:0190c2a4-0000-7000-8000-000000000002";

// Writes the members in a fixed order, which the exact text comparisons rely on. Extra must begin
// with a comma, and the label is not escaped.
std::string libTestRec(std::string_view id, std::string_view label, std::string_view extra = "") {
  return std::string(R"({"id":")") + std::string(id) + R"(","label":")" + std::string(label) +
         R"(","endpoints":["ssh://h"])" + std::string(extra) + "}";
}

TEST(HostValidate, Rules) {
  // One to four bytes per character: 60 letters, two of 2 bytes, one of 3 and one of 4 make 71
  // bytes. A limit counted in bytes would refuse this label.
  const std::string label64 = std::string(60, 'a') + "\xc3\xa9\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";  // 64 code points
  struct Row {
    std::string label;
    std::vector<std::string> endpoints;
    std::string want;  // empty: passes
  } rows[] = {
      {"Studio", {"ssh://s"}, ""},
      {"", {"x"}, "host record label: is empty"},
      {" Studio", {"x"}, R"(host record label: " Studio" has leading or trailing space)"},
      {"   ", {"x"}, R"(host record label: "   " has leading or trailing space)"},
      {"Studio\xe3\x80\x80", {"x"}, R"(host record label: "Studio\u3000" has leading or trailing space)"},
      {label64, {"x"}, ""},
      {label64 + "b", {"x"}, "host record label: is longer than 64 characters"},
      {std::string(63, 'a') + "\xff", {"x"}, ""},  // an invalid byte counts as one
      {std::string(64, 'a') + "\xff", {"x"}, "host record label: is longer than 64 characters"},
      {"Studio", {}, "host record endpoints: is empty, but a host needs at least one endpoint"},
      {"Studio", {"", ""}, ""},  // without a check, any endpoint text passes
  };
  for (const auto& r : rows) {
    apitypes::HostRecord rec;
    rec.Label = r.label;
    rec.Endpoints = r.endpoints;
    // An empty check function is passed, so these rows test the record's own rules and no endpoint
    // syntax.
    base::Error err = Validate({}, rec);
    EXPECT_EQ(err ? err.message() : "", r.want) << r.label;
    if (err) {
      EXPECT_TRUE(base::As<RecordError>(err));
    }
  }
  apitypes::HostRecord rec;
  rec.Label = "Studio";
  rec.Endpoints = {"good", "bad"};
  // Refuses the second endpoint alone, which shows that the index in the field name counts from
  // zero.
  base::Error err = Validate([](std::string_view e) { return e == "bad" ? base::New("not an endpoint") : base::Error{}; }, rec);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "host record endpoints[1]: not an endpoint");
  EXPECT_EQ(base::As<RecordError>(err)->Field, "endpoints[1]");
}

TEST(HostNewEntry, TextAndErrors) {
  // The source is dropped, the unknown member zz stays, and the new id comes last because the text
  // had none.
  auto fresh = NewEntry(R"({"label":"a","endpoints":["e"],"source":"init.lua:3","zz":1})", {});
  ASSERT_TRUE(fresh) << fresh.error().message();
  const std::string id = fresh->Record.ID.String();
  EXPECT_EQ(fresh->Raw.text, R"({"label":"a","endpoints":["e"],"zz":1,"id":")" + id + R"("})");
  EXPECT_TRUE(fresh->Record.Source.empty());

  // A null id counts as missing, but the member exists, so the new ID takes its place at the
  // front. The space inside the endpoints value stays, and the one between members goes.
  auto null = NewEntry(R"({"id":null, "label":"a","endpoints":[ "e" ]})", {});
  ASSERT_TRUE(null);
  EXPECT_EQ(null->Raw.text, R"({"id":")" + null->Record.ID.String() + R"(","label":"a","endpoints":[ "e" ]})");

  // An empty want leaves the message open, and then only the type and the field of the error are
  // checked.
  struct Row {
    std::string raw, want, field;
  } rows[] = {
      {R"({"label":"a","Label":"b","endpoints":["e"]})",
       R"(host record Label: differs from "label" only in case, and clients that ignore case would read it as that field)",
       "Label"},
      {R"({"LABEL":"a","endpoints":["e"]})", "", "label"},  // then the label is empty
      {R"({"id":5,"label":"a","endpoints":["e"]})", "", "host"},
      {R"({"id":{},"label":"a","endpoints":["e"]})", "", "host"},
      {R"({"id":"host:junk","label":"a","endpoints":["e"]})", "", "host"},
      {R"([1])", "", "host"},
      {R"({"label":"a","endpoints":["e"]} x)", "", "host"},
      {std::string(200, '[') + std::string(200, ']'), "", "host"},
      {R"({"label":"a","endpoints":["e"],"deep":)" + std::string(150, '[') + std::string(150, ']') + "}", "", "host"},
  };
  for (const auto& r : rows) {
    auto e = NewEntry(r.raw, {});
    ASSERT_FALSE(e) << r.raw;
    auto* re = base::As<RecordError>(e.error());
    ASSERT_TRUE(re) << e.error().message();
    if (!r.want.empty()) {
      EXPECT_EQ(e.error().message(), r.want);
    }
    // The row with "LABEL" expects the name as it was written, because the check of names runs
    // before the check for an empty label.
    if (r.field == "label" && r.raw.find("LABEL") != std::string::npos) {
      EXPECT_EQ(re->Field, "LABEL");
    } else {
      EXPECT_EQ(re->Field, r.field) << r.raw << ": " << e.error().message();
    }
  }
  // Ten thousand endpoints are checked one by one; the first bad one is named.
  std::string many = R"({"label":"a","endpoints":[)";
  // Ten thousand good endpoints fill indexes 0 to 9999, which puts the bad one at 10000.
  for (int i = 0; i < 10000; ++i) many += i ? R"(,"e")" : R"("e")";
  many += R"(,"bad"]})";
  auto refused = NewEntry(many, [](std::string_view e) { return e == "bad" ? base::New("no") : base::Error{}; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "host record endpoints[10000]: no");
  // A colour no version knows passes.
  EXPECT_TRUE(NewEntry(R"({"label":"a","endpoints":["e"],"colour":"red"})", {}));
}

TEST(HostPut, UnknownMembersSurviveEditsAndPuts) {
  // The 120,000,000 nanoseconds show up as ".12" in the stored time, without trailing zeros.
  const base::Time t1 = base::Unix(1700000000, 120'000'000);
  const base::Time t2 = base::Unix(1700000100, 0);
  // The number 2.50 is spelled with a zero that decoding and encoding again might lose. It must
  // come through each later step unchanged.
  auto e = NewEntry(libTestRec(kID1, "Studio", R"(,"icon":"desk","colour":{"a":[1,2.50]})"), {});
  ASSERT_TRUE(e);
  auto p1 = Put(libTestLayer({}), *e, t1);
  ASSERT_TRUE(p1) << p1.error().message();
  EXPECT_TRUE(p1->changed);
  EXPECT_EQ(p1->stored.Raw.text, libTestRec(kID1, "Studio", R"(,"icon":"desk","colour":{"a":[1,2.50]},"updated_at":"2023-11-14T22:13:20.12Z")"));

  // The label and the endpoints change in place, and the empty icon removes the member.
  Edit edit;
  edit.Label = "Atelier";
  edit.Endpoints = std::vector<std::string>{"ssh://a", "ssh://b"};
  edit.Icon = "";
  auto edited = p1->stored.Edit(edit, {});
  ASSERT_TRUE(edited) << edited.error().message();
  // The edited text already has an updated_at, so the new time replaces it where it stands. It is
  // 100 seconds later: 22:13:20 becomes 22:15:00.
  auto p2 = Put(p1->layer, *edited, t2);
  ASSERT_TRUE(p2);
  EXPECT_TRUE(p2->changed);
  EXPECT_EQ(p2->layer.Entries.size(), 1u);
  EXPECT_EQ(p2->layer.Entries[0].text, std::string(R"({"id":")") + kID1 +
                                           R"(","label":"Atelier","endpoints":["ssh://a","ssh://b"],"colour":{"a":[1,2.50]},"updated_at":"2023-11-14T22:15:00Z"})");
  // The layer given is never changed.
  EXPECT_EQ(p1->layer.Entries[0].text, p1->stored.Raw.text);

  // The same record again, with another updated_at, member order and white
  // space: nothing changes, and the old time stays.
  auto same = NewEntry(std::string(R"({ "colour":{"a":[1,2.5]}, "endpoints":["ssh://a","ssh://b"], "label":"Atelier",)") +
                           R"("updated_at":"1999-01-01T00:00:00Z","id":")" + kID1 + "\"}",
                       {});
  ASSERT_TRUE(same);
  // The time given here must not appear in the result. The number 2.5 equals the stored 2.50 in
  // canonical form, and the result keeps the old spelling.
  auto p3 = Put(p2->layer, *same, base::Unix(1800000000, 0));
  ASSERT_TRUE(p3);
  EXPECT_FALSE(p3->changed);
  EXPECT_EQ(p3->stored.Raw.text, p2->layer.Entries[0].text);
  EXPECT_EQ(p3->layer.Entries[0].text, p2->layer.Entries[0].text);

  // An edit without an icon member leaves it; an empty endpoint list fails.
  Edit bad;
  // A list that is set but empty differs from an unset one: it replaces the endpoints and is then
  // refused.
  bad.Endpoints = std::vector<std::string>{};
  auto refused = EditEntry(p1->stored, bad, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "host record endpoints: is empty, but a host needs at least one endpoint");
  Edit rename;
  rename.Label = "Den";
  // Editing through an Item must leave an unset icon alone, too.
  auto kept = Item{p1->stored, {}, true, ""}.Edit(rename, {});
  ASSERT_TRUE(kept);
  EXPECT_NE(kept->Raw.text.find(R"("icon":"desk")"), std::string::npos);
}

TEST(HostPut, ConflictsRemovalsAndOrder) {
  // The first ID is both an entry and a removal, so one layer serves the cases for conflicts,
  // removals and order.
  auto layer = libTestLayer({libTestRec(kID1, "Studio"), libTestRec(kID2, "Den")}, {std::string(R"({"id":")") + kID1 + "\"}"});
  // A third ID with a known label in capitals. The error gives the label as the stored host spells
  // it.
  auto clash = NewEntry(libTestRec("host:0190c2a4-0000-7000-8000-000000000003", "STUDIO"), {});
  ASSERT_TRUE(clash);
  auto p = Put(layer, *clash, base::Unix(1, 0));
  ASSERT_FALSE(p);
  ASSERT_TRUE(base::As<LabelConflictError>(p.error()));
  EXPECT_EQ(p.error().message(), R"(the label "Studio" is already used by the host at ssh://h)");

  // The same content drops a removal of its ID.
  auto same = NewEntry(libTestRec(kID1, "Studio"), {});
  // The content is equal, so only the dropped removal can make this put a change.
  auto p2 = Put(layer, *same, base::Unix(1, 0));
  ASSERT_TRUE(p2);
  EXPECT_TRUE(p2->changed);
  EXPECT_TRUE(p2->layer.Removals.empty());
  EXPECT_EQ(layer.Removals.size(), 1u);

  // A new label replaces the entry in its place.
  auto renamed = NewEntry(libTestRec(kID1, "Loft"), {});
  // The first of two entries is renamed. Loft has to be found at index 0 and Den still at index 1.
  auto p3 = Put(layer, *renamed, base::Unix(1, 0));
  ASSERT_TRUE(p3);
  ASSERT_EQ(p3->layer.Entries.size(), 2u);
  EXPECT_NE(p3->layer.Entries[0].text.find("Loft"), std::string::npos);
  EXPECT_NE(p3->layer.Entries[1].text.find("Den"), std::string::npos);

  // No entry has this ID, and the answer is an unchanged layer and not an error.
  auto r = Remove(layer, *apitypes::ParseHostRecordID("host:0190c2a4-0000-7000-8000-0000000000ff"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->changed);
  auto r2 = Remove(layer, *apitypes::ParseHostRecordID(kID1));
  ASSERT_TRUE(r2 && r2->changed);
  ASSERT_EQ(r2->layer.Entries.size(), 1u);
  // Unlike Put, Remove leaves the removal of the same ID where it is.
  EXPECT_EQ(r2->layer.Removals.size(), 1u);
}

TEST(HostStoredLayer, DamagedEntriesAndRemovals) {
  const std::string noID = R"({"label":"x","endpoints":["e"]})";
  auto entry = NewEntry(libTestRec(kID2, "Other"), {});
  const auto id = *apitypes::ParseHostRecordID(kID1);
  // Rows with an empty want fail inside the JSON or ID decoding. For them only the kind of error
  // is fixed and not its words.
  struct Row {
    overlay::RawLayer layer;
    std::string want;
  } rows[] = {
      {libTestLayer({libTestRec(kID1, "a"), libTestRec(kID2, "b"), noID}),
       "invalid stored host record: hosts/everywhere.json: entries[2] has no id"},
      {libTestLayer({"7"}), ""},
      {libTestLayer({R"({"id":"host:x","label":"a"})"}), ""},
      {libTestLayer({}, {"[1]"}), "invalid stored host record: hosts/everywhere.json: removals[0] is not a JSON object"},
      {libTestLayer({}, {"{}"}), "invalid stored host record: hosts/everywhere.json: removals[0] has no id"},
  };
  for (const auto& r : rows) {
    auto c = Combine(Declared{}, r.layer);
    ASSERT_FALSE(c);
    EXPECT_TRUE(base::Is(c.error(), ErrInvalidStoredRecord)) << c.error().message();
    if (!r.want.empty()) {
      EXPECT_EQ(c.error().message(), r.want);
    }
    // The entry itself is valid, so the failure can only come from the layer. In the first row its
    // ID is even stored, yet the damaged third entry still stops the put.
    auto p = Put(r.layer, *entry, base::Unix(1, 0));
    ASSERT_FALSE(p);
    EXPECT_TRUE(base::Is(p.error(), ErrInvalidStoredRecord));
    // Remove reads only the entries and Hide only the removals. Each row therefore goes to the
    // operation that decodes its damaged list.
    if (r.layer.Removals.empty()) {
      auto rm = Remove(r.layer, id);
      ASSERT_FALSE(rm);
      EXPECT_EQ(rm.error().message(), c.error().message());
    } else {
      EXPECT_FALSE(Hide(r.layer, id));
    }
  }
}

TEST(HostDeclaredID, StableAndIndependentlyComputed) {
  const auto a = DeclaredID("Studio");
  // The case of the label must not matter, while one more letter must give another ID.
  EXPECT_EQ(a, DeclaredID("studio"));
  EXPECT_EQ(a, DeclaredID("STUDIO"));
  EXPECT_NE(a, DeclaredID("Studios"));
  // Version 5 by hand: SHA-1 of the namespace's bytes and the name.
  const uint8_t ns[16] = {0x7c, 0x3e, 0x95, 0xd1, 0x2e, 0x47, 0x4f, 0x6b, 0x8d, 0x29, 0xe1, 0xc4, 0xa7, 0xb3, 0x0f, 0x56};
  std::string data(reinterpret_cast<const char*>(ns), 16);
  data += "studio";
  // SHA-1 gives 20 bytes, and the UUID uses the first 16.
  auto sum = base::Sha1(data);
  // The upper half of byte 6 becomes the version, so 0x3f turns into 0x5f.
  sum[6] = uint8_t((sum[6] & 0x0f) | 0x50);
  // The top two bits of byte 8 become 10, the variant, so 0xff turns into 0xbf.
  sum[8] = uint8_t((sum[8] & 0x3f) | 0x80);
  static const char hex[] = "0123456789abcdef";
  std::string want = "host:";
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the usual groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) want += '-';
    want += hex[sum[i] >> 4];
    want += hex[sum[i] & 15];
  }
  EXPECT_EQ(a.String(), want);
}

TEST(HostDeclared, CombineRules) {
  // Without an id the record's ID stays zero, and NewDeclared derives one from the label. The line
  // number is what the diagnostics below are told apart by.
  auto decl = [](std::string label, std::string endpoint, int line, std::string id = "") {
    Declaration d;
    d.Record.Label = std::move(label);
    d.Record.Endpoints = {std::move(endpoint)};
    if (!id.empty()) d.Record.ID = *apitypes::ParseHostRecordID(id);
    d.Source = {"init.lua", line};
    return d;
  };
  std::vector<Declaration> decls = {
      decl("Studio", "ssh://studio", 3),
      decl("studio", "ssh://other", 4),
      decl("Den", "bad", 5),
      decl("Loft", "ssh://loft", 6, kID1),
      decl("LOFT", "ssh://loft2", 7, kID2),
      decl("Attic", "ssh://attic", 8),
      decl("Cellar", "ssh://cellar", 9),
      decl("Garage", "ssh://garage", 10, kID1),
  };
  auto check = [](std::string_view e) { return e == "bad" ? base::New("not an endpoint") : base::Error{}; };
  Declared d = NewDeclared(decls, check);
  ASSERT_EQ(d.Entries.size(), 6u);  // the repeated ID goes in the resolution
  EXPECT_EQ(d.Name, "declared hosts");
  ASSERT_EQ(d.Diagnostics.size(), 2u);
  EXPECT_EQ(d.Diagnostics[0].Source, "init.lua:4");
  EXPECT_EQ(d.Diagnostics[0].Message, R"(the label "Studio" is already used by the host at ssh://studio declared at init.lua:3)");
  EXPECT_EQ(d.Diagnostics[1].Message, R"(host "Den" is ignored: host record endpoints[0]: not an endpoint)");
  // The encoded text holds the source but no updated_at, and the label keeps its capital although
  // the ID is derived from the lower-case form.
  EXPECT_EQ(d.Entries[0].Entry.Raw.text, R"({"id":")" + DeclaredID("studio").String() +
                                             R"(","label":"Studio","endpoints":["ssh://studio"],"source":"init.lua:3"})");
  EXPECT_TRUE(d.Has(DeclaredID("STUDIO")));

  // Stored: a host replacing Attic by ID, a host holding Cellar's label, and
  // a removal hiding Studio.
  const std::string atticID = DeclaredID("attic").String();
  // The first record has the ID derived for Attic and another label, so it replaces that host by
  // ID alone. The second has its own ID and meets Cellar only by label.
  auto stored = libTestLayer({libTestRec(atticID, "Attic Stored"), libTestRec("host:0190c2a4-0000-7000-8000-000000000009", "cellar")},
                             {R"({"id":")" + DeclaredID("studio").String() + "\"}", R"({"id":"host:0190c2a4-0000-7000-8000-0000000000aa"})"});
  auto c = Combine(d, stored);
  ASSERT_TRUE(c) << c.error().message();
  std::vector<std::string> labels;
  for (const auto& e : c->entries) labels.push_back(e.Record.Label);
  // Attic Stored stands where Attic was declared, and cellar follows the declared hosts. Studio is
  // hidden, Garage lost its ID to Loft, and LOFT and Cellar lost their labels.
  EXPECT_EQ(labels, (std::vector<std::string>{"Loft", "Attic Stored", "cellar"}));
  ASSERT_EQ(c->diagnostics.size(), 5u);
  EXPECT_EQ(c->diagnostics[2].Source, "init.lua:10");
  EXPECT_EQ(c->diagnostics[2].Message, std::string("\"") + kID1 + "\" is already set at init.lua:6, so this entry at init.lua:10 is ignored");
  // The report on the repeated ID comes ahead of those on labels. Once it is taken out, the label
  // reports are at indexes 2 and 3.
  c->diagnostics.erase(c->diagnostics.begin() + 2);
  EXPECT_EQ(c->diagnostics[2].Source, "init.lua:7");
  EXPECT_EQ(c->diagnostics[2].Message, R"(the label "Loft" is already used by the host at ssh://loft declared at init.lua:6)");
  EXPECT_EQ(c->diagnostics[3].Source, "init.lua:9");
  EXPECT_EQ(c->diagnostics[3].Message,
            R"(the label "cellar" is already used by the host at ssh://h, which was stored through the API)");

  // CheckLabel: a rename onto another host's label in another case fails; a
  // new case of one's own label passes.
  auto loft = NewEntry(libTestRec("host:0190c2a4-0000-7000-8000-000000000005", "LOFT"), {});
  // The ID is new to the list, so the label Loft belongs to another host.
  base::Error err = CheckLabel(c->entries, *loft);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), R"(the label "Loft" is already used by the host at ssh://loft declared at init.lua:6)");
  // This ID is the one Loft has in the list, so the same label in capitals is the host's own.
  auto own = NewEntry(libTestRec(kID1, "LOFT"), {});
  EXPECT_FALSE(CheckLabel(c->entries, *own));

  // Another server's host is left out by name.
  Item kept{*own, {"init.lua", 6}, false, "laptop"};
  // Conflict takes the source from the record and not from the item's position, and NewEntry has
  // cleared it.
  kept.Entry.Record.Source = "init.lua:6";
  Item candidate{*loft, {}, true, "desk"};
  base::Error left = Rules{}.Conflict(kept, candidate);
  ASSERT_TRUE(left);
  EXPECT_EQ(left.message(),
            R"(the host "LOFT" at ssh://h is left out, because the label "LOFT" is already used by the host at ssh://h declared at init.lua:6 on laptop)");
  EXPECT_TRUE(base::As<LabelConflictError>(left));
  // Conflict compares the labels of the records, so changing the record without its text is enough
  // here.
  candidate.Entry.Record.Label = "Elsewhere";
  EXPECT_FALSE(Rules{}.Conflict(kept, candidate));

  // Hide twice: the second changes nothing.
  auto h1 = Hide(stored, *apitypes::ParseHostRecordID(kID1));
  ASSERT_TRUE(h1 && h1->changed);
  EXPECT_EQ(h1->layer.Removals.back().text, std::string(R"({"id":")") + kID1 + "\"}");
  // The input still has its two removals, as Hide added the third to a copy.
  EXPECT_EQ(stored.Removals.size(), 2u);
  auto h2 = Hide(h1->layer, *apitypes::ParseHostRecordID(kID1));
  ASSERT_TRUE(h2);
  EXPECT_FALSE(h2->changed);
}

}  // namespace
}  // namespace internal::hosts
