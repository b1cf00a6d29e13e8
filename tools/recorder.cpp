// recorder.cpp - draining the ring buffer block by block.
#include "recorder.h"

#include <chrono>

#include "units.h"

namespace dltool {

namespace {
constexpr auto kIdlePause = std::chrono::microseconds(50);
}  // namespace

Recorder::Recorder(RNG_RingBuffer& ring, BlockHandler handler, TickHandler tick)
    : ring_(ring), handler_(std::move(handler)), tick_(std::move(tick)), thread_([this] { run(); }) {}

Recorder::~Recorder() { finish(); }

void Recorder::finish() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void Recorder::run() {
  for (;;) {
    // Read the stop flag before draining, so that bytes written before
    // finish() was called are always taken.
    bool stopping = stop_;
    unsigned long contiguous = 0;
    const char* bytes = ring_.Peek(&contiguous);
    if (tick_) tick_();
    if (bytes != nullptr) {
      // Whole blocks are handled where they lie in the ring; only a block
      // that Write wrapped around the end of storage is gathered first.
      const size_t used = pending_.empty() ? take_blocks(bytes, contiguous) : 0;
      if (used == 0) {
        pending_.insert(pending_.end(), bytes, bytes + contiguous);
        ring_.Release(contiguous);
        pending_.erase(pending_.begin(),
                       pending_.begin() + static_cast<long>(take_blocks(pending_.data(), pending_.size())));
      } else {
        ring_.Release(used);
      }
      continue;
    }
    if (stopping) break;
    std::this_thread::sleep_for(kIdlePause);
  }
  stray_bytes_ += pending_.size();
  pending_.clear();
}

size_t Recorder::take_blocks(const char* data, size_t size) {
  size_t offset = 0;
  BlockInfo info;
  while (block_info(data + offset, size - offset, &info)) {
    if (info.length < info.header_bytes) {
      // Not a block: nothing sensible can follow in this stream.
      stray_bytes_ += size - offset;
      return size;
    }
    if (size - offset < info.length) break;
    handler_(data + offset, info.length);
    ++blocks_;
    offset += info.length;
  }
  return offset;
}

}  // namespace dltool
