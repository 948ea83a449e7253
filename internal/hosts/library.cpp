// The host rules over stored layers of raw records. Every edit works on the
// record's text, so members this version does not know keep their bytes.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/encoding/uuid.h"
#include "base/json/canonical.h"
#include "base/text/case.h"
#include "base/text/casefold.h"
#include "base/text/format.h"
#include "base/text/utf8.h"
#include "internal/hosts/hosts.h"
#include "internal/overlay/resolve.h"

namespace internal::hosts {

using base::json::Raw;

namespace {

using fieldSet = std::vector<std::pair<std::string, std::string>>;

// The list comes from the JSON description of HostRecord, so a field added there is covered
// without a change here. It is built on the first call and shared afterwards.
const std::vector<std::string>& recordFieldNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& f : base::json::DescOf<apitypes::HostRecord>().fields) {
      if (f.name.empty() || f.name == "-") continue;
      out.emplace_back(f.name);
    }
    return out;
  }();
  return names;
}

base::Error recordError(std::string field, std::string cause) {
  return base::MakeError<RecordError>(std::move(field), base::New(std::move(cause)));
}

// Works on code points, not bytes, so the no-break space U+00A0 and the ideographic space U+3000
// count as well. The zero-width space U+200B does not.
bool isSpaceRune(char32_t r) {
  return r == ' ' || (r >= 0x09 && r <= 0x0d) || r == 0x85 || r == 0xa0 || r == 0x1680 ||
         (r >= 0x2000 && r <= 0x200a) || r == 0x2028 || r == 0x2029 || r == 0x202f || r == 0x205f || r == 0x3000;
}

}  // namespace

// Package-internal operations, shared with the declared-host side.

base::Result<apitypes::HostRecord> decodeRecord(std::string_view raw) {
  apitypes::HostRecord rec;
  base::json::Reader r(raw);
  // With exact names, a member "LABEL" does not fill Label. The decoding still succeeds, and
  // NewEntry relies on checkFieldNames to report such a name.
  r.set_exact_names(true);
  base::Error err = r.read(rec);
  // Reading stops at the end of the value, so finish is what refuses text after it, as in
  // {"label":"a"} x.
  if (!err) err = r.finish();
  if (err) return base::Unexpected(err);
  return rec;
}

// Looks at the names of the outermost object only. The first name that matches a known field in
// all but case is remembered, while the walk goes on to the end. A syntax error further on is
// therefore returned in place of the name error.
base::Error checkFieldNames(std::string_view raw) {
  base::json::Reader r(raw);
  base::Error twisted;
  base::Error err = r.read_object([&](std::string_view name, base::json::Reader& v) -> base::Error {
    if (!twisted) {
      for (const std::string& known : recordFieldNames()) {
        if (name != known && base::EqualFold(name, known)) {
          twisted = recordError(std::string(name), "differs from " + base::Quote(known) +
                                                       " only in case, and clients that ignore case would read it "
                                                       "as that field");
          break;
        }
      }
    }
    return v.skip();
  });
  if (err) return base::MakeError<RecordError>("host", err);
  return twisted;
}

// Rebuilds the object member by member. Names in drop vanish, names in set get the new value in
// their old place, and the rest keep their order and value bytes, though white space between
// members goes. For example {"a":1, "b":2} with a set to 3, c set to 4 and b dropped becomes
// {"a":3,"c":4}. Values in set must already be JSON text, because they are copied in without
// quoting.
base::Result<std::string> editFields(std::string_view raw, const fieldSet& set, const std::vector<std::string>& drop) {
  base::json::Reader r(raw);
  switch (r.peek()) {
    case base::json::Reader::Kind::Object: break;
    case base::json::Reader::Kind::End:
    case base::json::Reader::Kind::Invalid: {
      // Nothing readable is there, so the value is read just to obtain the reader's own error,
      // which says more than the fixed text.
      auto bad = r.read_raw();
      return base::Unexpected(bad ? base::New("is not a JSON object") : bad.error());
    }
    default: return base::Unexpected(base::New("is not a JSON object"));
  }
  std::string out = "{";
  std::vector<bool> written(set.size());
  bool any = false;
  auto member = [&](std::string_view name, std::string_view value) {
    if (any) out += ',';
    any = true;
    base::json::AppendString(out, name);
    out += ':';
    out += value;
  };
  base::Error err = r.read_object([&](std::string_view name, base::json::Reader& v) -> base::Error {
    auto value = v.read_raw();
    if (!value) return value.error();
    // Drop is tested before set and does not mark the name as written. A name in both lists would
    // lose its place and be added again at the end, so callers keep the two lists apart.
    if (std::find(drop.begin(), drop.end(), name) != drop.end()) return {};
    for (size_t i = 0; i < set.size(); ++i) {
      if (set[i].first == name) {
        written[i] = true;
        member(name, set[i].second);
        return {};
      }
    }
    member(name, *value);
    return {};
  });
  if (!err) err = r.finish();
  if (err) return base::Unexpected(err);
  // Names that the object did not have follow at the end, in the order of set. A record that came
  // without an id thus gets it as its last member.
  for (size_t i = 0; i < set.size(); ++i) {
    if (!written[i]) member(set[i].first, set[i].second);
  }
  return out + "}";
}

