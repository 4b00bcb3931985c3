// The two users of the backup store: the start-up restore, which reads the chain
// back from the backup file into the chain's store (BlockCache) and makes its last block the head,
// and the backup task, which every 600 seconds appends the blocks of the chain
// that are new since its last cycle. SQLite blocks, so both run off the event
// loop: the restore on the start-up thread, the task on a thread of its own.
#pragma once

#include <atomic>
#include <string>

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
  std::atomic<double> last_success{0};  // seconds since the epoch; 0 before the first
  std::atomic<double> restore_seconds{0};
  std::atomic<uint64_t> restore_rows_skipped{0};  // unreadable, or not linked to genesis
};

// Reads every block stored in `path` into the store of `chain` (BlockCache)
// and switches `chain` to the
// last one written, logging the outcome with the "[ Backup]" tag. Only blocks
// that link down to the genesis block, each one height above its parent, are
// stored; the others are left out and counted in a log line, and so are rows
// that do not convert into a block (a NULL, a timestamp that is not finite,
// text where a number belongs). Never ends the
// process. Runs before any task that uses BlockCache or `chain` exists.
// `stats`, when given, keeps the restore's time and the rows it left out.
void RestoreFromBackup(const std::string& path, blockchain::Chain& chain,
                       BackupStats* stats = nullptr);

// One cycle of the backup task: appends to `path` the blocks from the head of
// `chain` down to the last block stored (the whole chain when that one is not
// found or cannot be read), oldest first, and logs the outcome. Cycles are
// serialised: a cycle started while another runs waits for it. Safe to call
// from any thread.
// `stats`, when given, counts the cycle. Exposed for tests.
void RunBackupCycle(const std::string& path, const blockchain::Chain& chain,
                    BackupStats* stats = nullptr);

// Starts the backup task on a thread of its own: a cycle on kBackupFile every
// 600 seconds, the first 600 seconds from now. `chain` lives for the process.
void StartBackupTask(const blockchain::Chain& chain, BackupStats* stats = nullptr);

// Blocks SIGTERM and SIGINT in the calling thread and in every thread it starts
// afterwards, so that only WaitForStopThenBackUp receives them. Call before any
// thread exists.
void BlockStopSignals();

// Waits for SIGTERM or SIGINT, runs one backup cycle on kBackupFile so that a
// normal stop loses no block, and ends the process with exit status 0.
[[noreturn]] void WaitForStopThenBackUp(const blockchain::Chain& chain);

}  // namespace cmd
