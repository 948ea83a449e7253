// The relay protocol's frames: a type byte, a 4-byte big-endian length and
// at most kMaxFramePayload bytes; and the 2-byte length prefix of the
// end-to-end messages that follow a splice. PROTOCOL.md describes both.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io/io.h"
#include "internal/pairing/key/key.h"

namespace internal::pairing::relay {

inline constexpr std::string_view kMagic = "JOVRLY1\n";
inline constexpr size_t kMaxFramePayload = 65536;
inline constexpr size_t kFrameHeader = 5;
// The longest reason a refused or dial_failed frame carries.
inline constexpr size_t kMaxReason = 256;

enum class FrameType : uint8_t {
  Challenge = 1,   // relay: nonce[32], relay ephemeral public key[32]
  Register = 2,    // server end: discovery public key[32], MAC[32]
  Registered = 3,  // relay: empty
  Refused = 4,     // relay: reason
  Dial = 5,        // device: discovery public key[32]
  DialFailed = 6,  // relay: reason
  Incoming = 7,    // relay, over a registration: connection ID[16]
  Accept = 8,      // server end, on a new link: connection ID[16]
  Spliced = 9,     // relay: empty; raw bytes follow
  Ping = 10,       // either side: 8 bytes, echoed by a pong
  Pong = 11,       // the ping's 8 bytes
  Replaced = 12,   // relay: a newer registration of this key took over
};

std::string_view FrameTypeName(FrameType t);

struct Frame {
  FrameType type{};
  std::string payload;
};

using ConnID = std::array<uint8_t, 16>;

struct Challenge {
  key::Bytes32 nonce{};
  key::Bytes32 relayKey{};
};

struct Registration {
  key::DiscoPublic discovery;
  key::Bytes32 mac{};
};

// A stream that ended cleanly between two frames reads as base::ErrEOF.
inline constexpr base::Sentinel ErrFrameTooLong{"relay frame longer than 65536 bytes"};
inline constexpr base::Sentinel ErrBadFrame{"malformed relay frame"};

// Reads one frame. A frame of a type this version does not know is given
// back as it came; callers refuse what they do not expect.
base::Result<Frame> ReadFrame(base::Reader& r);
std::string EncodeFrame(FrameType t, std::string_view payload = {});

// The payload parsers: each takes exactly the length its frame has.
base::Result<Challenge> ParseChallenge(std::string_view payload);
base::Result<Registration> ParseRegister(std::string_view payload);
base::Result<key::DiscoPublic> ParseDial(std::string_view payload);
base::Result<ConnID> ParseConnID(std::string_view payload);
// A reason as it may be shown: at most kMaxReason bytes, every byte outside
// printable ASCII replaced by "?".
std::string ParseReason(std::string_view payload);

std::string EncodeChallenge(const Challenge& c);
std::string EncodeRegister(const Registration& r);

// Reads exactly buf.size() bytes; a stream that ends first gives
// base::ErrEOF when nothing was read, else io.ErrUnexpectedEOF's text.
base::Error ReadFull(base::Reader& r, std::span<char> buf);

// One end-to-end message: a 2-byte big-endian length and its bytes. An
// empty message is refused (no Noise message is empty).
base::Error ReadMessage(base::Reader& r, std::string& out);
// The same for bytes already in hand: the first message of buf, or an
// empty view while buf holds less than a whole one. used is its length
// with the prefix. An empty message is refused as above.
base::Result<std::string_view> TakeMessage(std::string_view buf, size_t& used);
// Appends the length prefix and msg to out.
void AppendMessage(std::string& out, std::string_view msg);

}  // namespace internal::pairing::relay
