// Fakes of the layered store and of the host-list rules, for the host list
// methods' tests.
//
// FakeStore keeps its files in memory, in the stored layer file format, with
// real SHA-256 hashes, the 1 MiB limit, and subscribers called after its
// lock is released. Its hooks change a file behind its back (as another
// process would) and fail writes.
//
// FakeHostsLibrary follows the simplest form of the host rules: exact member
// names, a label check, a new time-ordered ID, "source" dropped, stored
// hosts replacing declared ones, removals hiding them, later labels dropped.
// Two texts are the same host when they are equal byte for byte once
// compacted and without "updated_at".
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/hosts/hosts.h"
#include "internal/overlay/overlay.h"

namespace internal::server::servertest {

namespace apitypes = ::sdk::apitypes;

class FakeStore final : public overlay::Store {
 public:
  base::Result<overlay::StoredLayer> Get(const overlay::Address& a) override;
  base::Result<overlay::Hash> Put(const overlay::Address& a, const overlay::Hash& expected,
                                  const overlay::RawLayer& layer) override;
  std::function<void()> Subscribe(overlay::SubscriberFunc fn) override;
  // The host-list methods never list the store.
  base::Result<std::vector<overlay::Listing>> List() override { return std::vector<overlay::Listing>{}; }

  // A file's bytes (empty: no file), and setting them as another process
  // would: the store notices on its next read.
  std::string file(const overlay::Address& a) const;
  void setFile(const overlay::Address& a, std::string bytes);

  // Runs under the store's lock before every read of a file; it may change
  // the bytes (an empty text means no file). Set while the server's tasks
  // read, so under the lock too.
  using readHook = std::function<void(const overlay::Address&, std::string& bytes, bool& exists)>;
  void setBeforeRead(readHook hook);
  bool hasBeforeRead() const;
  // Refuses the next writes with err while it is set.
  void setWriteErr(base::Error err);

  std::atomic<int> puts{0};    // Put calls
  std::atomic<int> writes{0};  // files written

  // The file as the store writes it.
  static std::string encode(const overlay::RawLayer& layer);

 private:
  struct change {
    overlay::Address addr;
    overlay::Hash hash;
  };
  base::Result<std::pair<std::string, bool>> readLocked(const overlay::Address& a);
  void observeLocked(const overlay::Address& a, const overlay::Hash& h, std::vector<change>& changes);
  void notify(const std::vector<change>& changes);

  mutable std::mutex mu_;
  readHook beforeRead_;
  base::Error writeErr_;
  std::map<overlay::Address, std::string> files_;
  std::map<overlay::Address, overlay::Hash> seen_;
  std::vector<std::shared_ptr<overlay::SubscriberFunc>> subs_;
};

class FakeHostsLibrary final : public hosts::Library {
 public:
  hosts::Declared NewDeclared(std::span<const hosts::Declaration> declarations,
                              const hosts::CheckEndpointFunc& check) const override;
  base::Result<hosts::Entry> NewEntry(std::string_view raw, const hosts::CheckEndpointFunc& check) const override;
  base::Result<hosts::CombineResult> Combine(const hosts::Declared& declared,
                                             const overlay::RawLayer& stored) const override;
  base::Error CheckLabel(std::span<const hosts::Entry> list, const hosts::Entry& entry) const override;
  base::Result<hosts::PutResult> Put(const overlay::RawLayer& layer, const hosts::Entry& entry,
                                     base::Time now) const override;
  base::Result<hosts::LayerChange> Remove(const overlay::RawLayer& layer,
                                          const apitypes::HostRecordID& id) const override;
  base::Result<hosts::LayerChange> Hide(const overlay::RawLayer& layer,
                                        const apitypes::HostRecordID& id) const override;

  // The ID of a host declared without one.
  static apitypes::HostRecordID DeclaredID(std::string_view label);
};

}  // namespace internal::server::servertest
