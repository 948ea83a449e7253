/*
 * Carries an owner's address in the context as a bare pointer that is compared and never
 * dereferenced here; a context without one gives null.
 */
#include "internal/client/script.h"

namespace internal::client {
namespace {

constexpr base::ContextKey<const void*> activeOwnerKey{"script.active_owner"};

}  // namespace

base::Context WithActiveOwner(const base::Context& parent, const void* owner) {
  return base::WithValue(parent, activeOwnerKey, owner);
}

const void* ActiveOwnerFromContext(const base::Context& ctx) {
  if (const void* const* owner = ctx.Value(activeOwnerKey)) return *owner;
  return nullptr;
}

}  // namespace internal::client