std::string jsonString(std::string_view s) {
  std::string out;
  base::json::AppendString(out, s);
  return out;
}

base::Result<std::string> canonicalWithout(std::string_view raw, std::string_view name) {
  auto dropped = editFields(raw, {}, {std::string(name)});
  if (!dropped) return dropped;
  return base::json::Canonical(*dropped);
}

// Put stamps updated_at itself. Were it compared, putting the same record again would count as a
// change.
base::Result<bool> equalIgnoringUpdatedAt(std::string_view a, std::string_view b) {
  auto ca = canonicalWithout(a, "updated_at");
  if (!ca) return base::Unexpected(ca.error());
  auto cb = canonicalWithout(b, "updated_at");
  if (!cb) return base::Unexpected(cb.error());
  return *ca == *cb;
}

// Wraps ErrInvalidStoredRecord so that callers can test for it with base::Is. The index is the
// zero-based position in the layer, as in "entries[2] has no id".
base::Error entryError(size_t index, std::string_view message, const overlay::RawLayer& layer) {
  return base::Errorf("{}: {}: entries[{}] {}", ErrInvalidStoredRecord, layer.Name, index, message);
}

base::Error removalError(size_t index, std::string_view message, const overlay::RawLayer& layer) {
  return base::Errorf("{}: {}: removals[{}] {}", ErrInvalidStoredRecord, layer.Name, index, message);
}

// Fails on the first damaged removal. On success the result has the length and order of
// layer.Removals, which dropRemoval depends on.
base::Result<std::vector<Removal>> decodeRemovals(const overlay::RawLayer& layer) {
  struct removalRecord {
    apitypes::HostRecordID ID;
    JOV_JSON_FIELDS(field(&removalRecord::ID, "id"))
  };
  std::vector<Removal> out;
  out.reserve(layer.Removals.size());
  for (size_t i = 0; i < layer.Removals.size(); ++i) {
    removalRecord rec;
    base::json::Reader r(layer.Removals[i].text);
    r.set_exact_names(true);
    // The kind is tested before reading so that a value such as [1] gets this fixed text and not a
    // decoding error.
    if (r.peek() != base::json::Reader::Kind::Object) {
      return base::Unexpected(removalError(i, "is not a JSON object", layer));
    }
    base::Error err = r.read(rec);
    if (!err) err = r.finish();
    if (err) return base::Unexpected(removalError(i, err.message(), layer));
    // {} decodes without an error and leaves the ID zero, so a missing id has to be caught
    // separately.
    if (rec.ID.IsZero()) return base::Unexpected(removalError(i, "has no id", layer));
    out.push_back({rec.ID});
  }
  return out;
}

// The removals must have been decoded from this same layer, since index i is used for both lists.
// Those that stay are copied as raw text, and every removal of the ID goes, even if it occurs
// twice. Without a match the layer comes back as it was, with changed false.
LayerChange dropRemoval(const std::vector<Removal>& removals, const overlay::RawLayer& layer,
                        const apitypes::HostRecordID& id) {
  bool any = std::any_of(removals.begin(), removals.end(), [&](const Removal& r) { return r.ID == id; });
  if (!any) return {layer, false};
  LayerChange out{layer, true};
  out.layer.Removals.clear();
  for (size_t i = 0; i < removals.size(); ++i) {
    if (removals[i].ID != id) out.layer.Removals.push_back(layer.Removals[i]);
  }
  return out;
}

