// The OpenSSL functions the program and its tests call, each forwarding to
// the one in the shared library (openssl.h). Each is defined as its header
// declares it, so a prototype that drifts from the header fails to compile.
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <strings.h>

#include <atomic>
#include <cstdarg>

#include "base/openssl/openssl.h"

// Deprecated functions are defined here because callers still use them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// The address is looked up once; threads that race to look it up store the
// same value.
#define JOV_OPENSSL_FORWARD(lib, ret, name, params, args)                                           \
  extern "C" ret name params {                                                                       \
    using jov_fn_t = decltype(&::name);                                                              \
    static std::atomic<jov_fn_t> jov_fn;                                                             \
    jov_fn_t jov_f = jov_fn.load(std::memory_order_acquire);                                         \
    if (jov_f == nullptr) {                                                                          \
      jov_f = reinterpret_cast<jov_fn_t>(base::openssl::detail::Resolve(base::openssl::Library::lib, #name)); \
      jov_fn.store(jov_f, std::memory_order_release);                                                \
    }                                                                                                \
    return jov_f args;                                                                               \
  }

// libcrypto.
JOV_OPENSSL_FORWARD(kCrypto, int, ASN1_INTEGER_set, (ASN1_INTEGER *a, long v), (a, v))
JOV_OPENSSL_FORWARD(kCrypto, void, BIO_clear_flags, (BIO *b, int flags), (b, flags))
JOV_OPENSSL_FORWARD(kCrypto, long, BIO_ctrl, (BIO *bp, int cmd, long larg, void *parg), (bp, cmd, larg, parg))
JOV_OPENSSL_FORWARD(kCrypto, size_t, BIO_ctrl_pending, (BIO *b), (b))
JOV_OPENSSL_FORWARD(kCrypto, int, BIO_free, (BIO *a), (a))
JOV_OPENSSL_FORWARD(kCrypto, int, BIO_get_new_index, (), ())
JOV_OPENSSL_FORWARD(kCrypto, long, BIO_int_ctrl, (BIO *bp, int cmd, long larg, int iarg), (bp, cmd, larg, iarg))
JOV_OPENSSL_FORWARD(kCrypto, BIO_METHOD *, BIO_meth_new, (int type, const char *name), (type, name))
JOV_OPENSSL_FORWARD(kCrypto, int, BIO_meth_set_create, (BIO_METHOD *biom, int (*create)(BIO *)), (biom, create))
JOV_OPENSSL_FORWARD(kCrypto, int, BIO_meth_set_ctrl, (BIO_METHOD *biom, long (*ctrl)(BIO *, int, long, void *)), (biom, ctrl))
JOV_OPENSSL_FORWARD(kCrypto, int, BIO_meth_set_destroy, (BIO_METHOD *biom, int (*destroy)(BIO *)), (biom, destroy))
JOV_OPENSSL_FORWARD(kCrypto, int, BIO_meth_set_puts, (BIO_METHOD *biom, int (*puts)(BIO *, const char *)), (biom, puts))
JOV_OPENSSL_FORWARD(kCrypto, int, BIO_meth_set_read, (BIO_METHOD *biom, int (*read)(BIO *, char *, int)), (biom, read))
JOV_OPENSSL_FORWARD(kCrypto, int, BIO_meth_set_write, (BIO_METHOD *biom, int (*write)(BIO *, const char *, int)), (biom, write))
JOV_OPENSSL_FORWARD(kCrypto, BIO *, BIO_new, (const BIO_METHOD *type), (type))
JOV_OPENSSL_FORWARD(kCrypto, int, BIO_new_bio_pair, (BIO **bio1, size_t writebuf1, BIO **bio2, size_t writebuf2), (bio1, writebuf1, bio2, writebuf2))
JOV_OPENSSL_FORWARD(kCrypto, BIO *, BIO_new_mem_buf, (const void *buf, int len), (buf, len))
JOV_OPENSSL_FORWARD(kCrypto, int, BIO_read, (BIO *b, void *data, int dlen), (b, data, dlen))
JOV_OPENSSL_FORWARD(kCrypto, const BIO_METHOD *, BIO_s_mem, (), ())
JOV_OPENSSL_FORWARD(kCrypto, const BIO_METHOD *, BIO_s_socket, (), ())
JOV_OPENSSL_FORWARD(kCrypto, void, BIO_set_flags, (BIO *b, int flags), (b, flags))
JOV_OPENSSL_FORWARD(kCrypto, int, BIO_write, (BIO *b, const void *data, int dlen), (b, data, dlen))
JOV_OPENSSL_FORWARD(kCrypto, void, CRYPTO_free, (void *ptr, const char *file, int line), (ptr, file, line))
JOV_OPENSSL_FORWARD(kCrypto, void, ERR_clear_error, (), ())
JOV_OPENSSL_FORWARD(kCrypto, void, ERR_error_string_n, (unsigned long e, char *buf, size_t len), (e, buf, len))
JOV_OPENSSL_FORWARD(kCrypto, unsigned long, ERR_get_error, (), ())
JOV_OPENSSL_FORWARD(kCrypto, const char *, ERR_lib_error_string, (unsigned long e), (e))
JOV_OPENSSL_FORWARD(kCrypto, const char *, ERR_reason_error_string, (unsigned long e), (e))
JOV_OPENSSL_FORWARD(kCrypto, int, EVP_CIPHER_CTX_ctrl, (EVP_CIPHER_CTX *ctx, int type, int arg, void *ptr), (ctx, type, arg, ptr))
JOV_OPENSSL_FORWARD(kCrypto, void, EVP_CIPHER_CTX_free, (EVP_CIPHER_CTX *c), (c))
JOV_OPENSSL_FORWARD(kCrypto, EVP_CIPHER_CTX *, EVP_CIPHER_CTX_new, (), ())
JOV_OPENSSL_FORWARD(kCrypto, int, EVP_CipherInit_ex, (EVP_CIPHER_CTX *ctx, const EVP_CIPHER *cipher, ENGINE *impl, const unsigned char *key, const unsigned char *iv, int enc), (ctx, cipher, impl, key, iv, enc))
JOV_OPENSSL_FORWARD(kCrypto, int, EVP_DecryptFinal_ex, (EVP_CIPHER_CTX *ctx, unsigned char *outm, int *outl), (ctx, outm, outl))
JOV_OPENSSL_FORWARD(kCrypto, int, EVP_DecryptInit_ex, (EVP_CIPHER_CTX *ctx, const EVP_CIPHER *cipher, ENGINE *impl, const unsigned char *key, const unsigned char *iv), (ctx, cipher, impl, key, iv))
JOV_OPENSSL_FORWARD(kCrypto, int, EVP_DecryptUpdate, (EVP_CIPHER_CTX *ctx, unsigned char *out, int *outl, const unsigned char *in, int inl), (ctx, out, outl, in, inl))
JOV_OPENSSL_FORWARD(kCrypto, int, EVP_Digest, (const void *data, size_t count, unsigned char *md, unsigned int *size, const EVP_MD *type, ENGINE *impl), (data, count, md, size, type, impl))
JOV_OPENSSL_FORWARD(kCrypto, int, EVP_DigestSign, (EVP_MD_CTX *ctx, unsigned char *sigret, size_t *siglen, const unsigned char *tbs, size_t tbslen), (ctx, sigret, siglen, tbs, tbslen))
JOV_OPENSSL_FORWARD(kCrypto, int, EVP_DigestSignInit, (EVP_MD_CTX *ctx, EVP_PKEY_CTX **pctx, const EVP_MD *type, ENGINE *e, EVP_PKEY *pkey), (ctx, pctx, type, e, pkey))
JOV_OPENSSL_FORWARD(kCrypto, int, EVP_DigestVerify, (EVP_MD_CTX *ctx, const unsigned char *sigret, size_t siglen, const unsigned char *tbs, size_t tbslen), (ctx, sigret, siglen, tbs, tbslen))
JOV_OPENSSL_FORWARD(kCrypto, int, EVP_DigestVerifyInit, (EVP_MD_CTX *ctx, EVP_PKEY_CTX **pctx, const EVP_MD *type, ENGINE *e, EVP_PKEY *pkey), (ctx, pctx, type, e, pkey))
JOV_OPENSSL_FORWARD(kCrypto, int, EVP_EncodeBlock, (unsigned char *t, const unsigned char *f, int n), (t, f, n))
JOV_OPENSSL_FORWARD(kCrypto, int, EVP_EncryptFinal_ex, (EVP_CIPHER_CTX *ctx, unsigned char *out, int *outl), (ctx, out, outl))
JOV_OPENSSL_FORWARD(kCrypto, int, EVP_EncryptInit_ex, (EVP_CIPHER_CTX *ctx, const EVP_CIPHER *cipher, ENGINE *impl, const unsigned char *key, const unsigned char *iv), (ctx, cipher, impl, key, iv))
JOV_OPENSSL_FORWARD(kCrypto, int, EVP_EncryptUpdate, (EVP_CIPHER_CTX *ctx, unsigned char *out, int *outl, const unsigned char *in, int inl), (ctx, out, outl, in, inl))
JOV_OPENSSL_FORWARD(kCrypto, void, EVP_MD_CTX_free, (EVP_MD_CTX *ctx), (ctx))
JOV_OPENSSL_FORWARD(kCrypto, EVP_MD_CTX *, EVP_MD_CTX_new, (), ())
JOV_OPENSSL_FORWARD(kCrypto, void, EVP_PKEY_CTX_free, (EVP_PKEY_CTX *ctx), (ctx))
JOV_OPENSSL_FORWARD(kCrypto, EVP_PKEY_CTX *, EVP_PKEY_CTX_new, (EVP_PKEY *pkey, ENGINE *e), (pkey, e))
JOV_OPENSSL_FORWARD(kCrypto, int, EVP_PKEY_derive, (EVP_PKEY_CTX *ctx, unsigned char *key, size_t *keylen), (ctx, key, keylen))
JOV_OPENSSL_FORWARD(kCrypto, int, EVP_PKEY_derive_init, (EVP_PKEY_CTX *ctx), (ctx))
JOV_OPENSSL_FORWARD(kCrypto, int, EVP_PKEY_derive_set_peer, (EVP_PKEY_CTX *ctx, EVP_PKEY *peer), (ctx, peer))
JOV_OPENSSL_FORWARD(kCrypto, void, EVP_PKEY_free, (EVP_PKEY *pkey), (pkey))
JOV_OPENSSL_FORWARD(kCrypto, int, EVP_PKEY_get_id, (const EVP_PKEY *pkey), (pkey))
JOV_OPENSSL_FORWARD(kCrypto, int, EVP_PKEY_get_raw_public_key, (const EVP_PKEY *pkey, unsigned char *pub, size_t *len), (pkey, pub, len))
JOV_OPENSSL_FORWARD(kCrypto, EVP_PKEY *, EVP_PKEY_new_raw_private_key, (int type, ENGINE *e, const unsigned char *priv, size_t len), (type, e, priv, len))
JOV_OPENSSL_FORWARD(kCrypto, EVP_PKEY *, EVP_PKEY_new_raw_public_key, (int type, ENGINE *e, const unsigned char *pub, size_t len), (type, e, pub, len))
JOV_OPENSSL_FORWARD(kCrypto, const EVP_CIPHER *, EVP_aes_256_gcm, (), ())
JOV_OPENSSL_FORWARD(kCrypto, const EVP_CIPHER *, EVP_chacha20_poly1305, (), ())
JOV_OPENSSL_FORWARD(kCrypto, const EVP_MD *, EVP_sha1, (void), ())
JOV_OPENSSL_FORWARD(kCrypto, const EVP_MD *, EVP_sha256, (), ())
JOV_OPENSSL_FORWARD(kCrypto, unsigned char *, HMAC, (const EVP_MD *evp_md, const void *key, int key_len, const unsigned char *data, size_t data_len, unsigned char *md, unsigned int *md_len), (evp_md, key, key_len, data, data_len, md, md_len))
JOV_OPENSSL_FORWARD(kCrypto, void, OPENSSL_cleanse, (void *ptr, size_t len), (ptr, len))
JOV_OPENSSL_FORWARD(kCrypto, int, OPENSSL_init_crypto, (uint64_t opts, const OPENSSL_INIT_SETTINGS *settings), (opts, settings))
JOV_OPENSSL_FORWARD(kCrypto, EVP_PKEY *, PEM_read_PrivateKey, (FILE *out, EVP_PKEY **x, pem_password_cb *cb, void *u), (out, x, cb, u))
JOV_OPENSSL_FORWARD(kCrypto, EVP_PKEY *, PEM_read_bio_PUBKEY, (BIO *out, EVP_PKEY **x, pem_password_cb *cb, void *u), (out, x, cb, u))
JOV_OPENSSL_FORWARD(kCrypto, EVP_PKEY *, PEM_read_bio_PrivateKey, (BIO *out, EVP_PKEY **x, pem_password_cb *cb, void *u), (out, x, cb, u))
JOV_OPENSSL_FORWARD(kCrypto, X509 *, PEM_read_bio_X509, (BIO *out, X509 **x, pem_password_cb *cb, void *u), (out, x, cb, u))
JOV_OPENSSL_FORWARD(kCrypto, int, PEM_write_PUBKEY, (FILE *out, const EVP_PKEY *x), (out, x))
JOV_OPENSSL_FORWARD(kCrypto, int, PEM_write_PrivateKey, (FILE *out, const EVP_PKEY *x, const EVP_CIPHER *enc, const unsigned char *kstr, int klen, pem_password_cb *cb, void *u), (out, x, enc, kstr, klen, cb, u))
JOV_OPENSSL_FORWARD(kCrypto, int, PEM_write_bio_PrivateKey, (BIO *out, const EVP_PKEY *x, const EVP_CIPHER *enc, const unsigned char *kstr, int klen, pem_password_cb *cb, void *u), (out, x, enc, kstr, klen, cb, u))
JOV_OPENSSL_FORWARD(kCrypto, int, PEM_write_bio_X509, (BIO *out, const X509 *x), (out, x))
JOV_OPENSSL_FORWARD(kCrypto, unsigned char *, SHA1, (const unsigned char *d, size_t n, unsigned char *md), (d, n, md))
JOV_OPENSSL_FORWARD(kCrypto, X509_EXTENSION *, X509V3_EXT_conf_nid, (struct lhash_st_CONF_VALUE *conf, X509V3_CTX *ctx, int ext_nid, const char *value), (conf, ctx, ext_nid, value))
JOV_OPENSSL_FORWARD(kCrypto, void, X509V3_set_ctx, (X509V3_CTX *ctx, X509 *issuer, X509 *subject, X509_REQ *req, X509_CRL *crl, int flags), (ctx, issuer, subject, req, crl, flags))
JOV_OPENSSL_FORWARD(kCrypto, void, X509_EXTENSION_free, (X509_EXTENSION *a), (a))
JOV_OPENSSL_FORWARD(kCrypto, int, X509_NAME_add_entry_by_txt, (X509_NAME *name, const char *field, int type, const unsigned char *bytes, int len, int loc, int set), (name, field, type, bytes, len, loc, set))
JOV_OPENSSL_FORWARD(kCrypto, X509 *, X509_STORE_CTX_get_current_cert, (const X509_STORE_CTX *ctx), (ctx))
JOV_OPENSSL_FORWARD(kCrypto, int, X509_STORE_CTX_get_error_depth, (const X509_STORE_CTX *ctx), (ctx))
JOV_OPENSSL_FORWARD(kCrypto, void *, X509_STORE_CTX_get_ex_data, (const X509_STORE_CTX *ctx, int idx), (ctx, idx))
JOV_OPENSSL_FORWARD(kCrypto, int, X509_STORE_add_cert, (X509_STORE *ctx, X509 *x), (ctx, x))
JOV_OPENSSL_FORWARD(kCrypto, int, X509_VERIFY_PARAM_set1_ip_asc, (X509_VERIFY_PARAM *param, const char *ipasc), (param, ipasc))
JOV_OPENSSL_FORWARD(kCrypto, int, X509_add_ext, (X509 *x, X509_EXTENSION *ex, int loc), (x, ex, loc))
JOV_OPENSSL_FORWARD(kCrypto, int, X509_check_host, (X509 *x, const char *chk, size_t chklen, unsigned int flags, char **peername), (x, chk, chklen, flags, peername))
JOV_OPENSSL_FORWARD(kCrypto, int, X509_check_ip_asc, (X509 *x, const char *ipasc, unsigned int flags), (x, ipasc, flags))
JOV_OPENSSL_FORWARD(kCrypto, void, X509_free, (X509 *a), (a))
JOV_OPENSSL_FORWARD(kCrypto, ASN1_INTEGER *, X509_get_serialNumber, (X509 *x), (x))
JOV_OPENSSL_FORWARD(kCrypto, X509_NAME *, X509_get_subject_name, (const X509 *a), (a))
JOV_OPENSSL_FORWARD(kCrypto, ASN1_TIME *, X509_getm_notAfter, (const X509 *x), (x))
JOV_OPENSSL_FORWARD(kCrypto, ASN1_TIME *, X509_getm_notBefore, (const X509 *x), (x))
JOV_OPENSSL_FORWARD(kCrypto, ASN1_TIME *, X509_gmtime_adj, (ASN1_TIME *s, long adj), (s, adj))
JOV_OPENSSL_FORWARD(kCrypto, X509 *, X509_new, (), ())
JOV_OPENSSL_FORWARD(kCrypto, int, X509_set_issuer_name, (X509 *x, const X509_NAME *name), (x, name))
JOV_OPENSSL_FORWARD(kCrypto, int, X509_set_pubkey, (X509 *x, EVP_PKEY *pkey), (x, pkey))
JOV_OPENSSL_FORWARD(kCrypto, int, X509_set_version, (X509 *x, long version), (x, version))
JOV_OPENSSL_FORWARD(kCrypto, int, X509_sign, (X509 *x, EVP_PKEY *pkey, const EVP_MD *md), (x, pkey, md))
JOV_OPENSSL_FORWARD(kCrypto, const char *, X509_verify_cert_error_string, (long n), (n))

// Functions that return function pointers, which the macro's return type
// cannot spell.
#define JOV_OPENSSL_GETTER(name, fnret, fnparams)                                                   \
  extern "C" fnret (*name(const BIO_METHOD* biom)) fnparams {                                        \
    using jov_fn_t = decltype(&::name);                                                              \
    static std::atomic<jov_fn_t> jov_fn;                                                             \
    jov_fn_t jov_f = jov_fn.load(std::memory_order_acquire);                                         \
    if (jov_f == nullptr) {                                                                          \
      jov_f = reinterpret_cast<jov_fn_t>(base::openssl::detail::Resolve(base::openssl::Library::kCrypto, #name)); \
      jov_fn.store(jov_f, std::memory_order_release);                                                \
    }                                                                                                \
    return jov_f(biom);                                                                              \
  }
JOV_OPENSSL_GETTER(BIO_meth_get_create, int, (BIO*))
JOV_OPENSSL_GETTER(BIO_meth_get_ctrl, long, (BIO*, int, long, void*))
JOV_OPENSSL_GETTER(BIO_meth_get_destroy, int, (BIO*))
JOV_OPENSSL_GETTER(BIO_meth_get_puts, int, (BIO*, const char*))
JOV_OPENSSL_GETTER(BIO_meth_get_read, int, (BIO*, char*, int))

// The variadic key generator reads, as its own code does, one more argument
// for the two key types that take one (EVP_RSA_gen, EVP_EC_gen).
extern "C" EVP_PKEY* EVP_PKEY_Q_keygen(OSSL_LIB_CTX* libctx, const char* propq, const char* type, ...) {
  using jov_fn_t = decltype(&::EVP_PKEY_Q_keygen);
  // The cache is one per process for this function, shared by all threads. As a static it starts
  // out null before any code runs, and null is the mark for "not looked up yet". Its type is taken
  // from the header's own declaration, ellipsis included, so calls through it are compiled as
  // variadic calls. A pointer type without the ellipsis would make the calls below undefined
  // behaviour, since the function behind it is variadic.
  static std::atomic<jov_fn_t> jov_fn;
  // Acquire pairs with the release store below: a thread that reads a non-null address here also
  // sees all that the storing thread did before publishing it, the opening of the library
  // included. The value is copied into a local, so the test and the calls that follow work on one
  // address, even if another thread stores meanwhile. Once the address is cached, this load and
  // the null test are all that the lookup adds to a call.
  jov_fn_t jov_f = jov_fn.load(std::memory_order_acquire);
  // Nothing sets the cache back to null, so a thread that has once seen an address never comes in
  // here again. Several threads may see null together on the first calls; each then does its own
  // lookup and stores the same address, so no lock is needed here. There is no second null test
  // after the lookup, because Resolve ends the process when the library or the function cannot be
  // found.
  if (jov_f == nullptr) {
    // The macros make the looked-up string from the function's name, but here it is written by
    // hand, and the compiler cannot check it against the declaration. A misspelt string would
    // build and link, then end the process with status 127 at the first key generation. The result
    // must be the library's function and not this stub of the same name, or the call below would
    // come straight back here. The cast gives the untyped address the signature it is called with.
    jov_f = reinterpret_cast<jov_fn_t>(
        base::openssl::detail::Resolve(base::openssl::Library::kCrypto, "EVP_PKEY_Q_keygen"));
    // Release order makes the finished lookup visible to any thread whose acquire load reads this
    // address. With a relaxed store, another thread could see the address with no guarantee of
    // seeing the writes made while the library was being opened. A late thread that stores over an
    // earlier one changes nothing, as both hold the same address.
    jov_fn.store(jov_f, std::memory_order_release);
  }
  // C and C++ have no way to hand an ellipsis on to another variadic function, which is why this
  // stub is written out and does not use the forwarding macro. It has to read the extra argument
  // itself, with the right type, and pass it again as an ordinary argument. For EVP_RSA_gen(2048)
  // the type is "RSA" and the extra argument is 2048 as a size_t: it is read from ap once and
  // passed on as the fourth argument.
  va_list ap;
  // The second operand must be the last named parameter, so it has to change if a named parameter
  // is ever added after type. Reading then starts at the first unnamed argument, if the caller
  // gave one. Starting the list is allowed even when there is none; it is only reading an absent
  // argument that is undefined, so the branches below decide by type whether to read. No path
  // returns between here and va_end.
  va_start(ap, type);
  // The result is held in a variable declared outside the branches so that va_end can run after
  // the call and before the return. Each of the three branches assigns it, the last one being a
  // plain else, so it is never returned uninitialised. A branch added later must assign it too,
  // and must not return directly.
  EVP_PKEY* key;
  // strcasecmp gives 0 for equal text, so "rsa" and "RSA" both come here. Ignoring case matches
  // how the library compares the name. With a stricter test "rsa" would fall through to the last
  // branch, and the library would then read a key size that was never passed. The whole name has
  // to match: "RSA-PSS" differs from "RSA" and is not taken here. The type must not be null, since
  // the comparison reads it before the library is called.
  if (::strcasecmp(type, "RSA") == 0) {
    // The key size in bits must have been passed as a size_t. A bare int literal such as 2048 is
    // narrower than that on 64-bit platforms, and reading it here as a size_t would be undefined,
    // so a caller that does not go through EVP_RSA_gen needs a cast. Passing the value on keeps
    // its type, because default argument promotions leave size_t alone, and the library reads it
    // back as the same type. The size is not checked here; an unsuitable one is left to the
    // library to refuse.
    key = jov_f(libctx, propq, type, va_arg(ap, size_t));
  } else if (::strcasecmp(type, "EC") == 0) {
    // The extra argument is a pointer to the name of the curve, for example "P-256". Only the
    // pointer is passed on, not a copy of the text, so the caller's string has to stay alive until
    // this call returns. It must not be read as a size_t like the RSA argument: va_arg needs the
    // type the caller really passed, even on platforms where both have the same width.
    key = jov_f(libctx, propq, type, va_arg(ap, char*));
  } else {
    // Other types, such as "X25519" or "ED25519", take no extra argument, so ap is left unread;
    // calling va_arg with nothing there would be undefined. Anything a caller did pass after such
    // a type is dropped. An unknown name comes here as well and is judged by the library. If the
    // library ever reads an argument for a further type, that type needs its own branch above, or
    // the library would read one that this call does not supply.
    key = jov_f(libctx, propq, type);
  }
  // The language requires each va_start to be matched by a va_end in the same function, before it
  // returns. It comes after the branches because two of them still read from ap while building
  // their calls.
  va_end(ap);
  // A null result means that the library could not make the key; it is passed on as it is, with
  // the reason left on OpenSSL's error queue. ERR_get_error is forwarded to libcrypto like this
  // function, so it reads that same queue. This differs from a missing library or function, where
  // Resolve does not return at all. A non-null key belongs to the caller, who releases it with
  // EVP_PKEY_free.
  return key;
}

// libssl.
JOV_OPENSSL_FORWARD(kSsl, int, OPENSSL_init_ssl, (uint64_t opts, const OPENSSL_INIT_SETTINGS *settings), (opts, settings))
JOV_OPENSSL_FORWARD(kSsl, long, SSL_CTX_ctrl, (SSL_CTX *ctx, int cmd, long larg, void *parg), (ctx, cmd, larg, parg))
JOV_OPENSSL_FORWARD(kSsl, void, SSL_CTX_free, (SSL_CTX *a0), (a0))
JOV_OPENSSL_FORWARD(kSsl, X509_STORE *, SSL_CTX_get_cert_store, (const SSL_CTX *a0), (a0))
JOV_OPENSSL_FORWARD(kSsl, void *, SSL_CTX_get_default_passwd_cb_userdata, (SSL_CTX *ctx), (ctx))
JOV_OPENSSL_FORWARD(kSsl, void *, SSL_CTX_get_ex_data, (const SSL_CTX *ssl, int idx), (ssl, idx))
JOV_OPENSSL_FORWARD(kSsl, SSL_verify_cb, SSL_CTX_get_verify_callback, (const SSL_CTX *ctx), (ctx))
JOV_OPENSSL_FORWARD(kSsl, SSL_CTX *, SSL_CTX_new, (const SSL_METHOD *meth), (meth))
JOV_OPENSSL_FORWARD(kSsl, void, SSL_CTX_set_default_passwd_cb_userdata, (SSL_CTX *ctx, void *u), (ctx, u))
JOV_OPENSSL_FORWARD(kSsl, int, SSL_CTX_set_default_verify_paths, (SSL_CTX *ctx), (ctx))
JOV_OPENSSL_FORWARD(kSsl, int, SSL_CTX_set_ex_data, (SSL_CTX *ssl, int idx, void *data), (ssl, idx, data))
JOV_OPENSSL_FORWARD(kSsl, uint64_t, SSL_CTX_set_options, (SSL_CTX *ctx, uint64_t op), (ctx, op))
JOV_OPENSSL_FORWARD(kSsl, void, SSL_CTX_set_verify, (SSL_CTX *ctx, int mode, SSL_verify_cb callback), (ctx, mode, callback))
JOV_OPENSSL_FORWARD(kSsl, int, SSL_CTX_use_PrivateKey, (SSL_CTX *ctx, EVP_PKEY *pkey), (ctx, pkey))
JOV_OPENSSL_FORWARD(kSsl, int, SSL_CTX_use_PrivateKey_file, (SSL_CTX *ctx, const char *file, int type), (ctx, file, type))
JOV_OPENSSL_FORWARD(kSsl, int, SSL_CTX_use_certificate, (SSL_CTX *ctx, X509 *x), (ctx, x))
JOV_OPENSSL_FORWARD(kSsl, int, SSL_CTX_use_certificate_chain_file, (SSL_CTX *ctx, const char *file), (ctx, file))
JOV_OPENSSL_FORWARD(kSsl, int, SSL_accept, (SSL *ssl), (ssl))
JOV_OPENSSL_FORWARD(kSsl, int, SSL_connect, (SSL *ssl), (ssl))
JOV_OPENSSL_FORWARD(kSsl, long, SSL_ctrl, (SSL *ssl, int cmd, long larg, void *parg), (ssl, cmd, larg, parg))
JOV_OPENSSL_FORWARD(kSsl, void, SSL_free, (SSL *ssl), (ssl))
JOV_OPENSSL_FORWARD(kSsl, X509_VERIFY_PARAM *, SSL_get0_param, (SSL *ssl), (ssl))
JOV_OPENSSL_FORWARD(kSsl, int, SSL_get_error, (const SSL *s, int ret_code), (s, ret_code))
JOV_OPENSSL_FORWARD(kSsl, void *, SSL_get_ex_data, (const SSL *ssl, int idx), (ssl, idx))
JOV_OPENSSL_FORWARD(kSsl, int, SSL_get_ex_data_X509_STORE_CTX_idx, (), ())
JOV_OPENSSL_FORWARD(kSsl, int, SSL_get_shutdown, (const SSL *ssl), (ssl))
JOV_OPENSSL_FORWARD(kSsl, SSL_verify_cb, SSL_get_verify_callback, (const SSL *s), (s))
JOV_OPENSSL_FORWARD(kSsl, int, SSL_get_verify_mode, (const SSL *s), (s))
JOV_OPENSSL_FORWARD(kSsl, long, SSL_get_verify_result, (const SSL *ssl), (ssl))
JOV_OPENSSL_FORWARD(kSsl, int, SSL_has_pending, (const SSL *s), (s))
JOV_OPENSSL_FORWARD(kSsl, SSL *, SSL_new, (SSL_CTX *ctx), (ctx))
JOV_OPENSSL_FORWARD(kSsl, int, SSL_pending, (const SSL *s), (s))
JOV_OPENSSL_FORWARD(kSsl, int, SSL_read, (SSL *ssl, void *buf, int num), (ssl, buf, num))
JOV_OPENSSL_FORWARD(kSsl, int, SSL_read_ex, (SSL *ssl, void *buf, size_t num, size_t *readbytes), (ssl, buf, num, readbytes))
JOV_OPENSSL_FORWARD(kSsl, int, SSL_set1_host, (SSL *s, const char *hostname), (s, hostname))
JOV_OPENSSL_FORWARD(kSsl, void, SSL_set_bio, (SSL *s, BIO *rbio, BIO *wbio), (s, rbio, wbio))
JOV_OPENSSL_FORWARD(kSsl, int, SSL_set_ex_data, (SSL *ssl, int idx, void *data), (ssl, idx, data))
JOV_OPENSSL_FORWARD(kSsl, int, SSL_set_fd, (SSL *s, int fd), (s, fd))
JOV_OPENSSL_FORWARD(kSsl, void, SSL_set_read_ahead, (SSL *s, int yes), (s, yes))
JOV_OPENSSL_FORWARD(kSsl, void, SSL_set_verify, (SSL *s, int mode, SSL_verify_cb callback), (s, mode, callback))
JOV_OPENSSL_FORWARD(kSsl, int, SSL_shutdown, (SSL *s), (s))
JOV_OPENSSL_FORWARD(kSsl, int, SSL_write, (SSL *ssl, const void *buf, int num), (ssl, buf, num))
JOV_OPENSSL_FORWARD(kSsl, int, SSL_write_ex, (SSL *s, const void *buf, size_t num, size_t *written), (s, buf, num, written))
JOV_OPENSSL_FORWARD(kSsl, const SSL_METHOD *, TLS_client_method, (), ())
JOV_OPENSSL_FORWARD(kSsl, const SSL_METHOD *, TLS_method, (), ())
JOV_OPENSSL_FORWARD(kSsl, const SSL_METHOD *, TLS_server_method, (), ())

#pragma GCC diagnostic pop
