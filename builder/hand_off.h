// hand_off.h - what a receiving thread hands the building thread: received
// units and news of its connection, through one single-producer
// single-consumer queue per input, and the bell that wakes the building
// thread when it sleeps.
#ifndef DATALINK_BUILDER_HAND_OFF_H
#define DATALINK_BUILDER_HAND_OFF_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace evb {

// One allocation per unit: the record, then the unit's bytes. Items go back
// to their input once built, so that a steady stream reuses them instead of
// asking the allocator (and the kernel) for fresh memory every time.
struct Item {
  enum class Kind : uint8_t { Unit, Connected, Disconnected };
  Kind kind;
  size_t size;      // bytes of the unit behind the record
  size_t capacity;  // bytes allocated behind the record
  char* bytes() { return reinterpret_cast<char*>(this + 1); }
  const char* bytes() const { return reinterpret_cast<const char*>(this + 1); }
};

struct ItemDelete {
  void operator()(Item* item) const { ::operator delete(item); }
};
using ItemPtr = std::unique_ptr<Item, ItemDelete>;

class ItemQueue;
// An item holding a copy of the bytes, reusing one from spares when it is
// large enough.
ItemPtr make_item(Item::Kind kind, const char* bytes, size_t size, ItemQueue& spares);

// A bounded ring of items for one writer thread and one reader thread. Each
// side owns one monotonic index and publishes it with a release store after
// touching the slot, so the other side sees the slot before the index.
class ItemQueue {
 public:
  explicit ItemQueue(size_t capacity);
  ~ItemQueue();
  ItemQueue(const ItemQueue&) = delete;
  ItemQueue& operator=(const ItemQueue&) = delete;

  // Writer: false (item kept by the caller) when full. *was_empty (may be
  // null) tells whether the reader had taken everything before.
  bool push(ItemPtr& item, bool* was_empty = nullptr);
  size_t capacity() const { return slots_.size(); }
  bool full() const;
  // Reader: null when empty.
  ItemPtr pop();
  // Reader: the item pop() would return, left in the queue; null when empty.
  const Item* front() const;
  // Either side, or a third thread: a moment's view.
  size_t size() const;
  // Bytes of the units queued.
  size_t bytes() const;

 private:
  std::vector<Item*> slots_;
  size_t mask_;
  // Each side's counters on a line of their own: an index and the unit bytes
  // that passed it.
  alignas(64) std::atomic<size_t> read_{0};
  std::atomic<size_t> bytes_read_{0};
  alignas(64) std::atomic<size_t> written_{0};
  std::atomic<size_t> bytes_written_{0};
};

// Wakes a thread that sleeps until the other side of a queue has done
// something: the building thread until an item is queued, a receiving thread
// until its full queue has room. The sleeper announces itself before its
// last look at the queue, the other side changes the queue before it looks
// at the announcement, and a fence in each means at least one of the two
// sees the other.
class Bell {
 public:
  void ring();  // after changing the queue
  // The sleeper: announce, then look at the queue once more before sleep()
  // waits at most the given time (0 when the look found what it waits for).
  void announce_sleep();
  void sleep(std::chrono::microseconds at_most);

 private:
  std::atomic<bool> sleeping_{false};
  std::mutex mutex_;
  std::condition_variable rung_;
  bool pending_ = false;
};

}  // namespace evb

#endif  // DATALINK_BUILDER_HAND_OFF_H
