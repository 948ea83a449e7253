// The listener table readers: /proc/net/tcp, /proc/net/tcp6 and sock_diag
// answers.
//
// The first byte picks the reader (0: tcp, 1: tcp6, 2: sock_diag); the rest
// is its input. Checked, when it parses:
//   - a /proc row has no zone, and its address text reads back to the same
//     bytes;
//   - the rows of tcp written back as table lines parse to the same rows.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "blocks/terminal/internal/portscan/portscan.h"
#include "fuzz/oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ps = blocks::terminal::internal::portscan;
  if (size == 0) return 0;
  const int mode = data[0] % 3;
  std::vector<ps::Row> rows;
  if (mode == 2) {
    bool done = false;
    (void)ps::ParseDiag(std::span(data + 1, size - 1), rows, done);
    return 0;
  }
  const std::string_view text = fuzz::AsText(data + 1, size - 1);
  if (ps::ParseProcNetTCP(text, mode == 1, rows)) return 0;
  for (const auto& r : rows) {
    FUZZ_CHECK(r.addr.zone.empty(), "zone {} from {}", fuzz::Show(r.addr.zone), fuzz::Show(text));
    uint8_t back[16] = {};
    const std::string a = r.addr.Addr();
    FUZZ_CHECK(inet_pton(r.addr.v6 ? AF_INET6 : AF_INET, a.c_str(), back) == 1 &&
                   std::memcmp(back, r.addr.bytes.data(), r.addr.v6 ? 16 : 4) == 0,
               "address {} from {}", fuzz::Show(a), fuzz::Show(text));
  }
  if (mode != 0) return 0;
  std::string rebuilt = "header\n";
  for (const auto& r : rows) {
    uint32_t host;
    std::memcpy(&host, r.addr.bytes.data(), 4);
    rebuilt += fmt::format("0: {:08X}:{:04X} 00000000:0000 0A 0:0 0:0 0 {} 0 {}\n", host, r.addr.port, r.uid, r.inode);
  }
  std::vector<ps::Row> again;
  auto err = ps::ParseProcNetTCP(rebuilt, false, again);
  FUZZ_CHECK(!err, "rebuilt {} of {} fails: {}", fuzz::Show(rebuilt), fuzz::Show(text), err ? err.message() : "");
  FUZZ_CHECK(again.size() == rows.size(), "rebuilt {} of {} differs", fuzz::Show(rebuilt), fuzz::Show(text));
  for (size_t i = 0; i < rows.size(); i++)
    FUZZ_CHECK(again[i].addr == rows[i].addr && again[i].uid == rows[i].uid && again[i].inode == rows[i].inode,
               "row {} of {} differs after rebuilding", i, fuzz::Show(text));
  return 0;
}
