// link_stats.h - the counters behind DataLink::get_stats and the one-line
// helpers the operations count with.
//
// Only the thread that uses the link writes its counters, and get_stats may
// read them from any other thread. So every counter is an atomic that the
// writer raises with a relaxed load and store (no locked instruction on the
// hot path: there is no second writer to lose an update to) and a reader
// loads relaxed: it sees each counter whole, never torn.
#ifndef DATALINK_LINK_STATS_H
#define DATALINK_LINK_STATS_H

#include <atomic>
#include <cstdint>

#include "DataLinkCommon.h"

struct LinkCounters {
  std::atomic<uint64_t> units_sent;
  std::atomic<uint64_t> bytes_sent;
  std::atomic<uint64_t> units_received;
  std::atomic<uint64_t> bytes_received;
  std::atomic<uint64_t> acks_answered[2];  // by answer: 0 room, 1 refused
  std::atomic<uint64_t> acks_received[2];  // by answer: 0 room, else refused
  std::atomic<uint64_t> stray_bytes;
  std::atomic<uint64_t> byte_order_switches;
  std::atomic<uint64_t> conversion_failures;
  std::atomic<uint64_t> timeouts;
  std::atomic<uint64_t> connects;
  std::atomic<uint64_t> disconnects;
  std::atomic<uint64_t> length_buckets[DataLinkStats::kLengthBuckets];
};

namespace datalink::stats {

inline void add(std::atomic<uint64_t>& counter, uint64_t n) {
  counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

// The bucket of DataLinkStats::length_bucket_limit that holds a unit of
// length bytes: the limits grow by a factor of 4 from 64 bytes.
inline int length_bucket(uint64_t length) {
  constexpr int kFirstLimitBits = 6;  // 64 bytes
  if (length <= DataLinkStats::length_bucket_limit(0)) return 0;
  const int bits = 64 - __builtin_clzll(length - 1);  // length <= 2^bits
  const int bucket = (bits - kFirstLimitBits + 1) / 2;
  return bucket < DataLinkStats::kLengthBuckets ? bucket : DataLinkStats::kLengthBuckets - 1;
}

inline void unit_sent(LinkCounters& c, uint64_t length) {
  add(c.units_sent, 1);
  add(c.bytes_sent, length);
  add(c.length_buckets[length_bucket(length)], 1);
}

inline void unit_received(LinkCounters& c, uint64_t length) {
  add(c.units_received, 1);
  add(c.bytes_received, length);
  add(c.length_buckets[length_bucket(length)], 1);
}

inline void answered(LinkCounters& c, int ack) { add(c.acks_answered[ack == 0 ? 0 : 1], 1); }
inline void answer_received(LinkCounters& c, int ack) { add(c.acks_received[ack == 0 ? 0 : 1], 1); }

// A pattern search that ended, found or not: the bytes it shifted out of its
// window were skipped, and a search that gave up for time counts once.
inline void search_ended(LinkCounters& c, int status, long shifted) {
  if (shifted > 0) add(c.stray_bytes, static_cast<uint64_t>(shifted));
  if (status == DL_ERR_TIMEOUT || status == DL_ERR_SCAN_WOULD_BLOCK) add(c.timeouts, 1);
}

inline void byte_order_switched(LinkCounters& c) { add(c.byte_order_switches, 1); }
inline void conversion_failed(LinkCounters& c) { add(c.conversion_failures, 1); }
inline void connected(LinkCounters& c) { add(c.connects, 1); }
inline void disconnected(LinkCounters& c) { add(c.disconnects, 1); }

}  // namespace datalink::stats

#endif  // DATALINK_LINK_STATS_H
