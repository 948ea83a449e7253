// The layer file decoder of the configuration store (decodeStoredFile).
//
// The input is a layer file's bytes. Checked:
//   - it decodes, or fails with ErrInvalidStoredLayerFile and a message that
//     names the file;
//   - every entry, removal and other member is one JSON value, and no other
//     member is one of the format's own;
//   - what decoded, written in the file form and decoded again, is the same
//     (other members compared compacted, since writing re-indents them), and
//     writing that once more gives the same bytes;
//   - the entries compacted as a Put stores them survive the same trip.
#include <cstdint>
#include <string>

#include "base/json/compact.h"
#include "fuzz/oracle.h"
#include "internal/overlay/storedfile.h"

namespace {

namespace overlay = internal::overlay;

std::map<std::string, std::string> compactMembers(const overlay::storedFile& f) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : f.unknown) {
    auto c = base::json::Compact(value.text);
    FUZZ_CHECK(c.has_value(), "member {} holds {}", fuzz::Show(name), fuzz::Show(value.text));
    out[name] = *c;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  auto f = overlay::decodeStoredFile("hosts/everywhere.json", text);
  if (!f) {
    FUZZ_CHECK(base::Is(f.error(), overlay::ErrInvalidStoredLayerFile), "{} for {}", f.error().message(),
               fuzz::Show(text));
    FUZZ_CHECK(f.error().message().starts_with("hosts/everywhere.json"), "{}", f.error().message());
    return 0;
  }
  for (const auto* list : {&f->entries, &f->removals}) {
    for (const auto& v : *list) {
      FUZZ_CHECK(base::json::Compact(v.text).has_value(), "element {} of {}", fuzz::Show(v.text), fuzz::Show(text));
    }
  }
  for (const char* own : {"version", "entries", "removals"}) {
    FUZZ_CHECK(!f->unknown.contains(own), "{} kept as another member of {}", own, fuzz::Show(text));
  }
  const auto members = compactMembers(*f);

  const std::string bytes = overlay::encodeStoredFile(f->entries, f->removals, f->unknown);
  auto again = overlay::decodeStoredFile("x", bytes);
  FUZZ_CHECK(again.has_value(), "{} does not decode: {}", fuzz::Show(bytes), again.error().message());
  FUZZ_CHECK(again->entries == f->entries && again->removals == f->removals, "{} came back from {}",
             fuzz::Show(bytes), fuzz::Show(text));
  FUZZ_CHECK(compactMembers(*again) == members, "other members of {} changed in {}", fuzz::Show(text),
             fuzz::Show(bytes));
  FUZZ_CHECK(overlay::encodeStoredFile(again->entries, again->removals, again->unknown) == bytes,
             "writing {} twice differs", fuzz::Show(bytes));

  auto entries = overlay::compactAll(f->entries, "entries");
  FUZZ_CHECK(entries.has_value(), "{}", entries.error().message());
  auto stored = overlay::decodeStoredFile("x", overlay::encodeStoredFile(*entries, {}, f->unknown));
  FUZZ_CHECK(stored.has_value() && stored->entries == *entries, "compacted entries of {} changed",
             fuzz::Show(text));
  return 0;
}
