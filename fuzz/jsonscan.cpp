// The scanners' lookups against the JSON reader.
//
// The input is one JSON text (meant to be an object). For each of a few member
// names, some ASCII and one whose case folding is not ASCII, checked:
//   - every view a lookup gives lies inside the input and is what it claims
//     (a whole JSON value, a string's bytes without escapes);
//   - the lookups find what the reader finds when it decodes a record with
//     that member (same occurrence, same bytes, same decoded string);
//   - removing the member gives a well-formed object, no longer than the
//     input and shorter when the member was there, holding every other
//     member byte for byte in order and none of that name;
//   - the one-value readers (StringValue, PlainStringValue, IntValue) agree
//     with the reader;
//   - the cursor walks to the end of exactly the texts the reader takes,
//     whether it reads each value raw or with its kind's reader, and gives
//     the top-level members as the reader lists them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "base/text/casefold.h"
#include "base/text/utf8.h"
#include "fuzz/oracle.h"
#include "internal/jsonscan/cursor.h"
#include "internal/jsonscan/jsonscan.h"

namespace {

namespace jsonscan = internal::jsonscan;
using fuzz::Inside;
using fuzz::Show;

inline constexpr char kSessionID[] = "session_id";
inline constexpr char kType[] = "type";
inline constexpr char kK[] = "k";          // the Kelvin sign folds to it
inline constexpr char kLongS[] = "\xc5\xbf";  // U+017F, which folds to "s"

template <const char* Name>
struct StringMember {
  std::optional<std::string> value;
  JOV_JSON_FIELDS(field(&StringMember::value, std::string_view(Name)))
};

template <const char* Name>
struct RawMember {
  base::json::Raw value;
  JOV_JSON_FIELDS(field(&RawMember::value, std::string_view(Name)))
};

bool ReaderAccepts(std::string_view text) {
  base::json::Reader r(text);
  if (base::Error err = r.skip()) return false;
  return !r.finish();
}

struct Member {
  std::string name;  // decoded
  std::string raw;   // the value as written
  bool operator==(const Member&) const = default;
};

// The members of a well-formed object as the reader sees them, in order.
std::vector<Member> ReaderMembers(std::string_view text) {
  std::vector<Member> out;
  base::json::Reader r(text);
  base::Error err = r.read_object([&](std::string_view name, base::json::Reader& rr) -> base::Error {
    auto raw = rr.read_raw();
    if (!raw) return raw.error();
    out.push_back({std::string(name), std::string(*raw)});
    return {};
  });
  FUZZ_CHECK(!err, "the reader cannot list the members of {}: {}", Show(text), err);
  return out;
}

size_t CountNamed(const std::vector<Member>& members, std::string_view name) {
  size_t n = 0;
  for (const auto& m : members) n += base::EqualFold(m.name, name);
  return n;
}

template <const char* Name>
void CheckMember(std::string_view data, bool well_formed, const std::vector<Member>& members) {
  constexpr std::string_view name = Name;

  auto value = jsonscan::TopLevelValue(data, name);
  if (value) {
    FUZZ_CHECK(well_formed, "TopLevelValue finds {} in {}, which is no object", Show(name), Show(data));
    FUZZ_CHECK(Inside(*value, data), "TopLevelValue's view of {} lies outside {}", Show(name), Show(data));
    FUZZ_CHECK(ReaderAccepts(*value), "TopLevelValue gives {} for {}, not a JSON value", Show(*value), Show(name));
  }
  if (well_formed) {
    RawMember<Name> raw;
    base::Error err = base::json::Unmarshal(data, raw);
    FUZZ_CHECK(!err, "the reader refuses the object {}: {}", Show(data), err);
    FUZZ_CHECK(raw.value.text == (value ? *value : std::string_view()),
               "member {} of {}: the reader reads {}, TopLevelValue {}", Show(name), Show(data), Show(raw.value.text),
               value ? Show(*value) : "nothing");
  }

  auto str = jsonscan::TopLevelString(data, name);
  if (str) FUZZ_CHECK(well_formed, "TopLevelString finds {} in {}, which is no object", Show(name), Show(data));
  if (well_formed) {
    StringMember<Name> rec;
    base::Error err = base::json::Unmarshal(data, rec);
    if (err) {
      // Some occurrence is neither a string nor null: the lookup fails.
      FUZZ_CHECK(base::As<base::json::TypeError>(err), "the reader refuses {}: {}", Show(data), err);
      FUZZ_CHECK(!str, "member {} of {}: the reader refuses it ({}), TopLevelString gives {}", Show(name), Show(data),
                 err, Show(*str));
    } else if (base::ValidString(data)) {
      // The scanner copies a string without escapes as it is; the reader
      // turns invalid UTF-8 into U+FFFD. On valid UTF-8 they agree.
      FUZZ_CHECK(rec.value == str, "member {} of {}: the reader reads {}, TopLevelString {}", Show(name), Show(data),
                 rec.value ? Show(*rec.value) : "nothing", str ? Show(*str) : "nothing");
    }
  }

  auto plain = jsonscan::TopLevelPlainString(data, name);
  if (plain) {
    FUZZ_CHECK(well_formed, "TopLevelPlainString finds {} in {}, which is no object", Show(name), Show(data));
    FUZZ_CHECK(Inside(*plain, data), "TopLevelPlainString's view of {} lies outside {}", Show(name), Show(data));
    FUZZ_CHECK(plain->find('\\') == std::string_view::npos && plain->find('"') == std::string_view::npos,
               "TopLevelPlainString gives {}, which holds an escape", Show(*plain));
    // The last occurrence decides both; TopLevelString fails when an earlier
    // one is of another kind.
    if (str) FUZZ_CHECK(*str == *plain, "member {}: TopLevelString {}, TopLevelPlainString {}", Show(name), Show(*str),
                        Show(*plain));
    FUZZ_CHECK(value && plain->data() == value->data() + 1 && plain->size() + 2 == value->size(),
               "member {} of {}: TopLevelPlainString's view is not the value's", Show(name), Show(data));
  }

  const size_t count = well_formed ? CountNamed(members, name) : 0;
  if (well_formed) {
    FUZZ_CHECK(value.has_value() == (count > 0), "member {} occurs {} times in {}, TopLevelValue {}", Show(name),
               count, Show(data), value ? "finds it" : "does not");
  }

  auto removed = jsonscan::RemoveTopLevelField(data, name);
  FUZZ_CHECK(removed.has_value() == well_formed, "RemoveTopLevelField {} {} {}", removed ? "takes" : "refuses",
             well_formed ? "the object" : "the malformed", Show(data));
  if (!removed) return;
  FUZZ_CHECK(removed->size() <= data.size(), "removing {} from {} gives the longer {}", Show(name), Show(data),
             Show(*removed));
  if (count > 0) {
    FUZZ_CHECK(removed->size() < data.size(), "removing {} from {} gives {}, no shorter", Show(name), Show(data),
               Show(*removed));
  }
  FUZZ_CHECK(jsonscan::TopLevelFields(*removed, {}) && ReaderAccepts(*removed),
             "removing {} from {} gives the malformed {}", Show(name), Show(data), Show(*removed));
  std::vector<Member> kept;
  for (const auto& m : members) {
    if (!base::EqualFold(m.name, name)) kept.push_back(m);
  }
  FUZZ_CHECK(ReaderMembers(*removed) == kept, "removing {} from {} gives {}, which does not hold the other members",
             Show(name), Show(data), Show(*removed));
  auto twice = jsonscan::RemoveTopLevelField(*removed, name);
  FUZZ_CHECK(twice && *twice == *removed, "removing {} again from {} changes it", Show(name), Show(*removed));
}

void CheckFields(std::string_view data, bool well_formed, const std::vector<Member>& members) {
  jsonscan::TopLevelField fields[] = {{.Name = kSessionID}, {.Name = kType}, {.Name = kK}, {.Name = kLongS}};
  const bool ok = jsonscan::TopLevelFields(data, fields);
  FUZZ_CHECK(ok == well_formed, "TopLevelFields {} {}", ok ? "takes" : "refuses", Show(data));
  if (!ok) return;
  for (const auto& f : fields) {
    if (f.Found) {
      FUZZ_CHECK(Inside(f.Value, data), "TopLevelFields' view of {} lies outside {}", Show(f.Name), Show(data));
    } else {
      FUZZ_CHECK(f.Value.empty(), "TopLevelFields gives {} for the missing {}", Show(f.Value), Show(f.Name));
    }
    auto value = jsonscan::TopLevelValue(data, f.Name);
    FUZZ_CHECK(f.Found == value.has_value(), "member {} of {}: TopLevelFields and TopLevelValue disagree",
               Show(f.Name), Show(data));
    if (value) {
      FUZZ_CHECK(f.Value.data() == value->data() && f.Value.size() == value->size(),
                 "member {} of {}: TopLevelFields gives {}, TopLevelValue {}", Show(f.Name), Show(data), Show(f.Value),
                 Show(*value));
    }
    FUZZ_CHECK(f.Duplicate == (CountNamed(members, f.Name) > 1), "member {} of {}: Duplicate is {}", Show(f.Name),
               Show(data), f.Duplicate);
  }
}

void CheckOneValue(std::string_view data) {
  base::json::Reader peek(data);
  const bool reader = ReaderAccepts(data);
  const auto kind = peek.peek();

  auto str = jsonscan::StringValue(data);
  FUZZ_CHECK(str.has_value() == (reader && kind == base::json::Reader::Kind::String), "StringValue {} {}",
             str ? "takes" : "refuses", Show(data));
  if (str && base::ValidString(data)) {
    std::string decoded;
    base::json::Reader r(data);
    base::Error err = r.read_string(decoded);
    FUZZ_CHECK(!err && decoded == *str, "string {}: the reader reads {}, StringValue {}", Show(data), Show(decoded),
               Show(*str));
  }
  auto plain = jsonscan::PlainStringValue(data);
  if (plain) {
    FUZZ_CHECK(Inside(*plain, data), "PlainStringValue's view lies outside {}", Show(data));
    FUZZ_CHECK(str && *str == *plain, "string {}: StringValue and PlainStringValue disagree", Show(data));
  }

  auto num = jsonscan::IntValue(data);
  if (num && *num) {
    FUZZ_CHECK(reader, "IntValue reads {} from {}, which is not JSON", **num, Show(data));
    // A number, or a string holding one, that the reader reads as the same integer.
    std::string number = str ? *str : std::string(data);
    int64_t want = 0;
    base::Error err = base::json::Unmarshal(number, want);
    FUZZ_CHECK(!err && want == **num, "IntValue reads {} from {}, the reader {}", **num, Show(data),
               err ? err.message() : std::to_string(want));
  } else if (reader && kind == base::json::Reader::Kind::Number) {
    FUZZ_CHECK(!num, "IntValue sees no number in {}", Show(data));
    // A number that is no 64-bit integer: the reader refuses it too.
    int64_t got = 0;
    FUZZ_CHECK(base::json::Unmarshal(data, got), "IntValue refuses {} ({}), the reader reads {}", Show(data),
               num.error(), got);
  }
}

// Walks the value at the cursor; for each top-level member it records the
// name as written and where its value starts.
bool CursorWalk(jsonscan::Cursor& c, bool typed, int depth, std::vector<Member>& top) {
  if (c.EnterObject()) {
    jsonscan::CursorName n;
    while (c.NextMember(n)) {
      FUZZ_CHECK(!n.Plain || n.Bytes.find('\\') == std::string_view::npos, "the cursor calls the name {} plain",
                 Show(n.Bytes));
      // The position of the member's value, where the reader's raw value starts.
      if (depth == 0) top.push_back({std::string(n.Bytes), std::to_string(c.Pos())});
      if (!CursorWalk(c, typed, depth + 1, top)) return false;
    }
    return !c.Failed();
  }
  if (c.Failed()) return false;
  if (typed) {
    const size_t start = c.Pos();
    if (c.Null() || c.Bool() || c.Number() || c.PlainString()) return true;
    if (c.Failed()) return false;
    FUZZ_CHECK(c.Pos() == start, "a cursor reader that gave nothing moved from {}", start);
  }
  auto v = c.Value();
  if (v) FUZZ_CHECK(ReaderAccepts(*v), "the cursor's value {} is no JSON value", Show(*v));
  return v.has_value();
}

void CheckCursor(std::string_view data, bool well_formed, const std::vector<Member>& members) {
  const bool reader = ReaderAccepts(data);
  for (bool typed : {false, true}) {
    jsonscan::Cursor c(data);
    std::vector<Member> top;
    const bool walked = CursorWalk(c, typed, 0, top) && c.AtEnd();
    FUZZ_CHECK(walked == reader, "the cursor ({}) {} {}, the reader {}", typed ? "typed" : "raw",
               walked ? "walks" : "refuses", Show(data), reader ? "takes it" : "refuses it");
    if (!walked || !well_formed) continue;
    FUZZ_CHECK(top.size() == members.size(), "the cursor finds {} members in {}, the reader {}", top.size(),
               Show(data), members.size());
    // Each member's value starts where the reader's raw value does.
    for (size_t i = 0; i < top.size(); ++i) {
      const size_t start = std::stoul(top[i].raw);
      FUZZ_CHECK(data.substr(start, members[i].raw.size()) == members[i].raw,
                 "member {} of {}: the cursor's value starts at {}, the reader's is {}", i, Show(data), start,
                 Show(members[i].raw));
      if (base::ValidString(top[i].name) && top[i].name.find('\\') == std::string::npos) {
        FUZZ_CHECK(top[i].name == members[i].name, "member {} of {}: the cursor's name {}, the reader's {}", i,
                   Show(data), Show(top[i].name), Show(members[i].name));
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::string_view data = fuzz::AsText(bytes, size);
  base::json::Reader peek(data);
  const bool well_formed = peek.peek() == base::json::Reader::Kind::Object && ReaderAccepts(data);
  const std::vector<Member> members = well_formed ? ReaderMembers(data) : std::vector<Member>{};
  CheckFields(data, well_formed, members);
  CheckMember<kSessionID>(data, well_formed, members);
  CheckMember<kType>(data, well_formed, members);
  CheckMember<kK>(data, well_formed, members);
  CheckMember<kLongS>(data, well_formed, members);
  CheckOneValue(data);
  CheckCursor(data, well_formed, members);
  return 0;
}
