/*
 * Encrypts an end-to-end tunnel with libsodium: a two-message Noise handshake agrees on keys, and
 * counting ciphers then protect the messages. A Handshake folds public values and ciphertexts into
 * the running hash h_ and secrets into the chaining key ck_, and each key mix gives its cipher cs_
 * a new key. The order is WriteMessage1, ReadMessage1 at the other end, WriteMessage2,
 * ReadMessage2, then Split at both ends; step_ holds the four message calls to it. Both ends must
 * mix the same values in the same order, or the next authentication tag fails. After Split each
 * direction has a CipherState of its own, whose nonce is a message counter that is not sent.
 */
#include "internal/pairing/relay/noise.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/random.h"

namespace internal::pairing::relay {

namespace crypto {

// The static local makes sodium_init run once even when threads race here. It returns 1 when the
// library was already initialised, so only a negative result is a failure.
void Init() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) {
    std::fputs("jov: libsodium failed to initialise\n", stderr);
    std::abort();
  }
}

bool X25519(Bytes32& out, const Bytes32& priv, const Bytes32& pub) {
  Init();
  // libsodium refuses a result of all zeros, which a public key of small
  // order gives: such a key contributes nothing secret.
  return crypto_scalarmult(out.data(), priv.data(), pub.data()) == 0;
}

Bytes32 X25519Base(const Bytes32& priv) {
  Init();
  Bytes32 pub{};
  crypto_scalarmult_base(pub.data(), priv.data());
  return pub;
}

// Makes the scalar a multiple of 8 below 2^255 with bit 254 set, as X25519 expects. A first byte
// of 0xFF becomes 0xF8; a last byte of 0x00 becomes 0x40, and one of 0xFF becomes 0x7F.
void Clamp(Bytes32& k) {
  k[0] &= 248;
  k[31] &= 127;
  k[31] |= 64;
}

// Hashes a and b as one stream with nothing between them, so "ab", "c" and "a", "bc" give the same
// digest. MixHash is unambiguous because its first part is always the 32 bytes of h_.
Bytes32 Sha256(std::string_view a, std::string_view b) {
  Init();
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(a.data()), a.size());
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(b.data()), b.size());
  Bytes32 out{};
  crypto_hash_sha256_final(&st, out.data());
  sodium_memzero(&st, sizeof st);
  return out;
}

Bytes32 HmacSha256(std::string_view key, std::string_view message) {
  Init();
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  Bytes32 out{};
  crypto_auth_hmacsha256_final(&st, out.data());
  sodium_memzero(&st, sizeof st);
  return out;
}

namespace {
// Four zero bytes, then the counter in little-endian order: n = 258 gives 00 00 00 00 02 01 and
// six more zeros. Both ends must build it alike, since it does not travel with the message.
void nonceBytes(uint64_t n, unsigned char out[12]) {
  std::memset(out, 0, 4);
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<unsigned char>(n >> (8 * i));
}
}  // namespace

// out must not share storage with pt or ad: it is resized before they are read.
void Seal(const Bytes32& k, uint64_t n, std::string_view ad, std::string_view pt, std::string& out) {
  Init();
  unsigned char nonce[12];
  nonceBytes(n, nonce);
  out.resize(pt.size() + kTagSize);
  unsigned long long len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(out.data()), &len,
                                            reinterpret_cast<const unsigned char*>(pt.data()), pt.size(),
                                            reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), nullptr,
                                            nonce, k.data());
  out.resize(size_t(len));
}

// Writes pt.size() + kTagSize bytes, which the caller must have made room for at out. It uses no
// associated data, so the result opens only with an empty ad.
void SealInto(const Bytes32& k, uint64_t n, std::string_view pt, unsigned char* out) {
  Init();
  unsigned char nonce[12];
  nonceBytes(n, nonce);
  unsigned long long len = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out, &len, reinterpret_cast<const unsigned char*>(pt.data()), pt.size(),
                                            nullptr, 0, nullptr, nonce, k.data());
}

bool Open(const Bytes32& k, uint64_t n, std::string_view ad, std::string_view ct, std::string& out) {
  Init();
  // Without this check the subtraction below would wrap around. Exactly kTagSize bytes are valid
  // and open to an empty text, which the bridge takes as a half close.
  if (ct.size() < kTagSize) return false;
  unsigned char nonce[12];
  nonceBytes(n, nonce);
  out.resize(ct.size() - kTagSize);
  unsigned long long len = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(out.data()), &len, nullptr,
                                                reinterpret_cast<const unsigned char*>(ct.data()), ct.size(),
                                                reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), nonce,
                                                k.data()) != 0) {
    out.clear();
    return false;
  }
  out.resize(size_t(len));
  return true;
}

