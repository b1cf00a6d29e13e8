// test_ringbuffer.cpp - the byte ring: exact fit, full and empty, refused
// writes, wrap-around at every offset, and one writer thread against one
// reader thread with every byte checked.
#include "RingBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using Bytes = std::vector<char>;

Bytes seq(size_t n, int seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<char>(seed + i * 13);
  return b;
}

int put(RNG_RingBuffer& ring, Bytes b) { return ring.Write(b.data(), static_cast<unsigned>(b.size())); }

Bytes take(RNG_RingBuffer& ring, unsigned length) {
  Bytes b(length);
  b.resize(static_cast<size_t>(std::max(0, ring.Read(b.data(), length))));
  return b;
}

// Moves an empty ring's read and write position on by offset bytes.
void advance(RNG_RingBuffer& ring, unsigned offset) {
  ASSERT_EQ(put(ring, seq(offset, 0)), static_cast<int>(offset));
  ASSERT_EQ(take(ring, offset).size(), offset);
}

TEST(RingBuffer, ExactFitFullEmptyAndRefusal) {
  RNG_RingBuffer ring(16);
  EXPECT_TRUE(take(ring, 8).empty());
  const Bytes held = seq(10, 1);
  ASSERT_EQ(put(ring, held), 10);
  ASSERT_EQ(take(ring, 3), Bytes(held.begin(), held.begin() + 3));

  // 9 bytes free: a 10-byte block is refused whole and changes nothing.
  EXPECT_EQ(put(ring, seq(10, 90)), 0);
  EXPECT_EQ(ring.Write(nullptr, 4), 0);
  EXPECT_EQ(ring.bytesUsed(), 7u);
  // A block as long as the free space fits exactly, and fills the ring.
  EXPECT_EQ(ring.size() - ring.bytesUsed(), 9u);
  ASSERT_EQ(put(ring, seq(9, 50)), 9);
  EXPECT_EQ(ring.bytesUsed(), ring.size());
  EXPECT_EQ(put(ring, seq(1, 0)), 0);

  Bytes all(held.begin() + 3, held.end());
  const Bytes second = seq(9, 50);
  all.insert(all.end(), second.begin(), second.end());
  EXPECT_EQ(take(ring, 100), all) << "a read takes what is held, oldest first";
  EXPECT_EQ(ring.bytesUsed(), 0u);

  RNG_RingBuffer none(0);
  EXPECT_EQ(put(none, seq(1, 0)), 0);
  EXPECT_TRUE(take(none, 1).empty());
}

TEST(RingBuffer, WrapAroundIsInvisibleAtEveryOffset) {
  constexpr unsigned kCapacity = 7;
  for (unsigned offset = 0; offset < kCapacity; ++offset) {
    for (unsigned length = 1; length <= kCapacity; ++length) {
      SCOPED_TRACE(testing::Message() << "offset " << offset << " length " << length);
      RNG_RingBuffer ring(kCapacity);
      advance(ring, offset);
      const Bytes block = seq(length, static_cast<int>(offset * 31 + length));
      ASSERT_EQ(put(ring, block), static_cast<int>(length));
      // Two reads, so that either may straddle the end of storage.
      Bytes got = take(ring, length / 2);
      const Bytes rest = take(ring, length);
      got.insert(got.end(), rest.begin(), rest.end());
      EXPECT_EQ(got, block);
    }
  }
}

// A span that does not fit before the end of storage starts at its
// beginning, and neither Read nor Peek hands the skipped tail out. In an
// empty ring the skip costs nothing; with bytes held it counts as used until
// the reader reaches it.
TEST(RingBuffer, ReservedSpansAreContiguousAtEveryOffset) {
  constexpr unsigned kCapacity = 7;
  for (unsigned offset = 0; offset < kCapacity; ++offset) {
    for (unsigned length = 1; length <= kCapacity; ++length) {
      SCOPED_TRACE(testing::Message() << "offset " << offset << " length " << length);
      RNG_RingBuffer ring(kCapacity);
      advance(ring, offset);
      char* span = ring.Reserve(length);
      ASSERT_NE(span, nullptr) << "an empty ring takes every span up to its size";
      const Bytes block = seq(length, static_cast<int>(offset * 31 + length));
      std::copy(block.begin(), block.end(), span);
      EXPECT_EQ(ring.bytesUsed(), 0u) << "nothing is visible before the commit";
      ring.Commit(length);
      EXPECT_EQ(ring.bytesUsed(), length);
      unsigned long contiguous = 0;
      const char* peeked = ring.Peek(&contiguous);
      ASSERT_EQ(contiguous, length);
      EXPECT_EQ(Bytes(peeked, peeked + contiguous), block);
      EXPECT_EQ(take(ring, kCapacity), block);
      EXPECT_EQ(ring.bytesUsed(), 0u);
      EXPECT_EQ(ring.Peek(&contiguous), nullptr);
      EXPECT_EQ(contiguous, 0u);
    }
  }
  // Two bytes held before a tail of two: 2 + 2 + 5 is beyond 8 and changes
  // nothing; 2 + 2 + 3 fits.
  RNG_RingBuffer ring(8);
  advance(ring, 4);
  ASSERT_EQ(put(ring, seq(2, 1)), 2);
  EXPECT_EQ(ring.Reserve(5), nullptr);
  EXPECT_EQ(ring.bytesUsed(), 2u);
  char* span = ring.Reserve(3);
  ASSERT_NE(span, nullptr);
  const Bytes block = seq(3, 7);
  std::copy(block.begin(), block.end(), span);
  ring.Commit(3);
  EXPECT_EQ(ring.bytesUsed(), 7u);
  Bytes both = seq(2, 1);
  both.insert(both.end(), block.begin(), block.end());
  EXPECT_EQ(take(ring, 8), both);
  // A span given back (another Reserve, or Commit(0)) leaves no trace, not
  // even the tail it would have skipped.
  ASSERT_NE(ring.Reserve(4), nullptr);
  ring.Commit(0);
  ASSERT_EQ(put(ring, seq(5, 9)), 5);
  EXPECT_EQ(take(ring, 8), seq(5, 9));
}

