#include "sdk/compat/revision.h"

#include <fmt/format.h>

#include "base/json/json.h"

namespace sdk::compat {

std::string Revision::String() const { return std::to_string(value_); }

void Revision::write_json(base::json::Writer& w) const { w.uinteger(value_); }

base::Error Revision::read_json(base::json::Reader& r) { return r.read(value_); }

std::string Range::String() const { return fmt::format("{}..{}", Min.value(), Max.value()); }

std::string RangeError::message() const {
  return "compat: no common revision: ours " + Ours.String() + ", theirs " + Theirs.String();
}

base::Result<Revision> Negotiate(Range ours, Range theirs) {
  Revision v = std::min(ours.Max, theirs.Max);
  if (v < ours.Min || v < theirs.Min) return base::Unexpected(base::MakeError<RangeError>(ours, theirs));
  return v;
}

std::string Kind::String() const {
  switch (value) {
    case 0: return "request";
    case 1: return "response";
    case 2: return "event";
    default: return fmt::format("kind({})", value);
  }
}

std::string Direction::String() const {
  switch (value) {
    case 0: return "down";
    case 1: return "up";
    default: return fmt::format("direction({})", value);
  }
}

}  // namespace sdk::compat
