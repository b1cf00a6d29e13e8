// input.h - one input of a builder: a listening DataLink on its port, the
// thread that accepts producers and receives their units, and the queue it
// fills for the building thread.
#ifndef DATALINK_BUILDER_INPUT_H
#define DATALINK_BUILDER_INPUT_H

#include <atomic>
#include <mutex>
#include <thread>

#include "DataLink.h"
#include "EventBuilder.h"
#include "counters.h"
#include "hand_off.h"

namespace evb {

// What every receiving thread of a builder shares.
struct InputShared {
  const EventBuilderConfig& config;
  RNG_RingBuffer* room;     // with acknowledgements: the ring whose free space answers them
  RNG_RingBuffer& no_room;  // answers 1 to every unit: the input's own queue is full
  Bell& bell;
  const std::atomic<bool>& stopping;
};

class Input {
 public:
  Input(int port, const EventBuilderConfig& config);
  ~Input();
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  // SocketSetup's status.
  int listen();
  void start(const InputShared& shared);
  bool finished() const { return finished_.load(std::memory_order_acquire); }
  void join();
  void release();
  // Shuts down the connection the thread holds, so that a read in the middle
  // of a unit whose producer stalls comes back.
  void cut();
  // The link's own counters; from any thread.
  void link_stats(DataLinkStats* out) const { link_.get_stats(out); }

  const int port;
  ItemQueue queue;
  ItemQueue spares;  // items the building thread is done with, for reuse
  Bell room;         // rung by the building thread after it took items from the queue
  LinkCounters counters;

 private:
  void run(const InputShared& shared);
  bool room_for_unit(const InputShared& shared) const;
  bool room_behind_queue(RNG_RingBuffer& ring) const;
  // Until the building thread has taken something (or a short while).
  void wait_for_room(const InputShared& shared, bool for_unit);
  // Waits for room in the queue; false when the builder stops first.
  bool hand_over(ItemPtr item, const InputShared& shared);
  void set_connection(int fd);

  const std::string address_;
  DataLink link_;
  // The held connection's descriptor, published by the thread and cleared
  // before the link closes it, so that cut() never meets a number the process
  // has given to another socket since.
  std::mutex connection_mutex_;
  int connection_ = -1;
  bool listening_ = false;
  size_t last_unit_bytes_ = 0;
  std::thread thread_;
  std::atomic<bool> finished_{false};
};

}  // namespace evb

#endif  // DATALINK_BUILDER_INPUT_H
