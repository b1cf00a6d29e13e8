// input.cpp - the receiving thread of one input.
//
// The thread accepts a producer, receives its units with a short first wait
// (so that it sees a stop), copies each into an item for the building thread
// and accepts the next producer when this one goes; the listening socket
// stays open all along. With acknowledgements the answer comes from the
// output's free space, or is 1 while this input's queue is full; without,
// a full queue means the thread stops reading, and TCP holds the producer.
#include "input.h"

#include <pthread.h>
#include <sys/socket.h>

#include <chrono>
#include <string>

#include "built_event.h"

namespace evb {

namespace {
constexpr int kFirstWaitUs = 50000;                               // how soon a quiet input sees a stop
constexpr auto kLongestFullWait = std::chrono::milliseconds(10);  // then the stop flag is looked at
constexpr size_t kThreadNameChars = 15;  // the kernel keeps 16 bytes, the terminating zero included
constexpr auto kAcceptFailurePause = std::chrono::milliseconds(10);

// The block the link received last, in host order, and its length.
const char* received_block(DataLink& link, size_t* size) {
  const char* block = reinterpret_cast<const char*>(link.get_event_header());
  if (block == nullptr) block = reinterpret_cast<const char*>(link.get_event_header_2024());
  if (block == nullptr) block = reinterpret_cast<const char*>(link.get_slow_data_header());
  // The link hands out only blocks that hold their whole header.
  *size = block == nullptr ? 0 : static_cast<size_t>(unit_length(block, sizeof(vrq5_eventheader_2024)));
  return block;
}
}  // namespace

Input::Input(int port_number, const EventBuilderConfig& config)
    : port(port_number),
      queue(config.queue_fragments),
      spares(config.queue_fragments),
      address_(config.address),
      link_(config.bigend ? BIGEND_MODE : NATIVE_MODE) {
  if (config.socket_buffer > 0) link_.set_socket_buffer(config.socket_buffer);
}

Input::~Input() {
  join();
  release();
}

int Input::listen() {
  const int status = link_.SocketSetup(address_.empty() ? nullptr : address_.c_str(), port);
  listening_ = status == DL_OK;
  return status;
}

void Input::start(const InputShared& shared) {
  thread_ = std::thread([this, &shared] {
    const std::string name = "evb-in-" + std::to_string(port);
    pthread_setname_np(pthread_self(), name.substr(0, kThreadNameChars).c_str());
    run(shared);
  });
}

void Input::join() {
  if (thread_.joinable()) thread_.join();
}

void Input::release() {
  if (listening_) link_.SocketRelease();
  listening_ = false;
}

void Input::cut() {
  std::lock_guard<std::mutex> lock(connection_mutex_);
  if (connection_ >= 0) shutdown(connection_, SHUT_RDWR);
}

void Input::set_connection(int fd) {
  std::lock_guard<std::mutex> lock(connection_mutex_);
  connection_ = fd;
}

bool Input::room_for_unit(const InputShared& shared) const {
  return !queue.full() && queue.bytes() < shared.config.queue_bytes;
}

// The link checks the ring's free space against the unit it answers; what
// this input has queued and not yet built goes to the same ring first, so
// the space must also hold that and a unit like the last one.
bool Input::room_behind_queue(RNG_RingBuffer& ring) const {
  const size_t queued = queue.bytes();
  return queued == 0 || ring.size() - ring.bytesUsed() >= queued + last_unit_bytes_;
}

void Input::wait_for_room(const InputShared& shared, bool for_unit) {
  room.announce_sleep();
  const bool go_on =
      shared.stopping.load(std::memory_order_relaxed) || (for_unit ? room_for_unit(shared) : !queue.full());
  room.sleep(go_on ? std::chrono::microseconds(0) : kLongestFullWait);
}

// The building thread sleeps only after finding every queue empty, so only
// an item that arrives in an empty queue needs to wake it. A receiving
// thread paused between its look at the queue and its push may miss that the
// queue just became empty; the building thread then sleeps out its longest
// nap (10 ms) at worst.
bool Input::hand_over(ItemPtr item, const InputShared& shared) {
  bool was_empty = false;
  while (!queue.push(item, &was_empty)) {
    if (shared.stopping.load(std::memory_order_relaxed)) return false;
    wait_for_room(shared, false);
  }
  if (was_empty) shared.bell.ring();
  return true;
}

void Input::run(const InputShared& shared) {
  bool held = false, accepted_before = false;
  while (!shared.stopping.load(std::memory_order_relaxed)) {
    if (!held) {
      // The first accept finds no connection; later ones drop the old one.
      set_connection(-1);
      const int status = link_.Connect(!accepted_before);
      accepted_before = true;
      if (shared.stopping.load(std::memory_order_relaxed)) break;
      if (status != DL_OK) {
        std::this_thread::sleep_for(kAcceptFailurePause);
        continue;
      }
      set_connection(link_.GetConnectionFd());
      held = true;
      counters.connected.store(true, std::memory_order_relaxed);
      bump(counters.connections);
      hand_over(make_item(Item::Kind::Connected, nullptr, 0, spares), shared);
    }
    RNG_RingBuffer* answer = shared.room;
    if (!room_for_unit(shared)) {
      if (answer == nullptr) {
        wait_for_room(shared, true);
        continue;
      }
      answer = &shared.no_room;
    } else if (answer != nullptr && !room_behind_queue(*answer)) {
      answer = &shared.no_room;
    }
    const int status = link_.ReceiveEvent(answer, 1, 0, kFirstWaitUs);
    if (status == DL_OK) {
      size_t size = 0;
      const char* block = received_block(link_, &size);
      if (block == nullptr || size == 0) {
        bump(counters.broken);
        continue;
      }
      bump(counters.units);
      bump(counters.bytes, size);
      last_unit_bytes_ = size;
      hand_over(make_item(Item::Kind::Unit, block, size, spares), shared);
      continue;
    }
    if (status == DL_ERR_BUFFER_SIZE) {
      bump(counters.refusals);
      continue;
    }
    if (link_.peer_closed() || status == DL_ERR_READ || status == DL_ERR_NOT_CONNECTED) {
      // A read that failed cut a unit short, or met a reset connection; a
      // producer that closed between units ends the scan for the next one.
      if (status == DL_ERR_READ) bump(counters.broken);
      held = false;
      counters.connected.store(false, std::memory_order_relaxed);
      hand_over(make_item(Item::Kind::Disconnected, nullptr, 0, spares), shared);
      continue;
    }
    if (status != DL_ERR_TIMEOUT && status != DL_ERR_SCAN_WOULD_BLOCK) bump(counters.broken);
  }
  counters.connected.store(false, std::memory_order_relaxed);
  finished_.store(true, std::memory_order_release);
}

}  // namespace evb
