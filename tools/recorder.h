// recorder.h - the collector's second thread: drains the ring buffer and
// hands every complete block to a handler (a file writer, a checker), in
// place in the ring where the block lies whole.
#ifndef DATALINK_TOOL_RECORDER_H
#define DATALINK_TOOL_RECORDER_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "RingBuffer.h"

namespace dltool {

class Recorder {
 public:
  using BlockHandler = std::function<void(const char* block, size_t size)>;
  // tick: called on every round of draining, busy or idle, so that a file
  // writer can flush on time on a quiet link as on a busy one.
  using TickHandler = std::function<void()>;
  Recorder(RNG_RingBuffer& ring, BlockHandler handler, TickHandler tick = {});
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Waits until everything written to the ring so far has been handled.
  void finish();
  uint64_t blocks() const { return blocks_; }
  // Bytes at the end that did not form a whole block, or bytes that are no
  // block at all; 0 on a healthy stream.
  uint64_t stray_bytes() const { return stray_bytes_; }

 private:
  void run();
  // Hands on the whole blocks at the start of data; the bytes they took.
  size_t take_blocks(const char* data, size_t size);

  RNG_RingBuffer& ring_;
  BlockHandler handler_;
  TickHandler tick_;
  std::vector<char> pending_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> blocks_{0};
  std::atomic<uint64_t> stray_bytes_{0};
  std::thread thread_;
};

}  // namespace dltool

#endif  // DATALINK_TOOL_RECORDER_H
