// The host list's records: the rules a host record must meet, stored entries
// that keep a record's JSON text as it was written, hosts declared by the
// configuration script, and the edits of the stored layer of hosts. The
// operations are a Library, which the configuration module supplies and
// tests replace; the records and errors here are shared by both sides.
//
// The three failures callers tell apart:
//
//   if (base::As<hosts::RecordError>(err)) ...          // a bad record: a bad request
//   if (base::As<hosts::LabelConflictError>(err)) ...   // the label is taken: a conflict
//   if (base::Is(err, hosts::ErrInvalidStoredRecord)) ... // the stored file is damaged
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "base/time.h"
#include "internal/overlay/overlay.h"
#include "sdk/apitypes/config.h"
#include "sdk/apitypes/hosts.h"

namespace internal::hosts {

namespace apitypes = ::sdk::apitypes;

// Nothing when an endpoint text is usable, else why not. An empty function
// examines no endpoint.
using CheckEndpointFunc = std::function<base::Error(std::string_view endpoint)>;

struct Edit;

// One stored host: the record's JSON object as stored, unknown members
// included, and the record decoded from it.
struct Entry {
  base::json::Raw Raw;
  apitypes::HostRecord Record;
  // This entry with edit applied to its text, checked in full again.
  base::Result<Entry> Edit(const hosts::Edit& edit, const CheckEndpointFunc& check) const;
};

// One host declared by the configuration script, and the file and line of
// the declaration.
struct Declaration {
  apitypes::HostRecord Record;
  overlay::Source Source;
  bool operator==(const Declaration&) const = default;
};

// A stored removal: it hides the declared host with its ID.
struct Removal {
  apitypes::HostRecordID ID;
};

// One host of a layer to combine.
struct Item {
  hosts::Entry Entry;
  overlay::Source Source;  // zero for a stored host
  bool Stored = false;
  std::string Server;  // empty in a server's own list
  base::Result<hosts::Entry> Edit(const hosts::Edit& edit, const CheckEndpointFunc& check) const {
    return Entry.Edit(edit, check);
  }
};

// The layer of the hosts one configuration load declared.
struct Declared : overlay::Layer<Item, Removal> {
  bool Has(const apitypes::HostRecordID& id) const {
    for (const auto& it : Entries) {
      if (it.Entry.Record.ID == id) return true;
    }
    return false;
  }
};

// The host rules of the layer resolution: hosts are keyed by ID, may come
// from a layer of any scope, and two hosts clash when their labels are equal
// under case folding.
struct Rules {
  apitypes::HostRecordID Key(const Item& item) const { return item.Entry.Record.ID; }
  apitypes::HostRecordID RemovalKey(const Removal& r) const { return r.ID; }
  overlay::Source Source(const Item& item) const { return item.Source; }
  overlay::Source RemovalSource(const Removal&) const { return {}; }
  overlay::Scope MinScope(const apitypes::HostRecordID&) const { return overlay::Scope::base; }
  base::Error Conflict(const Item& kept, const Item& candidate) const;
};

// A record that breaks a rule: "host record label: is empty".
class RecordError final : public base::ErrorNode {
 public:
  RecordError(std::string field, base::Error err) : Field(std::move(field)), err_{std::move(err)} {}
  std::string message() const override { return "host record " + Field + ": " + err_[0].message(); }
  std::span<const base::Error> causes() const override { return std::span<const base::Error>(err_, 1); }
  const base::Error& Err() const { return err_[0]; }
  std::string Field;

