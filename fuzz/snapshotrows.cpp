// The snapshot store's row parsers (snapshot.parseSession, parseBlock) over
// column texts as a damaged database could hold them.
//
// The input is split at NUL bytes into columns; a column that is exactly
// "\x01" stands for SQL null. The first byte picks the parser. Checked:
//   - an accepted session has an ID whose text reads back as itself, and
//     its layout and label are the column texts;
//   - an accepted block has a generation number of 0 or more, its options
//     are the column's bytes, and its ID's text reads back as itself.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/oracle.h"
#include "internal/snapshot/rows.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace snapshot = internal::snapshot;
  if (size == 0) return 0;
  const bool block = data[0] & 1;
  const std::string_view text = fuzz::AsText(data + 1, size - 1);
  std::vector<snapshot::Column> cols;
  size_t start = 0;
  for (;;) {
    size_t nul = text.find('\0', start);
    std::string_view col = text.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start);
    if (col == "\x01") {
      cols.emplace_back(std::nullopt);
    } else {
      cols.emplace_back(std::string(col));
    }
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  const size_t want = block ? 11 : 7;
  cols.resize(want, std::nullopt);
  if (block) {
    auto b = snapshot::parseBlock(cols);
    if (!b) return 0;
    FUZZ_CHECK(b->GenerationNumber >= 0, "negative generation from {}", fuzz::Show(text));
    FUZZ_CHECK(b->Options == cols[7], "options of {}", fuzz::Show(text));
    auto again = sdk::apitypes::ParseBlockID(b->ID.String());
    FUZZ_CHECK(again && *again == b->ID, "block ID of {}", fuzz::Show(text));
  } else {
    auto s = snapshot::parseSession(cols);
    if (!s) return 0;
    FUZZ_CHECK(s->Layout == cols[6].value_or("") && s->Label == cols[2].value_or(""), "texts of {}",
               fuzz::Show(text));
    auto again = sdk::apitypes::ParseSessionID(s->ID.String());
    FUZZ_CHECK(again && *again == s->ID, "session ID of {}", fuzz::Show(text));
  }
  return 0;
}
