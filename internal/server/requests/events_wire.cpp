// The translation of one encoded event for clients at older API revisions.
#include <algorithm>
#include <mutex>

#include "base/json/json.h"
#include "internal/jsonscan/jsonscan.h"
#include "internal/server/requests/events.h"

namespace internal::server {

namespace compat = sdk::compat;
namespace jsonscan = internal::jsonscan;

wireEvent::wireEvent(EventBytes encoded, base::Error err) : encoded_(std::move(encoded)), err_(std::move(err)) {}

// Reuses the object for another event. Everything found for the old one goes under the same lock,
// and the next reader locates the new encoding afresh.
void wireEvent::reset(EventBytes encoded, base::Error err) {
  std::lock_guard g(mu_);
  encoded_ = std::move(encoded);
  err_ = std::move(err);
  located_ = false;
  name_.clear();
  typ_ = {};
  body_ = {};
  // clear keeps the capacity; the buffers go to whoever still holds them.
  translations_.clear();
  // The cached chains are keyed by registry and revision only, while their lookup also used the
  // event's name, so they can't outlive that name.
  chains_.clear();
}

wireEvent::Location wireEvent::location() {
  std::lock_guard g(mu_);
  if (!located_) locate();
  return {name_, typ_, body_};
}

size_t wireEvent::translationCount() {
  std::lock_guard g(mu_);
  return translations_.size();
}

// Scans the top level only. The views in the result point into bytes and live no longer than it.
// ok needs both members, so an envelope with a type and no payload is refused.
envelope envelopeFields(std::string_view bytes) {
  jsonscan::TopLevelField f[] = {{.Name = "type"}, {.Name = "payload"}};
  envelope e;
  if (!jsonscan::TopLevelFields(bytes, f)) return e;
  e.type = f[0].Value;
  e.payload = f[1].Value;
  e.ok = f[0].Found && f[1].Found;
  return e;
}

// The second value tells a string from any other JSON value, so a type of 7 gives false. A literal
// that the plain reader declines is decoded instead.
std::pair<std::string, bool> typeName(std::string_view raw) {
  if (auto plain = jsonscan::PlainStringValue(raw)) return {std::string(*plain), true};
  if (auto decoded = jsonscan::StringValue(raw)) return {std::move(*decoded), true};
  return {std::string(), false};
}

void wireEvent::locate() {
  // Set before the work, so an event that can't be located is scanned once. Each early return
  // leaves name_ empty, which payloadAt takes as "give out the encoding as it is".
  located_ = true;
  if (!encoded_) return;
  const std::string_view all = *encoded_;
  envelope outer = envelopeFields(all);
  if (!outer.ok) return;
  auto [name, isString] = typeName(outer.type);
  if (!isString) return;
  envelope ev = outer;
  // A session event wraps another one: the name and both spans are then those of the inner event,
  // and the spans lie inside the outer payload.
  if (name == "session_event") {
    auto inner = jsonscan::TopLevelValue(outer.payload, "event");
    if (!inner) return;
    ev = envelopeFields(*inner);
    if (!ev.ok) return;
    std::tie(name, isString) = typeName(ev.type);
    if (!isString) return;
  }
  // The views point into the encoding, so their offsets are the spans.
  auto at = [&](std::string_view v) {
    size_t start = static_cast<size_t>(v.data() - all.data());
    return span{start, start + v.size()};
  };
  name_ = std::move(name);
  typ_ = at(ev.type);
  body_ = at(ev.payload);
}

// The lock is held through the translation, so concurrent callers make it once per chain, and
// later ones read the stored result, be it bytes or an error.
base::Result<EventBytes> wireEvent::payloadAt(const compat::Registry& registry, compat::Revision revision) {
  std::lock_guard g(mu_);
  if (err_) return base::Unexpected(err_);
  if (!located_) locate();
  if (name_.empty()) return encoded_;
  const compat::Chain* chain = nullptr;
  auto known = std::find_if(chains_.begin(), chains_.end(),
                            [&](const knownChain& c) { return c.registry == &registry && c.revision == revision; });
  if (known != chains_.end()) {
    chain = known->chain;
  } else {
    // A null chain is remembered like any other, so an event without changes costs one lookup per
    // registry and revision.
    chain = registry.Chain(revision, name_);
    chains_.push_back({&registry, revision, chain});
  }
  if (chain == nullptr) return encoded_;
  // Matched by chain, not by revision: revisions with the same chain pointer share one buffer.
  for (const auto& t : translations_) {
    if (t.chain != chain) continue;
    if (t.err) return base::Unexpected(t.err);
    return t.payload;
  }
  translations_.push_back(translate(registry, revision, chain));
  const auto& t = translations_.back();
  if (t.err) return base::Unexpected(t.err);
  return t.payload;
}

eventTranslation wireEvent::translate(const compat::Registry& registry, compat::Revision revision,
                                      const compat::Chain* chain) {
  const std::string_view all = *encoded_;
  const std::string_view rawType = all.substr(typ_.start, typ_.end - typ_.start);
  const std::string_view rawBody = all.substr(body_.start, body_.end - body_.start);
  compat::Message m{compat::KindEvent, name_, compat::MakeBody(std::string(rawBody))};
  auto got = registry.Downgrade(revision, m);
  if (got.error) return {chain, nullptr, got.error};

  std::string newType;
  std::string_view typeText = rawType;
  // An unchanged name keeps its raw spelling, escapes included; only a new one is written out and
  // quoted.
  if (got.message.Name != name_) {
    base::json::AppendString(newType, got.message.Name);
    typeText = newType;
  }
  // A translation that drops the body leaves the payload empty, which reads as {}.
  std::string_view bodyText = got.message.Body ? std::string_view(*got.message.Body) : std::string_view("{}");

  // Both values are replaced in place; everything around them is copied as
  // it was. The payload may come before the type in the envelope.
  struct piece {
    span at;
    std::string_view text;
  };
  piece first{typ_, typeText}, second{body_, bodyText};
  if (second.at.start < first.at.start) std::swap(first, second);
  // Worked out before anything is built: an encoding of 1048522 bytes whose body grows by one
  // gives 1048523, which is over the limit and ends as a stored error.
  const size_t size = all.size() - (first.at.end - first.at.start) - (second.at.end - second.at.start) +
                      first.text.size() + second.text.size();
  if (size > kMaxEventBytes) {
    return {chain, nullptr,
            base::Errorf("{}: {} is {} bytes at revision {}, limit is {}", compat::ErrMessageDoesNotExist, name_, size,
                         revision.value(), kMaxEventBytes)};
  }
  std::string out;
  out.reserve(size);
  out.append(all.substr(0, first.at.start));
  out.append(first.text);
  out.append(all.substr(first.at.end, second.at.start - first.at.end));
  out.append(second.text);
  out.append(all.substr(second.at.end));
  return {chain, std::make_shared<const std::string>(std::move(out)), {}};
}

}  // namespace internal::server
