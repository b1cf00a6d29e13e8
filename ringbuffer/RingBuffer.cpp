// RingBuffer.cpp - the byte ring behind RNG_RingBuffer.
//
// Writer and reader each own one monotonic byte counter: the writer advances
// `written`, the reader advances `read`, and each publishes its counter with
// a release store after moving the bytes, so the other side's acquire load
// sees the bytes before it sees the count. Positions in storage are the
// counters modulo the capacity, which makes every byte of the capacity usable
// (no slot is sacrificed to tell full from empty) and keeps wrap-around out
// of the callers' sight. The public control record is refreshed after each
// call for callers that look at it; nothing here reads its pointers back.
//
// A reserved span must be contiguous. When it does not fit before the end of
// storage, the writer skips the tail: the counters step over it as if it had
// been written, and [skip_begin, skip_end) records it so that the reader
// steps over it without handing it out; the room it takes is counted until
// the reader stands at it, and not at all in an empty ring. At most one
// skipped tail is ever pending: the writer can only skip the next one, a lap
// later, once the reader has passed the previous one (the room check of that
// Reserve demands it, or the ring is empty). The writer stores the skip before its release store of
// `written`, so a reader that sees `written` beyond the skip sees the skip.
#include "RingBuffer.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <type_traits>

namespace {

struct Ring {
  RNG_BUFFER_STRUCT control;  // first member: an RNG_BUFFER_ID converts back to its Ring
  char* storage;
  unsigned long capacity;
  std::atomic<unsigned long> written;     // bytes ever written; changed by the writer thread only
  std::atomic<unsigned long> read;        // bytes ever read; changed by the reader thread only
  std::atomic<unsigned long> skip_begin;  // the pending skipped tail, in counter values; empty when equal
  std::atomic<unsigned long> skip_end;
  unsigned long reserved;       // length of the writer's open span, 0 when none
  unsigned long reserved_skip;  // the tail that span skips
};
static_assert(std::is_standard_layout<Ring>::value, "Ring must start with its control record");

Ring* ring_of(RNG_BUFFER_ID id) { return reinterpret_cast<Ring*>(id); }

// Copies count bytes between the flat buffer and the ring starting at the
// ring position pos, in at most two pieces around the end of storage.
void copy_in(Ring& ring, unsigned long pos, const char* data, unsigned long count) {
  const unsigned long first = std::min(count, ring.capacity - pos);
  std::memcpy(ring.storage + pos, data, first);
  std::memcpy(ring.storage, data + first, count - first);
}

void copy_out(const Ring& ring, unsigned long pos, char* dst, unsigned long count) {
  const unsigned long first = std::min(count, ring.capacity - pos);
  std::memcpy(dst, ring.storage + pos, first);
  std::memcpy(dst + first, ring.storage, count - first);
}

// The reader's counter stepped over a skipped tail that starts right at it.
// Only called with r < w, w loaded with acquire: a skip at r was stored
// before that w was published.
unsigned long past_skip(const Ring& ring, unsigned long r) {
  const unsigned long begin = ring.skip_begin.load(std::memory_order_relaxed);
  const unsigned long end = ring.skip_end.load(std::memory_order_relaxed);
  return r == begin && end > begin ? end : r;
}

// Where the reader stands once it has stepped over a skip that starts at r:
// the bytes from there to w are what it still has to take.
unsigned long reader_at(const Ring& ring, unsigned long r, unsigned long w) {
  return r < w ? std::min(past_skip(ring, r), w) : r;
}

// Bytes held as one side sees them. `read` is loaded first: it never passes
// `written`, so a later load of `written` cannot be the smaller one. A third
// thread may still see a stale `read`, hence the clamp.
unsigned long bytes_used(const Ring& ring) {
  const unsigned long r = ring.read.load(std::memory_order_acquire);
  const unsigned long w = ring.written.load(std::memory_order_acquire);
  return std::min(w - reader_at(ring, r, w), ring.capacity);
}

// How many bytes from r on are data before the pending skip, if it lies ahead.
unsigned long data_before_skip(const Ring& ring, unsigned long r, unsigned long w) {
  const unsigned long begin = ring.skip_begin.load(std::memory_order_relaxed);
  const unsigned long end = ring.skip_end.load(std::memory_order_relaxed);
  return end > begin && begin > r && begin < w ? begin - r : w - r;
}

// Gives an uncommitted span back. Its skip, if it had one, must go before
// `written` moves on without it, or the reader would step over real bytes.
void drop_open_span(Ring& ring) {
  if (ring.reserved_skip > 0) {
    ring.skip_begin.store(0, std::memory_order_relaxed);
    ring.skip_end.store(0, std::memory_order_relaxed);
  }
  ring.reserved = 0;
  ring.reserved_skip = 0;
}

void publish_read(Ring& ring, unsigned long r) {
  ring.control.pRead = ring.storage + r % ring.capacity;
  ring.read.store(r, std::memory_order_release);
}

}  // namespace

unsigned long RNG_Size(RNG_BUFFER_ID id) { return id == nullptr ? 0 : ring_of(id)->capacity; }

unsigned long RNG_BytesUsed(RNG_BUFFER_ID id) { return id == nullptr ? 0 : bytes_used(*ring_of(id)); }