 private:
  base::Error err_[1];
};

// A label another host already holds.
class LabelConflictError final : public base::ErrorNode {
 public:
  std::string message() const override;
  std::string Label;
  apitypes::HostRecordID ID;
  std::string Endpoint;
  std::string Source;
  std::string Server;
};
// The conflict with the host of e.
base::Error newLabelConflictError(const Entry& e);

// Every failure to read a stored layer's entries or removals wraps it.
inline constexpr base::Sentinel ErrInvalidStoredRecord{"invalid stored host record"};

// A stored layer after Put.
struct PutResult {
  overlay::RawLayer layer;
  Entry stored;
  bool changed = false;
};

struct CombineResult {
  std::vector<Entry> entries;
  std::vector<apitypes::ConfigDiagnostic> diagnostics;
};

struct LayerChange {
  overlay::RawLayer layer;
  bool changed = false;
};

// The host-list operations. None keeps state; the layers given are never
// changed, so an edit can run again on a freshly read layer.
class Library {
 public:
  virtual ~Library() = default;
  // The declared layer of one load; failing declarations are left out with
  // a warning.
  virtual Declared NewDeclared(std::span<const Declaration> declarations, const CheckEndpointFunc& check) const = 0;
  // A stored entry from a record's JSON text as a client sent it: decoded,
  // member names checked, given an ID when it has none, validated, with its
  // "id" written in and any "source" dropped.
  virtual base::Result<Entry> NewEntry(std::string_view raw, const CheckEndpointFunc& check) const = 0;
  // The visible list: stored hosts replace declared ones with their ID,
  // removals hide declared hosts, label clashes drop the later host.
  virtual base::Result<CombineResult> Combine(const Declared& declared, const overlay::RawLayer& stored) const = 0;
  // A LabelConflictError when another host of list holds entry's label.
  virtual base::Error CheckLabel(std::span<const Entry> list, const Entry& entry) const = 0;
  virtual base::Result<PutResult> Put(const overlay::RawLayer& layer, const Entry& entry, base::Time now) const = 0;
  virtual base::Result<LayerChange> Remove(const overlay::RawLayer& layer, const apitypes::HostRecordID& id) const = 0;
  // Adds a removal of id unless the layer has one.
  virtual base::Result<LayerChange> Hide(const overlay::RawLayer& layer, const apitypes::HostRecordID& id) const = 0;
};

// A change to a stored host; an absent member leaves it as it is. A present
// empty Icon removes the icon; a present empty Endpoints list is refused.
struct Edit {
  std::optional<std::string> Label;
  std::optional<std::vector<std::string>> Endpoints;
  std::optional<std::string> Icon;
};

// The first rule record breaks, as a RecordError.
base::Error Validate(const CheckEndpointFunc& check, const apitypes::HostRecord& record);
base::Result<Entry> NewEntry(std::string_view raw, const CheckEndpointFunc& check);
// One stored entry, read without validating it; it must have an ID.
base::Result<Entry> DecodeEntry(std::string_view raw);
// Every entry of a stored layer, in stored order.
base::Result<std::vector<Entry>> Entries(const overlay::RawLayer& layer);
// entry with edit applied to its text, checked in full again.
base::Result<Entry> EditEntry(const Entry& entry, const Edit& edit, const CheckEndpointFunc& check);
base::Result<PutResult> Put(const overlay::RawLayer& layer, const Entry& entry, base::Time now);
base::Result<LayerChange> Remove(const overlay::RawLayer& layer, const apitypes::HostRecordID& id);
// The ID of a host declared without one: the same for every case of the
// label, on every machine.
apitypes::HostRecordID DeclaredID(std::string_view label);
Declared NewDeclared(std::span<const Declaration> declarations, const CheckEndpointFunc& check);
base::Result<CombineResult> Combine(const Declared& declared, const overlay::RawLayer& stored);
base::Error CheckLabel(std::span<const Entry> list, const Entry& entry);
base::Result<LayerChange> Hide(const overlay::RawLayer& layer, const apitypes::HostRecordID& id);

// The Library over the functions above.
std::shared_ptr<const Library> NewLibrary();

// The order of the host list: labels lower-cased, byte by byte, then the
// IDs' texts; -1, 0 or +1.
int Compare(const Entry& a, const Entry& b);
// Sorts stably by Compare.
void Sort(std::vector<Entry>& list);

}  // namespace internal::hosts
