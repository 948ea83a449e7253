// Merging the host list from what other machines and files supply: the
// home's records, this machine's records, and the held records and
// removals read back from the held file (resolveHosts).
//
// The input is lines, each a JSON value after a one-letter tag: "h" a home
// record, "l" a record of this machine, "r" a held record, "d" a held
// removal. Checked:
//   - a merge fails only with the invalid-stored-file error, and only when
//     a held value does not read;
//   - a merged list is sorted, its labels are unique under case folding,
//     and every host keeps the bytes of one of the records given;
//   - holding a removal of any merged host leaves no held value with its
//     ID behind.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/text/casefold.h"
#include "fuzz/oracle.h"
#include "internal/home/hostlist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace home = ::internal::home;
  namespace hosts = ::internal::hosts;
  const std::string_view text = fuzz::AsText(data, size);

  std::vector<home::Host> homeHosts, localHosts;
  std::vector<base::json::Raw> records, removals;
  std::set<std::string> given;
  bool heldBad = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    const char tag = line[0];
    const std::string value(line.substr(1));
    if (tag == 'h' || tag == 'l') {
      auto e = hosts::DecodeEntry(value);
      if (!e) continue;
      home::Host h;
      static_cast<hosts::Entry&>(h) = *e;
      h.Origin = tag == 'l' ? home::OriginThisMachine : home::OriginHome;
      (tag == 'h' ? homeHosts : localHosts).push_back(h);
      given.insert(value);
    } else if (tag == 'r') {
      records.push_back({value});
      heldBad = heldBad || !hosts::DecodeEntry(value);
      given.insert(value);
    } else if (tag == 'd') {
      removals.push_back({value});
      heldBad = heldBad || !home::heldRemovalID({value});
    }
  }

  auto merged = home::resolveHosts("home", homeHosts, localHosts, records, removals);
  if (!merged) {
    FUZZ_CHECK(heldBad, "{} fails to merge with good held values: {}", fuzz::Show(text), merged.error().message());
    FUZZ_CHECK(base::Is(merged.error(), internal::overlay::ErrInvalidStoredLayerFile),
               "{} fails without the stored-file error: {}", fuzz::Show(text), merged.error().message());
    return 0;
  }
  FUZZ_CHECK(!heldBad, "{} merges with a held value that does not read", fuzz::Show(text));
  const auto& list = merged->hosts;
  for (size_t i = 0; i < list.size(); ++i) {
    FUZZ_CHECK(given.contains(list[i].Raw.text), "{} gives a host with bytes of its own", fuzz::Show(text));
    if (i > 0) FUZZ_CHECK(hosts::Compare(list[i - 1], list[i]) <= 0, "{} is not sorted", fuzz::Show(text));
    for (size_t j = 0; j < i; ++j) {
      FUZZ_CHECK(!base::EqualFold(list[i].Record.Label, list[j].Record.Label), "{} keeps two labels {} and {}",
                 fuzz::Show(text), list[j].Record.Label, list[i].Record.Label);
    }
  }
  for (const auto& h : list) {
    auto next = home::holdRemove(records, removals, true, h.Record.ID);
    FUZZ_CHECK(next.has_value(), "{}: holding a removal fails", fuzz::Show(text));
    for (const auto& r : next->first) {
      FUZZ_CHECK(hosts::DecodeEntry(r.text)->Record.ID != h.Record.ID, "{}: a held record stays", fuzz::Show(text));
    }
    FUZZ_CHECK(home::heldRemovalID(next->second.back()).value() == h.Record.ID, "{}: no removal held",
               fuzz::Show(text));
  }
  return 0;
}
