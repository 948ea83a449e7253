// The installer download: https only, checked against the release key
// before a byte of it reaches a host.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <cstdlib>
#include <fmt/format.h>
#include <memory>

#include "base/fs/files.h"
#include "base/openssl/openssl.h"
#include "internal/install/remote.h"
#include "sdk/apiclient/http.h"
#include "sdk/apiclient/url.h"

namespace internal::install {

namespace api = ::sdk::apiclient;

using namespace std::chrono_literals;

namespace {

// Far above the 64 bytes of a real signature, yet small enough to bound what a wrong answer, such
// as an error page, can make us read.
constexpr size_t kMaxSignatureBytes = 4096;
constexpr size_t kEd25519SignatureBytes = 64;

// Other 3xx codes, 304 for one, are treated as final answers and fail later for not being 200.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string statusLine(int status) {
  std::string_view text = api::StatusText(status);
  return text.empty() ? std::to_string(status) : fmt::format("{} {}", status, text);
}

base::Error notHTTPS(std::string_view address) {
  return base::Errorf("downloading the Jov installer: {} is not an https address, so it was not fetched", address);
}

// A status other than 200 leaves body empty; it is not an error at this level.
struct fetched {
  int status = 0;
  std::string body;
  bool tooLong = false;
  api::URL final;  // the address that answered, after redirects
};

// GET address, following redirects to https addresses only, and at most
// limit bytes of the final answer's body (tooLong when it had more).
base::Result<fetched> get(const base::Context& ctx, const api::HTTPClient& client, std::string_view address,
                          size_t limit) {
  auto url = api::ParseURL(address);
  if (!url) return base::Unexpected(base::Errorf("downloading the Jov installer: {}", url.error()));
  if (url->Scheme != "https" || url->Host.empty()) return base::Unexpected(notHTTPS(address));
  std::unique_ptr<api::HTTPResponse> resp;
  // Each pass sends one request. The loop is left by break only with an open response that is not
  // a redirect; redirect answers are closed before the next request.
  for (int redirects = 0;; ++redirects) {
    auto got = client.Get(ctx, *url, {});
    if (!got) return base::Unexpected(base::Errorf("downloading the Jov installer: {}", got.error()));
    resp = std::move(*got);
    if (!isRedirect(resp->Status)) break;
    const std::string location = resp->HeaderValue("Location");
    const int status = resp->Status;
    resp->Close();
    if (location.empty()) {
      return base::Unexpected(base::Errorf("downloading the Jov installer: {} returned {} without a Location",
                                           api::Redacted(*url), statusLine(status)));
    }
    // Tested before following, so exactly kMaxInstallerRedirects hops are allowed and the next
    // redirect fails.
    if (redirects == kMaxInstallerRedirects) {
      return base::Unexpected(base::Errorf("downloading the Jov installer: {} redirected more than {} times", address,
                                           kMaxInstallerRedirects));
    }
    // Resolved against the address that sent this redirect, not the first one, so a relative
    // Location works at any hop.
    auto next = api::ResolveReference(*url, location);
    if (!next) return base::Unexpected(base::Errorf("downloading the Jov installer: {}", next.error()));
    if (next->Scheme != "https" || next->Host.empty()) {
      return base::Unexpected(base::Errorf(
          "downloading the Jov installer: {} redirected to {}, which is not https, so it was not followed",
          api::Redacted(*url), api::Redacted(*next)));
    }
    url = std::move(next);
  }
  fetched f;
  f.status = resp->Status;
  f.final = *url;
  // The caller decides what the status means: for the script it is a failed download, for the
  // signature an unsigned installer.
  if (f.status != 200) {
    resp->Close();
    return f;
  }
  // Counted while reading: a declared length is never trusted for the limit.
  while (f.body.size() <= limit) {
    // Asks for up to one byte beyond the limit, to tell a full body from a longer one. With limit
    // 4096 and 4096 bytes held, it asks for 1: an empty chunk means the body fitted, a byte makes
    // 4097 and sets tooLong. The loop condition keeps the requested size above zero.
    auto chunk = resp->Read(ctx, std::min<size_t>(64 * 1024, limit + 1 - f.body.size()));
    if (!chunk) {
      resp->Close();
      return base::Unexpected(base::Errorf("downloading the Jov installer from {}: {}", address, chunk.error()));
    }
    if (chunk->empty()) break;
    f.body += *chunk;
  }
  resp->Close();
  if (f.body.size() > limit) {
    f.tooLong = true;
    f.body.resize(limit);
  }
  return f;
}

// Marks failures to obtain the files. Key and signature errors go back without this type, so a
// caller can tell the two apart.
base::Error unreachable(base::Error err) { return base::MakeError<InstallerDownloadError>(std::move(err)); }

struct pkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct mdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

// Unset and empty give the same result, and DefaultScriptURL then takes the built-in host.
std::string PackageHostSetting() {
  const char* h = std::getenv("JOV_PACKAGE_HOST");
  return h != nullptr ? std::string(h) : std::string();
}

std::string DefaultScriptURL() {
  std::string host = PackageHostSetting();
  if (host.empty()) host = kDefaultPackageHost;
  return "https://" + host + "/jov/install.sh";
}

// The environment variable wins over the built-in key and may hold either the PEM text or a file
// path. The key is not parsed here; verifyEd25519 does that.
base::Result<std::string> installerPublicKey() {
  const char* v = std::getenv("JOV_INSTALLER_PUBLIC_KEY");
  if (v == nullptr || *v == '\0') {
    if (kReleasePublicKey.empty()) return base::Unexpected(ErrNoReleaseKey);
    return std::string(kReleasePublicKey);
  }
  std::string_view value(v);
  if (value.find("-----BEGIN ") != std::string_view::npos) return std::string(value);
  auto text = base::ReadFile(std::string(value));
  if (!text) {
    return base::Unexpected(base::Errorf("reading the installer key that JOV_INSTALLER_PUBLIC_KEY names: {}",
                                         text.error()));
  }
  return std::move(*text);
}

// True and false are verdicts on the signature; an error means no verdict was reached, because of
// the library or the key.
base::Result<bool> verifyEd25519(std::string_view publicKeyPEM, std::string_view data, std::string_view signature) {
  // Must stay ahead of the first OpenSSL call, so that a library that cannot be loaded becomes an
  // error with its reason.
  if (std::string why; !base::openssl::Loadable(base::openssl::Library::kCrypto, &why)) {
    return base::Unexpected(base::Errorf("checking the installer signature: {}", why));
  }
  // The BIO reads publicKeyPEM in place without copying it, so those bytes must outlive it. The
  // length is passed, so no terminating NUL is needed.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(publicKeyPEM.data(), int(publicKeyPEM.size())),
                                                &BIO_free);
  if (!bio) return base::Unexpected(base::New("reading the installer key: out of memory"));
  std::unique_ptr<EVP_PKEY, pkeyFree> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return base::Unexpected(base::New("reading the installer key: it is not a PEM public key"));
  if (EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) {
    return base::Unexpected(base::New("reading the installer key: it is not an Ed25519 key"));
  }
  // The signature is raw bytes, not hex or base64. Even a trailing newline, making 65 bytes, fails
  // here.
  if (signature.size() != kEd25519SignatureBytes) return false;
  std::unique_ptr<EVP_MD_CTX, mdFree> md(EVP_MD_CTX_new());
  // The digest argument must be null for Ed25519, which does its own hashing. It also verifies in
  // one call only, which is why the whole script is held in memory.
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return base::Unexpected(base::New("checking the installer signature: OpenSSL could not start"));
  }
  const int ok = EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                  signature.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size());
  // Zero is a mismatch and a negative value an error inside OpenSSL; both count as not verified.
  return ok == 1;
}

