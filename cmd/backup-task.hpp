// The two users of the backup store: the start-up restore, which reads the chain
// back from the backup file into the chain's store (BlockCache) and makes its
// last block the head, and the backups, which append the chain to the file as
// it grows. SQLite blocks, so both run off the event loop: the restore on the
// start-up thread, the backups on threads of their own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "blockchain/chain.hpp"
#include "platform/metrics.hpp"

namespace cmd {

// The backup file, in the working directory.
inline constexpr const char* kBackupFile = "backup.db";

// What the backups and the restore did.
struct BackupStats {
  platform::Counter runs;
  platform::Counter failed_runs;  // the file could not be opened or written
  platform::Counter rows_written;
  platform::Histogram duration{platform::kDurationBounds};
  std::atomic<double> last_success{0};   // seconds since the epoch; 0 before the first
  std::atomic<uint64_t> head_height{0};  // of the newest head the file holds
  std::atomic<bool> failing{false};      // the last cycle failed
  std::atomic<double> restore_seconds{0};
  std::atomic<uint64_t> restore_rows_skipped{0};  // unreadable, or not linked to genesis
};

// Reads every block stored in `path` into the store of `chain` (BlockCache)
// and switches `chain` to the
// last one written, logging the outcome with the "[ Backup]" tag. Only blocks
// that link down to the genesis block, each one height above its parent, are
// stored; the others are left out and counted in a log line, and so are rows
// that do not convert into a block (a NULL, a timestamp that is not finite,
// text where a number belongs). The blocks it stores are marked as in the
// file (Block::InBackupFile). Never ends the process. Runs before any task
// that uses BlockCache or `chain` exists.
// `stats`, when given, keeps the restore's time and the rows it left out.
void RestoreFromBackup(const std::string& path, blockchain::Chain& chain,
                       BackupStats* stats = nullptr);

// What a 201 of the user service waits for: that the block holding the
// transaction is in the backup file, with every block below it.
class DurableBlocks {
 public:
  virtual ~DurableBlocks() = default;
  // Whether `block`, a block of the chain's store, and every block below it
  // are committed to the file. Safe from any thread.
  virtual bool Holds(const blockchain::Block& block) const = 0;
  // Asks for the next batch at once instead of at its grouped time: someone
  // waits for it. Safe from any thread.
  virtual void Hasten() = 0;
};

// The chain's backups to one file. The chain reaches the file as it grows: a
// thread of its own appends, soon after the head moves, the blocks of the chain
// that the file does not hold yet, oldest first, in one transaction (a batch).
// Batches are grouped to at most one per kBatchSpacing, each a moment
// (kBatchSettle) after the move that calls for it, unless Hasten asks for one
// sooner. Beside them a timed cycle runs every 600 seconds, and a last one
// at a stop signal; every kind of cycle is the same append, serialised with the
// others.
//
// What the file holds is known from the blocks themselves (their BackupMark):
// a batch walks down from the head to the first block already in the file, so
// after a switch to another branch it holds only the blocks that are new to
// the file. The restore marks what it reads.
//
// Batches log only a change of state: the first failure, with the "[ Backup]"
// tag and SQLite's text, and the first success after failures; a batch that
// fails is tried again after kRetrySpacing. Timed and stop cycles log their
// outcome each time. Safe for concurrent use.
class ChainBackup final : public DurableBlocks {
 public:
  // The spacing of batches while mining is steady: about one commit a second.
  static constexpr std::chrono::milliseconds kBatchSpacing{1000};
  // How long a batch waits after the move of the head that woke it, unless a
  // user waits for it: the commit's work then does not take a core at the
  // moment the new block is on its way to and through the other nodes (on a
  // machine shared with them, it made the slowest tenth of a block's arrivals
  // wait for it), and the moves of a branch switched block by block go as one
  // batch.
  static constexpr std::chrono::milliseconds kBatchSettle{50};
  // The spacing of tries while the file cannot be written.
  static constexpr std::chrono::milliseconds kRetrySpacing{1000};

  // Backups of `chain` to the file at `path`, batches `batch_spacing` apart;
  // nothing runs until Start or a cycle is asked for. `chain` and `stats`
  // outlive this.
  ChainBackup(std::string path, const blockchain::Chain& chain, BackupStats* stats = nullptr,
              std::chrono::milliseconds batch_spacing = kBatchSpacing);
  // Stops the threads that Start started.
  ~ChainBackup() override;
  ChainBackup(const ChainBackup&) = delete;
  ChainBackup& operator=(const ChainBackup&) = delete;

  // Starts following the head (a batch after each HeadMoved, grouped), and
  // when `timed` the 600-second cycles too. The first batch runs
  // kBatchSettle after the start.
  void Start(bool timed = true);

  // Tells the follower that the head moved; the chain's head-move observer.
  void HeadMoved();

  // Runs one cycle now, logging its outcome as a timed cycle does; returns
  // false when the file could not be opened or written.
  bool RunCycle();

  // Runs a batch now, as the follower runs one (logging only a change of
  // state); returns false when the file could not be opened or written.
  bool Flush();

  // Runs a last cycle and makes every later one do nothing.
  void RunLastCycle();

  bool Holds(const blockchain::Block& block) const override { return block.InBackupFile.IsSet(); }
  void Hasten() override;

  // Whether the last cycle failed.
  bool Failing() const;

 private:
  enum class Logging { kEveryOutcome, kChangesOnly };
  // Returns false when the file could not be opened or written.
  bool cycle(Logging logging);
  void count(std::chrono::steady_clock::time_point started, bool ok, size_t rows,
             uint32_t head_height);
  void followHead();
  void wake(bool hasten);

  const std::string path_;
  const blockchain::Chain& chain_;
  BackupStats* const stats_;
  const std::chrono::milliseconds batch_spacing_;

  // Held for a whole cycle, so that two never run at once (the second writer
  // would find the file locked); guards failing_ and closed_.
  mutable std::mutex cycle_mutex_;
  bool failing_ = false;
  bool closed_ = false;

  // Guards the three flags. `woken_` wakes the follower alone, and only when a
  // flag tells it something new; `stopped_` wakes the timed thread at the end.
  std::mutex wake_mutex_;
  std::condition_variable woken_;
  std::condition_variable stopped_;
  bool head_moved_ = false;
  bool hasten_ = false;
  bool stopping_ = false;
  std::thread follower_;
  std::thread timed_;
};

// One cycle on the file at `path`, as a timed cycle runs it. Exposed for tests.
void RunBackupCycle(const std::string& path, const blockchain::Chain& chain,
                    BackupStats* stats = nullptr);

// Blocks SIGTERM and SIGINT in the calling thread and in every thread it starts
// afterwards, so that only WaitForStopThenBackUp receives them. Call before any
// thread exists.
void BlockStopSignals();

// Waits for SIGTERM or SIGINT, runs `leave` (which tells the peers that the
// node goes), then the last cycle of `backups` so that a normal stop loses no
// block, and ends the process with exit status 0.
[[noreturn]] void WaitForStopThenBackUp(ChainBackup& backups, const std::function<void()>& leave);

}  // namespace cmd
