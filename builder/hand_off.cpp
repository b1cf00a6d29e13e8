// hand_off.cpp - the queue between a receiving and the building thread, and
// the bell between all receiving threads and the building thread.
#include "hand_off.h"

#include <cstring>
#include <new>

namespace evb {

namespace {

// A unit of 1000 bytes asks for 1000 + 1000/8 = 1125 bytes, rounded up to the next multiple of 64:
// 1152.
constexpr size_t kCapacityStepBytes = 64;  // items are sized in steps and with room to spare, so that
constexpr size_t kHeadroomShare = 8;       // one fits the next unit of its input more often

size_t power_of_two_at_least(size_t n) {
  // Returns 1 for n of 0 or 1, and 512 for n = 300.
  size_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

}  // namespace

ItemPtr make_item(Item::Kind kind, const char* bytes, size_t size, ItemQueue& spares) {
  // An item from spares that is too small is freed by the reset below, and a larger one is
  // allocated in its place.
  ItemPtr item = spares.pop();
  if (!item || item->capacity < size) {
    const size_t wanted = size + size / kHeadroomShare;
    const size_t capacity = (wanted + kCapacityStepBytes - 1) / kCapacityStepBytes * kCapacityStepBytes;
    item.reset(static_cast<Item*>(::operator new(sizeof(Item) + capacity)));
    item->capacity = capacity;
  }
  item->kind = kind;
  item->size = size;
  if (size > 0) std::memcpy(item->bytes(), bytes, size);
  return item;
}

// With a power-of-two slot count, index & mask_ picks the slot; the indices only grow, and the
// code works on their differences.
ItemQueue::ItemQueue(size_t capacity) : slots_(power_of_two_at_least(capacity > 0 ? capacity : 1), nullptr) {
  mask_ = slots_.size() - 1;
}

ItemQueue::~ItemQueue() {
  // Popping each remaining item lets its ItemPtr free the memory.
  while (pop()) {
  }
}

bool ItemQueue::push(ItemPtr& item, bool* was_empty) {
  const size_t w = written_.load(std::memory_order_relaxed);
  const size_t r = read_.load(std::memory_order_acquire);
  // The queue is full when the writer is a whole ring ahead of the reader. The item is released
  // into the slot only after this check, so on failure the caller still owns it.
  if (w - r >= slots_.size()) return false;
  if (was_empty != nullptr) *was_empty = w == r;
  // Connected and Disconnected items add no bytes.
  const size_t size = item->kind == Item::Kind::Unit ? item->size : 0;
  slots_[w & mask_] = item.release();
  bytes_written_.store(bytes_written_.load(std::memory_order_relaxed) + size, std::memory_order_relaxed);
  written_.store(w + 1, std::memory_order_release);
  return true;
}

bool ItemQueue::full() const {
  return written_.load(std::memory_order_relaxed) - read_.load(std::memory_order_acquire) >= slots_.size();
}

ItemPtr ItemQueue::pop() {
  const size_t r = read_.load(std::memory_order_relaxed);
  if (r == written_.load(std::memory_order_acquire)) return nullptr;
  ItemPtr item(slots_[r & mask_]);
  // The slot is cleared before read_ is published, because the writer may refill it as soon as it
  // sees the new index.
  slots_[r & mask_] = nullptr;
  if (item->kind == Item::Kind::Unit)
    bytes_read_.store(bytes_read_.load(std::memory_order_relaxed) + item->size, std::memory_order_relaxed);
  read_.store(r + 1, std::memory_order_release);
  return item;
}

const Item* ItemQueue::front() const {
  const size_t r = read_.load(std::memory_order_relaxed);
  if (r == written_.load(std::memory_order_acquire)) return nullptr;
  return slots_[r & mask_];
}

size_t ItemQueue::size() const {
  const size_t r = read_.load(std::memory_order_acquire);
  const size_t w = written_.load(std::memory_order_acquire);
  // read_ is loaded first so that w is normally at least r; the guard returns 0 otherwise.
  return w >= r ? w - r : 0;
}

size_t ItemQueue::bytes() const {
  const size_t out = bytes_read_.load(std::memory_order_relaxed);
  const size_t in = bytes_written_.load(std::memory_order_relaxed);
  return in >= out ? in - out : 0;
}

void Bell::ring() {
  // This fence pairs with the one in announce_sleep. Without a sleeper, the mutex is skipped.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (!sleeping_.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  pending_ = true;
  rung_.notify_one();
}

void Bell::announce_sleep() {
  sleeping_.store(true, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

void Bell::sleep(std::chrono::microseconds at_most) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Because pending_ is set under the mutex, a ring that comes before wait_for starts is not
    // lost.
    rung_.wait_for(lock, at_most, [&] { return pending_; });
    pending_ = false;
  }
  sleeping_.store(false, std::memory_order_relaxed);
}

}  // namespace evb
