#include "internal/rawjson/rawjson.h"

#include "base/text/strings.h"

namespace internal::rawjson {

namespace json = base::json;

Raw Object::Get(std::string_view name, bool* found) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->Name == name) {
      if (found) *found = true;
      return it->Value;
    }
  }
  if (found) *found = false;
  return {};
}

std::string Object::MarshalJSON() const {
  std::string out;
  size_t size = 2;
  for (const auto& m : members) size += m.Name.size() + m.Value.text.size() + 4;
  out.reserve(size);
  out += '{';
  // Names get the writer's escapes; values are copied to stay byte for byte.
  bool first = true;
  for (const auto& m : members) {
    if (!first) out += ',';
    first = false;
    json::AppendString(out, m.Name);
    out += ':';
    if (m.Value.empty()) {
      out += "null";
    } else {
      out += m.Value.text;
    }
  }
  out += '}';
  return out;
}

base::Result<Object> DecodeObject(std::string_view data) {
  Object obj;
  if (base::TrimSpace(data).empty()) return obj;
  json::Reader r(data);
  switch (r.peek()) {
    case json::Reader::Kind::Null:
      JOV_CHECK_ERR(r.read_null());
      return obj;
    case json::Reader::Kind::Object:
      break;
    case json::Reader::Kind::Array:
      return base::Unexpected(ErrNotObject);
    case json::Reader::Kind::Bool:
    case json::Reader::Kind::Number:
    case json::Reader::Kind::String:
      // A malformed first value is reported as what it is; a sound one is
      // simply not an object.
      JOV_CHECK_ERR(r.skip());
      return base::Unexpected(ErrNotObject);
    default:
      JOV_CHECK_ERR(r.skip());  // the reader's own syntax error
      return base::Unexpected(ErrNotObject);
  }
  base::Error err = r.read_object([&](std::string_view name, json::Reader& rr) -> base::Error {
    auto value = rr.read_raw();
    if (!value) return value.error();
    obj.members.push_back(Member{std::string(name), Raw{std::string(*value)}});
    return {};
  });
  if (err) return base::Unexpected(err);
  return obj;
}

base::Result<Raw> Field(std::string_view data, std::string_view name) {
  JOV_ASSIGN_OR_RETURN(Object obj, DecodeObject(data));
  return obj.Get(name);
}

base::Result<std::vector<Raw>> Elements(std::string_view data) {
  std::vector<Raw> out;
  if (base::TrimSpace(data).empty()) return out;
  JOV_CHECK_ERR(json::Unmarshal(data, out));
  return out;
}

base::Result<std::string> EnsureArray(std::string_view data, std::string_view name) {
  JOV_ASSIGN_OR_RETURN(Object obj, DecodeObject(data));
  bool found = false;
  Raw current = obj.Get(name, &found);
  if (found && base::TrimSpace(current.text) != "null") return std::string(data);
  found = false;
  for (auto& m : obj.members) {
    if (m.Name == name) {
      m.Value.text = "[]";
      found = true;
    }
  }
  if (!found) obj.members.push_back(Member{std::string(name), Raw{"[]"}});
  return obj.MarshalJSON();
}

}  // namespace internal::rawjson
