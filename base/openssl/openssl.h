// OpenSSL opened on first use. The program calls libssl and libcrypto by
// their own names, declared by their own headers; this library defines each
// of those functions as a stub that forwards to the real one, found with
// dlsym in the shared library opened the first time any of them is called.
//
// Linked statically, OpenSSL's tables were a third of the pointers the
// loader relocates at every start of every command, and libcrypto's
// start-up probe of the CPU ran in each; only TLS, the sealed files and the
// installer's signature check need it. The shared libraries are not bound
// at start either: their own relocations would cost each command as much.
//
// A function the program starts to call needs one line in stubs.cpp (the
// link names the missing ones).
#pragma once

#include <string>
#include <string_view>

namespace base::openssl {

// Library picks which shared library a function lives in.
enum class Library { kCrypto, kSsl };

// CleanUpAtExit has OpenSSL cleaned up at exit, if it was opened by then,
// after every exit handler registered later; the library registers none of
// its own. Code whose exit handler stops a thread that may hold OpenSSL's
// state calls it before that thread starts, so that the state is not freed
// into a library already cleaned up. Opening the library calls it too, as
// the library itself would.
void CleanUpAtExit();

// Loadable opens lib (libcrypto with libssl) when it can, and says in why
// which file is missing when it cannot, for code that can refuse one
// operation instead of ending the process: a server that cannot seal a
// terminal or reach a relay keeps its other terminals.
bool Loadable(Library lib, std::string* why);

namespace detail {

// LoadableFiles is Loadable for the given files (ssl may be null).
bool LoadableFiles(Library lib, const char* crypto, const char* ssl, std::string* why);

// Resolve is the address of the function name in lib, opened on first use.
// A library or function that cannot be found ends the process as the loader
// does when a needed library is missing: one line on stderr, exit status 127.
void* Resolve(Library lib, const char* name);

// Open opens the shared library file, or ends the process as Resolve does,
// naming the file. Resolve opens "libcrypto.so.3" and "libssl.so.3" with it.
void* Open(const char* file);

}  // namespace detail
}  // namespace base::openssl