// Unlike a plain memset, sodium_memzero is not optimised away when the buffer is not read again.
void Wipe(void* p, size_t n) { sodium_memzero(p, n); }

}  // namespace crypto

namespace {

// HKDF of the Noise framework with HMAC-SHA256: two or three outputs.
void hkdf(const Bytes32& ck, std::string_view ikm, Bytes32& o1, Bytes32& o2, Bytes32* o3) {
  // ck is read here and not again, so o1 may be the same object: MixKey and MixKeyAndHash pass ck_
  // as both.
  Bytes32 temp = crypto::HmacSha256(crypto::View(ck), ikm);
  std::string buf(1, '\x01');
  o1 = crypto::HmacSha256(crypto::View(temp), buf);
  buf.assign(crypto::View(o1));
  // Each further output is the HMAC of the output before it plus a counter byte, here 32 bytes of
  // o1 and then 0x02.
  buf.push_back('\x02');
  o2 = crypto::HmacSha256(crypto::View(temp), buf);
  if (o3) {
    buf.assign(crypto::View(o2));
    buf.push_back('\x03');
    *o3 = crypto::HmacSha256(crypto::View(temp), buf);
  }
  crypto::Wipe(buf.data(), buf.size());
  crypto::Wipe(temp.data(), temp.size());
}

// Aborts rather than return a guessable key: InitSymmetric, which calls it, has no way to report
// an error.
Bytes32 randomKey() {
  Bytes32 k{};
  if (auto err = base::FillRandom(std::span<uint8_t>(k))) {
    std::fputs("jov: no secure random source for the tunnel\n", stderr);
    std::abort();
  }
  return k;
}

}  // namespace

// The key moves instead of being copied. Two ciphers with the same key and counter would seal
// different messages under one nonce.
CipherState::CipherState(CipherState&& o) noexcept : k_(o.k_), n_(o.n_), has_(o.has_) {
  crypto::Wipe(o.k_.data(), o.k_.size());
  o.has_ = false;
}

CipherState& CipherState::operator=(CipherState&& o) noexcept {
  // On self-assignment the wipe below would erase the key just kept.
  if (this != &o) {
    k_ = o.k_;
    n_ = o.n_;
    has_ = o.has_;
    crypto::Wipe(o.k_.data(), o.k_.size());
    o.has_ = false;
  }
  return *this;
}

CipherState::~CipherState() { crypto::Wipe(k_.data(), k_.size()); }

// Starting again at zero is right only for a key that has sealed nothing yet; the old key's
// counter is forgotten.
void CipherState::InitializeKey(const Bytes32& k) {
  k_ = k;
  n_ = 0;
  has_ = true;
}

// Without a key the text passes through unchanged, as Noise defines it. The handshake here does
// not come to that, since both message writers call MixKey before they encrypt.
base::Error CipherState::EncryptWithAd(std::string_view ad, std::string_view pt, std::string& out) {
  if (!has_) {
    out.assign(pt);
    return {};
  }
  // The last counter value is reserved; a cipher that reached it is spent,
  // and reusing a nonce would give the key away.
  if (n_ == UINT64_MAX) return ErrNonceExhausted;
  crypto::Seal(k_, n_, ad, pt, out);
  ++n_;
  return {};
}

// Unlike EncryptWithAd, it refuses to work without a key, so a tunnel message cannot go out as
// plain text. An empty pt is allowed and still carries a tag.
base::Error CipherState::SealMessage(std::string_view pt, std::string& out) {
  if (!has_) return base::New("tunnel cipher has no key");
  if (n_ == UINT64_MAX) return ErrNonceExhausted;
  // The two-byte prefix, high byte first, counts the tag too: 300 bytes of text make 316, sent as
  // 01 3C. The length must fit in 16 bits; the bridges pass at most kMaxPlaintext.
  size_t len = pt.size() + kTagSize;
  out.resize(2 + len);
  out[0] = char(uint8_t(len >> 8));
  out[1] = char(uint8_t(len));
  crypto::SealInto(k_, n_, pt, reinterpret_cast<unsigned char*>(out.data() + 2));
  ++n_;
  return {};
}

base::Error CipherState::DecryptWithAd(std::string_view ad, std::string_view ct, std::string& out) {
  if (!has_) {
    out.assign(ct);
    return {};
  }
  if (n_ == UINT64_MAX) return ErrNonceExhausted;
  // A message that fails leaves n_ where it was. As the counter is implied, a lost, repeated or
  // reordered message fails here as well.
  if (!crypto::Open(k_, n_, ad, ct, out)) return ErrDecrypt;
  ++n_;
  return {};
}

