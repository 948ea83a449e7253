// The data connection's handshake messages.
//
// The input is one binary message. Each reader (HELLO, RESUME, WELCOME, and
// REJECT's reason byte) is given it. Checked:
//   - a reader accepts exactly a message that is long enough, has its opcode
//     and, for WELCOME, a nonzero nonce; on a refusal it leaves its message
//     as it was;
//   - what a reader accepted writes back as its own bytes (WELCOME: with its
//     padding zeroed, and only with the one grace a server writes), appended
//     after what the buffer held;
//   - the names and descriptions of the opcode, reason and close code bytes
//     are consistent; a secret's text form reads back as the same secret.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/oracle.h"
#include "sdk/apitypes/data/handshake.h"

namespace {

namespace data = sdk::apitypes::data;

const std::vector<uint8_t> kPrefix = {0xde, 0xad};

std::string Hex(std::span<const uint8_t> b) {
  std::string out;
  for (size_t i = 0; i < b.size() && i < 64; ++i) out += fmt::format("{:02x}", b[i]);
  if (b.size() > 64) out += "...";
  return out;
}

uint64_t LE(std::span<const uint8_t> msg, size_t at, size_t width) {
  uint64_t v = 0;
  for (size_t i = width; i-- > 0;) v = v << 8 | msg[at + i];
  return v;
}

data::Secret SecretAt(std::span<const uint8_t> msg, size_t at) {
  data::Secret::Bytes b;
  std::memcpy(b.data(), msg.data() + at, b.size());
  return data::Secret(b);
}

// A secret unlike any the input gives at once, to see a refused parse leave it.
data::Secret Marker() {
  data::Secret::Bytes b;
  b.fill(0x5a);
  return data::Secret(b);
}

// buf after an append holds kPrefix, then want.
void CheckWritten(std::string_view what, const std::vector<uint8_t>& buf, std::span<const uint8_t> want) {
  const bool ok = buf.size() == kPrefix.size() + want.size() && std::equal(kPrefix.begin(), kPrefix.end(), buf.begin()) &&
                  std::equal(want.begin(), want.end(), buf.begin() + std::ptrdiff_t(kPrefix.size()));
  FUZZ_CHECK(ok, "{} writes {}, want {} after the prefix", what, Hex(buf), Hex(want));
}

void CheckHello(std::span<const uint8_t> msg) {
  data::Hello h;
  h.Ticket = Marker();
  base::Error err = h.Parse(msg);
  const bool want = msg.size() >= data::Hello::kSize && msg[0] == data::OpcodeHello.value;
  FUZZ_CHECK(!err == want, "HELLO {} {}: {}", err ? "refuses" : "takes", Hex(msg), err.message());
  if (err) {
    FUZZ_CHECK(h.Ticket == Marker(), "a refused HELLO changed the ticket");
    return;
  }
  FUZZ_CHECK(h.Ticket == SecretAt(msg, 1), "HELLO read the wrong ticket from {}", Hex(msg));
  std::vector<uint8_t> buf = kPrefix;
  h.Append(buf);
  CheckWritten("HELLO", buf, msg.first(data::Hello::kSize));
}

void CheckResume(std::span<const uint8_t> msg) {
  data::Resume r;
  r.ReconnectToken = Marker();
  r.Received = 12345;
  base::Error err = r.Parse(msg);
  const bool want = msg.size() >= data::Resume::kSize && msg[0] == data::OpcodeResume.value;
  FUZZ_CHECK(!err == want, "RESUME {} {}: {}", err ? "refuses" : "takes", Hex(msg), err.message());
  if (err) {
    FUZZ_CHECK(r.ReconnectToken == Marker() && r.Received == 12345, "a refused RESUME changed the message");
    return;
  }
  FUZZ_CHECK(r.ReconnectToken == SecretAt(msg, 1) && r.Received == LE(msg, 17, 8), "RESUME misread {}", Hex(msg));
  std::vector<uint8_t> buf = kPrefix;
  r.Append(buf);
  CheckWritten("RESUME", buf, msg.first(data::Resume::kSize));
}

void CheckWelcome(std::span<const uint8_t> msg) {
  data::Welcome w;
  w.NextReconnectToken = Marker();
  w.ReconnectGraceMillis = 7;
  w.ChannelNonce = 9;
  base::Error err = w.Parse(msg);
  const bool want = msg.size() >= data::Welcome::kSize && msg[0] == data::OpcodeWelcome.value && LE(msg, 24, 8) != 0;
  FUZZ_CHECK(!err == want, "WELCOME {} {}: {}", err ? "refuses" : "takes", Hex(msg), err.message());
  if (err) {
    FUZZ_CHECK(w.NextReconnectToken == Marker() && w.ReconnectGraceMillis == 7 && w.ChannelNonce == 9,
               "a refused WELCOME changed the message");
    return;
  }
  FUZZ_CHECK(w.NextReconnectToken == SecretAt(msg, 1) && w.ReconnectGraceMillis == LE(msg, 20, 4) &&
                 w.ChannelNonce == LE(msg, 24, 8),
             "WELCOME misread {}", Hex(msg));
  std::vector<uint8_t> buf = kPrefix;
  base::Error wrote = w.Append(buf);
  if (w.ReconnectGraceMillis != data::kWelcomeGraceMillis) {
    FUZZ_CHECK(wrote, "WELCOME writes the grace {}", w.ReconnectGraceMillis);
    FUZZ_CHECK(buf == kPrefix, "a refused WELCOME write changed the buffer");
    return;
  }
  FUZZ_CHECK(!wrote, "WELCOME refuses to write what it read from {}: {}", Hex(msg), wrote);
  std::vector<uint8_t> canonical(msg.begin(), msg.begin() + data::Welcome::kSize);
  canonical[17] = canonical[18] = canonical[19] = 0;
  CheckWritten("WELCOME", buf, canonical);
}

void CheckReject(std::span<const uint8_t> msg) {
  if (msg.size() < data::Reject::kSize || msg[0] != data::OpcodeReject.value) return;
  data::Reject r{data::RejectReason{msg[1]}};
  std::vector<uint8_t> buf = kPrefix;
  base::Error wrote = r.Append(buf);
  if (!r.Reason.IsDefined()) {
    FUZZ_CHECK(wrote, "REJECT writes the reserved reason {}", msg[1]);
    FUZZ_CHECK(buf == kPrefix, "a refused REJECT write changed the buffer");
    return;
  }
  FUZZ_CHECK(!wrote, "REJECT refuses the reason {}: {}", msg[1], wrote);
  CheckWritten("REJECT", buf, msg.first(data::Reject::kSize));
}

void CheckNames(std::span<const uint8_t> msg) {
  if (msg.empty()) return;
  FUZZ_CHECK(!data::Opcode{msg[0]}.String().empty(), "opcode {} has no name", msg[0]);
  if (msg.size() < 2) return;
  const data::RejectReason reason{msg[1]};
  FUZZ_CHECK(!reason.String().empty(), "reason {} has no name", msg[1]);
  FUZZ_CHECK(reason.Description().empty() == !reason.IsDefined(), "reason {}: description and definedness differ",
             msg[1]);
  const data::Retry retry = reason.Retry();
  FUZZ_CHECK(retry == data::RetryNow || retry == data::RetryLater || retry == data::RetryNever,
             "reason {} gives the advice {}", msg[1], retry.String());
  if (!reason.IsDefined()) FUZZ_CHECK(retry == data::RetryLater, "unknown reason {} is not retried later", msg[1]);
  const data::CloseCode close{uint16_t(LE(msg, 0, 2))};
  FUZZ_CHECK(!close.String().empty(), "close code {} has no name", close.value);
}

void CheckSecretText(std::span<const uint8_t> msg) {
  if (msg.size() >= data::Secret::kSize) {
    // The input's first bytes as a secret, through its text.
    const data::Secret raw = SecretAt(msg, 0);
    data::Secret again;
    FUZZ_CHECK(!again.UnmarshalText(raw.MarshalText()) && again == raw, "secret {} does not read back", Hex(msg));
  }
  const std::string_view text = fuzz::AsText(msg.data(), msg.size());
  data::Secret s = Marker();
  if (base::Error err = s.UnmarshalText(text)) {
    FUZZ_CHECK(s == Marker(), "a refused secret text changed the secret");
    return;
  }
  const std::string canonical = s.MarshalText();
  FUZZ_CHECK(canonical.size() == data::Secret::kTextLen, "a secret's text is {}", fuzz::Show(canonical));
  data::Secret back;
  base::Error err = back.UnmarshalText(canonical);
  FUZZ_CHECK(!err && back == s, "secret text {} (from {}) does not read back", fuzz::Show(canonical), fuzz::Show(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  const std::span<const uint8_t> msg(bytes, size);
  CheckHello(msg);
  CheckResume(msg);
  CheckWelcome(msg);
  CheckReject(msg);
  CheckNames(msg);
  CheckSecretText(msg);
  return 0;
}