base::Result<std::string> FetchScript(const base::Context& ctx, std::shared_ptr<api::HTTPClient> client,
                                      std::string_view address) {
  if (!client) client = api::DefaultHTTPClient();
  // The key is read before anything is fetched: a bad setting is the
  // person's to mend, whatever the server would send.
  JOV_ASSIGN_OR_RETURN(std::string key, installerPublicKey());
  client->PrepareTLS();
  // One 30-second limit covers both downloads: a script that takes 20 seconds leaves 10 for the
  // signature. Each return from here until the signature has been fetched calls stop first, and a
  // new one must too.
  auto [dctx, stop] = base::WithTimeout(ctx, 30s);
  auto script = get(dctx, *client, address, kMaxInstallerBytes);
  if (!script) {
    stop();
    return base::Unexpected(unreachable(script.error()));
  }
  if (script->status != 200) {
    stop();
    return base::Unexpected(unreachable(
        base::Errorf("downloading the Jov installer: {} returned {}", address, statusLine(script->status))));
  }
  // Catches a web page served with status 200 before a signature is requested for it.
  if (script->tooLong || !script->body.starts_with("#!")) {
    stop();
    return base::Unexpected(
        unreachable(base::Errorf("{} did not return the Jov installer, which is a shell script", address)));
  }
  // The signature lies beside the installer, wherever a redirect put it:
  // the same path with ".sig", its query kept, not ".sig" added to a query.
  api::URL sigURL = script->final;
  // The path /jov/install.sh with the query v=2 becomes /jov/install.sh.sig?v=2.
  sigURL.Path += ".sig";
  const std::string sigAddress = sigURL.String();
  auto sig = get(dctx, *client, sigAddress, kMaxSignatureBytes);
  stop();
  if (!sig) return base::Unexpected(unreachable(sig.error()));
  const base::Error unsigned_ = base::Errorf(
      "{} did not return an installer signed with the Jov release key, so it was not run. Nothing was changed",
      address);
  // A missing signature, such as a 404, is reported like a wrong one, while a connection that
  // failed was returned above as a download error.
  if (sig->status != 200 || sig->tooLong) return base::Unexpected(unsigned_);
  JOV_ASSIGN_OR_RETURN(bool good, verifyEd25519(key, script->body, sig->body));
  if (!good) return base::Unexpected(unsigned_);
  return std::move(script->body);
}

}  // namespace internal::install