// cs_ wipes its own key in its destructor.
Handshake::~Handshake() {
  for (Bytes32* b : {&ck_, &s_, &e_, &psk_}) crypto::Wipe(b->data(), b->size());
}

void Handshake::InitSymmetric(std::optional<Bytes32> ephemeral) {
  // The name is longer than the hash, so h starts as its hash.
  h_ = crypto::Sha256(kNoiseProtocolName);
  ck_ = h_;
  // Ends with different prologues get different hashes, so the first encrypted part fails to open.
  MixHash(kPrologue);
  e_ = ephemeral ? *ephemeral : randomKey();
  crypto::Clamp(e_);
  epub_ = crypto::X25519Base(e_);
}

Handshake Handshake::Initiator(const key::NodePrivate& s, const key::NodePublic& rs, const key::PresharedKey& psk,
                               std::optional<Bytes32> ephemeral) {
  Handshake hs;
  hs.initiator_ = true;
  hs.s_ = s.Raw32();
  hs.spub_ = crypto::X25519Base(hs.s_);
  hs.psk_ = psk.Raw32();
  hs.rs_ = rs;
  hs.InitSymmetric(ephemeral);
  hs.MixHash(crypto::View(rs.Raw32()));  // <- s, known beforehand
  return hs;
}

// Mixes in its own public key where the initiator mixes rs, so both hashes agree only if the
// initiator meant this responder. rs_ stays unset until ReadMessage1 learns it.
Handshake Handshake::Responder(const key::NodePrivate& s, const key::PresharedKey& psk,
                               std::optional<Bytes32> ephemeral) {
  Handshake hs;
  hs.s_ = s.Raw32();
  hs.spub_ = crypto::X25519Base(hs.s_);
  hs.psk_ = psk.Raw32();
  hs.InitSymmetric(ephemeral);
  hs.MixHash(crypto::View(hs.spub_));
  return hs;
}

// h_ also serves as associated data, so a change to any earlier part of the exchange makes the
// next tag fail.
void Handshake::MixHash(std::string_view data) { h_ = crypto::Sha256(crypto::View(h_), data); }

// Folds ikm into ck_, so later keys depend on what was mixed before, and restarts cs_ at counter
// zero under the new key.
void Handshake::MixKey(std::string_view ikm) {
  Bytes32 k{};
  hkdf(ck_, ikm, ck_, k, nullptr);
  cs_.InitializeKey(k);
  crypto::Wipe(k.data(), k.size());
}

// The middle output goes into h_, which ties the transcript to the secret as well as the key.
void Handshake::MixKeyAndHash(std::string_view ikm) {
  Bytes32 th{}, k{};
  hkdf(ck_, ikm, ck_, th, &k);
  MixHash(crypto::View(th));
  cs_.InitializeKey(k);
  crypto::Wipe(k.data(), k.size());
}

void Handshake::EncryptAndHash(std::string_view pt, std::string& out) {
  // Only the counter's end can fail, and a handshake uses two values.
  (void)cs_.EncryptWithAd(crypto::View(h_), pt, out);
  // The ciphertext is hashed, not the text, because the reader hashes what it received. This must
  // follow the encryption, which uses the old h_.
  MixHash(out);
}

base::Error Handshake::DecryptAndHash(std::string_view ct, std::string& out) {
  if (auto err = cs_.DecryptWithAd(crypto::View(h_), ct, out)) return err;
  MixHash(ct);
  return {};
}

base::Error Handshake::MixDH(const Bytes32& priv, const Bytes32& pub) {
  Bytes32 shared{};
  // A refused public key gives the same error as a failed tag.
  if (!crypto::X25519(shared, priv, pub)) return ErrDecrypt;
  MixKey(crypto::View(shared));
  crypto::Wipe(shared.data(), shared.size());
  return {};
}

// The message is the 32-byte ephemeral key, the static key sealed into 48 bytes, then the sealed
// payload; an empty payload gives 32 + 48 + 16 = 96 bytes.
base::Result<std::string> Handshake::WriteMessage1(std::string_view payload) {
  if (!initiator_ || step_ != 0) return base::Unexpected(base::New("tunnel handshake: message 1 out of turn"));
  std::string msg(crypto::View(epub_));
  MixHash(crypto::View(epub_));
  MixKey(crypto::View(epub_));  // the e token of a handshake with a pre-shared key
  JOV_CHECK_ERR(MixDH(e_, rs_.Raw32()));  // es
  std::string part;
  EncryptAndHash(crypto::View(spub_), part);  // s
  msg += part;
  JOV_CHECK_ERR(MixDH(s_, rs_.Raw32()));  // ss
  EncryptAndHash(payload, part);
  msg += part;
  step_ = 1;
  return msg;
}

