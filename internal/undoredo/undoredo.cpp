#include "internal/undoredo/undoredo.h"

namespace internal::undoredo {

constinit const base::Sentinel ErrNothingToUndo{"undoredo: nothing to undo or redo"};

namespace {

class KeptError final : public base::ErrorNode {
 public:
  explicit KeptError(base::Error err) : err_(std::move(err)) {}
  std::string message() const override { return err_.message(); }
  std::span<const base::Error> causes() const override { return {&err_, 1}; }
  const base::Error& inner() const { return err_; }

 private:
  base::Error err_;
};

}  // namespace

base::Error Keep(base::Error err) {
  if (!err) return {};
  return base::MakeError<KeptError>(std::move(err));
}

namespace detail {

const base::Error* KeptInner(const base::Error& err) {
  // Only the outermost node counts: a kept failure wrapped by someone else
  // was not meant for the manager.
  auto* kept = dynamic_cast<const KeptError*>(err.node());
  return kept ? &kept->inner() : nullptr;
}

}  // namespace detail

}  // namespace internal::undoredo
