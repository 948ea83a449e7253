// The /proc/PID/stat parser.
//
// The input is one stat line. Checked, when it parses:
//   - the name is exactly the text between the first " (" and the last ")",
//     whatever it holds;
//   - the line rebuilt from the fields parses to the same fields.
#include <cstdint>
#include <string>

#include "fuzz/oracle.h"
#include "internal/procinfo/procinfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace procinfo = internal::procinfo;
  const std::string_view line = fuzz::AsText(data, size);
  auto st = procinfo::ParseStat(line);
  if (!st) return 0;
  const size_t open = line.find(" (");
  const size_t close = line.rfind(')');
  FUZZ_CHECK(st->comm == line.substr(open + 2, close - open - 2), "name {} from {}", fuzz::Show(st->comm),
                 fuzz::Show(line));
  const std::string rebuilt =
      fmt::format("{} ({}) {} {} {} {} {} {} 0 0 0 0 0 0 0 0 0 0 0 0 0 {} 0\n", st->pid, st->comm, st->state, st->ppid,
                  st->pgrp, st->session, st->tty_nr, st->tpgid, st->starttime);
  auto again = procinfo::ParseStat(rebuilt);
  FUZZ_CHECK(again.has_value(), "rebuilt {} of {} does not parse: {}", fuzz::Show(rebuilt), fuzz::Show(line),
                 again ? "" : again.error().message());
  FUZZ_CHECK(again->pid == st->pid && again->comm == st->comm && again->state == st->state &&
                     again->ppid == st->ppid && again->pgrp == st->pgrp && again->session == st->session &&
                     again->tty_nr == st->tty_nr && again->tpgid == st->tpgid && again->starttime == st->starttime,
                 "rebuilt {} differs from {}", fuzz::Show(rebuilt), fuzz::Show(line));
  return 0;
}
