#include "internal/cli/requests.h"

namespace internal::cli {

base::Error timeoutError(std::string_view label, std::chrono::nanoseconds) {
  return withExitStatus(1, base::New(std::string(label) + " timed out"));
}
base::Error classifyRequestError(base::Error err) { return err; }
base::Error tooOldError(base::Error err, std::string_view, std::string_view) { return err; }
base::Error requestTooLarge(base::Error err, std::string_view) { return err; }

base::Result<std::string> requestInvoker::InvokeRaw(const base::Context& ctx, std::string_view method,
                                                    std::string_view args) {
  return inner->InvokeRaw(ctx, method, args);
}

}  // namespace internal::cli
