// The revision registry: every change to a message between the oldest API
// revision this build speaks and the current one, indexed per message name,
// and the translation of one message at a time between the current revision
// and a peer's.
//
//   auto reg = compat::Must(compat::New(config));
//   auto got = reg.Downgrade(peer_revision, {compat::KindEvent, "session_view_changed", body});
//   if (got.error) ...            // ErrMessageDoesNotExist: the peer cannot take it
//   if (got.message.Body == body) // untouched: reuse what was encoded already
//
// Translation always happens on the newer side of a connection: requests are
// upgraded, results and events downgraded.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "sdk/compat/revision.h"

namespace sdk::compat {

// A message body: raw JSON, shared and never changed once made, so that an
// untouched message is recognised by its pointer.
using Body = std::shared_ptr<const std::string>;

// MakeBody wraps a text as a body.
inline Body MakeBody(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

struct Message {
  compat::Kind Kind;
  // The method name of a request or response ("<creator>.<method>" for a
  // block's method), or the type of an event.
  std::string Name;
  compat::Body Body;  // may be null: no body
};

// ErrMessageDoesNotExist: the message has no counterpart at the revision it
// is translated to or from. The registry returns it as the change gave it.
extern const base::Sentinel ErrMessageDoesNotExist;

// A change to some messages at one revision. Implementations must be safe to
// call from several threads at once.
class Change {
 public:
  virtual ~Change() = default;
  // The message names it rewrites; never empty in a valid registry.
  virtual std::span<const std::string> Affects() const = 0;
  // The revision that introduced it.
  virtual Revision At() const = 0;
  // One line for people, used in failure texts.
  virtual std::string Describe() const = 0;
  // From the shape of At() to that of At()-1; ErrMessageDoesNotExist when
  // the older revision has no such message.
  virtual base::Result<Message> Downgrade(const Message& m) const = 0;
  // From the shape of At()-1 to that of At().
  virtual base::Result<Message> Upgrade(const Message& m) const = 0;
};
using ChangePtr = std::shared_ptr<const Change>;

// One function that does the work of several changes.
using StepFunc = std::function<base::Result<Message>(const Message&)>;
struct Fused {
  StepFunc fn;    // empty: nothing fused
  size_t n = 0;   // how many changes from the start of the list it does
};

// A change that can merge a run of changes, itself first, into one function.
class Fuser : public Change {
 public:
  virtual Fused Fuse(std::span<const ChangePtr> changes, Direction d) const = 0;
};

// A change given by functions. With neither function it only records that
// the meaning of some messages changed: it is validated and indexed like any
// change, and translation skips it.
class Rewrite final : public Change {
 public:
  compat::Revision Revision;
  std::string Doc;
  std::vector<std::string> Names;
  StepFunc Up;    // empty: Upgrade returns the message unchanged
  StepFunc Down;  // empty: Downgrade returns the message unchanged

  std::span<const std::string> Affects() const override { return Names; }
  compat::Revision At() const override { return Revision; }
  std::string Describe() const override { return Doc; }
  base::Result<Message> Downgrade(const Message& m) const override { return Down ? Down(m) : m; }
  base::Result<Message> Upgrade(const Message& m) const override { return Up ? Up(m) : m; }
};

struct Config {
  Revision Current;
  Revision Min;
  // The revision at which each name first exists; absent names exist from 0.
  std::map<std::string, Revision, std::less<>> Since;
  std::vector<ChangePtr> Changes;
};

// What a translation gives: the message, and on failure the failure with the
// message that entered the failing step (which the caller discards).
struct Translation {
  Message message;
  base::Error error;
};

class Registry;

// Chain is every change of one name above some revision, newest first.
// Names and revisions whose changes are the same share one Chain object, so
// a caller may cache one translation per chain, keyed by its address.
class Chain {
 public:
  explicit Chain(std::vector<ChangePtr> changes) : changes_(std::move(changes)) {}
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;

  // The chain's changes, newest first.
  std::span<const ChangePtr> All() const { return changes_; }
  size_t Len() const { return changes_.size(); }

  // Translates through the chain: up oldest change first, down newest first.
  // A change that renames the message ends the translation.
  Translation Run(const Message& m, Direction d) const;

 private:
  struct Step {
    std::vector<const Change*> changes;
    StepFunc fused;
  };
  static std::vector<Step> NewSteps(std::span<const ChangePtr> changes, Direction d);
  static Translation Apply(const Step& s, const Message& m, Direction d);
  void Build() const;

  std::vector<ChangePtr> changes_;
  mutable std::once_flag once_;
  mutable std::vector<Step> down_, up_;
};

// All and Len of a chain that may be absent.
inline std::span<const ChangePtr> All(const Chain* c) { return c ? c->All() : std::span<const ChangePtr>(); }
inline size_t Len(const Chain* c) { return c ? c->Len() : 0; }

class Registry {
 public:
  Registry(Registry&&) = default;
  Registry& operator=(Registry&&) = default;

  Translation Upgrade(Revision from, const Message& m) const;
  Translation Downgrade(Revision to, const Message& m) const;
  // The changes of name above revision, or null when there are none.
  const compat::Chain* Chain(Revision revision, std::string_view name) const;
  // Every change with from < At <= to, ascending.
  std::span<const ChangePtr> Changes(Revision from, Revision to) const;
  bool Exists(Revision revision, std::string_view name) const { return revision >= Since(name); }
  // The revision a name first exists at; 0 for names the registry does not know.
  Revision Since(std::string_view name) const;
  compat::Range Range() const { return {min_, current_}; }
  base::Result<Revision> Negotiate(compat::Range theirs) const { return compat::Negotiate(Range(), theirs); }

 private:
  friend base::Result<Registry> New(const Config& config);
  Registry() = default;

  struct ChainIndex {
    std::vector<Revision> bounds;  // ascending distinct At values
    std::vector<const compat::Chain*> chains;
  };
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  void IndexChains();

  Revision current_, min_;
  std::map<std::string, Revision, std::less<>> since_;
  std::vector<ChangePtr> changes_;
  std::vector<std::unique_ptr<compat::Chain>> owned_;
  std::unordered_map<std::string, ChainIndex, NameHash, std::equal_to<>> chains_;
};

// New validates a configuration and indexes its changes. Every problem is
// reported, one per line, in one failure.
base::Result<Registry> New(const Config& config);
// Must gives the registry, or ends the program with the failure: for
// registries the program declares itself.
Registry Must(base::Result<Registry> r);

}  // namespace sdk::compat
