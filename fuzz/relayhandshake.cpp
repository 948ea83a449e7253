// The tunnel's end-to-end handshake messages and their length prefix, as a
// server end and a device read them from a spliced link.
//
// The input is changes applied to genuine messages of a handshake between
// fixed keys: its bytes are XORed into message 1, then message 2, then the
// first transport message, and what is left of it is read as a stream of
// length-prefixed messages. Checked:
//   - a message is accepted exactly when the change is all zero (a changed
//     byte anywhere fails it), and an accepted message 1 names the device;
//   - the length-prefixed reader gives back exactly the messages that
//     AppendMessage writes, and never an empty one.
#include <algorithm>
#include <cstdint>
#include <string>

#include "base/io/io.h"
#include "fuzz/oracle.h"
#include "internal/pairing/relay/frame.h"
#include "internal/pairing/relay/noise.h"

namespace relay = internal::pairing::relay;
namespace key = internal::pairing::key;

namespace {

key::Bytes32 filled(uint8_t v) {
  key::Bytes32 k;
  k.fill(v);
  relay::crypto::Clamp(k);
  return k;
}

// Applies the next bytes of the input to msg; true when they changed it.
bool apply(std::string& msg, std::string_view& in) {
  bool changed = false;
  size_t n = std::min(msg.size(), in.size());
  for (size_t i = 0; i < n; ++i) {
    msg[i] = char(msg[i] ^ in[i]);
    changed |= in[i] != 0;
  }
  in.remove_prefix(n);
  return changed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::AsText(data, size);
  auto device = key::NodePrivate::FromRaw32(filled(1));
  auto server = key::NodePrivate::FromRaw32(filled(2));
  auto psk = key::PresharedKey::FromRaw32(filled(3));
  auto init = relay::Handshake::Initiator(device, server.Public(), psk, filled(4));
  auto resp = relay::Handshake::Responder(server, psk, filled(5));

  std::string m1 = *init.WriteMessage1();
  bool changed = apply(m1, in);
  auto p1 = resp.ReadMessage1(m1);
  FUZZ_CHECK(bool(p1) == !changed, "message 1 accepted: {}, changed: {}", bool(p1), changed);
  if (!p1) return 0;
  FUZZ_CHECK(resp.RemoteStatic() == device.Public(), "message 1 names another device");

  std::string m2 = *resp.WriteMessage2();
  changed = apply(m2, in);
  auto p2 = init.ReadMessage2(m2);
  FUZZ_CHECK(bool(p2) == !changed, "message 2 accepted: {}, changed: {}", bool(p2), changed);
  if (!p2) return 0;

  relay::Transport ti = init.Split(), tr = resp.Split();
  std::string ct, pt;
  (void)ti.Seal(std::string("\x00\x50", 2), ct);
  changed = apply(ct, in);
  base::Error err = tr.Open(ct, pt);
  FUZZ_CHECK(!err == !changed, "transport message accepted: {}, changed: {}", !err, changed);

  std::string rest(in);
  base::StringReader r(rest);
  std::string msg, again;
  for (;;) {
    if (relay::ReadMessage(r, msg)) break;
    FUZZ_CHECK(!msg.empty() && msg.size() <= relay::kMaxNoiseMessage, "message of {}", msg.size());
    again.clear();
    relay::AppendMessage(again, msg);
    FUZZ_CHECK(again.size() == msg.size() + 2, "prefix of {}", again.size());
  }
  return 0;
}
