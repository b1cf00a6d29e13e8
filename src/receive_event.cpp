// receive_event.cpp - the collector's side of the event stream: finding the
// next block by its pattern, reading its header, telling the producer whether
// the ring buffer has room, and reading the body behind the header into the
// object's block buffer.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "DataLink.h"
#include "byte_reversal.h"
#include "link_core.h"
#include "link_limits.h"
#include "messages.h"
#include "patterns.h"
#include "sys.h"

using namespace datalink;

namespace {

constexpr size_t kLargestHeaderBytes = sizeof(vrq5_eventheader_2024);

// What the receiver does differently for each header kind of the pattern
// table, indexed by patterns::HeaderKind.
struct BlockKind {
  bool event;              // counted, longer body limit, keeps the old block on early failures
  ReadPhase header_phase;  // the header behind its pattern
  ReadPhase body_phase;
};

constexpr ReadPhase read_phase(int empty_read_limit, const char* too_many_empty) {
  return ReadPhase{
      false,      OnEagain::CountAsEmpty, OnFailedWait::ReadError, empty_read_limit, too_many_empty, DL_ERR_READ,
      DL_ERR_READ};
}

constexpr const char* kEventHeaderEmpty =
    "ReceiveEvent(): EVENT header too many empty messages, consider TCP connection broken";
constexpr const char* kBodyEmpty =
    "ReceiveEvent() 2: read pattern too many empty messages, consider TCP connection broken, EVENT";

const BlockKind kBlockKinds[] = {
    {true, read_phase(kEmptyReadLimitHeader, kEventHeaderEmpty), read_phase(kEmptyReadLimitEventBody, kBodyEmpty)},
    {true, read_phase(kEmptyReadLimitHeader, kEventHeaderEmpty), read_phase(kEmptyReadLimitEventBody, kBodyEmpty)},
    {false,
     read_phase(kEmptyReadLimitHeader,
                "ReceiveEvent(): SLOW DATA header too many empty messages, consider TCP connection broken"),
     read_phase(kEmptyReadLimitBody, kBodyEmpty)},
};
static_assert(static_cast<int>(patterns::HeaderKind::Event) == 0 &&
                  static_cast<int>(patterns::HeaderKind::Event2024) == 1 &&
                  static_cast<int>(patterns::HeaderKind::Slow) == 2,
              "kBlockKinds follows the order of HeaderKind");

const BlockKind& kind_of(const patterns::Pattern& row) { return kBlockKinds[static_cast<int>(row.kind)]; }

uint32_t host_word(const unsigned char* bytes) {
  uint32_t value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

// The block length of a host-order header, header included. A 2024 length
// comes back as its unsigned 64-bit image, so a negative one is huge.
uint64_t block_length(const unsigned char* head, const patterns::Pattern& row) {
  if (row.kind == patterns::HeaderKind::Event2024) {
    int64_t length;
    std::memcpy(&length, head + offsetof(vrq5_eventheader_2024, event_length), sizeof length);
    return static_cast<uint64_t>(length);
  }
  uint32_t length;  // event_length and data_length share offset 4
  std::memcpy(&length, head + offsetof(vrq5_eventheader, event_length), sizeof length);
  return length;
}

// Whether a header that arrived with a byte-reversed pattern reads, turned
// around, as a real one: a producer of the other order that did not announce
// itself. Junk met while resynchronising seldom passes, and switching on junk
// would make this object refuse every correct unit from then on.
bool plausible_when_turned(const unsigned char* head, const patterns::Pattern& row) {
  alignas(8) unsigned char turned[kLargestHeaderBytes] = {};
  if (row.kind == patterns::HeaderKind::Slow)
    vrq5::reversal::words_sized(head, turned, row.header_bytes);
  else
    vrq5::reversal::event_head_sized(head, turned, row.header_bytes);
  const uint64_t length = block_length(turned, row);
  if (static_cast<int64_t>(length) < 0 || length > kMaxBlockBytes || length < row.header_bytes) return false;
  if (row.kind != patterns::HeaderKind::Event) return true;
  int32_t type;
  std::memcpy(&type, turned + offsetof(vrq5_eventheader, event_type), sizeof type);
  return type >= 0 && type < VRQ5_EV_EVMAX;
}

}  // namespace

void LinkCore::ReleaseBlock(DataLink& link) {
  delete[] link.buffer;
  link.buffer = nullptr;
  link.size = 0;
  link.state->block_in_ring = false;
}

// The window keeps arrival order. A read that brings no byte (the peer has
// closed) still takes its position, which keeps its old content. Bytes held
// from earlier reads (read ahead, or a pattern an earlier call could not
// complete) come first, without a wait. The first missing byte is then tried
// before the first wait: when it is already there, the wait would have
// returned at once and is not made.
int LinkCore::FillPatternWindow(DataLink& link, unsigned char* window, int& filled, int trs, int sec, int usec) {
  const int attempts = trs < 0 ? kFirstWaitAttemptsUnbounded : 1;
  // A budget of 0 gives up at once, also when bytes are there.
  while (trs != 0 && filled < kPatternBytes && Buffered(link) > 0) window[filled++] = *TakeBuffered(link, 1);
  if (filled == kPatternBytes) return DL_OK;
  for (int attempt = 1;; ++attempt) {
    sys::IoResult tried{};
    bool have_tried =
        attempt == 1 && trs != 0 && filled < kPatternBytes && TryReadLink(link, window + filled, 1, tried);
    if (!have_tried) {
      int ready = link.IfReady(RECEIVER_READ, trs, sec, usec);
      if (ready == DL_ERR_TIMEOUT) {
        if (attempt >= attempts) return DL_ERR_TIMEOUT;
        continue;
      }
      if (ready != DL_OK) return DL_ERR_READ;
    }
    bool would_block = false;
    while (filled < kPatternBytes && !would_block) {
      const sys::IoResult got = have_tried ? tried : ReadLink(link, window + filled, 1);
      have_tried = false;
      if (!got.failed()) {
        ++filled;
        continue;
      }
      if (got.err != EAGAIN) {
        sys_error("ReceiveEvent() magic: read failed");
        out_print("Errno: %d\n", got.err);
        return DL_ERR_READ;
      }
      would_block = true;
    }
    if (!would_block) return DL_OK;
    // The rest of the pattern is still on its way: wait for it to become
    // readable, at the cost of one attempt.
    int again = link.IfReady(RECEIVER_READ, trs, sec, usec);
    if (again != DL_OK && again != DL_ERR_TIMEOUT) return DL_ERR_READ;
    if (attempt >= attempts) return DL_ERR_TIMEOUT;
  }
}

// At most kScanLimitBytes + 1 bytes are shifted in, and a pattern completed by
// the last of them is not taken. Bytes read ahead are searched where they lie;
// only when none are held is one byte read, and a byte is shifted in only once
// it has been read, so a failed read leaves four real bytes in the window.
int LinkCore::ScanPatternWindow(DataLink& link, unsigned char* window, bool skip_current, long& shifts) {
  const bool swap = link.get_swap();
  auto stops = [&] {
    const uint32_t word = host_word(window);
    return patterns::ends_scan(swap ? patterns::reverse_word(word) : word);
  };
  auto shift_in = [&](unsigned char next) {
    std::memmove(window, window + 1, kPatternBytes - 1);
    window[kPatternBytes - 1] = next;
  };
  while ((skip_current || !stops()) && shifts <= kScanLimitBytes) {
    skip_current = false;
    const size_t held = Buffered(link);
    if (held > 0) {
      const unsigned char* bytes = link.state->input.get() + link.state->input_begin;
      size_t used = 0;
      do {
        shift_in(bytes[used++]);
        ++shifts;
      } while (used < held && !stops() && shifts <= kScanLimitBytes);
      TakeBuffered(link, used);
      continue;
    }
    unsigned char next = window[kPatternBytes - 1];
    const sys::IoResult got = ReadLink(link, &next, 1);
    if (got.failed()) return got.err == EAGAIN ? DL_ERR_SCAN_WOULD_BLOCK : DL_ERR_READ;
    shift_in(next);
    ++shifts;
    // A closed peer's reads bring nothing and repeat the last byte: once the
    // window holds it four times it can never hold a pattern again, and the
    // rest of the bound would only spin (a collector with many inputs would
    // burn a tenth of a second for each producer that leaves).
    if (got.n == 0 && patterns::one_byte_repeated(host_word(window))) return DL_ERR_TIMEOUT;
  }
  return shifts > kScanLimitBytes ? DL_ERR_TIMEOUT : DL_OK;
}

// Bytes of a converted body turned at a time: each piece is turned right
// after it arrived, while it is still in the cache. A multiple of the word,
// and the body starts on a word (all header sizes are whole words), so no
// piece cuts a word.
constexpr size_t kTurnPieceBytes = 256 * 1024;

// Turns a block's header, read as it arrived, into host order in place.
void TurnHeader(char* block, const patterns::Pattern& row) {
  if (row.kind == patterns::HeaderKind::Slow)
    vrq5::reversal::slow_data_sized(block, block, row.header_bytes);
  else
    vrq5::reversal::event_sized(block, block, row.header_bytes, row.header_bytes);
}

void report_ack_failure(const WriteFailure& failure) {
  errno = failure.err;
  sys_error("ReceiveEvent(): Failed to send ack");
}

// Reads the body into dst; when it is to be turned, piece by piece, each
// piece as soon as it is there. Behind every header the body of each kind is
// plain 32-bit words; bytes behind the last whole word stay as they are.
int LinkCore::ReadBody(DataLink& link, char* dst, size_t count, const ReadPhase& phase, bool turn) {
  const size_t piece = turn ? kTurnPieceBytes : count;
  for (size_t done = 0; done < count;) {
    const size_t take = count - done < piece ? count - done : piece;
    int unbudgeted = 1;
    const int status = ReadAll(link, dst + done, take, phase, unbudgeted);
    if (status != DL_OK) return status;
    if (turn) vrq5::reversal::words_sized(dst + done, dst + done, take);
    done += take;
  }
  return DL_OK;
}

// The acknowledgement is one int32 in this host's order, never converted.
// Only an event's answer reports a failure.
int LinkCore::SendAck(DataLink& link, int ack, bool event) {
  static constexpr WritePhase kEventAnswer{false,   true,         nullptr, nullptr,
                                           nullptr, DL_ERR_WRITE, false,   report_ack_failure};
  static constexpr WritePhase kSlowAnswer{false, true, nullptr, nullptr, nullptr, DL_ERR_WRITE, false, nullptr};
  int32_t word = ack;
  struct iovec rest = {&word, kAckBytes};
  int rtr = link.retrs;
  uint64_t sent = 0;
  const int status = WriteAll(link, &rest, 1, event ? kEventAnswer : kSlowAnswer, rtr, sent);
  return status == DL_OK && sent == kAckBytes ? DL_OK : DL_ERR_WRITE;
}

int LinkCore::ReceiveUnit(DataLink& link, RNG_RingBuffer* rb, bool into_ring, int trs, int sec, int usec) {
  if (int refused = receive_guard(link.connected, link.receive_lock, "ReceiveEvent(): Not connected.  No action taken.",
                                  "ReceiveEvent(): Receive lock set.  Waiting for space in Ring Buffer."))
    return refused;
  if (into_ring && rb == nullptr) return DL_ERR_VALUE;

  // A fresh window is four zero bytes. Whatever it holds when the call ends
  // before a pattern is complete goes back to the stream, so the next call
  // finds it again.
  unsigned char window[kPatternBytes] = {0, 0, 0, 0};
  int filled = 0;
  int status = FillPatternWindow(link, window, filled, trs, sec, usec);
  bool stray_window = false;
  long shifts = 0;  // one bound for the whole call, across windows that proved stray
  alignas(8) unsigned char head[kLargestHeaderBytes];
  const patterns::Pattern* found = nullptr;
  while (found == nullptr) {
    if (status == DL_OK) status = ScanPatternWindow(link, window, stray_window, shifts);
    if (status != DL_OK) {
      // After the end of the stream the window holds positions that empty
      // reads filled with old content, and nothing more can come: only a
      // live stream gets its bytes back.
      if (!link.state->peer_eof) PushBackStream(link, window, static_cast<size_t>(filled));
      stats::search_ended(link.state->counters, status, shifts);
      if (shifts > 0) link.state->at_unit_start = false;
      return status;
    }

    // The kind follows the pattern as this end reads it; the header keeps the
    // bytes as they arrived.
    const uint32_t arrived_word = host_word(window);
    const uint32_t pattern = link.get_swap() ? patterns::reverse_word(arrived_word) : arrived_word;
    const patterns::Pattern& row = *patterns::find(pattern).row;  // the scan stopped at a pattern
    // A reversed pattern may switch the byte order only where a unit must
    // begin, and sets the data format only once its header has proved
    // plausible: stray bytes, or the rest of a unit cut off earlier, set
    // nothing.
    const bool would_switch = patterns::reversed_scan_pattern(arrived_word) && link.must_swap == 0 && !link.no_swap;
    if (would_switch && !(link.state->at_unit_start && shifts == 0)) {
      stray_window = true;
      continue;
    }
    if (!would_switch) patterns::apply_generation(row.generation);
    const BlockKind& kind = kind_of(row);
    std::memset(head, 0, sizeof head);
    std::memcpy(head, window, kPatternBytes);
    link.state->at_unit_start = false;
    int unbudgeted = 1;
    status = ReadAll(link, reinterpret_cast<char*>(head) + kPatternBytes, row.header_bytes - kPatternBytes,
                     kind.header_phase, unbudgeted);
    if (status != DL_OK) {
      if (!kind.event) ReleaseBlock(link);
      return status;
    }
    if (would_switch) {
      if (!plausible_when_turned(head, row)) {
        // Stray bytes that happen to look like a reversed pattern: the bytes
        // behind the window go back to the stream and the scan moves on by
        // one byte.
        PushBackStream(link, head + kPatternBytes, row.header_bytes - kPatternBytes);
        stray_window = true;
        continue;
      }
      patterns::apply_generation(row.generation);
      link.must_swap = 1;
      sys_error("ReceiveEvent(): Automatically switching swap !!!");
      stats::byte_order_switched(link.state->counters);
    }
    found = &row;
  }
  stats::search_ended(link.state->counters, DL_OK, shifts);
  const patterns::Pattern& row = *found;
  const BlockKind& kind = kind_of(row);
  const size_t header_size = row.header_bytes;

  alignas(8) unsigned char arrived[kLargestHeaderBytes];
  std::memcpy(arrived, head, header_size);
  if (link.get_swap()) {
    int converted = kind.event ? vrq5::reversal::event_head_sized(head, head, header_size)
                               : vrq5_convert_slow_data_head(head, head);
    if (converted != 0) {
      if (!kind.event) ReleaseBlock(link);
      stats::conversion_failed(link.state->counters);
      out_print("BAD_SWAP middle\n");
      return DL_ERR_CONVERT;
    }
  }
  const uint64_t length = block_length(head, row);

  // A negative 2024 length, one beyond the 32-bit counts every producer
  // sends, or a block shorter than its own header, is refused. With a ring,
  // the place for the block (the block buffer, or a span reserved in the
  // ring) is made before the answer, so that a 0 promises a unit this end can
  // keep; every refusal is answered 1, after which the producer sends no body
  // and the stream stays in step. Into the block buffer, the space check and
  // the later ring write are separate: nothing is reserved in between.
  int refusal = DL_OK;
  std::unique_ptr<char[]> fresh;
  char* span = nullptr;
  const size_t kept = into_ring ? header_size : static_cast<size_t>(length);  // what the block buffer holds
  const bool reuse = link.buffer != nullptr && link.size == kept;
  if (rb != nullptr && static_cast<uint64_t>(rb->size()) - static_cast<uint64_t>(rb->bytesUsed()) < length)
    refusal = DL_ERR_BUFFER_SIZE;
  else if (static_cast<int64_t>(length) < 0 || length > kMaxBlockBytes || length < header_size)
    refusal = DL_ERR_VALUE;
  else if (into_ring && (span = rb->Reserve(static_cast<unsigned long>(length))) == nullptr)
    refusal = DL_ERR_BUFFER_SIZE;  // room enough, but not in one piece before the end of the ring
  else if (!reuse) {
    // Without an answer to give, the old block need not outlive the new one.
    if (rb == nullptr) ReleaseBlock(link);
    fresh.reset(new (std::nothrow) char[kept]);
    if (!fresh) refusal = DL_ERR_ALLOC;
  }
  if (refusal != DL_OK && span != nullptr) rb->Commit(0);
  if (rb != nullptr) {
    status = SendAck(link, refusal == DL_OK ? 0 : 1, kind.event);
    if (status != DL_OK) {
      if (span != nullptr) rb->Commit(0);
      return status;
    }
    stats::answered(link.state->counters, refusal == DL_OK ? 0 : 1);
    // A refused producer sends no body: the next unit begins right here.
    if (refusal != DL_OK) link.state->at_unit_start = true;
  }
  if (refusal == DL_ERR_BUFFER_SIZE) {
    if (!kind.event) ReleaseBlock(link);
    return refusal;
  }
  // Without a ring every event header read is counted; with one, only those
  // answered 0.
  if (kind.event && link.owncntr && (rb == nullptr || refusal == DL_OK))
    link.eventn = static_cast<int>(static_cast<unsigned int>(link.eventn) + 1u);  // wraps, no UB
  if (refusal != DL_OK) {
    ReleaseBlock(link);
    return refusal;
  }
  // A block of the same length as the last one takes over its buffer: a
  // stream of equal units then costs no allocation, and no fresh pages for
  // the kernel to fault in and zero, per unit. The buffer still holds
  // exactly size bytes.
  if (!reuse) {
    ReleaseBlock(link);
    link.buffer = fresh.release();
    link.size = kept;
  }
  char* const block = into_ring ? span : link.buffer;
  std::memcpy(block, arrived, header_size);
  const bool turn = TurnsBlock(link, host_word(arrived));
  status = ReadBody(link, block + header_size, static_cast<size_t>(length) - header_size, kind.body_phase, turn);
  if (status != DL_OK) {
    if (into_ring) rb->Commit(0);
    ReleaseBlock(link);
    return status;
  }
  if (turn) TurnHeader(block, row);
  link.state->at_unit_start = true;
  link.state->last_swap_code = 0;
  if (into_ring) {
    std::memcpy(link.buffer, block, header_size);
    rb->Commit(static_cast<unsigned long>(length));
    link.state->block_in_ring = true;
  }
  stats::unit_received(link.state->counters, length);
  return DL_OK;
}

int DataLink::ReceiveEvent(RNG_RingBuffer* rb, int trs, int sec, int usec) {
  return LinkCore::ReceiveUnit(*this, rb, false, trs, sec, usec);
}

int DataLink::ReceiveEventToRing(RNG_RingBuffer* rb, int trs, int sec, int usec) {
  return LinkCore::ReceiveUnit(*this, rb, true, trs, sec, usec);
}
