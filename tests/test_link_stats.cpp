// test_link_stats.cpp - the link's counters as get_stats reports them, one
// grouped run per direction against a raw peer: what moved, what was refused,
// what was skipped, and a reader on another thread that never sees a counter
// go back.
#include "DataLink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "test_support.h"

using namespace testsupport;

namespace {

constexpr int kFirstWaitSeconds = 2;
constexpr int kBodyBytes = 64;
constexpr unsigned long long kUnitBytes = sizeof(vrq5_eventheader) + kBodyBytes;  // bucket 1: up to 256 bytes
constexpr int kStreamedUnits = 1000;

DataLinkStats stats_of(const DataLink& link) {
  DataLinkStats stats{};
  EXPECT_EQ(link.get_stats(&stats), DL_OK);
  return stats;
}

// Reads the counters on its own thread while the link's thread moves units,
// and notes any counter that went back between two reads.
class ConcurrentReader {
 public:
  explicit ConcurrentReader(const DataLink& link)
      : thread_([this, &link] {
          DataLinkStats last{};
          while (!stop_) {
            DataLinkStats now{};
            link.get_stats(&now);
            if (now.units_sent < last.units_sent || now.units_received < last.units_received ||
                now.bytes_sent < last.bytes_sent || now.bytes_received < last.bytes_received)
              went_back_ = true;
            last = now;
          }
        }) {}
  // Stops the reader; true when no counter ever went back.
  bool finish() {
    stop_ = true;
    thread_.join();
    return !went_back_;
  }

 private:
  std::atomic<bool> stop_{false};
  bool went_back_ = false;
  std::thread thread_;
};

}  // namespace

TEST(LinkStats, ReceivingCountsUnitsAnswersStrayBytesTimeOutsAndASwitch) {
  auto pair = listener_with_raw_peer(NATIVE_MODE);
  ASSERT_TRUE(pair);
  DataLink& link = *pair->link;
  EXPECT_EQ(link.get_stats(nullptr), DL_ERR_VALUE);
  EXPECT_EQ(stats_of(link).connects, 1u);

  // Three stray bytes, then a unit.
  Bytes stray_then_unit = {0x11, 0x22, 0x33};
  append(stray_then_unit, event36(VRQ5_PATTERN_EVENT, 1, kBodyBytes, false));
  ASSERT_TRUE(write_all(pair->peer, stray_then_unit));
  ASSERT_EQ(link.ReceiveEvent(nullptr, 1, kFirstWaitSeconds, 0), DL_OK);

  // Refused for lack of room (the producer then sends no body), then taken.
  RNG_RingBuffer small_ring(kUnitBytes - 1);
  const Bytes unit = event36(VRQ5_PATTERN_EVENT, 2, kBodyBytes, false);
  ASSERT_TRUE(write_all(pair->peer, unit.data(), sizeof(vrq5_eventheader)));
  EXPECT_EQ(link.ReceiveEvent(&small_ring, 1, kFirstWaitSeconds, 0), DL_ERR_BUFFER_SIZE);
  RNG_RingBuffer ring(1 << 20);
  ASSERT_TRUE(write_all(pair->peer, unit));
  ASSERT_EQ(link.ReceiveEvent(&ring, 1, kFirstWaitSeconds, 0), DL_OK);
  ASSERT_TRUE(write_all(pair->peer, unit));  // the same again, straight into the ring: counted alike
  ASSERT_EQ(link.ReceiveEventToRing(&ring, 1, kFirstWaitSeconds, 0), DL_OK);
  EXPECT_EQ(read_exact(pair->peer, 12).size(), 12u);  // the answers 1, 0 and 0

  // Nothing on its way: one time-out.
  EXPECT_EQ(link.ReceiveEvent(nullptr, 1, 0, 1000), DL_ERR_TIMEOUT);

  // A producer of the other order that did not announce itself.
  ASSERT_TRUE(write_all(pair->peer, event36(VRQ5_PATTERN_EVENT_2010, 3, kBodyBytes, true)));
  int switched = -1;
  {
    Quiet quiet;  // the switch is announced on standard error
    switched = link.ReceiveEvent(nullptr, 1, kFirstWaitSeconds, 0);
  }
  ASSERT_EQ(switched, DL_OK);

  DataLinkStats stats = stats_of(link);
  EXPECT_EQ(stats.units_received, 4u);
  EXPECT_EQ(stats.bytes_received, 4 * kUnitBytes);
  EXPECT_EQ(stats.acks_answered_room, 2u);
  EXPECT_EQ(stats.acks_answered_full, 1u);
  EXPECT_EQ(stats.stray_bytes, 3u);
  EXPECT_EQ(stats.timeouts, 1u);
  EXPECT_EQ(stats.byte_order_switches, 1u);
  EXPECT_EQ(stats.unit_length_buckets[1], 4u);
  EXPECT_EQ(stats.units_sent + stats.acks_received_room + stats.acks_received_full + stats.conversion_failures, 0u);

  // A stream read while another thread watches the counters.
  Bytes stream;
  for (int i = 0; i < kStreamedUnits; ++i) append(stream, event36(VRQ5_PATTERN_EVENT_2010, 10u + i, kBodyBytes, true));
  std::thread producer([&] { write_all(pair->peer, stream); });
  ConcurrentReader reader(link);
  int received = 0;
  while (received < kStreamedUnits && link.ReceiveEvent(nullptr, 1, kFirstWaitSeconds, 0) == DL_OK) ++received;
  producer.join();
  EXPECT_TRUE(reader.finish());
  EXPECT_EQ(received, kStreamedUnits);
  EXPECT_EQ(stats_of(link).units_received, 4u + kStreamedUnits);

  EXPECT_EQ(link.Disconnect(), DL_OK);
  EXPECT_EQ(stats_of(link).disconnects, 1u);
}

