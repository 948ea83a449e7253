/*
 * Stores two files per address under one directory: a copy of the server's layer, and a change
 * waiting to be sent. Put overwrites the copy and Get reads it, both without a lock. Update reads
 * the held change, lets the caller edit it and writes it back under the lock, while Promote reads
 * and sends it unlocked and takes the lock just to clear it. A damaged copy counts as absent, but
 * a damaged held change is an error, so that unsent entries are not overwritten.
 */
#include "internal/overlay/cache.h"

#include <chrono>

#include "base/json/json.h"
#include "internal/overlay/storedfile.h"
#include "internal/processlock/processlock.h"

namespace internal::overlay {

namespace {

using base::json::Raw;

constexpr auto kCacheLockPoll = std::chrono::milliseconds(5);

// The copy's members beyond the layer file's: the server's hash, and the
// time of the copy. Anything short of both makes the copy unusable.
bool cacheCopyMembers(const storedFile& f, std::string& hash, base::Time& seen) {
  auto h = f.unknown.find("hash");
  auto s = f.unknown.find("seen");
  if (h == f.unknown.end() || s == f.unknown.end()) return false;
  // Looks at the first character so that null or a number is turned away before decoding; a string
  // is the one kind of JSON value that starts with a quote.
  if (base::json::TrimJSONSpace(h->second.text).substr(0, 1) != "\"") return false;
  if (base::json::Unmarshal(h->second.text, hash) || hash.empty()) return false;
  std::string text;
  if (base::json::TrimJSONSpace(s->second.text).substr(0, 1) != "\"") return false;
  if (base::json::Unmarshal(s->second.text, text)) return false;
  auto t = base::ParseRFC3339(text);
  if (!t) return false;
  seen = *t;
  return true;
}

std::string cacheJSONString(std::string_view s) {
  std::string out;
  base::json::AppendString(out, s);
  return out;
}

}  // namespace

Cache::Cache(std::string dir) : dir_(std::move(dir)) {}

std::shared_ptr<Cache> NewCache(std::string dir) { return std::make_shared<Cache>(std::move(dir)); }

std::string Cache::copyPath(const Address& a) const { return dir_ + "/" + layerFileName(a); }

std::string Cache::heldPath(const Address& a) const {
  std::string name = layerFileName(a);
  // For hosts/everywhere.json this drops the 5 characters of the ending, and the result is
  // hosts/everywhere.waiting.json; the cut relies on layerFileName giving that ending.
  name.resize(name.size() - std::string_view(".json").size());
  return dir_ + "/" + name + ".waiting.json";
}

base::Result<std::optional<CachedLayer>> Cache::Get(const Address& a) {
  if (base::Error err = a.Validate()) return base::Unexpected(err);
  const std::string path = copyPath(a);
  auto read = readFileIfExists(path);
  if (!read) return base::Unexpected(base::Errorf("read cached layer {}: {}", path, read.error()));
  if (!read->exists) return std::optional<CachedLayer>{};
  auto f = decodeStoredFile(path, read->bytes);
  if (!f) return std::optional<CachedLayer>{};
  CachedLayer out;
  if (!cacheCopyMembers(*f, out.Hash, out.Seen)) return std::optional<CachedLayer>{};
  // Name, scope and platform come from the address asked for, not from the file's content.
  out.Layer.Name = layerFileName(a);
  out.Layer.Scope = a.Scope;
  out.Layer.Platform = a.Platform;
  out.Layer.Origin = Origin::stored;
  out.Layer.Entries = std::move(f->entries);
  out.Layer.Removals = std::move(f->removals);
  return std::optional<CachedLayer>(std::move(out));
}

base::Error Cache::Put(const Address& a, const Hash& hash, const RawLayer& layer) {
  if (base::Error err = a.Validate()) return err;
  if (hash.empty()) return detailErrorf(ErrInvalidStoredLayer, "the cached layer " + layerFileName(a) + " has no hash");
  // Both lists are checked before anything is written, so invalid JSON in either leaves the
  // earlier copy in place.
  auto entries = compactAll(layer.Entries, "entries");
  if (!entries) return entries.error();
  auto removals = compactAll(layer.Removals, "removals");
  if (!removals) return removals.error();
  const std::map<std::string, Raw> members = {
      {"hash", Raw{cacheJSONString(hash)}},
      {"seen", Raw{cacheJSONString(now().UTC().FormatRFC3339Nano())}},
  };
  const std::string path = copyPath(a);
  if (base::Error err = writeFileAtomic(path, encodeStoredFile(*entries, *removals, members))) {
    return base::Errorf("write cached layer {}: {}", path, err);
  }
  return {};
}

base::Result<std::function<void()>> Cache::lock() {
  // Locked by hand because the lock must outlast this function; a failure below has to unlock it,
  // or the next caller would wait for ever.
  mu_.lock();
  // The background context means that waiting for another process has no deadline, not even the
  // one of Promote's context.
  auto held = processlock::Acquire(base::Background(), dir_ + "/.lock", kCacheLockPoll);
  if (!held) {
    mu_.unlock();
    return base::Unexpected(base::Errorf("lock cache {}: {}", dir_, held.error()));
  }
  // std::function needs a target that can be copied, so the lock object is shared instead of moved
  // into the lambda.
  auto file = std::make_shared<processlock::Lock>(std::move(*held));
  return std::function<void()>([this, file] {
    (void)file->Close();
    mu_.unlock();
  });
}

base::Result<Cache::heldFile> Cache::readHeld(const Address& a) {
  const std::string path = heldPath(a);
  auto read = readFileIfExists(path);
  if (!read) {
    return base::Unexpected(detailErrorf(ErrInvalidStoredLayerFile,
                                         "the held change " + path + " cannot be read: " + read.error().message()));
  }
  heldFile out;
  if (!read->exists) return out;
  auto f = decodeStoredFile(path, read->bytes);
  if (!f) return base::Unexpected(base::Errorf("the held change {}", f.error()));
  out.change.Entries = std::move(f->entries);
  out.change.Removals = std::move(f->removals);
  // Promote compares these bytes later to see whether the file changed during the send.
  out.bytes = std::move(read->bytes);
  out.exists = true;
  return out;
}

base::Error Cache::writeHeld(const Address& a, const Change& change) {
  const std::string path = heldPath(a);
  if (change.empty()) {
    if (base::Error err = removeIfExists(path)) return base::Errorf("remove held change {}: {}", path, err);
    return {};
  }
  if (base::Error err = writeFileAtomic(path, encodeStoredFile(change.Entries, change.Removals, {}))) {
    return base::Errorf("write held change {}: {}", path, err);
  }
  return {};
}

base::Error Cache::Update(const Address& a, const EditFunc& edit) {
  if (base::Error err = a.Validate()) return err;
  auto unlock = lock();
  if (!unlock) return unlock.error();
  // Unlocks on every return below. It must be declared after unlock, which it refers to, so that
  // it is destroyed first.
  struct releaser {
    std::function<void()>& f;
    ~releaser() { f(); }
  } release{*unlock};
  auto held = readHeld(a);
  if (!held) return held.error();
  // edit runs under the lock, so calling Update on the same Cache from it would lock mu_ twice.
  auto next = edit(held->change);
  if (!next) return next.error();
  auto entries = compactAll(next->Entries, "entries");
  if (!entries) return entries.error();
  auto removals = compactAll(next->Removals, "removals");
  if (!removals) return removals.error();
  return writeHeld(a, Change{std::move(*entries), std::move(*removals)});
}

base::Result<Change> Cache::Held(const Address& a) {
  if (base::Error err = a.Validate()) return base::Unexpected(err);
  auto held = readHeld(a);
  if (!held) return base::Unexpected(held.error());
  return std::move(held->change);
}

base::Error Cache::Promote(const base::Context& ctx, const Address& a, const SendFunc& send) {
  if (base::Error err = a.Validate()) return err;
  auto held = readHeld(a);
  if (!held) return held.error();
  // Asked before the context, so with nothing held an ended context is no error.
  if (held->change.empty()) return {};
  if (ctx.IsDone()) return ctx.Err();
  if (base::Error err = send(ctx, held->change)) return err;
  // From here on a failure can leave a change that was already sent, and a later Promote may then
  // send it again.
  auto unlock = lock();
  if (!unlock) return base::Errorf("sent the held change, but cannot clear it: {}", unlock.error());
  struct releaser {
    std::function<void()>& f;
    ~releaser() { f(); }
  } release{*unlock};
  const std::string path = heldPath(a);
  // Read again under the lock, so that no Update can write between the comparison and the removal.
  auto now = readFileIfExists(path);
  if (!now) return base::Errorf("sent the held change, but cannot read {} to clear it: {}", path, now.error());
  // Bytes that differ mean the change was edited while it was being sent:
  // the newer change stays for a later Promote.
  if (now->exists && now->bytes == held->bytes) {
    if (base::Error err = removeIfExists(path)) {
      return base::Errorf("sent the held change, but cannot remove {}: {}", path, err);
    }
  }
  return {};
}

}  // namespace internal::overlay