// What a writer thread and a reader thread share. It lives on the heap:
// threads left behind by a stall must never touch a destroyed ring. A small
// ring, so that both threads wrap and meet a full and an empty ring many
// times.
struct Shared {
  RNG_RingBuffer ring{97};
  std::atomic<bool> ok{true};
  std::atomic<bool> stop{false};
};

char byte_at(size_t i) { return static_cast<char>((i * 2654435761u) >> 13); }

// Runs writer and reader on two threads; then every byte must have been
// taken intact.
void run_concurrently(const std::shared_ptr<Shared>& s, const std::function<void()>& writer,
                      const std::function<void()>& reader) {
  const bool finished = testsupport::finishes_within(50000, [writer, reader] {
    std::thread w(writer);
    std::thread r(reader);
    w.join();
    r.join();
  });
  s->stop = true;
  ASSERT_TRUE(finished) << "writer or reader stalled";
  EXPECT_TRUE(s->ok.load());
  EXPECT_EQ(s->ring.bytesUsed(), 0u);
}

TEST(RingBuffer, OneWriterOneReaderConcurrently) {
  constexpr size_t kTotal = 4u << 20;
  constexpr unsigned kMaxBlock = 61;
  auto s = std::make_shared<Shared>();
  auto fail = [s] {
    s->ok = false;
    s->stop = true;
  };
  auto writer = [s, fail] {
    Bytes block(kMaxBlock);
    for (size_t sent = 0, step = 0; sent < kTotal && !s->stop; ++step) {
      const unsigned length = static_cast<unsigned>(std::min<size_t>(1 + step % kMaxBlock, kTotal - sent));
      for (unsigned i = 0; i < length; ++i) block[i] = byte_at(sent + i);
      const unsigned long free_bytes = s->ring.size() - s->ring.bytesUsed();
      const int n = s->ring.Write(block.data(), length);
      if (n == static_cast<int>(length)) {
        sent += length;
      } else if (n != 0 || free_bytes >= length) {
        fail();  // only this thread fills the ring, so room it has seen is still there
      } else {
        std::this_thread::yield();
      }
    }
  };
  auto reader = [s, fail] {
    Bytes got(kMaxBlock);
    for (size_t received = 0, step = 0; received < kTotal && !s->stop; ++step) {
      if (s->ring.bytesUsed() > s->ring.size()) fail();
      const int n = s->ring.Read(got.data(), static_cast<unsigned>(1 + step % kMaxBlock));
      for (int i = 0; i < n; ++i) {
        if (got[i] != byte_at(received + i)) fail();
      }
      received += static_cast<size_t>(std::max(n, 0));
      if (n <= 0) std::this_thread::yield();
    }
  };
  run_concurrently(s, writer, reader);
}

// The same with the in-place operations mixed in: every other block is
// reserved and committed, every other read is a peek and a release.
TEST(RingBuffer, InPlaceWriterAndReaderConcurrently) {
  constexpr size_t kTotal = 2u << 20;
  constexpr unsigned kMaxBlock = 43;
  auto s = std::make_shared<Shared>();
  auto writer = [s] {
    Bytes block(kMaxBlock);
    for (size_t sent = 0, step = 0; sent < kTotal && !s->stop; ++step) {
      const unsigned length = static_cast<unsigned>(std::min<size_t>(1 + step % kMaxBlock, kTotal - sent));
      bool done = false;
      if (step % 2 == 0) {
        if (char* span = s->ring.Reserve(length)) {
          for (unsigned i = 0; i < length; ++i) span[i] = byte_at(sent + i);
          s->ring.Commit(length);
          done = true;
        }
      } else {
        for (unsigned i = 0; i < length; ++i) block[i] = byte_at(sent + i);
        done = s->ring.Write(block.data(), length) == static_cast<int>(length);
      }
      if (done)
        sent += length;
      else
        std::this_thread::yield();
    }
  };
  auto reader = [s] {
    Bytes got(kMaxBlock);
    for (size_t received = 0, step = 0; received < kTotal && !s->stop; ++step) {
      size_t n = 0;
      if (step % 2 == 0) {
        unsigned long contiguous = 0;
        const char* bytes = s->ring.Peek(&contiguous);
        n = std::min<size_t>(contiguous, 1 + step % kMaxBlock);
        for (size_t i = 0; i < n; ++i)
          if (bytes[i] != byte_at(received + i)) s->ok = false;
        s->ring.Release(n);
      } else {
        n = static_cast<size_t>(std::max(0, s->ring.Read(got.data(), 1 + step % kMaxBlock)));
        for (size_t i = 0; i < n; ++i)
          if (got[i] != byte_at(received + i)) s->ok = false;
      }
      if (!s->ok) s->stop = true;
      received += n;
      if (n == 0) std::this_thread::yield();
    }
  };
  run_concurrently(s, writer, reader);
}

}  // namespace
