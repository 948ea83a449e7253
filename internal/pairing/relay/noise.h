// The primitives of the tunnel (X25519, ChaCha20-Poly1305, SHA-256 and
// HMAC-SHA256 from libsodium) and the end-to-end handshake built on them:
// Noise_IKpsk2_25519_ChaChaPoly_SHA256 with the prologue "jov tunnel 1".
//
// The device is the initiator and knows the server's static key in advance;
// the server end is the responder and learns the device's static key from
// the first message. The pre-shared key enters in the second message, so a
// device without it cannot produce a transport message the server end
// accepts.
//
//   auto init = Handshake::Initiator(devicePriv, serverPub, psk);
//   auto m1 = init.WriteMessage1();                // -> e, es, s, ss
//   auto resp = Handshake::Responder(serverPriv, psk);
//   resp.ReadMessage1(*m1);                        // resp.RemoteStatic()
//   auto m2 = resp.WriteMessage2();                // <- e, ee, se, psk
//   init.ReadMessage2(*m2);
//   Transport t = init.Split();                    // Seal / Open
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "internal/pairing/key/key.h"

namespace internal::pairing::relay {

using key::Bytes32;

// A message or transport frame that does not authenticate.
inline constexpr base::Sentinel ErrDecrypt{"tunnel message does not authenticate"};
// A cipher whose counter has reached its last value: the connection must end.
inline constexpr base::Sentinel ErrNonceExhausted{"tunnel message counter exhausted"};

inline constexpr std::string_view kNoiseProtocolName = "Noise_IKpsk2_25519_ChaChaPoly_SHA256";
inline constexpr std::string_view kPrologue = "jov tunnel 1";
inline constexpr size_t kTagSize = 16;
// The largest Noise message, and so the largest plaintext of one transport
// message.
inline constexpr size_t kMaxNoiseMessage = 65535;
inline constexpr size_t kMaxPlaintext = kMaxNoiseMessage - kTagSize;
// The sizes of the two handshake messages with empty payloads.
inline constexpr size_t kMessage1Size = 32 + 32 + kTagSize + kTagSize;
inline constexpr size_t kMessage2Size = 32 + kTagSize;

namespace crypto {

void Init();
// X25519(priv, pub); false when the result is all zero (pub of small order).
bool X25519(Bytes32& out, const Bytes32& priv, const Bytes32& pub);
Bytes32 X25519Base(const Bytes32& priv);
void Clamp(Bytes32& k);
Bytes32 Sha256(std::string_view a, std::string_view b = {});
Bytes32 HmacSha256(std::string_view key, std::string_view message);
// ChaCha20-Poly1305 (IETF) with the nonce 4 zero bytes and n in little
// endian: out gets pt plus the 16-byte tag.
void Seal(const Bytes32& k, uint64_t n, std::string_view ad, std::string_view pt, std::string& out);
bool Open(const Bytes32& k, uint64_t n, std::string_view ad, std::string_view ct, std::string& out);
// Seal without associated data into out, which has room for pt and the tag.
void SealInto(const Bytes32& k, uint64_t n, std::string_view pt, unsigned char* out);
void Wipe(void* p, size_t n);

inline std::string_view View(const Bytes32& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace crypto

// One direction's key and counter.
class CipherState {
 public:
  CipherState() = default;
  CipherState(const CipherState&) = delete;
  CipherState& operator=(const CipherState&) = delete;
  CipherState(CipherState&& o) noexcept;
  CipherState& operator=(CipherState&& o) noexcept;
  ~CipherState();

  void InitializeKey(const Bytes32& k);
  bool HasKey() const { return has_; }
  uint64_t Nonce() const { return n_; }
  // For tests of the end of the counter.
  void SetNonce(uint64_t n) { n_ = n; }

  base::Error EncryptWithAd(std::string_view ad, std::string_view pt, std::string& out);
  base::Error DecryptWithAd(std::string_view ad, std::string_view ct, std::string& out);
  // A transport message with its 2-byte length prefix, sealed straight into
  // out (no associated data), which it replaces.
  base::Error SealMessage(std::string_view pt, std::string& out);

 private:
  Bytes32 k_{};
  uint64_t n_ = 0;
  bool has_ = false;
};

// The two ciphers of an established connection.
class Transport {
 public:
  Transport() = default;
  Transport(CipherState send, CipherState recv) : send_(std::move(send)), recv_(std::move(recv)) {}

  // Seals pt (at most kMaxPlaintext bytes) into out.
  base::Error Seal(std::string_view pt, std::string& out) { return send_.EncryptWithAd({}, pt, out); }
  // Opens one message; ErrDecrypt when it does not authenticate.
  base::Error Open(std::string_view ct, std::string& out) { return recv_.DecryptWithAd({}, ct, out); }

  CipherState& send() { return send_; }
  CipherState& recv() { return recv_; }

 private:
  CipherState send_, recv_;
};

class Handshake {
 public:
  // ephemeral: a fixed ephemeral private key, for tests; none draws one.
  static Handshake Initiator(const key::NodePrivate& s, const key::NodePublic& rs, const key::PresharedKey& psk,
                             std::optional<Bytes32> ephemeral = std::nullopt);
  static Handshake Responder(const key::NodePrivate& s, const key::PresharedKey& psk,
                             std::optional<Bytes32> ephemeral = std::nullopt);
  Handshake(Handshake&&) noexcept = default;
  Handshake& operator=(Handshake&&) noexcept = default;
  ~Handshake();

  // Initiator: -> e, es, s, ss, then the payload.
  base::Result<std::string> WriteMessage1(std::string_view payload = {});
  // Responder: reads message 1 and gives its payload; RemoteStatic() is the
  // initiator's key once it succeeds.
  base::Result<std::string> ReadMessage1(std::string_view msg);
  // Responder: <- e, ee, se, psk, then the payload.
  base::Result<std::string> WriteMessage2(std::string_view payload = {});
  // Initiator: reads message 2 and gives its payload.
  base::Result<std::string> ReadMessage2(std::string_view msg);

  // After message 2: the transport ciphers of this side.
  Transport Split();

  const key::NodePublic& RemoteStatic() const { return rs_; }
  const Bytes32& HandshakeHash() const { return h_; }

 private:
  Handshake() = default;
  void MixHash(std::string_view data);
  void MixKey(std::string_view ikm);
  void MixKeyAndHash(std::string_view ikm);
  void EncryptAndHash(std::string_view pt, std::string& out);
  base::Error DecryptAndHash(std::string_view ct, std::string& out);
  base::Error MixDH(const Bytes32& priv, const Bytes32& pub);
  void InitSymmetric(std::optional<Bytes32> ephemeral);

  bool initiator_ = false;
  int step_ = 0;  // messages processed
  Bytes32 ck_{}, h_{};
  CipherState cs_;
  Bytes32 s_{}, spub_{}, e_{}, epub_{}, re_{}, psk_{};
  key::NodePublic rs_;
};

}  // namespace internal::pairing::relay