// ---------------------------------------------------------------- records

base::Error Validate(const CheckEndpointFunc& check, const apitypes::HostRecord& rec) {
  const std::string& label = rec.Label;
  // This has to come first, because the code below decodes the first character. The order of the
  // checks also decides which error a record with several faults gets.
  if (label.empty()) return recordError("label", "is empty");
  const char32_t first = base::DecodeRune(label).rune;
  char32_t last = 0;
  size_t count = 0;
  for (std::string_view s = label; !s.empty(); ++count) {
    auto d = base::DecodeRune(s);
    last = d.rune;
    // At least one byte is taken each round, so the loop ends whatever size the decoder reports.
    // An invalid byte counts as one character: 63 letters and a stray 0xff make 64 and pass.
    s.remove_prefix(std::max<size_t>(d.size, 1));
  }
  // A label made of spaces alone is caught here too, as its first character is a space.
  if (isSpaceRune(first) || isSpaceRune(last)) {
    return recordError("label", base::Quote(label) + " has leading or trailing space");
  }
  // The limit is on code points, so a label with accents may be longer than 64 bytes.
  if (count > 64) return recordError("label", "is longer than 64 characters");
  if (rec.Endpoints.empty()) return recordError("endpoints", "is empty, but a host needs at least one endpoint");
  // Without a check function the endpoint texts are not looked at, and even an empty one passes.
  if (!check) return {};
  for (size_t i = 0; i < rec.Endpoints.size(); ++i) {
    // The first refusal ends the loop, and its zero-based index becomes part of the field name, as
    // in "endpoints[1]".
    if (base::Error err = check(rec.Endpoints[i])) {
      return base::MakeError<RecordError>("endpoints[" + std::to_string(i) + "]", err);
    }
  }
  return {};
}

// Turns text from a caller into an entry whose text and record agree. A missing or null id gets a
// new one, and a given id is kept. Each failure is a RecordError, with "host" as the field when
// the text as a whole cannot be read.
base::Result<Entry> NewEntry(std::string_view raw, const CheckEndpointFunc& check) {
  auto rec = decodeRecord(raw);
  if (!rec) return base::Unexpected(base::MakeError<RecordError>("host", rec.error()));
  // Must run before Validate. Otherwise {"LABEL":"a"} would be reported as an empty label, which
  // hides the real cause.
  if (base::Error err = checkFieldNames(raw)) return base::Unexpected(err);
  if (rec->ID.IsZero()) rec->ID = apitypes::NewHostRecordID();
  if (base::Error err = Validate(check, *rec)) return base::Unexpected(err);
  // The id is written back even when it was given, which leaves it in its place. The source member
  // is taken out of the text here and out of the record below, so a caller cannot claim a place of
  // declaration.
  auto text = editFields(raw, {{"id", jsonString(rec->ID.String())}}, {"source"});
  if (!text) return base::Unexpected(base::MakeError<RecordError>("host", text.error()));
  rec->Source.clear();
  return Entry{Raw{std::move(*text)}, std::move(*rec)};
}

// For text that is already stored. It is kept byte for byte, and neither the label rules nor the
// case of member names are checked, so a record that would fail NewEntry can still be loaded. Only
// an id is required.
base::Result<Entry> DecodeEntry(std::string_view raw) {
  auto rec = decodeRecord(raw);
  if (!rec) return base::Unexpected(rec.error());
  if (rec->ID.IsZero()) return base::Unexpected(base::New("has no id"));
  return Entry{Raw{std::string(raw)}, std::move(*rec)};
}

// One damaged entry fails the whole layer. On success, index i here is index i in layer.Entries,
// which Put and Remove use to change the right raw text.
base::Result<std::vector<Entry>> Entries(const overlay::RawLayer& layer) {
  std::vector<Entry> out;
  out.reserve(layer.Entries.size());
  for (size_t i = 0; i < layer.Entries.size(); ++i) {
    auto e = DecodeEntry(layer.Entries[i].text);
    if (!e) return base::Unexpected(entryError(i, e.error().message(), layer));
    out.push_back(std::move(*e));
  }
  return out;
}

