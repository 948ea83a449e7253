/*
 * Supplies the parts of the block package that work on names, metadata, identity and options,
 * apart from any concrete block. A creator can be wrapped so that it reports a given host ID, and
 * its metadata can be trimmed and checked for required text. Session and block IDs travel in a
 * context under a key private to this code. Options are turned into JSON text by RawOptions, and
 * DecodeOptionsText reads such text into a typed value, marking faults in the text as input
 * errors.
 */
#include "sdk/block/block.h"

#include "base/text/format.h"
#include "base/text/strings.h"
#include "sdk/block/api/errors.h"

namespace sdk::block {
namespace {

// Being in the unnamed namespace, the key can be reached from other code only through WithIdentity
// and IdentityFromContext, which keeps the zero-ID check in one place.
inline constexpr base::ContextKey<Identity> kIdentityKey{"block identity"};

// Wraps a creator and changes one thing, the HostID in Describe; the other operations go straight
// to the wrapped creator. A new virtual method on Creator needs a forwarding override here as
// well.
class hostIDCreator final : public Creator {
 public:
  hostIDCreator(std::shared_ptr<Creator> creator, std::string hostID)
      : creator_(std::move(creator)), hostID_(std::move(hostID)) {}

  base::Result<std::shared_ptr<Block>> Create(const base::Context& ctx, std::string_view flavor,
                                              const Options& options) override {
    return creator_->Create(ctx, flavor, options);
  }
  CreatorInfo Describe() override {
    // Asked anew on each call, so later changes in the wrapped creator's title or description
    // still show. Its own HostID is replaced even when set, so with nested wrappers the outermost
    // wins.
    CreatorInfo info = creator_->Describe();
    info.HostID = hostID_;
    return info;
  }
  api::Descriptor DescribeAPI() override { return creator_->DescribeAPI(); }
  ::sdk::block::Flavors Flavors() override { return creator_->Flavors(); }
  base::Result<std::shared_ptr<Block>> Restore(const base::Context& ctx, std::string_view flavor,
                                               const Options& options, fsx::ReadFS* saved) override {
    return creator_->Restore(ctx, flavor, options, saved);
  }

 private:
  std::shared_ptr<Creator> creator_;
  std::string hostID_;
};

// Written as plain ASCII ranges, so the answer does not depend on the locale, as isalpha would.
bool flavorStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool flavorRest(char c) { return flavorStart(c) || (c >= '0' && c <= '9') || c == '-'; }

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

}  // namespace

// Works on copies and leaves its arguments alone. Text is trimmed before the check, so a title of
// only spaces counts as missing. The first problem ends the work. A blank HostID is allowed, Spec
// is carried over as it is, and flavor names are not checked here.
base::Result<std::pair<CreatorInfo, Flavors>> NormalizeCreatorMetadata(const CreatorInfo& info,
                                                                       const Flavors& flavors) {
  CreatorInfo out{trimmed(info.Title), trimmed(info.Description), trimmed(info.HostID)};
  if (out.Title.empty()) return base::Unexpected(base::New("creator title is required"));
  if (out.Description.empty()) return base::Unexpected(base::New("creator description is required"));
  Flavors normalized;
  for (const auto& [name, f] : flavors) {
    Flavor n{trimmed(f.Title), trimmed(f.Description), f.Spec};
    if (n.Title.empty()) return base::Unexpected(base::Errorf("flavor {} title is required", base::Quote(name)));
    if (n.Description.empty()) {
      return base::Unexpected(base::Errorf("flavor {} description is required", base::Quote(name)));
    }
    normalized.emplace(name, std::move(n));
  }
  return std::pair{std::move(out), std::move(normalized)};
}

std::shared_ptr<Creator> CreatorWithHostID(std::shared_ptr<Creator> creator, std::string hostID) {
  // An empty ID means there is nothing to override, so the creator comes back unwrapped and keeps
  // whatever HostID it reports.
  if (hostID.empty()) return creator;
  return std::make_shared<hostIDCreator>(std::move(creator), std::move(hostID));
}

bool ValidFlavorName(std::string_view name) {
  // The empty test must come first, since name[0] on an empty view is undefined. Digits and
  // hyphens may follow but not lead: "a-1" passes, "1a" and "-a" do not.
  if (name.empty() || !flavorStart(name[0])) return false;
  for (char c : name.substr(1)) {
    if (!flavorRest(c)) return false;
  }
  return true;
}

std::optional<std::pair<std::string_view, std::string_view>> SplitFlavorName(std::string_view full) {
  // A flavor name cannot contain a dot, so the last one is the divider: "a.b.c" gives "a.b" and
  // "c", while "a." fails on its empty flavor. The part before the dot is not checked and may be
  // empty. Both views point into full, which must outlive them.
  size_t dot = full.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view flavor = full.substr(dot + 1);
  if (!ValidFlavorName(flavor)) return std::nullopt;
  return std::pair{full.substr(0, dot), flavor};
}

base::Context WithIdentity(const base::Context& ctx, Identity id) { return base::WithValue(ctx, kIdentityKey, id); }

std::pair<Identity, bool> IdentityFromContext(const base::Context& ctx) {
  const Identity* id = ctx.Value(kIdentityKey);
  // An identity with only one of its two IDs set is treated like none at all, so callers that get
  // true can rely on both being non-zero.
  if (!id || id->SessionID.IsZero() || id->BlockID.IsZero()) return {Identity{}, false};
  return {*id, true};
}

base::Result<std::string> RawOptions(const Options& options) {
  if (!options.has_value()) return std::string();
  // Options that already hold JSON text are returned unchanged and are not checked here; only
  // other values go through the encoder.
  if (auto raw = options.raw()) return std::string(*raw);
  auto text = options.MarshalJSON();
  if (!text) return base::Unexpected(base::Errorf("encoding block options: {}", text.error()));
  return text;
}

namespace detail {

base::Error DecodeOptionsText(std::string_view text, const base::json::TypeDesc& type, void* out, bool strict) {
  // A type without a reader is not something the options' sender can mend, so this is a plain
  // error and not an input error like those below.
  if (!type.read) return base::Errorf("decoding flavor options: {} has no JSON form", type.name);
  base::json::Reader r(text);
  r.set_refuse_unknown_fields(strict);
  // Options that do not fit the flavor are the caller's to mend, whatever
  // the reader found wrong with them: an unknown member, a wrong kind, a
  // second value.
  if (base::Error err = type.read(r, out)) return api::inputErrorf("decoding flavor options: {}", err);
  if (r.peek() == base::json::Reader::Kind::End) return {};
  // One value has been read but text remains. Skipping it first lets malformed text report its own
  // error, while a well-formed second value, as in "{} {}", falls through to the trailing-input
  // error. Both come after the read into out, so an error here does not mean out is untouched.
  if (base::Error err = r.skip()) return api::inputErrorf("decoding flavor options: {}", err);
  return api::NewInputError(base::New("unexpected trailing JSON input"));
}

}  // namespace detail

}  // namespace sdk::block
