// The data connection's binary handshake.
//
// Before any stream byte flows the client sends HELLO (a single-use ticket)
// or RESUME (the reconnect token of a dropped connection and the count of
// stream bytes it has taken in), and the server answers WELCOME or REJECT.
// Each is one binary WebSocket message; integers are unsigned little-endian.
//
//   HELLO    17 bytes  0x01 ticket[16]
//   RESUME   25 bytes  0x02 token[16] received[8]
//   WELCOME  32 bytes  0x81 next_token[16] 0[3] grace_ms[4] channel_nonce[8]
//   REJECT    2 bytes  0x82 reason
//
// Writers append to a caller's buffer (no allocation when it has room);
// readers copy the fixed fields out and ignore bytes past the message's size,
// so later versions can extend HELLO and RESUME.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sdk/apitypes/data/errors.h"
#include "sdk/apitypes/data/secret.h"

namespace sdk::apitypes::data {

// Opcode is the first byte of every handshake message.
struct Opcode {
  uint8_t value = 0;
  // "HELLO", "RESUME", "CONTROL", "WELCOME", "REJECT", else "opcode 0x%02x".
  std::string String() const;
  friend constexpr bool operator==(Opcode, Opcode) = default;
};
inline constexpr Opcode OpcodeHello{0x01};
inline constexpr Opcode OpcodeResume{0x02};
inline constexpr Opcode OpcodeControl{0x03};  // named only; no handshake message uses it
inline constexpr Opcode OpcodeWelcome{0x81};
inline constexpr Opcode OpcodeReject{0x82};

// Retry is the advice on trying a refused connection again.
class Retry {
 public:
  constexpr explicit Retry(std::string_view text) : text_(text) {}
  constexpr std::string_view String() const { return text_; }
  friend constexpr bool operator==(Retry, Retry) = default;

 private:
  std::string_view text_;
};
inline constexpr Retry RetryNow{"now"};
inline constexpr Retry RetryLater{"later"};
inline constexpr Retry RetryNever{"never"};

// RejectReason is why a server refused a data connection. 0 and 8..255 are
// reserved: a reader takes any byte, a writer only the defined reasons.
struct RejectReason {
  uint8_t value = 0;
  // The reason's name, else "reject reason 0x%02x".
  std::string String() const;
  // The reason's advice; "later" for a reason this build does not know.
  data::Retry Retry() const;
  // The reason's description; empty for a reason this build does not know.
  std::string_view Description() const;
  bool IsDefined() const { return value >= 1 && value <= 7; }
  friend constexpr bool operator==(RejectReason, RejectReason) = default;
};
inline constexpr RejectReason RejectInvalidSecret{1};
inline constexpr RejectReason RejectAlreadyConnected{2};
inline constexpr RejectReason RejectUnavailable{3};
inline constexpr RejectReason RejectLimitExceeded{4};
inline constexpr RejectReason RejectMalformedHandshake{5};
inline constexpr RejectReason RejectInternalError{6};
inline constexpr RejectReason RejectSubprotocolMismatch{7};

// CloseCode is why a data stream ended. A receiver treats a code it does not
// know as CloseInternal.
struct CloseCode {
  uint16_t value = 0;
  // The code's name, else "close code %d".
  std::string String() const;
  // The code's description; empty for a code this build does not know.
  std::string_view Description() const;
  friend constexpr bool operator==(CloseCode, CloseCode) = default;
};
inline constexpr CloseCode CloseOK{0};
inline constexpr CloseCode CloseAborted{1};
inline constexpr CloseCode CloseBlockClosed{2};
inline constexpr CloseCode CloseRefNotFound{3};
inline constexpr CloseCode CloseSubprotocolNotSupported{4};
inline constexpr CloseCode CloseReconnectRequired{5};
inline constexpr CloseCode ClosePolicy{6};
inline constexpr CloseCode CloseInternal{7};
inline constexpr CloseCode CloseResourceExhausted{8};

// The only grace a server writes into WELCOME.
inline constexpr uint32_t kWelcomeGraceMillis = 60000;

// Hello opens a new stream with a ticket from data.connect.
struct Hello {
  static constexpr size_t kSize = 17;
  Secret Ticket;

  void Append(std::vector<uint8_t>& buf) const;
  // Fills the message only on success.
  base::Error Parse(std::span<const uint8_t> msg);
};

// Resume continues a dropped stream.
struct Resume {
  static constexpr size_t kSize = 25;
  Secret ReconnectToken;
  // Stream bytes the client has taken in, across every connection of the stream.
  uint64_t Received = 0;

  void Append(std::vector<uint8_t>& buf) const;
  base::Error Parse(std::span<const uint8_t> msg);
};

// Welcome accepts a HELLO or RESUME.
struct Welcome {
  static constexpr size_t kSize = 32;
  // The token for the next RESUME.
  Secret NextReconnectToken;
  // How long the server keeps the stream for a resume.
  uint32_t ReconnectGraceMillis = 0;
  // Marks the stream's own in-band messages; never 0.
  uint64_t ChannelNonce = 0;

  // Refuses a grace other than kWelcomeGraceMillis and a zero nonce, leaving buf as it was.
  base::Error Append(std::vector<uint8_t>& buf) const;
  // Accepts any grace and any padding bytes; refuses a zero nonce.
  base::Error Parse(std::span<const uint8_t> msg);
};

// Reject refuses a HELLO or RESUME. There is no parser: a reader takes the
// byte after the opcode as the reason, whatever its value.
struct Reject {
  static constexpr size_t kSize = 2;
  RejectReason Reason;

  // Refuses a reserved reason, leaving buf as it was.
  base::Error Append(std::vector<uint8_t>& buf) const;
};

}  // namespace sdk::apitypes::data