// Changes only the members that the edit sets and sends the result through NewEntry, so an edited
// record meets the same rules as a new one. The ID stays because it is still in the text. An edit
// with an empty endpoint list writes [] and is then refused by Validate.
base::Result<Entry> EditEntry(const Entry& entry, const Edit& edit, const CheckEndpointFunc& check) {
  fieldSet set;
  std::vector<std::string> drop{"source"};
  if (edit.Label) set.emplace_back("label", jsonString(*edit.Label));
  if (edit.Endpoints) {
    std::string arr = "[";
    for (size_t i = 0; i < edit.Endpoints->size(); ++i) {
      if (i) arr += ',';
      base::json::AppendString(arr, (*edit.Endpoints)[i]);
    }
    set.emplace_back("endpoints", arr + "]");
  }
  if (edit.Icon) {
    // An empty icon means removing the member, while an unset one leaves it alone. The name goes
    // into just one of the two lists, as editFields needs.
    if (edit.Icon->empty()) {
      drop.emplace_back("icon");
    } else {
      set.emplace_back("icon", jsonString(*edit.Icon));
    }
  }
  auto text = editFields(entry.Raw.text, set, drop);
  if (!text) return base::Unexpected(base::MakeError<RecordError>("host", text.error()));
  return NewEntry(*text, check);
}

base::Result<Entry> Entry::Edit(const hosts::Edit& edit, const CheckEndpointFunc& check) const {
  return EditEntry(*this, edit, check);
}

// Works on a copy and leaves the given layer as it was. Both lists are decoded before anything
// else, so a damaged layer is never written to. A label used by another ID is refused, equal
// content keeps the old entry, and anything else is stamped with the time and stored.
base::Result<PutResult> Put(const overlay::RawLayer& layer, const Entry& entry, base::Time now) {
  auto entries = Entries(layer);
  if (!entries) return base::Unexpected(entries.error());
  auto removals = decodeRemovals(layer);
  if (!removals) return base::Unexpected(removals.error());
  int match = -1;
  for (size_t i = 0; i < entries->size(); ++i) {
    const Entry& e = (*entries)[i];
    // An entry with the same ID is no label conflict, so a host may change the case of its own
    // label. The loop goes on after a match, because a later entry may still hold the label.
    if (e.Record.ID == entry.Record.ID) {
      if (match < 0) match = int(i);
    } else if (base::EqualFold(e.Record.Label, entry.Record.Label)) {
      return base::Unexpected(newLabelConflictError(e));
    }
  }
  if (match >= 0) {
    auto same = equalIgnoringUpdatedAt((*entries)[size_t(match)].Raw.text, entry.Raw.text);
    if (!same) return base::Unexpected(entryError(size_t(match), same.error().message(), layer));
    // Equal content keeps the stored text and its old updated_at. The put then counts as a change
    // only if it dropped a removal of this ID.
    if (*same) {
      auto dropped = dropRemoval(*removals, layer, entry.Record.ID);
      return PutResult{std::move(dropped.layer), (*entries)[size_t(match)], dropped.changed};
    }
  }
  // An updated_at sent by the caller is overwritten. The same time goes into the text and the
  // record, so both stay in step.
  const base::Time at = now.UTC();
  auto text = editFields(entry.Raw.text, {{"updated_at", jsonString(at.FormatRFC3339Nano())}}, {});
  if (!text) return base::Unexpected(base::MakeError<RecordError>("host", text.error()));
  Entry stored{Raw{std::move(*text)}, entry.Record};
  stored.Record.UpdatedAt = at;
  // Storing a host also takes back an earlier Hide of its ID.
  auto dropped = dropRemoval(*removals, layer, entry.Record.ID);
  PutResult out{std::move(dropped.layer), stored, true};
  // A known host is replaced where it stands, so the order of the list does not change. A new one
  // goes to the end.
  if (match >= 0) {
    out.layer.Entries[size_t(match)] = stored.Raw;
  } else {
    out.layer.Entries.push_back(stored.Raw);
  }
  return out;
}

