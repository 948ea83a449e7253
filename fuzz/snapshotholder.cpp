// The snapshot lock's holder record (snapshot.parseHolder).
//
// The input is the bytes after the locked byte. Checked:
//   - an accepted record has a positive version and pid and a host that
//     validHost accepts;
//   - an accepted record, written again by encodeHolder, reads back equal.
#include <cstdint>
#include <string>

#include "fuzz/oracle.h"
#include "internal/snapshot/lock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace snapshot = internal::snapshot;
  const std::string_view text = fuzz::AsText(data, size);
  const auto [rec, ok] = snapshot::parseHolder(text);
  if (!ok) return 0;
  FUZZ_CHECK(rec.Version > 0 && rec.PID > 0 && snapshot::validHost(rec.Host), "accepted {}", fuzz::Show(text));
  const std::string written = snapshot::encodeHolder(rec);
  const auto [again, ok2] = snapshot::parseHolder(written);
  FUZZ_CHECK(ok2 && again == rec, "record of {} written as {} reads back differently", fuzz::Show(text),
             fuzz::Show(written));
  return 0;
}
