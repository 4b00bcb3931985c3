// CompactList<T>: a list of T that takes one pointer inside its owner. Length
// and capacity sit in front of the elements, in the list's one allocation; an
// empty list allocates nothing. Blocks keep their transactions in one, since
// most stored blocks have few or none and every block is kept for good.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

namespace blockchain {

// The operations of a std::vector that the code uses, with the same meaning;
// at most 2^32 - 1 elements.
template <class T>
class CompactList {
 public:
  using value_type = T;
  using size_type = size_t;
  using reference = T&;
  using const_reference = const T&;
  using iterator = T*;
  using const_iterator = const T*;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  CompactList() = default;
  CompactList(std::initializer_list<T> items) { assignRange(items.begin(), items.end()); }
  explicit CompactList(const std::vector<T>& items) { assignRange(items.begin(), items.end()); }
  explicit CompactList(std::vector<T>&& items) {
    assignRange(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
  }
  template <class It>
  CompactList(It first, It last) {
    assignRange(first, last);
  }
  CompactList(const CompactList& other) { assignRange(other.begin(), other.end()); }
  CompactList(CompactList&& other) noexcept : head_(std::exchange(other.head_, nullptr)) {}
  CompactList& operator=(const CompactList& other) {
    if (this != &other) CompactList(other).swap(*this);
    return *this;
  }
  CompactList& operator=(CompactList&& other) noexcept {
    CompactList(std::move(other)).swap(*this);
    return *this;
  }
  CompactList& operator=(std::vector<T>&& items) {
    CompactList(std::move(items)).swap(*this);
    return *this;
  }
  CompactList& operator=(const std::vector<T>& items) {
    CompactList(items).swap(*this);
    return *this;
  }
  CompactList& operator=(std::initializer_list<T> items) {
    CompactList(items).swap(*this);
    return *this;
  }
  ~CompactList() {
    clear();
    ::operator delete(head_);
  }

  // A copy as a std::vector.
  explicit operator std::vector<T>() const { return std::vector<T>(begin(), end()); }

  void swap(CompactList& other) noexcept { std::swap(head_, other.head_); }

  size_t size() const { return head_ ? head_->size : 0; }
  size_t capacity() const { return head_ ? head_->capacity : 0; }
  bool empty() const { return size() == 0; }

  T* data() { return head_ ? elements(head_) : nullptr; }
  const T* data() const { return head_ ? elements(head_) : nullptr; }
  iterator begin() { return data(); }
  iterator end() { return data() + size(); }
  const_iterator begin() const { return data(); }
  const_iterator end() const { return data() + size(); }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }
  reverse_iterator rbegin() { return reverse_iterator(end()); }
  reverse_iterator rend() { return reverse_iterator(begin()); }
  const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }

  T& operator[](size_t i) { return data()[i]; }
  const T& operator[](size_t i) const { return data()[i]; }
  T& front() { return data()[0]; }
  const T& front() const { return data()[0]; }
  T& back() { return data()[size() - 1]; }
  const T& back() const { return data()[size() - 1]; }

  void reserve(size_t count) {
    if (count > capacity()) reallocate(count);
  }
  void shrink_to_fit() {
    if (empty()) {
      clear();
      ::operator delete(head_);
      head_ = nullptr;
    } else if (capacity() > size()) {
      reallocate(size());
    }
  }

  void clear() { erase(begin(), end()); }

  // As std::vector's: `args` may name an element of this list, even when the
  // list must grow.
  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (size() < capacity()) {
      T* slot = elements(head_) + head_->size;
      std::construct_at(slot, std::forward<Args>(args)...);
      ++head_->size;
      return *slot;
    }
    // The new element goes into the new storage first, while what `args`
    // names still lives in the old one.
    Head* grown = allocate(capacity() == 0 ? 1 : 2 * capacity());
    T* slot = elements(grown) + size();
    try {
      std::construct_at(slot, std::forward<Args>(args)...);
    } catch (...) {
      ::operator delete(grown);
      throw;
    }
    moveInto(grown);
    ++head_->size;
    return *slot;
  }
  void push_back(const T& item) { emplace_back(item); }
  void push_back(T&& item) { emplace_back(std::move(item)); }
  void pop_back() { erase(end() - 1, end()); }

  // Removes [first, last), moving the elements after it forward.
  iterator erase(const_iterator first, const_iterator last) {
    T* to = begin() + (first - begin());
    T* from = begin() + (last - begin());
    if (to == from) return to;
    T* out = std::move(from, end(), to);
    std::destroy(out, end());
    head_->size = static_cast<uint32_t>(out - begin());
    return to;
  }

  friend bool operator==(const CompactList& a, const CompactList& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const CompactList& a, const std::vector<T>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  struct Head {
    uint32_t size;
    uint32_t capacity;
  };
  static_assert(alignof(T) <= alignof(std::max_align_t));
  static constexpr size_t kOffset = (sizeof(Head) + alignof(T) - 1) / alignof(T) * alignof(T);

  static T* elements(Head* head) {
    return std::launder(reinterpret_cast<T*>(reinterpret_cast<char*>(head) + kOffset));
  }
  static const T* elements(const Head* head) {
    return std::launder(reinterpret_cast<const T*>(reinterpret_cast<const char*>(head) + kOffset));
  }

  // Storage for `count` elements, none constructed.
  static Head* allocate(size_t count) {
    if (count > UINT32_MAX) throw std::length_error("CompactList too long");
    auto* head = static_cast<Head*>(::operator new(kOffset + count * sizeof(T)));
    head->capacity = static_cast<uint32_t>(count);
    return head;
  }

  // Moves the elements into `head` (storage from allocate) and frees the old.
  void moveInto(Head* head) {
    head->size = static_cast<uint32_t>(size());
    if (head_) {
      std::uninitialized_move(begin(), end(), elements(head));
      std::destroy(begin(), end());
      ::operator delete(head_);
    }
    head_ = head;
  }

  // Moves the elements into an allocation for `count`.
  void reallocate(size_t count) { moveInto(allocate(count)); }

  template <class It>
  void assignRange(It first, It last) {
    auto count = static_cast<size_t>(std::distance(first, last));
    if (count == 0) return;
    reallocate(count);
    for (; first != last; ++first) emplace_back(*first);
  }

  Head* head_ = nullptr;
};

}  // namespace blockchain
