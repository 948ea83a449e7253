// Block-state generations: each snapshot of a block is written into a fresh
// numbered directory, blocks/<uuid>/<n> below the store, synced whole, and
// becomes the block's saved state only in the transaction that records its
// number in the block's row.
//
//   auto gen = store->NewGeneration(ctx, blockID);
//   block->Snapshot(ctx, **gen);          // writes files through Create
//   if (auto err = (*gen)->Close()) ...   // seals: every file and directory synced
//   store->Write(ctx, [&](snapshot::Tx& tx) { return tx.CommitGeneration(ctx, *gen); });
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs/fd.h"
#include "sdk/apitypes/ids.h"
#include "internal/session/restore.h"
#include "sdk/fsx/fsx.h"

namespace internal::snapshot {

class Store;
class Tx;

inline constexpr base::Sentinel errGenerationClosed{"generation is closed"};
inline constexpr base::Sentinel errGenerationNotClosed{"generation is not closed"};
inline constexpr base::Sentinel errGenerationFinished{"generation was already committed or abandoned"};
inline constexpr base::Sentinel errOpenFiles{"generation closed with files still open"};
inline constexpr base::Sentinel ErrGenerationMissing{"committed generation is missing"};

enum class genState { genOpen = 0, genClosed = 1, genFinished = 2 };

class Generation final : public sdk::fsx::CreateFS, public std::enable_shared_from_this<Generation> {
 public:
  Generation(std::shared_ptr<Store> store, sdk::apitypes::BlockID block, int64_t number, std::string dir,
             base::Fd root);
  ~Generation() override;

  sdk::apitypes::BlockID BlockID() const { return blockID_; }
  int64_t Number() const { return number_; }

  // Create makes a file (and the directories above it) below the
  // generation; no name can lead outside it.
  base::Result<std::unique_ptr<sdk::fsx::WritableFile>> Create(std::string_view name) override;
  // Close seals the generation: every file and directory made is synced.
  // It gives the first error of the generation's files, or of the seal.
  base::Error Close();
  // Abandon throws away a generation that was not committed.
  base::Error Abandon();

 private:
  friend class Store;
  friend class Tx;
  friend class genFile;

  base::Error claim();
  base::Error remove();
  void fail(base::Error err);
  base::Error syncFiles();
  base::Error syncDirs();

  std::shared_ptr<Store> store_;
  sdk::apitypes::BlockID blockID_;
  int64_t number_;
  std::string dir_;

  std::mutex mu_;
  genState state_ = genState::genOpen;
  base::Fd root_;
  int64_t open_ = 0;
  std::set<std::string> dirs_{"."};
  std::set<std::string> files_;
  base::Error err_;
};

// parseGen: the generation number a directory name stands for, when it is
// one: a positive decimal written without sign or leading zeros.
std::pair<int64_t, bool> parseGen(std::string_view name);
// blockDirName: the block ID's UUID text, the name of its directory.
std::string blockDirName(const sdk::apitypes::BlockID& id);
// syncPath flushes a directory given by path.
base::Error syncPath(const std::string& path);

namespace detail {

// What a store does on disk, in order, for tests of the durability order.
enum class DiskEvent { kFileSync, kDirSync, kCommit, kRemoveDir };
struct DiskEventRecord {
  DiskEvent kind;
  std::string path;  // the file or directory; for a commit the database
};
// Off unless a test sets it; nullptr turns it off again.
void SetDiskObserver(std::function<void(const DiskEventRecord&)> observer);
// A named point at which the process kills itself (SIGKILL), for child
// processes of crash tests: "generation-write" (halfway through a file
// write), "after-seal", "after-commit" (before the old generation goes),
// "in-transaction" (after the body, before the commit). Empty: none.
void SetCrashPoint(std::string name);
// A pause before each commit, for kill tests that aim inside a write.
void SetCommitDelay(std::chrono::nanoseconds delay);

void observe(DiskEvent kind, const std::string& path);
void crashPoint(std::string_view name);
bool crashArmed();
std::chrono::nanoseconds commitDelay();

}  // namespace detail

}  // namespace internal::snapshot
