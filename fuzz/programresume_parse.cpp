// The program resume report reader (programresume::Parse).
//
// The first byte picks the mode: even, the rest is the payload as captured;
// odd, the rest is a body that gets a correct mac field, so that mutations
// reach the field walk instead of stopping at the digest. Checked:
//   - a Bad outcome leaves every field zero, a Rejected one only Pid and Time;
//   - an accepted report, written again with Encode from its fields, is
//     accepted with the same fields (when the canonical form still fits).
#include <cstdint>
#include <string>

#include "base/encoding/hash.h"
#include "fuzz/oracle.h"
#include "internal/programresume/programresume.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace pr = internal::programresume;
  static const std::string kToken = "fuzzfuzzfuzzfuzzfuzz-_";
  if (size == 0) return 0;
  const bool seal = (data[0] & 1) != 0;
  std::string payload(fuzz::AsText(data + 1, size - 1));
  if (seal) {
    const std::string hashed = payload + ":" + kToken;
    payload += ":mac=" + base::HexEncode(base::Sha256(hashed));
  }
  // The widest window: the seeds' times and most mutations of them fall inside.
  const base::Time now = base::Unix(1'800'000'000, 0);
  const base::Duration window = base::Duration::max();
  pr::Report r;
  const pr::Outcome outcome = pr::Parse(payload, kToken, now, window, r);
  if (outcome == pr::OutcomeBad) {
    FUZZ_CHECK(r == pr::Report{}, "bad outcome with fields set for {}", fuzz::Show(payload));
    return 0;
  }
  FUZZ_CHECK(!r.Time.IsZero() && r.Pid >= 0, "no time for {}", fuzz::Show(payload));
  if (outcome == pr::OutcomeRejected) {
    FUZZ_CHECK(!r.Clear && r.Argv.empty() && r.Cwd.empty(), "rejected with fields for {}", fuzz::Show(payload));
    return 0;
  }
  FUZZ_CHECK(outcome == pr::OutcomeAccepted, "outcome {} for {}", static_cast<int>(outcome), fuzz::Show(payload));
  FUZZ_CHECK(r.Pid > 0 && r.Clear == r.Argv.empty(), "accepted {} without pid or command", fuzz::Show(payload));
  const std::string again = pr::Encode(kToken, r.Pid, r.Time, r.Clear, r.Argv, r.Cwd);
  if (again.size() > pr::kMaxPayload) return 0;
  pr::Report back;
  FUZZ_CHECK(pr::Parse(again, kToken, now, window, back) == pr::OutcomeAccepted, "{} (from {}) is not accepted",
             fuzz::Show(again), fuzz::Show(payload));
  FUZZ_CHECK(back == r, "{} reads other fields than {}", fuzz::Show(again), fuzz::Show(payload));
  return 0;
}
