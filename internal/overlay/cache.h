// A client's own copies of stored layers, and the changes it holds for them
// until it can send them.
//
// Per address the cache keeps the layer as the server last gave it (with
// the server's hash and the time of the copy), so the client can show it
// while the server is out of reach, and a held change: entries and removals
// to add, kept until Promote delivers them. Any number of tasks and
// processes may share one cache directory; changes to a held change are
// serialised by the lock file ".lock", copies and reads rely on whole-file
// replacement.
//
//   auto cache = overlay::NewCache(dir);
//   cache->Update(addr, [&](const overlay::Change& held) -> base::Result<overlay::Change> {
//     overlay::Change next = held;
//     next.Entries.push_back(entry);
//     return next;
//   });
//   cache->Promote(ctx, addr, [&](const base::Context& ctx, const overlay::Change& c) { return send(ctx, c); });
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/sync/context.h"
#include "base/time.h"
#include "internal/overlay/overlay.h"

namespace internal::overlay {

// A copy of a stored layer.
struct CachedLayer {
  RawLayer Layer;
  // What the server gave with the copy; never empty.
  overlay::Hash Hash;
  // When the copy was taken.
  base::Time Seen;
};

// What a client holds to add to a layer.
struct Change {
  std::vector<base::json::Raw> Entries;
  std::vector<base::json::Raw> Removals;
  bool empty() const { return Entries.empty() && Removals.empty(); }
  bool operator==(const Change&) const = default;
};

using EditFunc = std::function<base::Result<Change>(const Change& held)>;
using SendFunc = std::function<base::Error(const base::Context& ctx, const Change& held)>;

class Cache {
 public:
  explicit Cache(std::string dir);

  // The copy of the layer, or nullopt when there is none usable: a copy that
  // is damaged counts as none (the next Put replaces it).
  base::Result<std::optional<CachedLayer>> Get(const Address& a);
  // Keeps the layer's entries and removals with the server's hash. Takes no
  // lock: of two concurrent copies the last one stays.
  base::Error Put(const Address& a, const Hash& hash, const RawLayer& layer);
  // Replaces the held change with what edit makes of it; an error of edit
  // is given unchanged and nothing is written. An empty change leaves no
  // file.
  base::Error Update(const Address& a, const EditFunc& edit);
  // The held change; empty() when there is none.
  base::Result<Change> Held(const Address& a);
  // Sends the held change, without holding the lock while send runs, then
  // clears it unless it changed meanwhile (the newer change goes with a later
  // Promote). A failed send keeps it, and its error is given unchanged.
  base::Error Promote(const base::Context& ctx, const Address& a, const SendFunc& send);

  // The copies' time stamps; tests replace it.
  std::function<base::Time()> now = [] { return base::Now(); };

 private:
  struct heldFile {
    Change change;
    std::string bytes;
    bool exists = false;
  };
  std::string copyPath(const Address& a) const;
  std::string heldPath(const Address& a) const;
  // mu_, then the lock file; the function releases both, in reverse order.
  base::Result<std::function<void()>> lock();
  base::Result<heldFile> readHeld(const Address& a);
  base::Error writeHeld(const Address& a, const Change& change);

  const std::string dir_;
  std::mutex mu_;
};

// A cache over dir; nothing is made on disk before the first write.
std::shared_ptr<Cache> NewCache(std::string dir);

}  // namespace internal::overlay
