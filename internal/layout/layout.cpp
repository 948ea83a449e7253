/*
 * Holds the layout code that need not be a template: split IDs, enum names, the bounds check for
 * floating rectangles, and the instantiations for BlockID. String and the JSON codecs share the
 * same name arrays, so the text of an in-range value reads back as that value.
 */
#include "internal/layout/layout.h"

#include <atomic>
#include <cmath>

#include "base/text/format.h"
#include "internal/layout/layout_impl.h"

namespace internal::layout {

namespace {

std::atomic<uint64_t> splitIDCounter{0};

template <class E, size_t N>
std::string EnumText(E v, const std::string_view (&names)[N], std::string_view type) {
  auto i = int64_t(v);
  // The sign is tested before the cast, which would turn a negative value into a huge index.
  // Values without a name keep their number: SplitDirection(2) becomes "SplitDirection(2)".
  if (i >= 0 && size_t(i) < N) return std::string(names[i]);
  return fmt::format("{}({})", type, i);
}

// The position in each array is the enum's numeric value in both directions, so reordering names
// changes what JSON text means.
constexpr std::string_view kSplitDirectionNames[] = {"horizontal", "vertical"};
constexpr std::string_view kSideNames[] = {"before", "after"};
constexpr std::string_view kDirectionNames[] = {"left", "right", "up", "down"};

// Reads a JSON string equal to one of names, case included.
template <class E, size_t N>
base::Error ReadEnum(base::json::Reader& r, E& out, const std::string_view (&names)[N], std::string_view what) {
  std::string text;
  if (base::Error err = r.read(text)) return err;
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == text) {
      // Written only on a match; after an error the caller's value is unchanged.
      out = E(i);
      return {};
    }
  }
  return base::Errorf("unknown {} {}", what, base::QuoteExcerpt(text));
}

}  // namespace

// fetch_add returns the old count, so the first ID is 1. Relaxed order is enough because the IDs
// need only be distinct, not order other memory.
SplitID NextSplitID() { return splitIDCounter.fetch_add(1, std::memory_order_relaxed) + 1; }

std::string String(SplitDirection d) { return EnumText(d, kSplitDirectionNames, "SplitDirection"); }
std::string String(Side s) { return EnumText(s, kSideNames, "Side"); }
std::string String(Direction d) { return EnumText(d, kDirectionNames, "Direction"); }

bool FloatingRect::Valid() const {
  // Touching the far edge is allowed, 0.5 + 0.5 = 1, but 0.5 + 0.6 is refused, as is a zero width
  // or height.
  return std::isfinite(X) && std::isfinite(Y) && std::isfinite(W) && std::isfinite(H) && X >= 0 && Y >= 0 && W > 0 &&
         H > 0 && X + W <= 1 && Y + H <= 1;
}

template class Tiled<sdk::apitypes::BlockID>;
template class Layered<sdk::apitypes::BlockID>;

}  // namespace internal::layout

namespace base::json {

Error Codec<internal::layout::SplitDirection>::read(Reader& r, internal::layout::SplitDirection& v) {
  return internal::layout::ReadEnum(r, v, internal::layout::kSplitDirectionNames, "split direction");
}
Error Codec<internal::layout::Side>::read(Reader& r, internal::layout::Side& v) {
  return internal::layout::ReadEnum(r, v, internal::layout::kSideNames, "side");
}
Error Codec<internal::layout::Direction>::read(Reader& r, internal::layout::Direction& v) {
  return internal::layout::ReadEnum(r, v, internal::layout::kDirectionNames, "direction");
}

}  // namespace base::json
