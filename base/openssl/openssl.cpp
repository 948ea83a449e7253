#include "base/openssl/openssl.h"

#include <dlfcn.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

namespace base::openssl {
namespace {

constexpr const char* kCryptoFile = "libcrypto.so.3";
constexpr const char* kSslFile = "libssl.so.3";
// Said after the loader's reason: what to install.
constexpr std::string_view kPackage = " (the Debian package libssl3 provides it)";

// The loader's own words when a library is missing, with the package that
// ships both files; the process may be a server with threads, whose
// destructors must not run under them.
[[noreturn]] void fail(std::string_view what, const char* why) {
  std::string line = program_invocation_name;
  line += ": ";
  line += what;
  line += ": ";
  line += why != nullptr ? why : "unknown error";
  line += kPackage;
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
    if (init == nullptr) fail("symbol lookup error", ::dlerror());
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
  void* h = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr && why != nullptr) {
    const char* err = ::dlerror();
    *why = err != nullptr ? err : file;
    *why += kPackage;
  }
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
  void* handle = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) fail("error while loading shared libraries", ::dlerror());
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
  if (fn == nullptr) fail("symbol lookup error", ::dlerror());
  return fn;
}

}  // namespace base::openssl::detail
