// link_stats.cpp - DataLink::get_stats: a copy of the link's counters, safe to
// take from another thread while the owning thread moves units.
#include "link_stats.h"
#include "DataLink.h"
#include "link_core.h"

namespace {
unsigned long long read(const std::atomic<uint64_t>& counter) { return counter.load(std::memory_order_relaxed); }
}  // namespace

// The counters are loaded one at a time while the owner may still be adding, so the copy is no
// single snapshot: units_sent and bytes_sent, for instance, can come from moments a unit apart.
int DataLink::get_stats(DataLinkStats* out) const {
  // A null out returns DL_ERR_VALUE and reads nothing.
  if (out == nullptr) return DL_ERR_VALUE;
  const LinkCounters& c = state->counters;
  out->units_sent = read(c.units_sent);
  out->bytes_sent = read(c.bytes_sent);
  out->units_received = read(c.units_received);
  out->bytes_received = read(c.bytes_received);
  // Index 0 holds answers of 0 (room); index 1 holds every nonzero answer.
  out->acks_answered_room = read(c.acks_answered[0]);
  out->acks_answered_full = read(c.acks_answered[1]);
  out->acks_received_room = read(c.acks_received[0]);
  out->acks_received_full = read(c.acks_received[1]);
  out->stray_bytes = read(c.stray_bytes);
  out->byte_order_switches = read(c.byte_order_switches);
  out->conversion_failures = read(c.conversion_failures);
  out->timeouts = read(c.timeouts);
  out->connects = read(c.connects);
  out->disconnects = read(c.disconnects);
  // length_bucket clamps to the last bucket, so that bucket also counts every longer unit.
  for (int i = 0; i < DataLinkStats::kLengthBuckets; ++i) out->unit_length_buckets[i] = read(c.length_buckets[i]);
  return DL_OK;
}
