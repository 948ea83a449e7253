/*
 * Encodes and decodes the fixed-size messages that open a data connection, and turns opcodes,
 * reject reasons and close codes into names and advice. Writers finish their checks, grow the
 * caller's buffer once through Extend, then fill fields at fixed offsets. Parsers go through
 * CheckMessage first and assign members only after the last check, so a refused message leaves its
 * target unchanged. Reason and close code lookups share FindReason and FindClose, whose null
 * result selects the fallback answers.
 */
#include "sdk/apitypes/data/handshake.h"

#include <fmt/format.h>

#include <cstring>

namespace sdk::apitypes::data {
namespace {

struct ReasonInfo {
  std::string_view name;
  Retry retry;
  std::string_view description;
};

// Row i describes reason i + 1, because value 0 is reserved: RejectSubprotocolMismatch{7} reads
// kReasons[6]. Rows must stay in numeric order, and a new one also needs the upper bound in
// RejectReason::IsDefined raised, or it is never found.
constexpr ReasonInfo kReasons[] = {
    {"invalid_secret", RetryNow,
     "The ticket or reconnect token is unknown, expired, already redeemed, or replaced by a newer token."},
    {"already_connected", RetryLater,
     "The stream already has a connection. The server notices that an earlier connection was lost once its "
     "keepalive gives up."},
    {"unavailable", RetryNow,
     "The block, provider, or stream is gone, or a RESUME counted fewer bytes than the server sent."},
    {"limit_exceeded", RetryLater, "Admitting the connection would exceed a server limit."},
    {"malformed_handshake", RetryNow,
     "The first message was not a valid HELLO or RESUME, did not arrive within the handshake timeout, or was a "
     "RESUME that counted more bytes than the server sent."},
    {"internal_error", RetryLater, "The server failed to admit the connection."},
    {"subprotocol_mismatch", RetryNever,
     "The ticket was issued for a different subprotocol than the one the connection asked for."},
};

struct CloseInfo {
  std::string_view name;
  std::string_view description;
};

// Indexed by the code itself, starting at CloseOK{0}, so the order of rows is the numbering.
// Appending a row is enough to make FindClose accept the next code.
constexpr CloseInfo kCloseCodes[] = {
    {"ok", "The stream finished as intended."},
    {"aborted", "The stream was canceled before it finished."},
    {"block_closed", "The block that owns the stream closed. Do not reconnect the stream."},
    {"ref_not_found", "The block does not know the stream's data reference."},
    {"subprotocol_not_supported", "The block does not serve the stream's data reference with this subprotocol."},
    {"reconnect_required", "The stream cannot continue, but a new stream for the same reference can start over."},
    {"policy", "The client broke a rule of the stream."},
    {"internal", "The server failed. A client treats any code that it does not know the same way."},
    {"resource_exhausted", "The server ran out of something that the stream needs, such as disk space."},
};

// IsDefined limits the value to 1..7 before the subtraction, so 0 cannot turn into index -1.
const ReasonInfo* FindReason(RejectReason r) { return r.IsDefined() ? &kReasons[r.value - 1] : nullptr; }

const CloseInfo* FindClose(CloseCode c) {
  return c.value < std::size(kCloseCodes) ? &kCloseCodes[c.value] : nullptr;
}

// Lowest byte first: 60000 is 0xea60, so width 4 writes 60 ea 00 00. Bytes of v above width are
// dropped without notice. Width must not exceed 8, since shifting a 64-bit value by 64 is
// undefined.
void PutLE(uint8_t* p, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) p[i] = uint8_t(v >> (8 * i));
}

uint64_t GetLE(const uint8_t* p, int width) {
  uint64_t v = 0;
  // Starts at the highest byte, so each shift makes room for the next lower one: 60 ea 00 00 gives
  // 0, 0, 0xea, then 0xea60.
  for (int i = width - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// Appends n bytes to buf and returns where they start.
uint8_t* Extend(std::vector<uint8_t>& buf, size_t n) {
  size_t at = buf.size();
  // resize may move the storage, so the pointer is taken afterwards and holds only until buf grows
  // again.
  buf.resize(at + n);
  return buf.data() + at;
}

void PutSecret(uint8_t* p, const Secret& s) { std::memcpy(p, s.bytes().data(), Secret::kSize); }

Secret GetSecret(const uint8_t* p) {
  Secret::Bytes b;
  std::memcpy(b.data(), p, Secret::kSize);
  return Secret(b);
}

// The check every reader starts with: long enough, and the right opcode.
base::Error CheckMessage(std::span<const uint8_t> msg, size_t size, Opcode want) {
  // The length comes first so that msg[0] exists when it is read. A message that is both short and
  // of the wrong kind is therefore reported as truncated.
  if (msg.size() < size) {
    return base::Errorf("{}: {} has {} bytes, want {}", ErrTruncated, want.String(), msg.size(), size);
  }
  Opcode got{msg[0]};
  if (got != want) return base::Errorf("{}: got {}, want {}", ErrMalformed, got.String(), want.String());
  return {};
}

base::Error ZeroNonce() { return base::Errorf("{}: WELCOME channel nonce is zero", ErrNonCanonical); }

}  // namespace

std::string Opcode::String() const {
  switch (value) {
    case 0x01: return "HELLO";
    case 0x02: return "RESUME";
    case 0x03: return "CONTROL";
    case 0x81: return "WELCOME";
    case 0x82: return "REJECT";
    default: return fmt::format("opcode 0x{:02x}", value);
  }
}

std::string RejectReason::String() const {
  if (const ReasonInfo* r = FindReason(*this)) return std::string(r->name);
  return fmt::format("reject reason 0x{:02x}", value);
}

Retry RejectReason::Retry() const {
  if (const ReasonInfo* r = FindReason(*this)) return r->retry;
  return RetryLater;
}

std::string_view RejectReason::Description() const {
  if (const ReasonInfo* r = FindReason(*this)) return r->description;
  return {};
}

std::string CloseCode::String() const {
  if (const CloseInfo* c = FindClose(*this)) return std::string(c->name);
  return fmt::format("close code {}", value);
}

std::string_view CloseCode::Description() const {
  if (const CloseInfo* c = FindClose(*this)) return c->description;
  return {};
}

void Hello::Append(std::vector<uint8_t>& buf) const {
  uint8_t* p = Extend(buf, kSize);
  p[0] = OpcodeHello.value;
  PutSecret(p + 1, Ticket);
}

base::Error Hello::Parse(std::span<const uint8_t> msg) {
  if (base::Error err = CheckMessage(msg, kSize, OpcodeHello)) return err;
  Ticket = GetSecret(msg.data() + 1);
  return {};
}

void Resume::Append(std::vector<uint8_t>& buf) const {
  uint8_t* p = Extend(buf, kSize);
  p[0] = OpcodeResume.value;
  PutSecret(p + 1, ReconnectToken);
  // Offset 17 is the opcode byte plus the 16-byte token; 8 more bytes end at kSize, 25.
  PutLE(p + 17, Received, 8);
}

base::Error Resume::Parse(std::span<const uint8_t> msg) {
  if (base::Error err = CheckMessage(msg, kSize, OpcodeResume)) return err;
  ReconnectToken = GetSecret(msg.data() + 1);
  Received = GetLE(msg.data() + 17, 8);
  return {};
}

base::Error Welcome::Append(std::vector<uint8_t>& buf) const {
  // Both checks run before Extend, since the buffer would otherwise keep an unfinished message
  // after a refusal. With grace and nonce both wrong, the error names the grace.
  if (ReconnectGraceMillis != kWelcomeGraceMillis) {
    return base::Errorf("{}: WELCOME grace is {}, want {}", ErrNonCanonical, ReconnectGraceMillis,
                        kWelcomeGraceMillis);
  }
  if (ChannelNonce == 0) return ZeroNonce();
  uint8_t* p = Extend(buf, kSize);
  p[0] = OpcodeWelcome.value;
  PutSecret(p + 1, NextReconnectToken);
  p[17] = p[18] = p[19] = 0;
  PutLE(p + 20, ReconnectGraceMillis, 4);
  PutLE(p + 24, ChannelNonce, 8);
  return {};
}

base::Error Welcome::Parse(std::span<const uint8_t> msg) {
  if (base::Error err = CheckMessage(msg, kSize, OpcodeWelcome)) return err;
  // The nonce goes into a local and is checked before any member is set; otherwise a refused
  // WELCOME would already have replaced NextReconnectToken.
  uint64_t nonce = GetLE(msg.data() + 24, 8);
  if (nonce == 0) return ZeroNonce();
  NextReconnectToken = GetSecret(msg.data() + 1);
  ReconnectGraceMillis = uint32_t(GetLE(msg.data() + 20, 4));
  ChannelNonce = nonce;
  return {};
}

base::Error Reject::Append(std::vector<uint8_t>& buf) const {
  if (!Reason.IsDefined()) return base::Errorf("{}: REJECT reason 0x{:02x}", ErrReserved, Reason.value);
  uint8_t* p = Extend(buf, kSize);
  p[0] = OpcodeReject.value;
  p[1] = Reason.value;
  return {};
}

}  // namespace sdk::apitypes::data
