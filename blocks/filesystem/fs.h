// The file-system creator, com.brindlewharf.fs: blocks that copy trees of
// files into and out of this machine, one tree per data stream.
//
// A client calls upload_begin or download_begin with a ref it chose
// ("upload:" or "download:" and a UUID) and gets a single-use ticket; the
// tree then travels as a tree stream over a "jov.data.bytes.v1" stream
// opened with that ticket. An upload is unpacked into a staging directory
// beside its destination and moved into place only once all of it arrived,
// so a stream that is cut, malformed or larger than announced leaves the
// destination as it was.
//
//   transfer   begun by a method, waiting for its stream (at most 16 per
//              block); given up after the ticket's lifetime, when its client
//              goes or the block closes; running once its stream claimed it.
//
// A failed transfer's entry and cause stay for its client to ask with
// transfer_error, since the close code alone cannot say which file it was
// and a remote server's log is out of reach. A block created with
// close_when_abandoned (jov cp's) closes itself once its creator is gone
// for good or a stream of it was lost and not resumed: the client that
// would have closed it cannot any more.
//
// Any client of the session may reach any file the server's account can:
// every admitted principal is the same person, and the working directory
// only anchors relative paths.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json/json.h"
#include "base/log.h"
#include "base/sync/clock.h"
#include "base/sync/context.h"
#include "blocks/filesystem/journal.h"
#include "blocks/filesystem/records.h"
#include "internal/jsonschema/schema.h"
#include "internal/treecopy/treecopy.h"
#include "sdk/apitypes/ids.h"
#include "sdk/block/actionqueue/actionqueue.h"
#include "sdk/block/api/spec.h"
#include "sdk/block/block.h"
#include "sdk/block/data/data.h"

namespace blocks::filesystem {

inline constexpr std::string_view kCreatorName = "com.brindlewharf.fs";
inline constexpr std::string_view kSubprotocol = "jov.data.bytes.v1";
inline constexpr int64_t kDefaultMinFreeBytes = int64_t(2) << 30;
inline constexpr int kMaxWaiting = 16;
inline constexpr size_t kKeptFailures = 16;

struct Options {
  std::string WorkingDir{};
  bool CloseWhenAbandoned{};

  JOV_JSON_FIELDS(field(&Options::WorkingDir, "working_dir", omitempty,
                        "The directory that relative paths in requests are resolved against: an absolute path, or "
                        "one starting with ~ for the home directory. On Windows, /C:/x means C:\\x, so the path "
                        "from a file:///C:/x URL can be sent unchanged. It must exist. It does not limit which "
                        "files the block can reach. Defaults to the home directory."),
                  field(&Options::CloseWhenAbandoned, "close_when_abandoned", omitempty,
                        "The block closes itself once the client that created it has gone for good, or once one "
                        "of its transfers loses its data connection and the connection does not come back in "
                        "time. For a block made for one copy, which nothing else uses."))
};

// The free bytes of the volume holding a path; tests inject their own.
using FreeBytesFunc = std::function<base::Result<uint64_t>(const std::string& path)>;

class Creator final : public sdk::block::Creator {
 public:
  std::string JournalDir;    // root of the staging journal; empty for none
  int64_t MinFreeBytes = 0;  // what an upload must leave free: 0 means 2 GiB, negative turns the check off
  base::Logger Logger;
  // For tests: the expiry timers' clock (default the system's) and the
  // free-space query (default diskfree::Bytes).
  base::Clock* Clock = nullptr;
  FreeBytesFunc FreeBytes;