// Takes out the first entry with the ID and leaves the removals alone, without decoding them. An
// unknown ID is no error but gives changed false. A damaged entry anywhere in the layer makes the
// call fail.
base::Result<LayerChange> Remove(const overlay::RawLayer& layer, const apitypes::HostRecordID& id) {
  auto entries = Entries(layer);
  if (!entries) return base::Unexpected(entries.error());
  for (size_t i = 0; i < entries->size(); ++i) {
    if ((*entries)[i].Record.ID == id) {
      LayerChange out{layer, true};
      out.layer.Entries.erase(out.layer.Entries.begin() + std::ptrdiff_t(i));
      return out;
    }
  }
  return LayerChange{layer, false};
}

// ---------------------------------------------------------------- declared hosts

apitypes::HostRecordID DeclaredID(std::string_view label) {
  // This value must stay as it is. Stored entries and removals refer to declared hosts by the ID
  // derived from it, and with another namespace they would no longer match. The label is
  // lower-cased first, so "Studio" and "STUDIO" share one ID.
  static const base::Uuid ns = *base::ParseUuid("7c3e95d1-2e47-4f6b-8d29-e1c4a7b30f56");
  const std::string text = "host:" + base::NewV5(ns, base::ToLowerSimple(label)).String();
  auto id = apitypes::ParseHostRecordID(text);
  // The text is put together here from a fixed prefix and a UUID, so a failure is a mistake in the
  // program and not bad input.
  if (!id) {
    std::fprintf(stderr, "hosts: derived ID %s does not parse: %s\n", text.c_str(), id.error().message().c_str());
    std::abort();
  }
  return *id;
}

// Never fails as a whole: a declaration that breaks a rule becomes a warning with its position,
// and the others go on. Among twins the first one stays.
Declared NewDeclared(std::span<const Declaration> declarations, const CheckEndpointFunc& check) {
  Declared d;
  d.Name = "declared hosts";
  d.Scope = overlay::Scope::everywhere;
  d.Origin = overlay::Origin::file;
  for (const auto& decl : declarations) {
    apitypes::HostRecord rec = decl.Record;
    if (base::Error err = Validate(check, rec)) {
      d.Diagnostics.push_back({apitypes::DiagnosticSeverityWarning, decl.Source.String(),
                               "host " + base::Quote(rec.Label) + " is ignored: " + err.message()});
      continue;
    }
    if (rec.ID.IsZero()) rec.ID = DeclaredID(rec.Label);
    const Item* twin = nullptr;
    for (const auto& it : d.Entries) {
      // Only a repeat of both ID and label is dropped here, such as "Studio" and "studio", which
      // derive the same ID. Entries that share just one of the two are passed on, and Combine
      // settles them.
      if (it.Entry.Record.ID == rec.ID && base::EqualFold(it.Entry.Record.Label, rec.Label)) {
        twin = &it;
        break;
      }
    }
    if (twin) {
      d.Diagnostics.push_back(
          {apitypes::DiagnosticSeverityWarning, decl.Source.String(), newLabelConflictError(twin->Entry).message()});
      continue;
    }
    // A declared record carries no time, and its source comes from the declaration, whatever the
    // given record held. Both are set before encoding so that the text has them too.
    rec.UpdatedAt = {};
    rec.Source = decl.Source.String();
    auto text = base::json::Marshal(rec);
    if (!text) {
      std::fprintf(stderr, "hosts: encoding a declared record: %s\n", text.error().message().c_str());
      std::abort();
    }
    d.Entries.push_back({Entry{Raw{std::move(*text)}, rec}, decl.Source, false, ""});
  }
  return d;
}

// Returns an empty error when the labels differ, and otherwise the reason why the candidate loses
// to the kept item. Endpoint, source and server all describe the kept one.
base::Error Rules::Conflict(const Item& kept, const Item& candidate) const {
  if (!base::EqualFold(kept.Entry.Record.Label, candidate.Entry.Record.Label)) return {};
  auto conflict = std::make_shared<LabelConflictError>();
  conflict->Label = kept.Entry.Record.Label;
  conflict->ID = kept.Entry.Record.ID;
  conflict->Source = kept.Entry.Record.Source;
  if (!kept.Entry.Record.Endpoints.empty()) conflict->Endpoint = kept.Entry.Record.Endpoints.front();
  conflict->Server = kept.Server;
  base::Error err(std::move(conflict));
  // A candidate from a named server is itself named in the message. This case comes first, so the
  // note about the API is added only for candidates without a server.
  if (!candidate.Server.empty()) {
    std::string who = "the host " + base::Quote(candidate.Entry.Record.Label);
    if (!candidate.Entry.Record.Endpoints.empty()) who += " at " + candidate.Entry.Record.Endpoints.front();
    return base::Errorf("{} is left out, because {}", who, err);
  }
  if (kept.Stored) return base::Errorf("{}, which was stored through the API", err);
  return err;
}