// Repeats the writer's steps in the same order, with the opposite halves of each key pair. After
// an error h_ and ck_ may already have moved on, so a new attempt needs a new Handshake.
base::Result<std::string> Handshake::ReadMessage1(std::string_view msg) {
  if (initiator_ || step_ != 0) return base::Unexpected(base::New("tunnel handshake: message 1 out of turn"));
  // Keeps the fixed offsets below inside the message.
  if (msg.size() < kMessage1Size) {
    return base::Unexpected(base::Errorf("tunnel handshake: message 1 has {} bytes, fewer than {}", msg.size(),
                                         kMessage1Size));
  }
  std::memcpy(re_.data(), msg.data(), 32);
  MixHash(msg.substr(0, 32));
  MixKey(msg.substr(0, 32));
  JOV_CHECK_ERR(MixDH(s_, re_));  // es
  std::string spub;
  // 48 bytes are a 32-byte key and its tag, so spub holds exactly the 32 bytes copied next.
  JOV_CHECK_ERR(DecryptAndHash(msg.substr(32, 48), spub));  // s
  Bytes32 rs{};
  std::memcpy(rs.data(), spub.data(), 32);
  JOV_CHECK_ERR(MixDH(s_, rs));  // ss
  std::string payload;
  JOV_CHECK_ERR(DecryptAndHash(msg.substr(80), payload));
  // Set only once the payload's tag has verified: its key includes ss, which takes the private
  // half of rs to compute.
  rs_ = key::NodePublic::FromRaw32(rs);
  step_ = 1;
  return payload;
}

// Needs re_ and rs_ from ReadMessage1, which step_ == 1 guarantees.
base::Result<std::string> Handshake::WriteMessage2(std::string_view payload) {
  if (initiator_ || step_ != 1) return base::Unexpected(base::New("tunnel handshake: message 2 out of turn"));
  std::string msg(crypto::View(epub_));
  MixHash(crypto::View(epub_));
  MixKey(crypto::View(epub_));
  JOV_CHECK_ERR(MixDH(e_, re_));            // ee
  JOV_CHECK_ERR(MixDH(e_, rs_.Raw32()));    // se
  // The pre-shared key enters only now, so a mismatch first shows when the initiator opens this
  // payload.
  MixKeyAndHash(crypto::View(psk_));        // psk
  std::string part;
  EncryptAndHash(payload, part);
  msg += part;
  step_ = 2;
  return msg;
}

base::Result<std::string> Handshake::ReadMessage2(std::string_view msg) {
  if (!initiator_ || step_ != 1) return base::Unexpected(base::New("tunnel handshake: message 2 out of turn"));
  if (msg.size() < kMessage2Size) {
    return base::Unexpected(base::Errorf("tunnel handshake: message 2 has {} bytes, fewer than {}", msg.size(),
                                         kMessage2Size));
  }
  std::memcpy(re_.data(), msg.data(), 32);
  MixHash(msg.substr(0, 32));
  MixKey(msg.substr(0, 32));
  JOV_CHECK_ERR(MixDH(e_, re_));  // ee
  // The responder computed this from e_ and rs_; the initiator's static key with the responder's
  // ephemeral gives the same secret.
  JOV_CHECK_ERR(MixDH(s_, re_));  // se
  MixKeyAndHash(crypto::View(psk_));
  std::string payload;
  JOV_CHECK_ERR(DecryptAndHash(msg.substr(32), payload));
  step_ = 2;
  return payload;
}

// Does not look at step_: call it only after message 2 was written or read, since before that ck_
// lacks ee, se and the pre-shared key.
Transport Handshake::Split() {
  Bytes32 k1{}, k2{};
  hkdf(ck_, {}, k1, k2, nullptr);
  CipherState c1, c2;
  c1.InitializeKey(k1);
  c2.InitializeKey(k2);
  crypto::Wipe(k1.data(), k1.size());
  crypto::Wipe(k2.data(), k2.size());
  // k1 protects the initiator's messages and k2 the responder's. The responder swaps them so that
  // what one end sends with, the other receives with.
  if (initiator_) return Transport(std::move(c1), std::move(c2));
  return Transport(std::move(c2), std::move(c1));
}

}  // namespace internal::pairing::relay
