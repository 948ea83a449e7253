// The streaming JSON edits against the generic JSON value.
//
// The input is a message body. It goes through a registry of a few hides and
// a rename, fused into one pass each way, and checked:
//   - a body the edit accepts is one the JSON reader accepts, and the edit's
//     result equals the value with the same members removed and renamed;
//   - a body the JSON reader refuses is refused by the edit too;
//   - on failure the message comes back as given.
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "fuzz/oracle.h"
#include "sdk/compat/jsonchange/jsonchange.h"

namespace {

namespace compat = sdk::compat;
namespace json = base::json;

const compat::Registry& Reg() {
  static const compat::Registry* reg = [] {
    compat::Config c;
    c.Current = 3;
    c.Since = {{"m", 0}};
    c.Changes = {compat::jsonchange::Hide(1, "m", {"/a/-/b", "/c"}), compat::jsonchange::Hide(2, "m", {"/d/e"}),
                 compat::jsonchange::Rename(3, "m", "/x", "/y")};
    return new compat::Registry(compat::Must(compat::New(c)));
  }();
  return *reg;
}

// "-" stands for every element of an array, and in an object for the
// member named "-".
void Hide(json::Value& v, std::span<const std::string_view> path) {
  if (path.size() == 1) {
    if (v.is_object()) v.erase(path[0]);
    return;
  }
  if (v.is_array() && path[0] == "-") {
    for (json::Value& e : v.as_array()) Hide(e, path.subspan(1));
  } else if (v.is_object()) {
    if (json::Value* m = v.find(path[0])) Hide(*m, path.subspan(1));
  }
}

void Hide(json::Value& v, std::initializer_list<std::string_view> path) {
  Hide(v, std::span<const std::string_view>(path.begin(), path.size()));
}

// The rename at the top: false when both names are there.
bool Rename(json::Value& v, std::string_view from, std::string_view to) {
  if (!v.is_object()) return true;
  bool has_from = v.find(from), has_to = v.find(to);
  if (has_from && has_to) return false;
  for (auto& [k, _] : v.as_object()) {
    if (k == from) k = std::string(to);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool up = data[0] & 1;
  const std::string body(fuzz::AsText(data + 1, size - 1));
  compat::Message in{compat::KindResponse, "m", compat::MakeBody(body)};
  compat::Translation t = up ? Reg().Upgrade(0, in) : Reg().Downgrade(0, in);
  auto parsed = json::Parse(body);
  if (t.error) {
    FUZZ_CHECK(t.message.Body == in.Body, "a failed edit returned another body for {}", fuzz::Show(body));
    return 0;
  }
  if (body.empty()) {
    FUZZ_CHECK(t.message.Body == in.Body, "an empty body was replaced");
    return 0;
  }
  // A number beyond the range of a double is valid JSON that the generic
  // value cannot hold; the edit copies it as it is.
  if (!parsed && !base::As<json::SyntaxError>(parsed.error())) return 0;
  FUZZ_CHECK(parsed.has_value(), "the edit accepted {}, which the reader refuses: {}", fuzz::Show(body),
             parsed.error().message());
  json::Value want = *parsed;
  // Up the rename comes last, down first; the hides do not touch /x or /y.
  if (!up) FUZZ_CHECK(Rename(want, "y", "x"), "the edit renamed onto a member already there: {}", fuzz::Show(body));
  Hide(want, {"a", "-", "b"});
  Hide(want, {"c"});
  Hide(want, {"d", "e"});
  if (up) FUZZ_CHECK(Rename(want, "x", "y"), "the edit renamed onto a member already there: {}", fuzz::Show(body));
  auto got = json::Parse(*t.message.Body);
  FUZZ_CHECK(got.has_value(), "the edit wrote {}, which does not read back", fuzz::Show(*t.message.Body));
  auto want_text = json::Write(want), got_text = json::Write(*got);
  FUZZ_CHECK(*want_text == *got_text, "edit of {} gave {}, want {}", fuzz::Show(body), fuzz::Show(*got_text),
             fuzz::Show(*want_text));
  return 0;
}
