// SharedText: an immutable string that equal strings share. Blocks keep their
// miner address in one, since most blocks come from a few miners: a block holds
// a pointer to the one stored copy instead of a string of its own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

namespace blockchain {

// Reads like a const std::string (it converts to one and to std::string_view);
// assigning a new text makes it share that text's copy. The first few short
// texts (the miners a node hears from) are kept for good and copied without
// counting; the holders of any other text are counted and the last one frees
// it, so texts from outside input do not pile up. Safe to copy and destroy from
// any thread, as a std::string is.
class SharedText {
 public:
  SharedText() = default;
  SharedText(std::string_view text) : entry_(acquire(text)) {}  // NOLINT: reads like a string
  SharedText(const char* text) : SharedText(std::string_view(text)) {}         // NOLINT
  SharedText(const std::string& text) : SharedText(std::string_view(text)) {}  // NOLINT
  SharedText(const SharedText& other) : entry_(other.entry_) { retain(entry_); }
  SharedText(SharedText&& other) noexcept : entry_(other.entry_) { other.entry_ = nullptr; }
  SharedText& operator=(const SharedText& other) {
    retain(other.entry_);
    release(entry_);
    entry_ = other.entry_;
    return *this;
  }
  SharedText& operator=(SharedText&& other) noexcept {
    if (this != &other) {
      release(entry_);
      entry_ = other.entry_;
      other.entry_ = nullptr;
    }
    return *this;
  }
  ~SharedText() { release(entry_); }

  void assign(std::string_view text) { *this = SharedText(text); }

  const std::string& str() const { return entry_ ? entry_->text : emptyText(); }
  operator const std::string&() const { return str(); }  // NOLINT
  operator std::string_view() const { return str(); }    // NOLINT
  const char* data() const { return str().data(); }
  const char* c_str() const { return str().c_str(); }
  size_t size() const { return entry_ ? entry_->text.size() : 0; }
  bool empty() const { return entry_ == nullptr; }

  // Equal texts share one copy, so equal values hold the same entry.
  friend bool operator==(const SharedText& a, const SharedText& b) { return a.entry_ == b.entry_; }
  friend bool operator==(const SharedText& a, std::string_view b) { return a.str() == b; }
  friend bool operator==(const SharedText& a, const std::string& b) { return a.str() == b; }
  friend bool operator==(const SharedText& a, const char* b) { return a.str() == b; }

 private:
  struct Entry {
    mutable std::atomic<uint32_t> holders;
    bool kept;  // kept for good: holders are not counted
    std::string text;
  };

  // Takes one more holder of `entry`.
  explicit SharedText(const Entry* entry) : entry_(entry) { retain(entry); }

  static const std::string& emptyText();
  // The entry of `text` with one more holder; null for the empty text.
  static const Entry* acquire(std::string_view text);
  static void retain(const Entry* entry) {
    if (entry && !entry->kept) entry->holders.fetch_add(1, std::memory_order_relaxed);
  }
  static void release(const Entry* entry) {
    if (!entry || entry->kept) return;
    // Only the last holder needs the table's lock (to remove the entry), and
    // only it can see one holder: nobody else can copy from it meanwhile.
    uint32_t holders = entry->holders.load(std::memory_order_relaxed);
    while (holders > 1) {
      if (entry->holders.compare_exchange_weak(holders, holders - 1, std::memory_order_release,
                                               std::memory_order_relaxed)) {
        return;
      }
    }
    releaseLast(entry);
  }
  static void releaseLast(const Entry* entry);

  const Entry* entry_ = nullptr;
};

std::ostream& operator<<(std::ostream& out, const SharedText& text);

}  // namespace blockchain
