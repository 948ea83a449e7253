/*
 * Finds an exit status by walking an error's causes depth first, so a status wrapped outside hides
 * those inside it, and wraps errors to carry one.
 */
#include "internal/cli/errors.h"

#include "base/sync/context.h"

namespace internal::cli {
namespace {

// The first node, outermost first along the chain, that carries a status.
const exitStatuser* FindStatuser(const base::Error& err) {
  if (!err) return nullptr;
  if (const auto* s = dynamic_cast<const exitStatuser*>(err.node())) return s;
  for (const base::Error& cause : err.causes()) {
    if (const exitStatuser* s = FindStatuser(cause)) return s;
  }
  return nullptr;
}

}  // namespace

int ExitStatus(const base::Error& err) {
  if (!err) return 0;
  // Tested before any carried status, so an interrupt gives 130 even when wrapped with, say,
  // status 4.
  if (base::Is(err, base::ErrCanceled)) return 130;
  if (const exitStatuser* s = FindStatuser(err)) return s->ExitStatus();
  return 1;
}

bool hasExitStatus(const base::Error& err) { return FindStatuser(err) != nullptr; }

base::Error withExitStatus(int status, base::Error err) {
  if (!err) return {};
  if (status == 1 && FindStatuser(err) != nullptr) return err;
  return base::MakeError<statusError>(status, std::move(err));
}

}  // namespace internal::cli
