// counters.h - what the threads of a builder count, as atomics that
// stats() reads at any time without stopping anybody. Each counter has one
// writing thread; readers get a moment's view.
#ifndef DATALINK_BUILDER_COUNTERS_H
#define DATALINK_BUILDER_COUNTERS_H

#include <atomic>
#include <cstdint>

namespace evb {

using Counter = std::atomic<uint64_t>;

inline void bump(Counter& counter, uint64_t by = 1) {
  counter.store(counter.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

// Per input: the first group belongs to its receiving thread, the second to
// the building thread.
struct LinkCounters {
  std::atomic<bool> connected{false};
  Counter connections{0};
  Counter units{0};
  Counter bytes{0};
  Counter refusals{0};
  Counter broken{0};

  Counter late{0};
  Counter duplicates{0};
  std::atomic<bool> has_event{false};
  Counter last_event_number{0};
};

// The building thread's.
struct BuilderCounters {
  Counter built{0};
  Counter incomplete{0};
  Counter late{0};
  Counter duplicates{0};
  Counter evicted{0};
  Counter slow_blocks{0};
  Counter oversize{0};
  Counter abandoned{0};
  Counter in_flight{0};
  Counter bytes_in_flight{0};
};

}  // namespace evb

#endif  // DATALINK_BUILDER_COUNTERS_H
