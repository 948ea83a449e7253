// The file-backed store of layers.
//
// One mutex serialises this store's file work, so its own read-compare-write
// cycles never interleave; other processes are not locked out, and what they
// change shows up as a hash this store has not seen: a stale Put, and an
// announcement to the subscribers.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "base/fs/files.h"
#include "internal/overlay/overlay.h"
#include "internal/overlay/storedfile.h"

namespace internal::overlay {

namespace {

using base::json::Raw;

// The entries of a directory, "." and ".." left out.
base::Result<std::vector<std::string>> storeDirNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return base::Unexpected(base::MakePathError("open", dir, errno));
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart, so it is
  // cleared before the loop.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  // Saved before closedir, which may overwrite errno.
  const int e = errno;
  ::closedir(d);
  if (e != 0) return base::Unexpected(base::MakePathError("readdirent", dir, e));
  return names;
}

// stat follows links, so a link to a folder counts as one; a path that cannot be examined counts
// as no folder.
bool storeIsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class fileStore final : public Store, public std::enable_shared_from_this<fileStore> {
 public:
  explicit fileStore(std::string dir) : dir_(std::move(dir)) {}

  base::Result<StoredLayer> Get(const Address& a) override;
  base::Result<Hash> Put(const Address& a, const Hash& expected, const RawLayer& layer) override;
  base::Result<std::vector<Listing>> List() override;
  std::function<void()> Subscribe(SubscriberFunc fn) override;

 private:
  // Collected while mu_ is held and handed to notify once it is released.
  struct change {
    Address addr;
    Hash hash;
  };

  std::string path(const Address& a) const { return dir_ + "/" + layerFileName(a); }
  // Methods ending in Locked expect the caller to hold mu_; notify takes it itself and must be
  // called without it.
  base::Result<fileContent> readLocked(const Address& a);
  void observeLocked(const Address& a, const Hash& h, std::vector<change>& changes);
  base::Result<Hash> putLocked(const Address& a, const Hash& expected, const std::vector<Raw>& entries,
                               const std::vector<Raw>& removals, std::vector<change>& changes);
  void notify(const std::vector<change>& changes);

  const std::string dir_;
  std::mutex mu_;
  // The last hash seen for each address, guarded by mu_ like subs_. It lives in memory, so a new
  // store starts with nothing seen.
  std::map<Address, Hash> seen_;
  // Handles, so that one function subscribed twice is two subscriptions.
  std::vector<std::shared_ptr<SubscriberFunc>> subs_;
};

base::Result<fileContent> fileStore::readLocked(const Address& a) {
  auto got = readFileIfExists(path(a));
  if (!got) {
    return base::Unexpected(
        detailErrorf(ErrInvalidStoredLayerFile, layerFileName(a) + " cannot be read: " + got.error().message()));
  }
  return got;
}

// The first sight of an address is recorded in silence, as there is nothing to compare it with.
// After that, hashes h1, h1, h2 queue one change, for h2.
void fileStore::observeLocked(const Address& a, const Hash& h, std::vector<change>& changes) {
  auto [it, first] = seen_.try_emplace(a, h);
  if (!first && it->second != h) {
    it->second = h;
    changes.push_back({a, h});
  }
}

void fileStore::notify(const std::vector<change>& changes) {
  if (changes.empty()) return;
  std::vector<std::shared_ptr<SubscriberFunc>> subs;
  {
    std::lock_guard l(mu_);
    // Copied so that the functions run without the lock: a subscriber may call the store or cancel
    // itself, which would deadlock on a held std::mutex. One cancelled after this copy still hears
    // the current round.
    subs = subs_;
  }
  for (const auto& c : changes) {
    for (const auto& s : subs) (*s)(c.addr, c.hash);
  }
}

base::Result<StoredLayer> fileStore::Get(const Address& a) {
  if (base::Error err = a.Validate()) return base::Unexpected(err);
  std::vector<change> changes;
  base::Result<fileContent> read;
  StoredLayer out;
  {
    std::lock_guard l(mu_);
    read = readLocked(a);
    if (read) {
      out.hash = HashBytes(read->bytes);
      observeLocked(a, out.hash, changes);
    }
  }
  // Comes before the error returns and the decoding, so a changed file is announced even when it
  // does not decode.
  notify(changes);
  if (!read) return base::Unexpected(read.error());
  out.layer.Name = layerFileName(a);
  out.layer.Scope = a.Scope;
  out.layer.Platform = a.Platform;
  out.layer.Origin = Origin::stored;
  // A missing file is an empty layer, not an error, and its hash can serve as the expected one in
  // a first Put.
  if (!read->exists) return out;
  auto f = decodeStoredFile(out.layer.Name, read->bytes);
  if (!f) return base::Unexpected(f.error());
  out.layer.Entries = std::move(f->entries);
  out.layer.Removals = std::move(f->removals);
  return out;
}

base::Result<Hash> fileStore::Put(const Address& a, const Hash& expected, const RawLayer& layer) {
  if (base::Error err = a.Validate()) return base::Unexpected(err);
  // Done before the lock and before the file is looked at, so invalid JSON leaves the disk
  // untouched. Compacting also makes " 1 " and "1" the same entry, which the unchanged check in
  // putLocked relies on.
  auto entries = compactAll(layer.Entries, "entries");
  if (!entries) return base::Unexpected(entries.error());
  auto removals = compactAll(layer.Removals, "removals");
  if (!removals) return base::Unexpected(removals.error());
  std::vector<change> changes;
  base::Result<Hash> result;
  {
    std::lock_guard l(mu_);
    result = putLocked(a, expected, *entries, *removals, changes);
  }
  // Runs on failure too: a stale Put has still noticed someone else's change.
  notify(changes);
  return result;
}

base::Result<Hash> fileStore::putLocked(const Address& a, const Hash& expected, const std::vector<Raw>& entries,
                                        const std::vector<Raw>& removals, std::vector<change>& changes) {
  auto read = readLocked(a);
  if (!read) return base::Unexpected(read.error());
  const Hash current = HashBytes(read->bytes);
  observeLocked(a, current, changes);
  // An empty expected hash skips the comparison and accepts whatever the file holds. The error
  // carries the current hash.
  if (!expected.empty() && expected != current) return base::Unexpected(base::MakeError<StaleError>(current));
  const std::string name = layerFileName(a);
  std::map<std::string, Raw> others;
  if (read->exists) {
    // A file that does not decode is never overwritten: what it holds is
    // for a person to repair.
    auto got = decodeStoredOthers(name, read->bytes);
    if (!got) return base::Unexpected(got.error());
    others = std::move(*got);
  }
  std::string bytes = encodeStoredFile(entries, removals, others);
  // Exactly the limit is allowed. The check comes before the write, so the old file stays as it
  // was.
  if (bytes.size() > kMaxStoredLayerBytes) {
    return base::Unexpected(detailErrorf(ErrStoredLayerTooLarge, name + " would be " + std::to_string(bytes.size()) +
                                                                     " bytes, which is more than the limit of " +
                                                                     std::to_string(kMaxStoredLayerBytes)));
  }
  if (read->exists && bytes == read->bytes) return current;
  if (base::Error err = writeFileAtomic(path(a), bytes)) return base::Unexpected(base::Errorf("write {}: {}", name, err));
  Hash next = HashBytes(bytes);
  // Recorded here so that the next read does not take this store's own write for an outside
  // change. The write is queued behind a change noticed above, so subscribers hear the two in
  // order.
  seen_[a] = next;
  changes.push_back({a, next});
  return next;
}

// Walks the files that are there and hashes them without decoding, so a damaged layer is listed
// too. A deleted layer is not visited; its disappearance is noticed by a Get or Put of its
// address.
base::Result<std::vector<Listing>> fileStore::List() {
  std::vector<change> changes;
  std::vector<Listing> out;
  base::Error failed;
  {
    std::lock_guard l(mu_);
    auto kinds = storeDirNames(dir_);
    if (!kinds) {
      // A store folder that does not exist yet is an empty store; other failures are returned.
      if (base::ErrnoOf(kinds.error()) != ENOENT) failed = kinds.error();
    } else {
      for (const auto& kind : *kinds) {
        const std::string folder = dir_ + "/" + kind;
        if (!storeIsDir(folder)) continue;
        auto files = storeDirNames(folder);
        if (!files) continue;
        for (const auto& file : *files) {
          auto a = parseLayerFileName(kind, file);
          if (!a) continue;
          auto read = readFileIfExists(folder + "/" + file);
          if (!read || !read->exists) continue;
          Hash h = HashBytes(read->bytes);
          observeLocked(*a, h, changes);
          // The address is moved from here, so observeLocked has to come first.
          out.push_back({std::move(*a), std::move(h)});
        }
      }
    }
  }
  notify(changes);
  if (failed) return base::Unexpected(failed);
  std::sort(out.begin(), out.end(), [](const Listing& x, const Listing& y) { return x.Address < y.Address; });
  return out;
}

std::function<void()> fileStore::Subscribe(SubscriberFunc fn) {
  auto handle = std::make_shared<SubscriberFunc>(std::move(fn));
  {
    std::lock_guard l(mu_);
    subs_.push_back(handle);
  }
  // The weak pointer lets a cancel outlive the store without keeping it alive. The handle is
  // matched by pointer, so a second call finds nothing to erase.
  return [weak = weak_from_this(), handle] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard l(self->mu_);
    auto it = std::find(self->subs_.begin(), self->subs_.end(), handle);
    if (it != self->subs_.end()) self->subs_.erase(it);
  };
}

}  // namespace

// The store has to be owned by a shared_ptr: without one, weak_from_this is empty and cancels
// would do nothing.
std::shared_ptr<Store> NewStore(std::string dir) { return std::make_shared<fileStore>(std::move(dir)); }

}  // namespace internal::overlay
