// Type descriptions: what code that holds a value it cannot name does with it.
#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

#include "base/json/json.h"

namespace base::json {

namespace detail {
namespace {

// Descriptions are few and small, and live as long as the process: they are
// cut from chunks in the order they are made, so the ones a short command
// uses share a page or two.
constexpr size_t kChunkSize = 16 << 10;

constinit std::mutex describing;
constinit char* chunk_next = nullptr;
constinit size_t chunk_left = 0;

void* Carve(size_t size) {
  constexpr size_t kAlign = alignof(TypeDesc);
  static_assert(alignof(FieldDesc) <= kAlign);
  size = (size + kAlign - 1) & ~(kAlign - 1);
  if (size > chunk_left) {
    if (size > kChunkSize / 4) return ::operator new(size);
    chunk_next = static_cast<char*>(::operator new(kChunkSize));
    chunk_left = kChunkSize;
  }
  void* p = chunk_next;
  chunk_next += size;
  chunk_left -= size;
  return p;
}

struct Pending {
  DescSlot* slot;
  DescFill fill;
};

// Made on first use, as a description may be asked for by another unit's
// static initialiser; never destroyed, as the descriptions, since a thread
// may still describe while the process exits.
std::vector<Pending>& PendingFills() {
  static std::vector<Pending>& pending = *new std::vector<Pending>;
  return pending;
}

}  // namespace

const TypeDesc& Describe(DescSlot& slot, DescFill fill) {
  std::lock_guard lock(describing);
  if (const TypeDesc* d = slot.ready.load(std::memory_order_relaxed)) return *d;
  std::vector<Pending>& pending = PendingFills();
  const TypeDesc* d = Link(slot, fill);
  // Filling one may queue more; none is published before all are filled.
  for (size_t i = 0; i < pending.size(); ++i) pending[i].fill(*pending[i].slot->made);
  for (const Pending& p : pending) p.slot->ready.store(p.slot->made, std::memory_order_release);
  pending.clear();
  return *d;
}

const TypeDesc* Link(DescSlot& slot, DescFill fill) {
  if (slot.made == nullptr) {
    // Room first: a slot given storage must be queued, or it would stay
    // empty for good once the allocation of its queue entry threw.
    std::vector<Pending>& pending = PendingFills();
    if (pending.size() == pending.capacity()) pending.reserve(std::max<size_t>(64, 2 * pending.capacity()));
    TypeDesc* d = new (Carve(sizeof(TypeDesc))) TypeDesc;
    pending.push_back({&slot, fill});
    slot.made = d;
  }
  return slot.made;
}

FieldDesc* NewFields(size_t n) {
  if (n == 0) return nullptr;
  auto* fields = static_cast<FieldDesc*>(Carve(n * sizeof(FieldDesc)));
  for (size_t i = 0; i < n; ++i) new (fields + i) FieldDesc;
  return fields;
}

}  // namespace detail

std::string TypeDesc::label() const {
  switch (kind) {
    case TypeKind::kBool: return "bool";
    case TypeKind::kSigned: return "int" + std::to_string(bits);
    case TypeKind::kUnsigned: return "uint" + std::to_string(bits);
    case TypeKind::kFloat32: return "float32";
    case TypeKind::kFloat64: return "float64";
    case TypeKind::kString: return "string";
    case TypeKind::kBytes: return "[]uint8";
    case TypeKind::kList: return "[]" + elem->label();
    case TypeKind::kArray: return "[" + std::to_string(length) + "]" + elem->label();
    case TypeKind::kMap: return "map[" + key->label() + "]" + elem->label();
    case TypeKind::kOptional: return elem->label();
    case TypeKind::kValue:
    case TypeKind::kRaw:
    case TypeKind::kRecord:
    case TypeKind::kCodec:
    case TypeKind::kOpaque: break;
  }
  return detail::ShortTypeName(name);
}

Result<std::string> Marshal(const TypeDesc& type, const void* v) {
  std::string out;
  Writer w(out);
  type.write(w, v);
  if (w.error()) return Unexpected(w.error());
  return out;
}

namespace {

Error unmarshal(std::string_view text, const TypeDesc& type, void* out, bool checked) {
  Reader r(text);
  r.checked_text(checked);
  Error err = type.read(r, out);
  if (!err) err = r.finish();
  if (err) return detail::PreferSyntaxError(text, std::move(err));
  return {};
}

}  // namespace

Error Unmarshal(std::string_view text, const TypeDesc& type, void* out) { return unmarshal(text, type, out, false); }

Error UnmarshalChecked(std::string_view text, const TypeDesc& type, void* out) {
  return unmarshal(text, type, out, true);
}

}  // namespace base::json
