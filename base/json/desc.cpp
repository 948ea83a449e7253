// Type descriptions: what code that holds a value it cannot name does with it.
#include "base/json/json.h"

namespace base::json {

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

Error Unmarshal(std::string_view text, const TypeDesc& type, void* out) {
  Reader r(text);
  Error err = type.read(r, out);
  if (!err) err = r.finish();
  if (err) return detail::PreferSyntaxError(text, std::move(err));
  return {};
}

}  // namespace base::json