TEST(LinkStats, SendingCountsWholeUnitsAndTheAnswersReceived) {
  auto pair = listener_with_raw_peer(NATIVE_MODE);
  ASSERT_TRUE(pair);
  DataLink& link = *pair->link;
  Bytes unit = event36(VRQ5_PATTERN_EVENT, 1, kBodyBytes, false);
  auto send = [&](int mode) {
    struct iovec iov[2] = {{unit.data(), sizeof(vrq5_eventheader)},
                           {unit.data() + sizeof(vrq5_eventheader), kBodyBytes}};
    return link.SendEvent(iov, 2, mode);
  };

  ASSERT_EQ(send(SendEvent_NOACK), DL_OK);
  // Answered 0, then 1: the refused unit is not counted as sent.
  for (int32_t answer : {0, 1}) {
    std::thread peer([&] {
      read_exact(pair->peer, sizeof(vrq5_eventheader));
      write_all(pair->peer, &answer, sizeof answer);
    });
    EXPECT_EQ(send(SendEvent_ACK), answer == 0 ? DL_OK : DL_ERR_BUFFER_SIZE);
    peer.join();
  }
  // Three units in one SendEvents call, and a unit refused before its first
  // byte (its elements fall short of its length).
  std::vector<struct iovec> three;
  for (int i = 0; i < 3; ++i) {
    three.push_back({unit.data(), sizeof(vrq5_eventheader)});
    three.push_back({unit.data() + sizeof(vrq5_eventheader), kBodyBytes});
  }
  int went = 0;
  ASSERT_EQ(link.SendEvents(three.data(), static_cast<int>(three.size()), SendEvent_NOACK, &went), DL_OK);
  struct iovec short_unit[2] = {{unit.data(), sizeof(vrq5_eventheader)}, {unit.data(), kBodyBytes / 2}};
  {
    Capture refusal_line(1);
    EXPECT_EQ(link.SendEvent(short_unit, 2, SendEvent_NOACK), DL_ERR_VALUE);
  }

  DataLinkStats stats = stats_of(link);
  EXPECT_EQ(stats.units_sent, 5u);
  EXPECT_EQ(stats.bytes_sent, 5 * kUnitBytes);
  EXPECT_EQ(stats.acks_received_room, 1u);
  EXPECT_EQ(stats.acks_received_full, 1u);
  EXPECT_EQ(stats.unit_length_buckets[1], 5u);
  EXPECT_EQ(stats.units_received + stats.acks_answered_room + stats.acks_answered_full + stats.stray_bytes, 0u);

  // A stream sent while another thread watches the counters; the peer reads
  // everything, so the sender never runs out of room. Of the units before,
  // one acknowledged header has been read already.
  const size_t wire_before = 5 * kUnitBytes - sizeof(vrq5_eventheader);
  std::thread peer([&] { read_exact(pair->peer, wire_before + kStreamedUnits * kUnitBytes); });
  ConcurrentReader reader(link);
  int sent = 0;
  while (sent < kStreamedUnits && send(SendEvent_NOACK) == DL_OK) ++sent;
  peer.join();
  EXPECT_TRUE(reader.finish());
  EXPECT_EQ(sent, kStreamedUnits);
  EXPECT_EQ(stats_of(link).units_sent, 5u + kStreamedUnits);
}
