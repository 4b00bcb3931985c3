#include "cmd/backup-task.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "backup_db/backup_db.hpp"
#include "blockchain/owner-index.hpp"
#include "cmd/restore-plan.hpp"
#include "platform/clock.hpp"
#include "platform/fatal.hpp"
#include "platform/log.hpp"
#include "platform/spawn.hpp"

namespace cmd {

namespace {

constexpr std::chrono::seconds kBackupPeriod{600};

// The blocks from the head down to (not including) the first block that the
// file holds, oldest first; down to and including the genesis block when none
// is held. A chain of height h has h + 1 blocks, which bounds the walk even if
// a parent link were ever to lead back up.
std::vector<blockchain::BlockPtr> blocksNotInFile(const blockchain::BlockCacheMap& store,
                                                  blockchain::BlockPtr head) {
  std::vector<blockchain::BlockPtr> batch;
  size_t most = size_t{head->Height} + 1;
  for (blockchain::BlockPtr current = std::move(head);
       current && !current->InBackupFile.IsSet() && batch.size() < most;) {
    batch.push_back(current);
    auto parent = blockchain::Previous(store, *current);
    if (!parent.ok()) break;
    current = std::move(*parent);
  }
  std::reverse(batch.begin(), batch.end());
  return batch;
}

}  // namespace

ChainBackup::ChainBackup(std::string path, const blockchain::Chain& chain, BackupStats* stats,
                         std::chrono::milliseconds batch_spacing)
    : path_(std::move(path)), chain_(chain), stats_(stats), batch_spacing_(batch_spacing) {}

ChainBackup::~ChainBackup() {
  {
    std::lock_guard lock(wake_mutex_);
    stopping_ = true;
  }
  woken_.notify_all();
  stopped_.notify_all();
  if (follower_.joinable()) follower_.join();
  if (timed_.joinable()) timed_.join();
}

void ChainBackup::Start(bool timed) {
  follower_ = std::thread([this] {
    try {
      followHead();
    } catch (...) {
      platform::TaskEnded("backup", platform::TaskLife::LifeLong, std::current_exception());
    }
  });
  if (!timed) return;
  timed_ = std::thread([this] {
    try {
      std::unique_lock lock(wake_mutex_);
      while (!stopped_.wait_for(lock, kBackupPeriod, [this] { return stopping_; })) {
        lock.unlock();
        RunCycle();
        lock.lock();
      }
    } catch (...) {
      platform::TaskEnded("backup", platform::TaskLife::LifeLong, std::current_exception());
    }
  });
  // Whatever joined the chain before the start goes to the file at once.
  wake(false);
}

void ChainBackup::wake(bool hasten) {
  bool news;
  {
    std::lock_guard lock(wake_mutex_);
    // While a batch is due anyway, another move of the head changes nothing
    // for the follower: it is not woken for it.
    news = !head_moved_ || (hasten && !hasten_);
    head_moved_ = true;
    hasten_ = hasten_ || hasten;
  }
  if (news) woken_.notify_one();
}

void ChainBackup::HeadMoved() { wake(false); }

void ChainBackup::Hasten() { wake(true); }

bool ChainBackup::Failing() const {
  std::lock_guard lock(cycle_mutex_);
  return failing_;
}

void ChainBackup::followHead() {
  using Clock = std::chrono::steady_clock;
  Clock::time_point last_batch = Clock::now() - batch_spacing_;
  std::unique_lock lock(wake_mutex_);
  for (;;) {
    woken_.wait(lock, [this] { return stopping_ || head_moved_; });
    if (stopping_) return;
    // Batches are grouped: one per kBatchSpacing while the head moves, each
    // kBatchSettle after the move that woke it at the soonest; sooner when a
    // user waits, but no sooner while the file cannot be written.
    lock.unlock();
    bool failing = Failing();
    lock.lock();
    auto due = std::max(last_batch + (failing ? kRetrySpacing : batch_spacing_),
                        Clock::now() + kBatchSettle);
    woken_.wait_until(lock, due, [&] { return stopping_ || (hasten_ && !failing); });
    if (stopping_) return;
    head_moved_ = hasten_ = false;
    lock.unlock();
    last_batch = Clock::now();
    bool ok = Flush();
    lock.lock();
    // A failed batch is tried again.
    if (!ok) head_moved_ = true;
  }
}

bool ChainBackup::RunCycle() { return cycle(Logging::kEveryOutcome); }

bool ChainBackup::Flush() { return cycle(Logging::kChangesOnly); }

void ChainBackup::RunLastCycle() {
  cycle(Logging::kEveryOutcome);
  std::lock_guard lock(cycle_mutex_);
  closed_ = true;
}

void ChainBackup::count(std::chrono::steady_clock::time_point started, bool ok, size_t rows,
                        uint32_t head_height) {
  if (!stats_) return;
  stats_->runs.Add();
  stats_->duration.Observe(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  stats_->failing = !ok;
  if (!ok) {
    stats_->failed_runs.Add();
    return;
  }
  stats_->rows_written.Add(rows);
  stats_->last_success.store(platform::NowSeconds(), std::memory_order_relaxed);
  stats_->head_height.store(head_height, std::memory_order_relaxed);
}

bool ChainBackup::cycle(Logging logging) {
  std::lock_guard cycle_lock(cycle_mutex_);
  if (closed_) return true;
  const auto started = std::chrono::steady_clock::now();
  const bool every_outcome = logging == Logging::kEveryOutcome;
  // Logs a failure the first time, or every time for a timed cycle.
  auto failed = [&](std::string_view text) {
    if (every_outcome || !failing_) platform::Log(text);
    failing_ = true;
    count(started, false, 0, 0);
    return false;
  };
  auto db = backup_db::BackupDB::New(path_);
  if (!db.ok()) return failed(fmt::format("[ Backup] 打开备份数据失败{}\n", db.error().message));
  blockchain::BlockPtr head = chain_.Head();
  std::vector<blockchain::BlockPtr> batch = blocksNotInFile(chain_.Blocks(), head);
  if (!batch.empty()) {
    if (auto written = db->WriteBlocksToDB(batch); !written.ok()) {
      return failed(fmt::format("[ Backup] 写入备份数据库失败: {}\n", written.error().message));
    }
    for (const blockchain::BlockPtr& block : batch) block->InBackupFile.Set();
    if (every_outcome) {
      platform::Logf("[ Backup] 成功备份区块到数据库, 共 {} 个区块\n", batch.size());
    } else if (failing_) {
      platform::Logf("[ Backup] 备份数据库重新可写, 已补写 {} 个区块\n", batch.size());
    }
  } else if (failing_ && !every_outcome) {
    platform::Log("[ Backup] 备份数据库重新可写\n");
  }
  (void)db->Close();
  failing_ = false;
  count(started, true, batch.size(), head->Height);
  return true;
}

namespace {

// Hands the rows of a read from the reading thread to the one that stores
// them: each offer is every row read so far.
class RowFeed {
 public:
  void Offer(std::span<const blockchain::Block> rows) {
    {
      std::lock_guard lock(mu_);
      rows_ = rows;
    }
    changed_.notify_one();
  }

  // No more offers: Follow returns once it has taken the last one.
  void End() {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    changed_.notify_one();
  }

  // Calls `take` with each offer that holds rows not yet taken, until End.
  void Follow(const std::function<void(std::span<const blockchain::Block>)>& take) {
    size_t taken = 0;
    for (;;) {
      std::span<const blockchain::Block> rows;
      {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [&] { return rows_.size() > taken || ended_; });
        if (rows_.size() == taken) return;
        rows = rows_;
      }
      take(rows);
      taken = rows.size();
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::span<const blockchain::Block> rows_;
  bool ended_ = false;
};

// Stores the linked rows of `rows` as `plan` says, leaving out the others, and
// returns the owner index of the plan's head. `rows` stay where the stored
// blocks point.
blockchain::OwnerIndex storeAsPlanned(std::vector<blockchain::Block>& rows, RestorePlan& plan,
                                      const std::shared_ptr<const void>& rows_owner,
                                      blockchain::BlockCacheMap& store) {
  // Only the blocks stored are kept: rows that name a block again, or that do
  // not link, cost nothing once the restore is done.
  if (plan.store.size() < rows.size()) {
    std::vector<size_t> moved_to(rows.size());
    size_t kept = 0;
    for (size_t row : plan.store) {
      if (row != kept) rows[kept] = std::move(rows[row]);
      moved_to[row] = kept++;
    }
    rows.resize(kept);
    rows.shrink_to_fit();
    for (size_t& row : plan.head_path) row = moved_to[row];
  }
  // The table is sized once instead of doubling up to its size. The owner
  // index of the head is built from the rows meanwhile, on a thread of its own.
  store.Reserve(store.Size() + rows.size());
  std::optional<blockchain::OwnerIndex> index;
  std::thread indexer([&] {
    std::vector<const blockchain::Block*> path;
    path.reserve(plan.head_path.size());
    for (size_t row : plan.head_path) path.push_back(&rows[row]);
    index.emplace(blockchain::OwnerIndex::FromPath(store, path));
  });
  {
    auto held = store.HoldWhole();
    for (const blockchain::Block& block : rows) {
      block.InBackupFile.Set();
      held.Store(blockchain::BlockPtr(rows_owner, &block));
    }
  }
  indexer.join();
  return std::move(*index);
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
  // The blocks stay where the read puts them, sharing one allocation and one
  // reference count instead of one of each per block (stored blocks are never
  // freed anyway). A file as the backups write it is stored, and its owner
  // index built, on a thread of their own while it is read (InOrderRestore);
  // any other is planned once read.
  blockchain::BlockCacheMap& store = chain.Blocks();
  auto restored = std::make_shared<std::vector<blockchain::Block>>();
  const size_t expected_rows = db->RowCountHint();
  std::optional<InOrderRestore> in_order;
  RowFeed feed;
  std::thread storer([&] {
    store.Reserve(store.Size() + expected_rows);
    in_order.emplace(store, restored);
    feed.Follow([&](std::span<const blockchain::Block> rows) { in_order->Take(rows); });
  });
  auto stopStoring = [&] {
    if (!storer.joinable()) return;
    feed.End();
    storer.join();
  };
  // A row that does not convert costs itself and the rows that link through
  // it, not the whole chain.
  auto read = db->ReadConvertibleBlocksFromDB([&](std::span<const blockchain::Block> rows) {
    if (!rows.empty()) return feed.Offer(rows);
    // The rows are about to move.
    stopStoring();
    in_order->Stop();
  });
  stopStoring();
  if (read.ok() && stats) stats->restore_rows_skipped += read->unconvertible_rows;
  if (read.ok() && read->unconvertible_rows > 0) {
    platform::Logf("[ Backup] 备份数据库中有 {} 行区块无法读取, 已忽略\n",
                   read->unconvertible_rows);
  }
  if (!read.ok() || !in_order->InOrder()) in_order->Undo();
  if (!read.ok()) {
    in_order.reset();
    platform::Logf("[ Backup] 无法从备份数据库读取区块: {}\n", read.error().message);
  } else if (read->blocks.empty()) {
    in_order.reset();
    platform::Log("[ Backup] 备份数据库中没有区块可供恢复\n");
  } else {
    std::vector<blockchain::Block>& rows = *restored = std::move(read->blocks);
    const uint64_t last_uuid = rows.back().UUID;
    const size_t row_count = rows.size();
    std::optional<uint64_t> head_uuid;
    std::optional<blockchain::OwnerIndex> index;
    size_t dropped_rows = 0;
    if (in_order->InOrder()) {
      head_uuid = last_uuid;
      index.emplace(in_order->TakeIndex());
      in_order.reset();
    } else {
      in_order.reset();
      RestorePlan plan = planRestore(rows);
      dropped_rows = plan.dropped_rows;
      if (stats) stats->restore_rows_skipped += plan.dropped_rows;
      if (plan.dropped_rows > 0) {
        platform::Logf("[ Backup] 备份数据库中有 {} 行区块无法连接到创世区块, 已忽略\n",
                       plan.dropped_rows);
      }
      if (plan.head) head_uuid = rows[*plan.head].UUID;
      index.emplace(storeAsPlanned(rows, plan, restored, store));
    }
    if (head_uuid && chain.TrySwitchHead(*head_uuid, std::move(*index))) {
      // The node opens with the owner index at the restored head.
      chain.WaitForOwnerIndex();
      blockchain::BlockPtr head = chain.Head();
      if (head->UUID != last_uuid) {
        platform::Logf("[ Backup] 最后备份的区块 UUID {} 无法连接到创世区块, 改用其中最高的区块\n",
                       last_uuid);
      }
      platform::Logf("[ Backup] 从备份数据库恢复区块, 共 {} 个区块，当前区块高度 {}, UUID {}\n",
                     row_count - dropped_rows, head->Height, head->UUID);
    } else {
      platform::Log("[ Backup] 从备份数据库恢复区块失败\n");
    }
  }
  (void)db->Close();
}

void RunBackupCycle(const std::string& path, const blockchain::Chain& chain, BackupStats* stats) {
  ChainBackup(path, chain, stats).RunCycle();
}

void BlockStopSignals() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
}

void WaitForStopThenBackUp(ChainBackup& backups, const std::function<void()>& leave) {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  int signal_number = 0;
  while (sigwait(&stop_signals, &signal_number) != 0) {
  }
  platform::Log("[ Backup] 收到停止信号, 备份后退出\n");
  leave();
  backups.RunLastCycle();
  platform::EndProcess(0);
}

}  // namespace cmd
