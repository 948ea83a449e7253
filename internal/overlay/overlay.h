// The shared vocabulary of configuration layers: the scope and origin of a
// layer, the address under which a layer is stored, where one entry came
// from, the generic layer of entries and removals, the error convention, and
// the store of layers that outlive the configuration script.
//
// Failures carry one of four sentinels, tested by identity through any
// wrapping; the message is the specific one alone:
//
//   if (base::Is(err, overlay::ErrStoredLayerTooLarge)) ...
//   if (auto* stale = base::As<overlay::StaleError>(err)) retryFrom(stale->Current);
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "sdk/apitypes/config.h"

namespace internal::overlay {

// How widely a layer applies; a greater value is more specific.
enum class Scope : uint8_t { base = 0, everywhere = 1, platform = 2, device = 3 };
// Where a layer came from.
enum class Origin : uint8_t { file = 0, stored = 1, client = 2 };

// "base", "everywhere", ...; "scope(9)" for a value without a name.
std::string String(Scope s);
// "file", "stored", "client"; "origin(9)" for a value without a name.
std::string String(Origin o);

inline constexpr base::Sentinel ErrInvalidStoredLayerAddress{"invalid stored layer address"};
inline constexpr base::Sentinel ErrInvalidStoredLayerFile{"invalid stored layer file"};
inline constexpr base::Sentinel ErrInvalidStoredLayer{"invalid stored layer"};
inline constexpr base::Sentinel ErrStoredLayerTooLarge{"stored layer too large"};

// One of the sentinels with a message of its own: it reads as the message
// alone and unwraps to the sentinel.
class detailError final : public base::ErrorNode {
 public:
  detailError(base::Error sentinel, std::string msg) : sentinel_{std::move(sentinel)}, msg_(std::move(msg)) {}
  std::string message() const override { return msg_; }
  std::span<const base::Error> causes() const override { return std::span<const base::Error>(sentinel_, 1); }

 private:
  base::Error sentinel_[1];
  std::string msg_;
};
base::Error detailErrorf(const base::Error& sentinel, std::string msg);

// The name under which a layer is stored.
struct Address {
  std::string Kind;  // also the folder of its files
  overlay::Scope Scope = overlay::Scope::base;
  std::string Platform;  // for scope platform only

  // Nothing when the address can be stored; else a detailError with
  // ErrInvalidStoredLayerAddress.
  base::Error Validate() const;

  bool operator==(const Address&) const = default;
  auto operator<=>(const Address&) const = default;
};

// The address of the server's host list: kind hosts, scope everywhere.
const Address& HostsAddress();

// The file name of a layer inside its store, with "/" between folder and
// file: hosts/everywhere.json, hosts/platform-linux.json. Also the name of
// the layer the store gives out.
std::string layerFileName(const Address& a);

// Where one configuration entry came from.
struct Source {
  std::string File;
  int64_t Line = 0;

  bool IsZero() const { return File.empty() && Line == 0; }
  // "", "init.lua", "init.lua:22", ":3".
  std::string String() const;
  bool operator==(const Source&) const = default;
};

// One layer of configuration: entries set, removals take values of lower
// layers away.
template <class E, class R>
struct Layer {
  std::string Name;
  overlay::Scope Scope = overlay::Scope::base;
  overlay::Origin Origin = overlay::Origin::file;
  std::string Platform;
  bool Silent = false;
  std::vector<E> Entries;
  std::vector<R> Removals;
  std::vector<::sdk::apitypes::ConfigDiagnostic> Diagnostics;
};

// A stored layer: every entry and removal one JSON value, kept as written.
using RawLayer = Layer<base::json::Raw, base::json::Raw>;

// The lower-case hex SHA-256 of a layer file's bytes; a layer without a file
// has the hash of no bytes. An empty Hash given to Put asks for no check.
using Hash = std::string;
Hash HashBytes(std::string_view bytes);

// A Put whose expected hash the file no longer has.
class StaleError final : public base::ErrorNode {
 public:
  explicit StaleError(Hash current) : Current(std::move(current)) {}
  std::string message() const override {
    return "stored layer changed since it was read, and its hash is now " + Current;
  }
  Hash Current;
};

struct StoredLayer {
  Hash hash;
  RawLayer layer;
};

// One stored layer as List reports it.
struct Listing {
  overlay::Address Address;
  overlay::Hash Hash;
  bool operator==(const Listing&) const = default;
};

using SubscriberFunc = std::function<void(const Address&, const Hash&)>;

// The stored layers, one file per address under one directory. Safe for
// any number of tasks at once.
class Store {
 public:
  virtual ~Store() = default;
  // The layer and the hash of its file; a missing file gives an empty layer
  // and the hash of no bytes. Tells the subscribers when the file's hash
  // differs from the one this store last saw.
  virtual base::Result<StoredLayer> Get(const Address& a) = 0;
  // Writes the layer's entries and removals when the file still has the
  // expected hash (StaleError otherwise); nothing when the bytes would not
  // change. The subscribers hear of a change after the store's lock is
  // released, on the caller's task.
  virtual base::Result<Hash> Put(const Address& a, const Hash& expected, const RawLayer& layer) = 0;
  // Every stored layer with the hash of its file, by kind, scope and
  // platform. Files it cannot read are left out.
  virtual base::Result<std::vector<Listing>> List() = 0;
  // fn is called for every changed layer with its new hash; the returned
  // function ends the subscription (a second call does nothing).
  virtual std::function<void()> Subscribe(SubscriberFunc fn) = 0;
};

// The size limit of an encoded layer file; a file of exactly this size is
// allowed.
inline constexpr size_t kMaxStoredLayerBytes = 1 << 20;

// The store over the layer files under dir, one folder per kind. Nothing is
// made on disk before the first write. Another process may write the same
// folder; its changes show up as stale writes and as announced changes.
std::shared_ptr<Store> NewStore(std::string dir);

}  // namespace internal::overlay