// Puts the stored layer after the declared one, and so a stored host replaces a declared host with
// the same ID. Damage in the stored layer is an error, while clashes between hosts end up as
// diagnostics next to the entries that remain.
base::Result<CombineResult> Combine(const Declared& declared, const overlay::RawLayer& stored) {
  auto entries = Entries(stored);
  if (!entries) return base::Unexpected(entries.error());
  auto removals = decodeRemovals(stored);
  if (!removals) return base::Unexpected(removals.error());
  std::vector<overlay::Layer<Item, Removal>> stack(2);
  stack[0] = declared;
  auto& items = stack[1];
  items.Name = stored.Name;
  items.Scope = overlay::Scope::everywhere;
  items.Origin = overlay::Origin::stored;
  items.Silent = true;
  items.Removals = std::move(*removals);
  items.Entries.reserve(entries->size());
  // The flag marks the item as stored, which lets Conflict add that the label was stored through
  // the API.
  for (auto& e : *entries) items.Entries.push_back(Item{std::move(e), {}, true, ""});
  auto resolved = overlay::Resolve(stack, Rules{});
  CombineResult out;
  out.entries.reserve(resolved.Entries.size());
  for (auto& r : resolved.Entries) out.entries.push_back(std::move(r.Value.Entry));
  out.diagnostics = std::move(resolved.Diagnostics);
  return out;
}

// Skips the entry's own ID, so a host may keep its label or change its case. The first other host
// with the label is reported.
base::Error CheckLabel(std::span<const Entry> list, const Entry& entry) {
  for (const auto& e : list) {
    if (e.Record.ID != entry.Record.ID && base::EqualFold(e.Record.Label, entry.Record.Label)) {
      return newLabelConflictError(e);
    }
  }
  return {};
}

// Adds a removal and touches no entry. The ID is not looked up, so one that no entry has can be
// hidden too. Hiding an ID twice leaves a single removal, and the second call gives changed false.
base::Result<LayerChange> Hide(const overlay::RawLayer& layer, const apitypes::HostRecordID& id) {
  auto removals = decodeRemovals(layer);
  if (!removals) return base::Unexpected(removals.error());
  for (const auto& r : *removals) {
    if (r.ID == id) return LayerChange{layer, false};
  }
  LayerChange out{layer, true};
  out.layer.Removals.push_back(Raw{"{\"id\":" + jsonString(id.String()) + "}"});
  return out;
}

// ---------------------------------------------------------------- Library

namespace {

// Holds no state and passes each call on to the free function of the same name. The hosts:: prefix
// is needed, since the bare name would find the member itself.
class library final : public Library {
 public:
  Declared NewDeclared(std::span<const Declaration> d, const CheckEndpointFunc& check) const override {
    return hosts::NewDeclared(d, check);
  }
  base::Result<Entry> NewEntry(std::string_view raw, const CheckEndpointFunc& check) const override {
    return hosts::NewEntry(raw, check);
  }
  base::Result<CombineResult> Combine(const Declared& d, const overlay::RawLayer& stored) const override {
    return hosts::Combine(d, stored);
  }
  base::Error CheckLabel(std::span<const Entry> list, const Entry& entry) const override {
    return hosts::CheckLabel(list, entry);
  }
  base::Result<PutResult> Put(const overlay::RawLayer& layer, const Entry& entry, base::Time now) const override {
    return hosts::Put(layer, entry, now);
  }
  base::Result<LayerChange> Remove(const overlay::RawLayer& layer, const apitypes::HostRecordID& id) const override {
    return hosts::Remove(layer, id);
  }
  base::Result<LayerChange> Hide(const overlay::RawLayer& layer, const apitypes::HostRecordID& id) const override {
    return hosts::Hide(layer, id);
  }
};

}  // namespace

std::shared_ptr<const Library> NewLibrary() { return std::make_shared<const library>(); }

}  // namespace internal::hosts