  base::Result<std::shared_ptr<sdk::block::Block>> Create(const base::Context& ctx, std::string_view flavor,
                                                          const sdk::block::Options& options) override;
  sdk::block::CreatorInfo Describe() override;
  sdk::block::api::Descriptor DescribeAPI() override;
  sdk::block::Flavors Flavors() override;
  // A saved session brings no file-system block back.
  base::Result<std::shared_ptr<sdk::block::Block>> Restore(const base::Context& ctx, std::string_view flavor,
                                                           const sdk::block::Options& options,
                                                           sdk::fsx::ReadFS* saved) override;
};

// One client cannot have two transfers under one ref; two clients can.
struct transferKey {
  sdk::apitypes::ClientID client;
  std::string ref;
  auto operator<=>(const transferKey&) const = default;
};

struct transfer {
  transferKey key;
  bool upload = false;
  internal::treecopy::Dest dest;      // uploads
  std::string staging;                // uploads
  internal::treecopy::Totals limits;  // uploads: what was announced
  internal::treecopy::Plan plan;      // downloads
  // Guarded by the block's mu.
  bool started = false;
  base::Timer expiry;
};
using transferPtr = std::shared_ptr<transfer>;

class Block final : public sdk::block::APIProvider,
                    public sdk::block::DataProvider,
                    public sdk::block::Emitter,
                    public std::enable_shared_from_this<Block> {
 public:
  // Gives up every waiting transfer; running ones go on. Never fails.
  base::Error Close() override;
  // A client that disconnects loses its waiting transfers; a block that
  // closes when abandoned closes once the client that created it is gone.
  std::optional<sdk::block::action::Action> Event(const sdk::block::event::Event& ev) override;
  void SetEmitter(base::Chan<sdk::block::action::Action> ch) override { actions_.SetEmitter(ch); }
  base::Error Snapshot(const base::Context& ctx, sdk::fsx::CreateFS&) override { return ctx.Err(); }
  sdk::block::api::API API() override;
  base::Error Data(const base::Context& ctx, const sdk::block::data::Ref& ref,
                   sdk::block::data::Stream& stream) override;

  base::Result<UploadBeginResp> uploadBeginAPI(const base::Context& ctx, UploadBeginReq req);
  base::Result<DownloadBeginResp> downloadBeginAPI(const base::Context& ctx, DownloadBeginReq req);
  base::Result<TransferErrorResp> transferErrorAPI(const base::Context& ctx, TransferErrorReq req);

  const std::string& home() const { return home_; }
  const std::string& workingDir() const { return workingDir_; }
  int64_t minFreeBytes() const { return minFreeBytes_; }
  const journal& stagingJournal() const { return journal_; }
  // Transfers not yet claimed by a stream.
  int waiting() const;
  bool closesWhenAbandoned() const { return closeWhenAbandoned_; }

 private:
  friend class Creator;
  Block() = default;

  base::Result<sdk::apitypes::ClientID> checkBegin(const base::Context& ctx, const sdk::block::data::Ref& ref,
                                                   std::string_view prefix) const;
  base::Error checkRoom(const std::string& dir, int64_t size) const;
  base::Result<sdk::apitypes::DataConnectOutput> reserve(const base::Context& ctx, const transferPtr& t,
                                                         std::string_view subprotocol);
  base::Result<transferPtr> claim(const base::Context& ctx, const sdk::block::data::Ref& ref);
  base::Error receive(const base::Context& ctx, transfer& t, sdk::block::data::Stream& stream);
  base::Error send(const base::Context& ctx, transfer& t, sdk::block::data::Stream& stream);
  void release(const transferPtr& t);
  void releaseWaiting(const std::function<bool(const transfer&)>& test);
  void cleanUp(const transfer& t);
  // Keeps why a transfer failed for its client to ask (transfer_error).
  void noteFailure(const transferKey& key, const base::Error& err);
  // Asks the session to close this block, once.
  void closeSelf();

  std::string home_;
  std::string workingDir_;
  int64_t minFreeBytes_ = kDefaultMinFreeBytes;
  journal journal_;
  base::Logger logger_;
  base::Clock* clock_ = nullptr;
  FreeBytesFunc freeBytes_;

  // The client that created the block, when one did.
  sdk::apitypes::ClientID creator_;
  bool closeWhenAbandoned_ = false;
  sdk::block::actionqueue::Queue actions_;

  mutable std::mutex mu_;
  std::map<transferKey, transferPtr> transfers_;
  // The latest failures, oldest first, at most kKeptFailures.
  std::vector<std::pair<transferKey, std::string>> failures_;
  bool closed_ = false;
  bool closeAsked_ = false;
};

// The compiled table: upload_begin, download_begin and transfer_error, no
// events. A table
// that does not compile stops the program.
const sdk::block::api::Compiled<Block*>& MethodTable();

::internal::jsonschema::SchemaPtr OptionsSchema();
// PrepareFlavors makes the flavor's options schema now; otherwise the first
// session of the process makes it.
void PrepareFlavors();

}  // namespace blocks::filesystem
