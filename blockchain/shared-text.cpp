#include "blockchain/shared-text.hpp"

#include <mutex>
#include <ostream>
#include <unordered_map>

namespace blockchain {

namespace {

// How many texts, and how long at most, are kept for good.
constexpr size_t kMostKept = 256;
constexpr size_t kLongestKept = 64;

// Never destroyed: blocks held by other static objects may outlive it.
struct Table {
  std::mutex mu;
  std::unordered_map<std::string_view, void*> entries;  // keys view the entries' texts
  size_t kept = 0;
};

Table& table() {
  static Table* t = new Table;
  return *t;
}

}  // namespace

const std::string& SharedText::emptyText() {
  static const std::string* empty = new std::string;
  return *empty;
}

const SharedText::Entry* SharedText::acquire(std::string_view text) {
  if (text.empty()) return nullptr;
  // Decoders assign the same few addresses over and over: the last one of this
  // thread is taken without the table's lock.
  thread_local SharedText last;
  if (last.entry_ && last.entry_->text == text) {
    retain(last.entry_);
    return last.entry_;
  }
  const Entry* entry;
  {
    Table& t = table();
    std::lock_guard lock(t.mu);
    auto found = t.entries.find(text);
    if (found != t.entries.end()) {
      entry = static_cast<const Entry*>(found->second);
      retain(entry);
    } else {
      bool keep = t.kept < kMostKept && text.size() <= kLongestKept;
      t.kept += keep ? 1 : 0;
      auto* created = new Entry{{1}, keep, std::string(text)};
      t.entries.emplace(created->text, created);
      entry = created;
    }
  }
  last = SharedText(entry);
  return entry;
}

void SharedText::releaseLast(const Entry* entry) {
  Table& t = table();
  std::lock_guard lock(t.mu);
  // A look-up may have taken the entry again before the lock was ours.
  if (entry->holders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  t.entries.erase(entry->text);
  delete entry;
}

std::ostream& operator<<(std::ostream& out, const SharedText& text) { return out << text.str(); }

}  // namespace blockchain
