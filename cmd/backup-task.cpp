#include "cmd/backup-task.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "backup_db/backup_db.hpp"
#include "cmd/restore-plan.hpp"
#include "platform/clock.hpp"
#include "platform/fatal.hpp"
#include "platform/log.hpp"
#include "platform/spawn.hpp"

namespace cmd {

namespace {

constexpr std::chrono::seconds kBackupPeriod{600};

// Held for a whole cycle, so that the cycle of a stop never runs beside a timed
// one (the second writer would find the file locked and lose its batch).
std::mutex cycle_mutex;

// The blocks from the head down to (not including) the block `last_stored_uuid`,
// oldest first; down to and including the genesis block when the walk does not
// meet it. A chain of height h has h + 1 blocks, which bounds the walk even if a
// parent link were ever to lead back up.
std::vector<blockchain::BlockPtr> blocksAbove(const blockchain::BlockCacheMap& store,
                                              blockchain::BlockPtr head,
                                              uint64_t last_stored_uuid) {
  std::vector<blockchain::BlockPtr> batch;
  size_t most = size_t{head->Height} + 1;
  for (blockchain::BlockPtr current = std::move(head);
       current && current->UUID != last_stored_uuid && batch.size() < most;) {
    batch.push_back(current);
    auto parent = blockchain::Previous(store, *current);
    if (!parent.ok()) break;
    current = std::move(*parent);
  }
  std::reverse(batch.begin(), batch.end());
  return batch;
}

void writeCycle(const std::string& path, const blockchain::Chain& chain, BackupStats* stats) {
  const auto started = std::chrono::steady_clock::now();
  bool ok = false;
  size_t rows = 0;
  struct Counted {
    BackupStats* stats;
    const std::chrono::steady_clock::time_point& started;
    const bool& ok;
    const size_t& rows;
    ~Counted() {
      if (!stats) return;
      stats->runs.Add();
      stats->duration.Observe(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
      if (!ok) {
        stats->failed_runs.Add();
      } else {
        stats->rows_written.Add(rows);
        stats->last_success.store(platform::NowSeconds(), std::memory_order_relaxed);
      }
    }
  } counted{stats, started, ok, rows};
  auto db = backup_db::BackupDB::New(path);
  if (!db.ok()) {
    platform::Logf("[ Backup] 打开备份数据失败{}\n", db.error().message);
    return;
  }
  blockchain::BlockPtr head = chain.Head();
  auto last_uuid = db->GetLastBlockUUID();
  std::vector<blockchain::BlockPtr> batch =
      last_uuid.ok() ? blocksAbove(chain.Blocks(), head, *last_uuid) : chain.Snapshot();
  ok = true;
  if (!batch.empty()) {
    if (auto written = db->WriteBlocksToDB(batch); !written.ok()) {
      ok = false;
      platform::Logf("[ Backup] 写入备份数据库失败: {}\n", written.error().message);
    } else {
      rows = batch.size();
      platform::Logf("[ Backup] 成功备份区块到数据库, 共 {} 个区块\n", batch.size());
    }
  }
  (void)db->Close();
}

}  // namespace

void RestoreFromBackup(const std::string& path, blockchain::Chain& chain, BackupStats* stats) {
  const auto started = std::chrono::steady_clock::now();
  struct Timed {
    BackupStats* stats;
    std::chrono::steady_clock::time_point started;
    ~Timed() {
      if (!stats) return;
      stats->restore_seconds.store(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
  } timed{stats, started};
  auto db = backup_db::BackupDB::New(path);
  if (!db.ok()) {
    platform::Logf("[ Backup] 无法打开备份数据库: {}\n", db.error().message);
    return;
  }
  // A row that does not convert costs itself and the rows that link through
  // it, not the whole chain.
  auto read = db->ReadConvertibleBlocksFromDB();
  if (read.ok() && stats) stats->restore_rows_skipped += read->unconvertible_rows;
  if (read.ok() && read->unconvertible_rows > 0) {
    platform::Logf("[ Backup] 备份数据库中有 {} 行区块无法读取, 已忽略\n",
                   read->unconvertible_rows);
  }
  auto* rows = read.ok() ? &read->blocks : nullptr;
  if (!read.ok()) {
    platform::Logf("[ Backup] 无法从备份数据库读取区块: {}\n", read.error().message);
  } else if (rows->empty()) {
    platform::Log("[ Backup] 备份数据库中没有区块可供恢复\n");
  } else {
    RestorePlan plan = planRestore(*rows);
    if (stats) stats->restore_rows_skipped += plan.dropped_rows;
    if (plan.dropped_rows > 0) {
      platform::Logf("[ Backup] 备份数据库中有 {} 行区块无法连接到创世区块, 已忽略\n",
                     plan.dropped_rows);
    }
    uint64_t last_uuid = rows->back().UUID;
    size_t row_count = rows->size();
    std::optional<uint64_t> head_uuid;
    if (plan.head) head_uuid = (*rows)[*plan.head].UUID;
    // The table is sized once instead of doubling up to its size, and the blocks
    // stay where they were read, sharing one allocation and one reference count
    // instead of one of each per block (stored blocks are never freed anyway).
    blockchain::BlockCacheMap& store = chain.Blocks();
    store.Reserve(store.Size() + plan.store.size());
    auto restored = std::make_shared<const std::vector<blockchain::Block>>(std::move(*rows));
    for (size_t row : plan.store) {
      store.Store(blockchain::BlockPtr(restored, &(*restored)[row]));
    }
    if (head_uuid && chain.TrySwitchHead(*head_uuid)) {
      // The node opens with the owner index at the restored head.
      chain.WaitForOwnerIndex();
      blockchain::BlockPtr head = chain.Head();
      if (head->UUID != last_uuid) {
        platform::Logf("[ Backup] 最后备份的区块 UUID {} 无法连接到创世区块, 改用其中最高的区块\n",
                       last_uuid);
      }
      platform::Logf("[ Backup] 从备份数据库恢复区块, 共 {} 个区块，当前区块高度 {}, UUID {}\n",
                     row_count - plan.dropped_rows, head->Height, head->UUID);
    } else {
      platform::Log("[ Backup] 从备份数据库恢复区块失败\n");
    }
  }
  (void)db->Close();
}

void RunBackupCycle(const std::string& path, const blockchain::Chain& chain,
                    BackupStats* stats) {
  std::lock_guard lock(cycle_mutex);
  writeCycle(path, chain, stats);
}

void StartBackupTask(const blockchain::Chain& chain, BackupStats* stats) {
  std::thread([&chain, stats] {
    try {
      for (;;) {
        std::this_thread::sleep_for(kBackupPeriod);
        RunBackupCycle(kBackupFile, chain, stats);
      }
    } catch (...) {
      platform::TaskEnded("backup", platform::TaskLife::LifeLong, std::current_exception());
    }
  }).detach();
}

void BlockStopSignals() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
}

void WaitForStopThenBackUp(const blockchain::Chain& chain) {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  int signal_number = 0;
  while (sigwait(&stop_signals, &signal_number) != 0) {
  }
  platform::Log("[ Backup] 收到停止信号, 备份后退出\n");
  // The lock is kept to the end, so no timed cycle starts after this one.
  cycle_mutex.lock();
  writeCycle(kBackupFile, chain, nullptr);
  platform::EndProcess(0);
}

}  // namespace cmd
