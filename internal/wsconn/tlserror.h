// A TLS handshake that failed, with what OpenSSL said about it kept as
// numbers, so that a caller can tell a peer that does not speak TLS, an
// alert from the peer, and a certificate that did not verify apart from
// other failures without reading the text.
//
//   if (const auto* t = base::As<wsconn::TLSError>(err); t && t->kind == wsconn::TLSError::kVerify) ...
#pragma once

#include <string>

#include "base/error.h"

namespace internal::wsconn {

class TLSError final : public base::ErrorNode {
 public:
  enum Kind : int {
    kOther = 0,
    // What came back is no TLS record: the peer speaks something else
    // ("wrong version number").
    kRecordHeader = 1,
    // The peer sent an alert.
    kAlert = 2,
    // The certificate did not verify: an unknown issuer, a self-signed
    // certificate, a name it was not made for, an expired one.
    kVerify = 3,
  };

  TLSError(Kind kind, unsigned long code, int reason, long verifyResult, std::string text)
      : kind(kind), Code(code), Reason(reason), VerifyResult(verifyResult), text_(std::move(text)) {}
  // OpenSSL's text of the error, as the library reports it.
  std::string message() const override { return text_; }

  const Kind kind;
  // OpenSSL's packed error code, and its reason part.
  const unsigned long Code;
  const int Reason;
  // The certificate check's X509_V_ result (0 when it passed or did not run).
  const long VerifyResult;

 private:
  std::string text_;
};

}  // namespace internal::wsconn
