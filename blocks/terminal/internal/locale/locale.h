// A terminal's program should get a UTF-8 locale: the emulator speaks
// UTF-8, and a program in the C locale would print bytes it cannot decode.
#pragma once

#include "internal/environ/environ.h"

namespace blocks::terminal::internal::locale {

// Env drops LANG and LC_* entries that name no locale installed here and,
// unless the effective character type (LC_ALL, else LC_CTYPE, else LANG)
// is UTF-8, sets LC_CTYPE=C.UTF-8. A non-UTF-8 LC_ALL overrides every
// category and is the user's choice: it stays, and the error says so. The
// server's own locale is never changed.
::internal::environ::ListResult Env(const ::internal::environ::List& env);

}  // namespace blocks::terminal::internal::locale
