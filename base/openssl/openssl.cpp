#include "base/openssl/openssl.h"

#include <dlfcn.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace base::openssl {
namespace {

constexpr const char* kCryptoFile = "libcrypto.so.3";
constexpr const char* kSslFile = "libssl.so.3";
// Said after the loader's reason: what to install.
constexpr std::string_view kPackage = " (the Debian package libssl3 provides it)";

// Why a file could not be opened: the loader's own words, and the package
// that ships both files when one is missing. A process that had no
// descriptor left to open it with is told that instead: the file is not
// what is wrong then.
std::string reason(const char* file, const char* why, int err) {
  // The loader leaves errno as it likes; its message ends with the cause.
  const std::string_view said = why != nullptr ? why : "";
  if (said.ends_with(std::strerror(EMFILE))) err = EMFILE;
  if (said.ends_with(std::strerror(ENFILE))) err = ENFILE;
  if (err == EMFILE || err == ENFILE) {
    std::string out = file;
    out += ": cannot open shared object file: ";
    out += err == EMFILE ? "too many open files" : "too many open files in the system";
    return out;
  }
  std::string out = why != nullptr ? why : file;
  out += kPackage;
  return out;
}

// The line the loader would print; the process may be a server with
// threads, whose destructors must not run under them.
[[noreturn]] void fail(std::string_view what, const std::string& why) {
  std::string line = program_invocation_name;
  line += ": ";
  line += what;
  line += ": ";
  line += why;
  line += '\n';
  for (size_t off = 0; off < line.size();) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::_exit(127);
}

std::atomic<void*> opened{nullptr};

void cleanUp() {
  void* handle = opened.load(std::memory_order_acquire);
  if (handle == nullptr) return;
  if (auto* cleanup = reinterpret_cast<decltype(&::OPENSSL_cleanup)>(::dlsym(handle, "OPENSSL_cleanup"))) cleanup();
}

void* crypto() {
  static void* const handle = [] {
    void* h = detail::Open(kCryptoFile);
    // Left to itself the library would register its exit handler now, after
    // handlers that must run before it (CleanUpAtExit).
    auto* init = reinterpret_cast<decltype(&::OPENSSL_init_crypto)>(::dlsym(h, "OPENSSL_init_crypto"));
    if (init == nullptr) fail("symbol lookup error", reason(kCryptoFile, ::dlerror(), 0));
    init(OPENSSL_INIT_NO_ATEXIT, nullptr);
    CleanUpAtExit();
    opened.store(h, std::memory_order_release);
    return h;
  }();
  return handle;
}

std::atomic<bool> sslOpened{false};

void* ssl() {
  // libssl needs libcrypto: opened first, a missing libcrypto is the file named.
  static void* const handle = [] {
    crypto();
    void* h = detail::Open(kSslFile);
    sslOpened.store(true, std::memory_order_release);
    return h;
  }();
  return handle;
}

// A handle of its own on file, or null with the loader's reason in why.
void* tryOpen(const char* file, std::string* why) {
  errno = 0;
  void* h = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
  const int err = errno;
  if (h == nullptr && why != nullptr) *why = reason(file, ::dlerror(), err);
  return h;
}

}  // namespace

void CleanUpAtExit() {
  static const bool registered = std::atexit(cleanUp) == 0;
  (void)registered;
}

bool Loadable(Library lib, std::string* why) {
  if (opened.load(std::memory_order_acquire) != nullptr &&
      (lib == Library::kCrypto || sslOpened.load(std::memory_order_acquire))) {
    return true;
  }
  return detail::LoadableFiles(lib, kCryptoFile, kSslFile, why);
}

}  // namespace base::openssl

namespace base::openssl::detail {

void* Open(const char* file) {
  errno = 0;
  void* handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
  const int err = errno;
  if (handle == nullptr) fail("error while loading shared libraries", reason(file, ::dlerror(), err));
  return handle;
}

bool LoadableFiles(Library lib, const char* cryptoFile, const char* sslFile, std::string* why) {
  // The handles taken here only test the files: the libraries stay loaded
  // through the ones crypto() and ssl() keep, which then find them loaded.
  void* c = tryOpen(cryptoFile, why);
  if (c == nullptr) return false;
  void* s = nullptr;
  if (lib == Library::kSsl && sslFile != nullptr) {
    s = tryOpen(sslFile, why);
    if (s == nullptr) {
      ::dlclose(c);
      return false;
    }
  }
  (void)(lib == Library::kSsl ? ssl() : crypto());
  if (s != nullptr) ::dlclose(s);
  ::dlclose(c);
  return true;
}

void* Resolve(Library lib, const char* name) {
  void* handle = lib == Library::kSsl ? ssl() : crypto();
  void* fn = ::dlsym(handle, name);
  if (fn == nullptr) fail("symbol lookup error", reason(name, ::dlerror(), 0));
  return fn;
}

}  // namespace base::openssl::detail
