#include "internal/pairing/relay/frame.h"

#include <cstring>

#include "base/io/io.h"

namespace internal::pairing::relay {

namespace {
constexpr base::Sentinel errUnexpectedEOF{"unexpected EOF"};

template <size_t N>
void copyTo(std::array<uint8_t, N>& out, std::string_view from) {
  std::memcpy(out.data(), from.data(), N);
}

std::string_view bytes(const key::Bytes32& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }
}  // namespace

std::string_view FrameTypeName(FrameType t) {
  switch (t) {
    case FrameType::Challenge: return "challenge";
    case FrameType::Register: return "register";
    case FrameType::Registered: return "registered";
    case FrameType::Refused: return "refused";
    case FrameType::Dial: return "dial";
    case FrameType::DialFailed: return "dial_failed";
    case FrameType::Incoming: return "incoming";
    case FrameType::Accept: return "accept";
    case FrameType::Spliced: return "spliced";
    case FrameType::Ping: return "ping";
    case FrameType::Pong: return "pong";
    case FrameType::Replaced: return "replaced";
  }
  return "unknown";
}

base::Error ReadFull(base::Reader& r, std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    base::IOResult res = r.Read(buf.subspan(got));
    got += res.n;
    if (got == buf.size()) break;
    if (res.err) {
      if (base::Is(res.err, base::ErrEOF)) return got == 0 ? base::Error(base::ErrEOF) : base::Error(errUnexpectedEOF);
      return res.err;
    }
  }
  return {};
}

base::Result<Frame> ReadFrame(base::Reader& r) {
  char head[kFrameHeader];
  JOV_CHECK_ERR(ReadFull(r, head));
  uint32_t len = uint32_t(uint8_t(head[1])) << 24 | uint32_t(uint8_t(head[2])) << 16 |
                 uint32_t(uint8_t(head[3])) << 8 | uint32_t(uint8_t(head[4]));
  if (len > kMaxFramePayload) return base::Unexpected(ErrFrameTooLong);
  Frame f;
  f.type = FrameType(uint8_t(head[0]));
  f.payload.resize(len);
  if (auto err = ReadFull(r, f.payload)) {
    return base::Unexpected(base::Is(err, base::ErrEOF) ? base::Error(errUnexpectedEOF) : err);
  }
  return f;
}

std::string EncodeFrame(FrameType t, std::string_view payload) {
  std::string out;
  out.reserve(kFrameHeader + payload.size());
  out.push_back(char(t));
  uint32_t n = uint32_t(payload.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(char(uint8_t(n >> shift)));
  out.append(payload);
  return out;
}

base::Result<Challenge> ParseChallenge(std::string_view p) {
  if (p.size() != 64) return base::Unexpected(base::Errorf("{}: challenge of {} bytes", ErrBadFrame, p.size()));
  Challenge c;
  copyTo(c.nonce, p.substr(0, 32));
  copyTo(c.relayKey, p.substr(32));
  return c;
}

base::Result<Registration> ParseRegister(std::string_view p) {
  if (p.size() != 64) return base::Unexpected(base::Errorf("{}: register of {} bytes", ErrBadFrame, p.size()));
  Registration r;
  key::Bytes32 k;
  copyTo(k, p.substr(0, 32));
  r.discovery = key::DiscoPublic::FromRaw32(k);
  copyTo(r.mac, p.substr(32));
  return r;
}

base::Result<key::DiscoPublic> ParseDial(std::string_view p) {
  if (p.size() != 32) return base::Unexpected(base::Errorf("{}: dial of {} bytes", ErrBadFrame, p.size()));
  key::Bytes32 k;
  copyTo(k, p);
  return key::DiscoPublic::FromRaw32(k);
}

base::Result<ConnID> ParseConnID(std::string_view p) {
  if (p.size() != 16) return base::Unexpected(base::Errorf("{}: connection ID of {} bytes", ErrBadFrame, p.size()));
  ConnID id;
  copyTo(id, p);
  return id;
}

std::string ParseReason(std::string_view p) {
  std::string out(p.substr(0, kMaxReason));
  for (char& c : out) {
    if (c < 0x20 || c > 0x7e) c = '?';
  }
  return out;
}

std::string EncodeChallenge(const Challenge& c) { return std::string(bytes(c.nonce)) + std::string(bytes(c.relayKey)); }

std::string EncodeRegister(const Registration& r) {
  return std::string(bytes(r.discovery.Raw32())) + std::string(bytes(r.mac));
}

base::Error ReadMessage(base::Reader& r, std::string& out) {
  char head[2];
  JOV_CHECK_ERR(ReadFull(r, head));
  size_t len = size_t(uint8_t(head[0])) << 8 | size_t(uint8_t(head[1]));
  if (len == 0) return base::Errorf("{}: empty tunnel message", ErrBadFrame);
  out.resize(len);
  if (auto err = ReadFull(r, out)) return base::Is(err, base::ErrEOF) ? base::Error(errUnexpectedEOF) : err;
  return {};
}

base::Result<std::string_view> TakeMessage(std::string_view buf, size_t& used) {
  used = 0;
  if (buf.size() < 2) return std::string_view();
  size_t len = size_t(uint8_t(buf[0])) << 8 | size_t(uint8_t(buf[1]));
  if (len == 0) return base::Unexpected(base::Errorf("{}: empty tunnel message", ErrBadFrame));
  if (buf.size() < 2 + len) return std::string_view();
  used = 2 + len;
  return buf.substr(2, len);
}

void AppendMessage(std::string& out, std::string_view msg) {
  out.push_back(char(uint8_t(msg.size() >> 8)));
  out.push_back(char(uint8_t(msg.size())));
  out.append(msg);
}

}  // namespace internal::pairing::relay
