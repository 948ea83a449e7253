// Record tables: the member names of a record type and how they are found.
#include <algorithm>
#include <bit>
#include <vector>

#include "base/text/casefold.h"
#include "base/text/format.h"
#include "base/json/lexical.h"
#include "base/json/json.h"
#include "base/json/tables.h"

namespace base::json::detail {

namespace {

// 32-bit FNV-1a: each byte is xored in before the multiply, and the unsigned product wraps by
// design. The cast keeps a byte above 0x7f from being sign-extended into the high bits of h.
uint32_t Hash(std::string_view s) {
  uint32_t h = 2166136261u;
  for (char c : s) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

}  // namespace

// Tracks the depth of angle brackets so that a "::" inside template arguments is passed over:
// "a::B<c::D>" sets cut to 3 and gives "B<c::D>". A name without "::" comes back whole.
std::string ShortTypeName(std::string_view full) {
  // Cut at the last "::" outside template arguments.
  int angle = 0;
  size_t cut = 0;
  for (size_t i = 0; i < full.size(); ++i) {
    char c = full[i];
    if (c == '<') {
      ++angle;
    } else if (c == '>') {
      --angle;
    } else if (angle == 0 && c == ':' && i + 1 < full.size() && full[i + 1] == ':') {
      cut = i + 2;
      ++i;
    }
  }
  return std::string(full.substr(cut));
}

namespace {

// The members of a record with its embedded records' members in their place,
// each at its offset from the outermost record.
void Flatten(const TypeDesc& rec, std::ptrdiff_t base, int depth, std::vector<FieldEntry>& out) {
  std::vector<std::ptrdiff_t> offsets(rec.fields.size());
  // The callback fills one offset per field, in the order of rec.fields, so the vector must
  // already have that size.
  if (!offsets.empty()) rec.offsets(offsets.data());
  for (size_t i = 0; i < rec.fields.size(); ++i) {
    const FieldDesc& f = rec.fields[i];
    // Offsets add up on the way down, and an embedded record's members land where the record
    // itself was declared. This order carries through to fields_ and so is the order in which
    // members are written.
    if (f.embedded)
      Flatten(*f.type, base + offsets[i], depth + 1, out);
    else
      out.push_back(FieldEntry{f.name, f.flags, depth, base + offsets[i], f.type});
  }
}

}  // namespace

RecordTable::RecordTable(const TypeDesc& rec) : name_(ShortTypeName(rec.name)) {
  std::vector<FieldEntry> candidates;
  Flatten(rec, 0, 0, candidates);
  // Of several fields with one name, the least embedded one wins; when more
  // than one is at that depth none does (the name is ambiguous).
  for (size_t i = 0; i < candidates.size(); ++i) {
    const FieldEntry& f = candidates[i];
    // Finds the smallest depth among candidates of this name and how many sit there. With "name"
    // at depths 0 and 1, the deeper one sees best drop to 0 and is left out. With two at depth 1
    // and none above, at_best is 2 and both are left out, as is any deeper one.
    int best = f.depth, at_best = 0;
    for (const FieldEntry& g : candidates) {
      if (g.name != f.name) continue;
      if (g.depth < best) {
        best = g.depth;
        at_best = 0;
      }
      if (g.depth == best) ++at_best;
    }
    if (f.depth == best && at_best == 1) fields_.push_back(f);
  }

  // A power of two lets mask_ replace a modulo, and at least twice as many slots as fields leaves
  // empty ones, without which a probe for a missing name would not end. 3 fields get 8 slots, 20
  // get 64.
  size_t size = std::bit_ceil(std::max<size_t>(8, fields_.size() * 2));
  mask_ = uint32_t(size - 1);
  exact_.assign(size, Slot{});
  fold_.assign(size, Slot{});
  folded_.reserve(fields_.size());
  keys_.reserve(fields_.size());
  for (size_t i = 0; i < fields_.size(); ++i) {
    std::string key;
    internal::AppendQuoted(key, fields_[i].name);
    // The stored key includes quotes and colon, as in "id": with its colon, so WriteRecord can
    // append it in one piece. keys_ and folded_ run parallel to fields_, index for index.
    key += ':';
    keys_.push_back(std::move(key));
    std::string folded;
    base::AppendFoldKeys(folded, fields_[i].name);
    folded_.push_back(std::move(folded));
  }
  auto insert = [&](std::vector<Slot>& slots, const std::vector<std::string>* keys, std::string_view key,
                    int32_t index) {
    uint32_t h = Hash(key);
    if (lookup(slots, keys, key, h) >= 0) return;  // the first field of a fold keeps it
    for (uint32_t at = h & mask_;; at = (at + 1) & mask_) {
      if (slots[at].index < 0) {
        slots[at] = Slot{h, index};
        return;
      }
    }
  };
  for (size_t i = 0; i < fields_.size(); ++i) {
    // Names in fields_ are unique by now, so each gets an exact slot. Two that differ only by
    // case, such as "ID" and "id", share a fold, and only the first declared gets the fold slot.
    insert(exact_, nullptr, fields_[i].name, int32_t(i));
    insert(fold_, &folded_, folded_[i], int32_t(i));
  }
}

// Linear probing from the hash's home slot, returning an index into fields_ or -1. The hash must
// be Hash(key), and keys must be the list the slots were filled from, with null standing for the
// field names themselves.
int32_t RecordTable::lookup(const std::vector<Slot>& slots, const std::vector<std::string>* keys,
                            std::string_view key, uint32_t hash) const {
  for (uint32_t at = hash & mask_;; at = (at + 1) & mask_) {
    const Slot& s = slots[at];
    if (s.index < 0) return -1;
    // Comparing the stored hashes first spares most string comparisons; equal hashes still need
    // the names compared, since different names can collide.
    if (s.hash == hash) {
      std::string_view k = keys ? std::string_view((*keys)[size_t(s.index)]) : fields_[size_t(s.index)].name;
      if (k == key) return s.index;
    }
  }
}

// Exact spelling goes first, so fields that differ only by case are each reachable by their own
// name. The result points into fields_ and is valid only as long as the table; null means no such
// member.
const FieldEntry* RecordTable::find(std::string_view name) const {
  if (fields_.empty()) return nullptr;
  int32_t i = lookup(exact_, nullptr, name, Hash(name));
  if (i >= 0) return &fields_[size_t(i)];
  // A name that folding would leave unchanged is looked up as it is, which saves building a
  // string.
  if (internal::FoldIsIdentity(name)) {
    i = lookup(fold_, &folded_, name, Hash(name));
  } else {
    std::string folded;
    base::AppendFoldKeys(folded, name);
    i = lookup(fold_, &folded_, folded, Hash(folded));
  }
  return i >= 0 ? &fields_[size_t(i)] : nullptr;
}

const FieldEntry* RecordTable::find_exact(std::string_view name) const {
  if (fields_.empty()) return nullptr;
  int32_t i = lookup(exact_, nullptr, name, Hash(name));
  return i >= 0 ? &fields_[size_t(i)] : nullptr;
}

// A null leaves the record untouched, and members absent from the object keep the values they had.
// A member that comes twice is read twice into the same place.
Error ReadRecord(Reader& r, void* rec, const RecordTable& table) {
  switch (r.peek()) {
    case Reader::Kind::Null: return r.read_null();
    case Reader::Kind::Object: break;
    default: return Mismatch(r, Reader::Kind::Object, table.name());
  }
  return r.read_object([&](std::string_view name, Reader& rr) -> Error {
    const FieldEntry* f = rr.exact_names() ? table.find_exact(name) : table.find(name);
    if (!f) {
      if (rr.refuses_unknown_fields()) return base::Errorf("unknown field {}", base::Quote(name));
      // The value must still be consumed, or the reader would not stand at the next member.
      return rr.skip();
    }
    Error err = f->type->read(rr, f->in(rec));
    return err ? UnderMember(std::move(err), f->name) : err;
  });
}

void WriteRecord(Writer& w, const void* rec, const RecordTable& table) {
  w.begin_object();
  auto fields = table.fields();
  auto keys = table.keys();
  for (size_t i = 0; i < fields.size(); ++i) {
    const FieldEntry& f = fields[i];
    const void* v = f.in(rec);
    // Both omit checks come before separate(), so a member left out leaves no stray separator
    // behind.
    if ((f.flags & kOmitEmpty) && f.type->is_empty(v)) continue;
    if ((f.flags & kOmitZero) && f.type->is_zero(v)) continue;
    // The same as key(f.name), with the name escaped once per type.
    w.separate();
    w.out_.append(keys[i]);
    w.after_key_ = true;
    f.type->write(w, v);
  }
  w.end_object();
}

// Looks only at members in the table: a hidden or ambiguous one does not count, whatever it holds.
// A record with no members is zero.
bool RecordIsZero(const void* rec, const RecordTable& table) {
  for (const FieldEntry& f : table.fields())
    if (!f.type->is_zero(f.in(rec))) return false;
  return true;
}

}  // namespace base::json::detail

namespace base::json {

namespace {

void prepareTable(const TypeDesc& type, std::vector<const TypeDesc*>& seen);

// An embedded record's members are in the enclosing record's table; its own
// is made only if it is read or written by itself.
void prepareMemberTables(const TypeDesc& rec, std::vector<const TypeDesc*>& seen) {
  for (const FieldDesc& f : rec.fields) {
    // Embedded records go around the seen list. The recursion still ends, because a record cannot
    // contain itself by value.
    if (f.embedded)
      prepareMemberTables(*f.type, seen);
    else
      prepareTable(*f.type, seen);
  }
}

void prepareTable(const TypeDesc& type, std::vector<const TypeDesc*>& seen) {
  if (std::find(seen.begin(), seen.end(), &type) != seen.end()) return;
  // Marked before its parts are visited, so a type that reaches itself through a list or map stops
  // at the check above. Types are told apart by descriptor address.
  seen.push_back(&type);
  if (type.kind == TypeKind::kRecord) {
    if (type.own_codec) return;
    // Called only for its effect of making the table; the result is not needed here.
    if (type.table != nullptr) (void)type.table();
    prepareMemberTables(type, seen);
    return;
  }
  if (type.elem != nullptr) prepareTable(*type.elem, seen);
  if (type.key != nullptr) prepareTable(*type.key, seen);
}

}  // namespace

void PrepareTables(const TypeDesc& type) {
  std::vector<const TypeDesc*> seen;
  prepareTable(type, seen);
}

}  // namespace base::json
