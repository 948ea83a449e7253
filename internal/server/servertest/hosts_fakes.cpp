/*
 * Holds layers of host records as JSON file text in memory and applies the rules for editing and
 * merging them. The store reads, checks and rewrites that text under one mutex, identifies a
 * version by the hash of its bytes, and calls subscribers after unlocking. The library half takes
 * a layer and returns a changed copy, which takes effect once a caller puts it in a store. Stored
 * records travel as raw JSON beside their decoded form, so members unknown to this code survive an
 * edit, and the two forms must be kept in step.
 */
#include "internal/server/servertest/hosts_fakes.h"

#include <algorithm>

#include "base/encoding/uuid.h"
#include "base/json/compact.h"
#include "base/text/casefold.h"
#include "base/text/case.h"
#include "base/text/format.h"
#include "base/text/utf8.h"

namespace internal::server::servertest {
namespace {

using base::json::Raw;

base::Error fakeFileError(std::string msg) {
  return overlay::detailErrorf(overlay::ErrInvalidStoredLayerFile, std::move(msg));
}

struct fakeStoredFile {
  std::vector<Raw> entries, removals;
};

// Keeps the elements as raw text without looking into them. A null counts as an empty list.
base::Result<std::vector<Raw>> fakeRawArray(base::json::Reader& r) {
  std::vector<Raw> out;
  if (r.peek() == base::json::Reader::Kind::Null) {
    if (base::Error err = r.read_null()) return base::Unexpected(err);
    return out;
  }
  // Returns before anything is consumed, so the caller can skip the value and carry on with the
  // rest of the object.
  if (r.peek() != base::json::Reader::Kind::Array) return base::Unexpected(base::New("not an array"));
  base::Error err = r.read_array([&](base::json::Reader& el) -> base::Error {
    auto raw = el.read_raw();
    if (!raw) return raw.error();
    out.push_back(Raw{std::string(*raw)});
    return {};
  });
  if (err) return base::Unexpected(err);
  return out;
}

base::Result<fakeStoredFile> fakeDecodeFile(const std::string& name, std::string_view bytes) {
  base::json::Reader r(bytes);
  if (r.peek() != base::json::Reader::Kind::Object) return base::Unexpected(fakeFileError(name + " is not a JSON object"));
  fakeStoredFile f;
  // Holds the first complaint about content until the whole text has been parsed. Broken JSON is
  // therefore reported as such even when a wrong version came earlier in the file.
  base::Error detail;
  base::Error err = r.read_object([&](std::string_view member, base::json::Reader& v) -> base::Error {
    if (member == "version") {
      auto raw = v.read_raw();
      if (!raw) return raw.error();
      // Compares the raw text, so 1.0 or "1" is refused as well. A file without a version member
      // passes.
      if (*raw != "1" && !detail) {
        detail = fakeFileError(name + " has version " + std::string(*raw) +
                               ", but this Jov reads only version 1, so a newer Jov probably wrote it");
      }
      return {};
    }
    if (member == "entries" || member == "removals") {
      auto list = fakeRawArray(v);
      if (!list) {
        if (!detail) detail = fakeFileError(name + ": " + std::string(member) + " is not an array");
        return v.skip();
      }
      (member == "entries" ? f.entries : f.removals) = std::move(*list);
      return {};
    }
    return v.skip();
  });
  if (!err) err = r.finish();
  if (err) return base::Unexpected(fakeFileError(name + " is not a JSON object"));
  if (detail) return base::Unexpected(detail);
  return f;
}

// Puts one value on a line, indented to fit inside the file object. The exact spacing matters
// because the store hashes and compares the bytes: the same values must give the same text.
void fakeAppendArray(std::string& out, const std::vector<Raw>& values) {
  if (values.empty()) {
    out += "[]";
    return;
  }
  out += "[\n";
  for (size_t i = 0; i < values.size(); ++i) {
    out += "    " + values[i].text;
    if (i + 1 < values.size()) out += ",";
    out += "\n";
  }
  out += "  ]";
}

// ---------------------------------------------------------------- host rules

const std::vector<std::string_view>& fakeHostFieldNames() {
  static const std::vector<std::string_view> names = {"id",       "label",      "endpoints",  "icon",
                                                      "host_id",  "added_from", "updated_at", "source"};
  return names;
}

base::Error fakeRecordError(std::string field, std::string cause) {
  return base::MakeError<hosts::RecordError>(std::move(field), base::New(std::move(cause)));
}

// These are the code points with Unicode's White_Space property, so a label that ends in a
// no-break space (0xa0) is refused like one that ends in a plain space.
bool fakeIsSpaceRune(char32_t r) {
  return r == ' ' || (r >= 0x09 && r <= 0x0d) || r == 0x85 || r == 0xa0 || r == 0x1680 ||
         (r >= 0x2000 && r <= 0x200a) || r == 0x2028 || r == 0x2029 || r == 0x202f || r == 0x205f || r == 0x3000;
}

// Reports the first problem found, label before endpoints. Without a check function the endpoints
// must still exist, but their contents are not looked at.
base::Error fakeValidate(const hosts::CheckEndpointFunc& check, const apitypes::HostRecord& rec) {
  if (rec.Label.empty()) return fakeRecordError("label", "is empty");
  auto first = base::DecodeRune(rec.Label);
  char32_t last = 0;
  // Runes are decoded from the front, so finding the last one means walking the whole label.
  // Advancing by at least 1 keeps the loop moving even if a decode reports size 0.
  for (std::string_view s = rec.Label; !s.empty();) {
    auto d = base::DecodeRune(s);
    last = d.rune;
    s.remove_prefix(std::max<size_t>(d.size, 1));
  }
  if (fakeIsSpaceRune(first.rune) || fakeIsSpaceRune(last)) {
    return fakeRecordError("label", base::Quote(rec.Label) + " has leading or trailing space");
  }
  // The limit counts runes, not bytes: 64 times "é" is 128 bytes of UTF-8 and passes.
  if (base::RuneCount(rec.Label) > 64) return fakeRecordError("label", "is longer than 64 characters");
  if (rec.Endpoints.empty()) return fakeRecordError("endpoints", "is empty, but a host needs at least one endpoint");
  if (!check) return {};
  for (size_t i = 0; i < rec.Endpoints.size(); ++i) {
    if (base::Error err = check(rec.Endpoints[i])) {
      // Names the failing element by its index from zero, so a bad second endpoint is reported as
      // "endpoints[1]".
      return base::MakeError<hosts::RecordError>("endpoints[" + std::to_string(i) + "]", err);
    }
  }
  return {};
}

// raw with the members of set written in their places (or appended) and
// those of drop left out.
base::Result<std::string> fakeEditFields(std::string_view raw, const std::vector<std::pair<std::string, std::string>>& set,
                                         const std::vector<std::string>& drop) {
  // With raw {"a":1,"b":2}, b set to 3, c set to 4 and a dropped, the result is {"b":3,"c":4}.
  // Values that are not touched keep their original text.
  base::json::Reader r(raw);
  if (r.peek() != base::json::Reader::Kind::Object) return base::Unexpected(base::New("is not a JSON object"));
  std::string out = "{";
  std::vector<bool> written(set.size());
  bool any = false;
  base::Error err = r.read_object([&](std::string_view name, base::json::Reader& v) -> base::Error {
    // The value is read before the drop test, because the reader has to get past it even when the
    // member is left out.
    auto value = v.read_raw();
    if (!value) return value.error();
    // A name that is in both lists is left out here and then appended at the end, since it is not
    // marked as written.
    if (std::find(drop.begin(), drop.end(), name) != drop.end()) return {};
    std::string text(*value);
    for (size_t i = 0; i < set.size(); ++i) {
      if (set[i].first == name) {
        text = set[i].second;
        written[i] = true;
      }
    }
    if (any) out += ',';
    any = true;
    base::json::AppendString(out, name);
    out += ':';
    // The texts in set are inserted as they are, so they must already be JSON; callers pass
    // strings through fakeJSONString.
    out += text;
    return {};
  });
  if (err) return base::Unexpected(err);
  for (size_t i = 0; i < set.size(); ++i) {
    if (written[i]) continue;
    if (any) out += ',';
    any = true;
    base::json::AppendString(out, set[i].first);
    out += ':';
    out += set[i].second;
  }
  return out + "}";
}

std::string fakeJSONString(std::string_view s) {
  std::string out;
  base::json::AppendString(out, s);
  return out;
}

base::Result<apitypes::HostRecord> fakeDecodeRecord(std::string_view raw) {
  apitypes::HostRecord rec;
  if (base::Error err = base::json::Unmarshal(raw, rec)) return base::Unexpected(err);
  return rec;
}

// One unreadable record, or one without an ID, fails the whole layer instead of being skipped, and
// the error gives its index.
base::Result<std::vector<hosts::Entry>> fakeEntries(const overlay::RawLayer& layer) {
  std::vector<hosts::Entry> out;
  for (size_t i = 0; i < layer.Entries.size(); ++i) {
    auto rec = fakeDecodeRecord(layer.Entries[i].text);
    std::string cause = !rec ? rec.error().message() : rec->ID.IsZero() ? "has no id" : "";
    if (!cause.empty()) {
      return base::Unexpected(base::Errorf("{}: {}: entries[{}] {}", hosts::ErrInvalidStoredRecord, layer.Name, i, cause));
    }
    // Nothing is skipped, so position i here is position i in layer.Entries. Put and Remove rely
    // on that when they edit the raw list.
    out.push_back({layer.Entries[i], std::move(*rec)});
  }
  return out;
}

base::Result<std::vector<hosts::Removal>> fakeRemovals(const overlay::RawLayer& layer) {
  struct removalRecord {
    apitypes::HostRecordID ID;
    JOV_JSON_FIELDS(field(&removalRecord::ID, "id"))
  };
  std::vector<hosts::Removal> out;
  for (size_t i = 0; i < layer.Removals.size(); ++i) {
    // Decodes just the ID; fakeDropRemoval copies the raw text, so other members of a removal are
    // kept.
    removalRecord r;
    base::Error err = base::json::Unmarshal(layer.Removals[i].text, r);
    std::string cause = err ? err.message() : r.ID.IsZero() ? "has no id" : "";
    if (!cause.empty()) {
      return base::Unexpected(
          base::Errorf("{}: {}: removals[{}] {}", hosts::ErrInvalidStoredRecord, layer.Name, i, cause));
    }
    out.push_back({r.ID});
  }
  return out;
}

// layer without its removals of id, and whether there were any.
base::Result<hosts::LayerChange> fakeDropRemoval(const overlay::RawLayer& layer, const apitypes::HostRecordID& id) {
  auto removals = fakeRemovals(layer);
  if (!removals) return base::Unexpected(removals.error());
  hosts::LayerChange out{layer, false};
  // The removals are rebuilt from the raw list, while the entries stay as copied, so indices into
  // them remain valid for Put.
  out.layer.Removals.clear();
  for (size_t i = 0; i < removals->size(); ++i) {
    if ((*removals)[i].ID == id) {
      out.changed = true;
    } else {
      out.layer.Removals.push_back(layer.Removals[i]);
    }
  }
  return out;
}

// Gives the text by which Put decides whether a host has changed. Spacing and the time stamp do
// not count, but the order of members does.
base::Result<std::string> fakeWithoutUpdatedAt(std::string_view raw) {
  auto dropped = fakeEditFields(raw, {}, {"updated_at"});
  if (!dropped) return dropped;
  return base::json::CompactHTML(*dropped);
}

}  // namespace

// ---------------------------------------------------------------- FakeStore

std::string FakeStore::encode(const overlay::RawLayer& layer) {
  // The removals member is left out when there are none, so an empty layer is written with just
  // the version and "entries": [].
  std::string out = "{\n  \"version\": 1,\n  \"entries\": ";
  fakeAppendArray(out, layer.Entries);
  if (!layer.Removals.empty()) {
    out += ",\n  \"removals\": ";
    fakeAppendArray(out, layer.Removals);
  }
  return out + "\n}\n";
}

std::string FakeStore::file(const overlay::Address& a) const {
  std::lock_guard l(mu_);
  auto it = files_.find(a);
  return it == files_.end() ? std::string() : it->second;
}

void FakeStore::setFile(const overlay::Address& a, std::string bytes) {
  std::lock_guard l(mu_);
  // Empty bytes mean that there is no file. Subscribers are not called from here; the next Get or
  // Put notices the new hash and tells them.
  if (bytes.empty()) {
    files_.erase(a);
  } else {
    files_[a] = std::move(bytes);
  }
}

void FakeStore::setBeforeRead(readHook hook) {
  std::lock_guard l(mu_);
  beforeRead_ = std::move(hook);
}

bool FakeStore::hasBeforeRead() const {
  std::lock_guard l(mu_);
  return static_cast<bool>(beforeRead_);
}

void FakeStore::setWriteErr(base::Error err) {
  std::lock_guard l(mu_);
  writeErr_ = std::move(err);
}

// The caller must hold mu_. The hook can change the bytes or whether the file exists, and the
// outcome is written back to files_, so a test can slip in an outside edit just before a read.
// Other threads' calls wait while it runs.
base::Result<std::pair<std::string, bool>> FakeStore::readLocked(const overlay::Address& a) {
  auto it = files_.find(a);
  bool exists = it != files_.end();
  std::string bytes = exists ? it->second : std::string();
  if (beforeRead_) {
    beforeRead_(a, bytes, exists);
    if (exists) {
      files_[a] = bytes;
    } else {
      files_.erase(a);
    }
  }
  return std::make_pair(std::move(bytes), exists);
}

void FakeStore::observeLocked(const overlay::Address& a, const overlay::Hash& h, std::vector<change>& changes) {
  // The first sighting of an address just records its hash. After that a different hash counts as
  // a change, whoever made it.
  auto [it, fresh] = seen_.try_emplace(a, h);
  if (!fresh && it->second != h) changes.push_back({a, h});
  it->second = h;
}

// Must be called without mu_ held. The list is copied so that subscribers run unlocked and can use
// the store or unsubscribe. One that is removed meanwhile may still get calls from this copy, and
// its shared pointer keeps it alive for them.
void FakeStore::notify(const std::vector<change>& changes) {
  if (changes.empty()) return;
  std::vector<std::shared_ptr<overlay::SubscriberFunc>> subs;
  {
    std::lock_guard l(mu_);
    subs = subs_;
  }
  for (const auto& c : changes) {
    for (const auto& s : subs) (*s)(c.addr, c.hash);
  }
}

base::Result<overlay::StoredLayer> FakeStore::Get(const overlay::Address& a) {
  if (base::Error err = a.Validate()) return base::Unexpected(err);
  const std::string name = overlay::layerFileName(a);
  std::vector<change> changes;
  base::Result<std::pair<std::string, bool>> read;
  {
    std::lock_guard l(mu_);
    read = readLocked(a);
    // A missing file is hashed as empty bytes, so a file that appears or disappears is noticed
    // like an edit.
    if (read) observeLocked(a, overlay::HashBytes(read->first), changes);
  }
  // Comes before the errors are returned, so subscribers hear of a change even if the new file
  // cannot be decoded.
  notify(changes);
  if (!read) return base::Unexpected(read.error());
  overlay::StoredLayer out;
  out.hash = overlay::HashBytes(read->first);
  out.layer.Name = name;
  out.layer.Scope = a.Scope;
  out.layer.Platform = a.Platform;
  out.layer.Origin = overlay::Origin::stored;
  // A missing file is not an error: it gives an empty layer with the hash of no bytes, which can
  // be passed to Put as the expected hash for a first write.
  if (!read->second) return out;
  auto f = fakeDecodeFile(name, read->first);
  if (!f) return base::Unexpected(f.error());
  out.layer.Entries = std::move(f->entries);
  out.layer.Removals = std::move(f->removals);
  return out;
}

base::Result<overlay::Hash> FakeStore::Put(const overlay::Address& a, const overlay::Hash& expected,
                                           const overlay::RawLayer& layer) {
  // Counts calls, including refused ones, while writes counts just those that replaced the file.
  ++puts;
  if (base::Error err = a.Validate()) return base::Unexpected(err);
  overlay::RawLayer compact;
  // Compacts the records before taking the lock. Spacing in the input thus cannot make a layer
  // look different, and invalid JSON is reported ahead of a stale hash.
  for (auto* part : {&layer.Entries, &layer.Removals}) {
    auto& dst = part == &layer.Entries ? compact.Entries : compact.Removals;
    for (size_t i = 0; i < part->size(); ++i) {
      auto c = base::json::CompactHTML((*part)[i].text);
      if (!c) {
        return base::Unexpected(overlay::detailErrorf(
            overlay::ErrInvalidStoredLayer, std::string(part == &layer.Entries ? "entries" : "removals") + "[" +
                                                std::to_string(i) + "] is not valid JSON: " + c.error().message()));
      }
      dst.push_back(Raw{std::move(*c)});
    }
  }
  const std::string name = overlay::layerFileName(a);
  std::vector<change> changes;
  // The work sits in a lambda so that its lock is released on whichever return is taken, before
  // notify locks mu_ again.
  auto result = [&]() -> base::Result<overlay::Hash> {
    std::lock_guard l(mu_);
    auto read = readLocked(a);
    if (!read) return base::Unexpected(read.error());
    const overlay::Hash current = overlay::HashBytes(read->first);
    // Comes before the hash check, so a Put refused as stale still tells subscribers about the
    // outside edit that caused it.
    observeLocked(a, current, changes);
    // An empty expected hash skips the check and overwrites whatever is there. Otherwise the error
    // carries the current hash.
    if (!expected.empty() && expected != current) return base::Unexpected(base::MakeError<overlay::StaleError>(current));
    if (read->second) {
      // A file that cannot be decoded, such as one with another version, is left in place and not
      // overwritten.
      if (auto f = fakeDecodeFile(name, read->first); !f) return base::Unexpected(f.error());
    }
    std::string bytes = encode(compact);
    if (bytes.size() > overlay::kMaxStoredLayerBytes) {
      return base::Unexpected(overlay::detailErrorf(
          overlay::ErrStoredLayerTooLarge, name + " would be " + std::to_string(bytes.size()) +
                                               " bytes, which is more than the limit of " +
                                               std::to_string(overlay::kMaxStoredLayerBytes)));
    }
    // Identical content is not written or announced and returns the current hash. This comes
    // before the writeErr_ test, so a Put that changes nothing succeeds even when writes are set
    // to fail.
    if (read->second && bytes == read->first) return current;
    if (writeErr_) return base::Unexpected(base::Errorf("write {}: {}", name, writeErr_));
    const overlay::Hash next = overlay::HashBytes(bytes);
    files_[a] = std::move(bytes);
    ++writes;
    // Recorded here so that the next read does not report this write again. If an outside edit was
    // also found above, subscribers get two calls, the edit's hash first and this one second.
    seen_[a] = next;
    changes.push_back({a, next});
    return next;
  }();
  notify(changes);
  return result;
}

std::function<void()> FakeStore::Subscribe(overlay::SubscriberFunc fn) {
  // The shared pointer gives the subscription an identity, as std::function objects cannot be
  // compared with each other. It is what the returned function uses to find its own entry.
  auto handle = std::make_shared<overlay::SubscriberFunc>(std::move(fn));
  {
    std::lock_guard l(mu_);
    subs_.push_back(handle);
  }
  // The store must outlive this function. Calling it a second time finds nothing to erase.
  return [this, handle] {
    std::lock_guard l(mu_);
    std::erase(subs_, handle);
  };
}

// ---------------------------------------------------------------- FakeHostsLibrary

apitypes::HostRecordID FakeHostsLibrary::DeclaredID(std::string_view label) {
  // A version 5 UUID is computed from its namespace and name, so a label gives the same ID on each
  // run. The label is lowered first, so "NAS" and "nas" share one.
  static const auto ns = *base::ParseUuid("7c3e95d1-2e47-4f6b-8d29-e1c4a7b30f56");
  return *apitypes::ParseHostRecordID("host:" + base::NewV5(ns, base::ToLowerSimple(label)).String());
}

// A bad declaration costs just itself: it becomes a warning that names its source, and the loop
// goes on with the others.
hosts::Declared FakeHostsLibrary::NewDeclared(std::span<const hosts::Declaration> declarations,
                                              const hosts::CheckEndpointFunc& check) const {
  hosts::Declared d;
  d.Name = "declared hosts";
  d.Scope = overlay::Scope::everywhere;
  for (const auto& decl : declarations) {
    apitypes::HostRecord rec = decl.Record;
    if (base::Error err = fakeValidate(check, rec)) {
      d.Diagnostics.push_back({apitypes::DiagnosticSeverityWarning, decl.Source.String(),
                               "host " + base::Quote(rec.Label) + " is ignored: " + err.message()});
      continue;
    }
    if (rec.ID.IsZero()) rec.ID = DeclaredID(rec.Label);
    const hosts::Item* twin = nullptr;
    for (const auto& it : d.Entries) {
      // Both ID and label must match here. Two declarations with the same label but different
      // explicit IDs pass, and Combine settles them.
      if (it.Entry.Record.ID == rec.ID && base::EqualFold(it.Entry.Record.Label, rec.Label)) twin = &it;
    }
    if (twin) {
      d.Diagnostics.push_back(
          {apitypes::DiagnosticSeverityWarning, decl.Source.String(), hosts::newLabelConflictError(twin->Entry).message()});
      continue;
    }
    // Both fields are set before the record is marshalled, so the raw text and the decoded record
    // agree. Values given in the declaration are discarded.
    rec.UpdatedAt = {};
    rec.Source = decl.Source.String();
    auto text = base::json::Marshal(rec);
    d.Entries.push_back({hosts::Entry{Raw{text ? *text : "{}"}, rec}, decl.Source, false, ""});
  }
  return d;
}

base::Result<hosts::Entry> FakeHostsLibrary::NewEntry(std::string_view raw, const hosts::CheckEndpointFunc& check) const {
  auto rec = fakeDecodeRecord(raw);
  if (!rec) return base::Unexpected(base::MakeError<hosts::RecordError>("host", rec.error()));
  // Goes over the raw text a second time, because the decoded record no longer shows how the
  // member names were spelled.
  base::json::Reader r(raw);
  base::Error twisted;
  base::Error err = r.read_object([&](std::string_view name, base::json::Reader& v) -> base::Error {
    for (std::string_view known : fakeHostFieldNames()) {
      // A member called "Label" is refused, while "label" and names that match no known field
      // pass. The first such member is the one reported.
      if (!twisted && name != known && base::EqualFold(name, known)) {
        twisted = fakeRecordError(std::string(name), "differs from " + base::Quote(known) +
                                                         " only in case, and clients that ignore case would read "
                                                         "it as that field");
      }
    }
    return v.skip();
  });
  if (err) return base::Unexpected(base::MakeError<hosts::RecordError>("host", err));
  if (twisted) return base::Unexpected(twisted);
  // The ID is random here, unlike a declared host's, so adding the same text twice without an ID
  // gives two hosts.
  if (rec->ID.IsZero()) rec->ID = apitypes::NewHostRecordID();
  if (base::Error bad = fakeValidate(check, *rec)) return base::Unexpected(bad);
  // Edits the given text instead of marshalling rec, which would lose members that rec has no
  // field for. The source is removed from both forms.
  auto text = fakeEditFields(raw, {{"id", fakeJSONString(rec->ID.String())}}, {"source"});
  if (!text) return base::Unexpected(base::MakeError<hosts::RecordError>("host", text.error()));
  rec->Source.clear();
  return hosts::Entry{Raw{std::move(*text)}, std::move(*rec)};
}

base::Result<hosts::CombineResult> FakeHostsLibrary::Combine(const hosts::Declared& declared,
                                                             const overlay::RawLayer& stored) const {
  auto entries = fakeEntries(stored);
  if (!entries) return base::Unexpected(entries.error());
  auto removals = fakeRemovals(stored);
  if (!removals) return base::Unexpected(removals.error());
  hosts::CombineResult out;
  out.diagnostics = declared.Diagnostics;
  // Later layer first: stored hosts keep their labels against declared ones.
  std::vector<hosts::Entry> kept;
  std::vector<bool> keptStored;
  // Finds a kept host with the same label, ignoring case, but another ID. The index lets the
  // caller name the winner and look it up in keptStored, which runs parallel to kept.
  auto clash = [&](const hosts::Entry& e) -> int {
    for (size_t i = 0; i < kept.size(); ++i) {
      if (kept[i].Record.ID != e.Record.ID && base::EqualFold(kept[i].Record.Label, e.Record.Label)) return int(i);
    }
    return -1;
  };
  for (const auto& e : *entries) {
    bool twin = false;
    for (const auto& k : kept) twin = twin || k.Record.ID == e.Record.ID;
    // Among stored entries the first one wins, and a later one with its ID or label is left out
    // without a warning.
    if (twin || clash(e) >= 0) continue;
    kept.push_back(e);
    keptStored.push_back(true);
  }
  for (const auto& it : declared.Entries) {
    const auto& id = it.Entry.Record.ID;
    bool replaced = false, hidden = false;
    for (const auto& k : kept) replaced = replaced || k.Record.ID == id;
    for (const auto& r : *removals) hidden = hidden || r.ID == id;
    // A declared host that is replaced by a stored one or hidden by a removal goes quietly. This
    // is tested before the label, so a hidden host causes no conflict warning.
    if (replaced || hidden) continue;
    // With "NAS" stored under one ID and "nas" declared under another, the declared host is
    // dropped with a warning that mentions the stored one. Two declared hosts can clash as well,
    // and then the suffix is left out.
    if (int i = clash(it.Entry); i >= 0) {
      std::string msg = hosts::newLabelConflictError(kept[i]).message();
      if (keptStored[i]) msg += ", which was stored through the API";
      out.diagnostics.push_back({apitypes::DiagnosticSeverityWarning, it.Source.String(), msg});
      continue;
    }
    kept.push_back(it.Entry);
    keptStored.push_back(false);
  }
  // Stored hosts come first, then the declared ones that remain, both in their original order.
  out.entries = std::move(kept);
  return out;
}

base::Error FakeHostsLibrary::CheckLabel(std::span<const hosts::Entry> list, const hosts::Entry& entry) const {
  for (const auto& e : list) {
    // Entries with the same ID are passed over, so a host can keep its label or change just its
    // case.
    if (e.Record.ID != entry.Record.ID && base::EqualFold(e.Record.Label, entry.Record.Label)) {
      return hosts::newLabelConflictError(e);
    }
  }
  return {};
}

base::Result<hosts::PutResult> FakeHostsLibrary::Put(const overlay::RawLayer& layer, const hosts::Entry& entry,
                                                     base::Time now) const {
  auto entries = fakeEntries(layer);
  if (!entries) return base::Unexpected(entries.error());
  // Putting a host also cancels its removal, so a hidden ID becomes visible again.
  auto dropped = fakeDropRemoval(layer, entry.Record.ID);
  if (!dropped) return base::Unexpected(dropped.error());
  int match = -1;
  for (size_t i = 0; i < entries->size(); ++i) {
    const auto& e = (*entries)[i];
    if (e.Record.ID == entry.Record.ID) {
      // Keeps the first match but lets the loop go on, because a later entry may still hold the
      // label.
      if (match < 0) match = int(i);
    } else if (base::EqualFold(e.Record.Label, entry.Record.Label)) {
      return base::Unexpected(hosts::newLabelConflictError(e));
    }
  }
  if (match >= 0) {
    auto a = fakeWithoutUpdatedAt((*entries)[match].Raw.text);
    auto b = fakeWithoutUpdatedAt(entry.Raw.text);
    if (!a || !b) {
      return base::Unexpected(base::Errorf("{}: {}: entries[{}] {}", hosts::ErrInvalidStoredRecord, layer.Name, match,
                                           (!a ? a.error() : b.error()).message()));
    }
    // Nothing but updated_at differs, so the stored entry is returned with its old time. The
    // result still counts as changed if a removal was dropped above.
    if (*a == *b) return hosts::PutResult{std::move(dropped->layer), (*entries)[match], dropped->changed};
  }
  const base::Time at = now.UTC();
  // The time goes into the text here and into the record below, so the two forms match.
  auto text = fakeEditFields(entry.Raw.text, {{"updated_at", fakeJSONString(at.FormatRFC3339Nano())}}, {});
  if (!text) return base::Unexpected(base::MakeError<hosts::RecordError>("host", text.error()));
  hosts::Entry stored{Raw{std::move(*text)}, entry.Record};
  stored.Record.UpdatedAt = at;
  hosts::PutResult out{std::move(dropped->layer), stored, true};
  if (match >= 0) {
    // Replacing in place keeps the host's position in the list; a new host goes to the end.
    out.layer.Entries[size_t(match)] = stored.Raw;
  } else {
    out.layer.Entries.push_back(stored.Raw);
  }
  return out;
}

base::Result<hosts::LayerChange> FakeHostsLibrary::Remove(const overlay::RawLayer& layer,
                                                          const apitypes::HostRecordID& id) const {
  auto entries = fakeEntries(layer);
  if (!entries) return base::Unexpected(entries.error());
  // An unknown ID is not an error: the layer comes back as it was, with changed false.
  hosts::LayerChange out{layer, false};
  for (size_t i = 0; i < entries->size(); ++i) {
    if ((*entries)[i].Record.ID == id) {
      out.layer.Entries.erase(out.layer.Entries.begin() + long(i));
      out.changed = true;
      // Stops at the first match. After the erase, the positions in entries no longer line up with
      // out.layer.Entries.
      break;
    }
  }
  return out;
}

// Touches just the removals. Combine applies them to declared hosts, so a stored entry with this
// ID stays visible.
base::Result<hosts::LayerChange> FakeHostsLibrary::Hide(const overlay::RawLayer& layer,
                                                        const apitypes::HostRecordID& id) const {
  auto removals = fakeRemovals(layer);
  if (!removals) return base::Unexpected(removals.error());
  for (const auto& r : *removals) {
    // Hiding twice adds no second removal and reports no change.
    if (r.ID == id) return hosts::LayerChange{layer, false};
  }
  hosts::LayerChange out{layer, true};
  // Writes the {"id": ...} form that fakeRemovals reads back.
  out.layer.Removals.push_back(Raw{"{\"id\":" + fakeJSONString(id.String()) + "}"});
  return out;
}

}  // namespace internal::server::servertest
