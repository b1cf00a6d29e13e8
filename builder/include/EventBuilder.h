// EventBuilder.h - many producers, one stream of whole events.
//
// An EventBuilder listens on N ports, one DataLink per port, and combines the
// event units that carry the same event number, one from each input, into
// one built event: a 48-byte 2024 event header followed by one fragment
// sub-block per input. Slow-data blocks are not built; they pass through
// whole. Built events and slow-data blocks go, in the order they are ready,
// into the caller's ring buffer or to the caller's sink. Everything is in
// host byte order. The layout and the rules for incomplete, late and
// duplicate fragments are in docs/builder.md and docs/wire-format.md.
//
// Threads: Start() starts one receiving thread per input and one building
// thread; the sink runs on the building thread. stats() may be called from
// any thread at any time. Start and Stop belong to one thread.
//
// The socket family follows VRQ5_DATA_LINK_SOCK_TYPE, as for every DataLink
// of the process: set it before Start() and keep it until Stop().
#ifndef DATALINK_EVENTBUILDER_H
#define DATALINK_EVENTBUILDER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DataLinkCommon.h"
#include "RingBuffer.h"

#if defined(DATALINK_BUILDER_BUILDING)
#define DATALINK_BUILDER_API __attribute__((visibility("default")))
#else
#define DATALINK_BUILDER_API
#endif

// Bits of the built event header's status field.
enum : int32_t {
  EVB_STATUS_INCOMPLETE = 1 << 0,  // an input of the run gave no fragment before the event went out
  EVB_STATUS_LATE = 1 << 1,        // the fragment came after its event had gone out
  EVB_STATUS_DUPLICATE = 1 << 2,   // a second fragment of one input for one event number
};

// The 12 bytes in front of every fragment of a built event.
struct evb_fragment_header {
  int32_t type;     // VRQ5_BLOCK_FRAGMENT
  uint32_t length;  // 12 + the fragment's bytes; zero bytes up to a multiple of 4 follow
  uint32_t link;    // 0-based index of the input
};
static_assert(sizeof(evb_fragment_header) == 12, "evb_fragment_header");

struct EventBuilderConfig {
  std::vector<int> ports;  // one input per port, in index order
  std::string address;     // TCP: listen on this interface only (an IPv4 address or host name); empty: on every one
  bool bigend = false;     // every listener announces big-endian, so producers convert
  bool ack = false;        // answer every header: 1 while the output (or the input's queue) has no room
  // An event still incomplete this long after its first fragment goes out
  // incomplete; an input that lost its producer leaves the run after it too.
  int timeout_ms = 1000;
  size_t max_events_in_flight = 4096;       // over it the oldest event goes out incomplete
  size_t max_bytes_in_flight = 256u << 20;  // the same for the fragment bytes the open events hold
  size_t queue_fragments = 256;             // per input, between its receiving and the building thread
  size_t queue_bytes = 4u << 20;            // per input, the same in bytes
  size_t late_memory = 65536;               // event numbers that went out, remembered to tell late fragments
  size_t ack_fragment_limit = 64u << 20;    // with a sink: the largest fragment answered 0
  int socket_buffer = 0;                    // DataLink::set_socket_buffer for every input (0: the system's)
};

struct EventBuilderLinkStats {
  int port = 0;
  bool connected = false;
  uint64_t connections = 0;  // producers accepted so far
  uint64_t units = 0;        // event and slow-data units received
  uint64_t bytes = 0;
  uint64_t refusals = 0;  // acknowledgements answered 1
  uint64_t late = 0;
  uint64_t duplicates = 0;
  uint64_t broken = 0;  // units refused by the link or cut short (a producer gone in the middle, a reset)
  bool has_event = false;
  uint64_t last_event_number = 0;
  DataLinkStats link;  // the input link's own counters (what it moved, answered, skipped)
};

struct EventBuilderStats {
  uint64_t built = 0;        // built events that went out, of every kind
  uint64_t incomplete = 0;   // of them marked incomplete
  uint64_t late = 0;         // of them marked late
  uint64_t duplicates = 0;   // of them marked duplicate
  uint64_t evicted = 0;      // incomplete ones that went out early because of the in-flight limits
  uint64_t slow_blocks = 0;  // slow-data blocks passed through
  uint64_t oversize = 0;     // blocks larger than the whole output ring: counted and not written
  uint64_t abandoned = 0;    // blocks the ring did not take at Stop() within a time-out: its reader had gone
  uint64_t in_flight = 0;    // events under construction
  uint64_t bytes_in_flight = 0;
  uint64_t queued = 0;  // fragments between the receiving threads and the building thread
  std::vector<EventBuilderLinkStats> links;
};

// One fragment of a built event, pointing into it.
struct EventBuilderFragment {
  uint32_t link;
  const char* unit;  // the unit as received, header included
  size_t bytes;
};

class DATALINK_BUILDER_API EventBuilder {
 public:
  // Called on the building thread with every built event (link -1) and every
  // slow-data block (link: its input), whole and in host order; the bytes
  // are valid during the call only.
  using Sink = std::function<void(const char* block, size_t bytes, int link)>;

  // Output into a ring that the caller drains on another thread. A full ring
  // holds the building thread back (and with it the inputs), it drops
  // nothing; a block larger than the whole ring is counted and not written.
  EventBuilder(EventBuilderConfig config, RNG_RingBuffer& output);
  EventBuilder(EventBuilderConfig config, Sink sink);
  // Stops first.
  ~EventBuilder();
  EventBuilder(const EventBuilder&) = delete;
  EventBuilder& operator=(const EventBuilder&) = delete;

  // Sets up every listener and starts the threads: DL_OK, DL_ERR_VALUE (no
  // port, a port twice, a time-out below 1 ms), DL_ERR_SETUP (started
  // already) or the status of the first SocketSetup that failed, in which
  // case nothing is left listening.
  int Start();
  // Stops receiving, sends every open event on (marked incomplete), waits
  // for the output to take it (a ring that takes nothing for one time-out
  // has lost its reader: the rest is counted as abandoned) and releases the
  // listeners. Bounded in time, also while a producer stalls in the middle
  // of a unit. A second call does nothing.
  void Stop();
  EventBuilderStats stats() const;

  // The fragments of a built event of size bytes; false when the bytes are
  // not a well-formed built event.
  static bool Fragments(const char* event, size_t size, std::vector<EventBuilderFragment>* fragments);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

#endif  // DATALINK_EVENTBUILDER_H