RNG_RingBuffer::RNG_RingBuffer(unsigned long capacity) {
  std::unique_ptr<Ring> ring(new Ring);
  ring->storage = new char[capacity];
  ring->capacity = capacity;
  ring->written.store(0, std::memory_order_relaxed);
  ring->read.store(0, std::memory_order_relaxed);
  ring->skip_begin.store(0, std::memory_order_relaxed);
  ring->skip_end.store(0, std::memory_order_relaxed);
  ring->reserved = 0;
  ring->reserved_skip = 0;
  ring->control.bufStart = ring->storage;
  ring->control.bufEnd = ring->storage + capacity;
  ring->control.pWrite = ring->storage;
  ring->control.pRead = ring->storage;
  ring->control.pLastWrite = ring->storage;
  id_ = &ring.release()->control;
}

RNG_RingBuffer::~RNG_RingBuffer() {
  Ring* ring = ring_of(id_);
  delete[] ring->storage;
  delete ring;
}

int RNG_RingBuffer::Write(char* data, unsigned int length) {
  Ring& ring = *ring_of(id_);
  if (data == nullptr || length == 0) return 0;
  drop_open_span(ring);
  const unsigned long w = ring.written.load(std::memory_order_relaxed);
  const unsigned long r = ring.read.load(std::memory_order_acquire);  // the reader is done with bytes before r
  const unsigned long free_bytes = ring.capacity - (w - reader_at(ring, r, w));
  if (length > free_bytes) return 0;

  const unsigned long pos = w % ring.capacity;
  copy_in(ring, pos, data, length);
  const unsigned long end = pos + length;
  ring.control.pLastWrite = ring.storage + (end > ring.capacity ? end - ring.capacity : end);
  ring.control.pWrite = ring.storage + (w + length) % ring.capacity;
  ring.written.store(w + length, std::memory_order_release);
  // The whole block went in; the caller compares the result as unsigned.
  return static_cast<int>(length);
}

int RNG_RingBuffer::Read(char* dst, unsigned int length) {
  Ring& ring = *ring_of(id_);
  if (dst == nullptr || length == 0) return 0;
  unsigned long r = ring.read.load(std::memory_order_relaxed);
  const unsigned long w = ring.written.load(std::memory_order_acquire);  // bytes before w are complete
  // Bounded by INT_MAX so that the count always comes back as a positive int.
  unsigned long wanted = std::min(static_cast<unsigned long>(length), static_cast<unsigned long>(INT_MAX));
  unsigned long count = 0;
  while (wanted > 0 && r < w) {
    r = past_skip(ring, r);
    const unsigned long piece = std::min(wanted, data_before_skip(ring, r, w));
    copy_out(ring, r % ring.capacity, dst + count, piece);
    r += piece;
    count += piece;
    wanted -= piece;
  }
  if (count == 0) return 0;
  if (r < w) r = past_skip(ring, r);
  publish_read(ring, r);
  return static_cast<int>(count);
}

char* RNG_RingBuffer::Reserve(unsigned long length) {
  Ring& ring = *ring_of(id_);
  drop_open_span(ring);
  if (length == 0 || length > ring.capacity) return nullptr;
  const unsigned long w = ring.written.load(std::memory_order_relaxed);
  const unsigned long r = ring.read.load(std::memory_order_acquire);
  const unsigned long free_bytes = ring.capacity - (w - reader_at(ring, r, w));
  const unsigned long pos = w % ring.capacity;
  const unsigned long tail = ring.capacity - pos;
  const unsigned long skip = length <= tail ? 0 : tail;
  // In an empty ring the reader stands where the skip starts and steps over
  // it at once: the skip costs no room, and every span up to the ring's size
  // fits.
  if ((r == w ? 0 : skip) + length > free_bytes) return nullptr;
  if (skip > 0) {
    // The reader has passed any earlier skip (see the banner), so this one
    // may replace it; it takes effect with the release store in Commit.
    ring.skip_begin.store(w, std::memory_order_relaxed);
    ring.skip_end.store(w + skip, std::memory_order_relaxed);
  }
  ring.reserved = length;
  ring.reserved_skip = skip;
  return ring.storage + (skip > 0 ? 0 : pos);
}

void RNG_RingBuffer::Commit(unsigned long length) {
  Ring& ring = *ring_of(id_);
  length = std::min(length, ring.reserved);
  if (length == 0) {
    drop_open_span(ring);
    return;
  }
  const unsigned long skip = ring.reserved_skip;
  ring.reserved = 0;
  ring.reserved_skip = 0;
  const unsigned long w = ring.written.load(std::memory_order_relaxed) + skip + length;
  ring.control.pLastWrite = ring.storage + (w % ring.capacity == 0 ? ring.capacity : w % ring.capacity);
  ring.control.pWrite = ring.storage + w % ring.capacity;
  ring.written.store(w, std::memory_order_release);
}

const char* RNG_RingBuffer::Peek(unsigned long* contiguous) {
  Ring& ring = *ring_of(id_);
  unsigned long r = ring.read.load(std::memory_order_relaxed);
  const unsigned long w = ring.written.load(std::memory_order_acquire);
  if (contiguous != nullptr) *contiguous = 0;
  if (r >= w) return nullptr;
  if (past_skip(ring, r) != r) {
    r = past_skip(ring, r);
    publish_read(ring, r);
  }
  const unsigned long pos = r % ring.capacity;
  if (contiguous != nullptr) *contiguous = std::min(data_before_skip(ring, r, w), ring.capacity - pos);
  return ring.storage + pos;
}

void RNG_RingBuffer::Release(unsigned long count) {
  Ring& ring = *ring_of(id_);
  unsigned long r = ring.read.load(std::memory_order_relaxed);
  const unsigned long w = ring.written.load(std::memory_order_acquire);
  if (count == 0 || r >= w) return;
  r = std::min(r + count, w);
  if (r < w) r = past_skip(ring, r);
  publish_read(ring, r);
}
