// link_core.h - the link's private implementation behind the installed
// DataLink.h: the per-connection state that is not one of the object's
// specified members, and the helpers the operations are composed of.
//
// DataLink befriends LinkCore and holds one LinkState through an opaque
// pointer, so the installed header shows only the public operations and the
// specified members, and this state can change without touching it. The
// helpers are static functions taking the object: they read and write its
// members as the operations themselves do.
#ifndef DATALINK_LINK_CORE_H
#define DATALINK_LINK_CORE_H

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "DataLink.h"
#include "sys.h"

// Per-connection receive state, reset whenever the link connects anew, and
// the socket buffer size asked for every connection.
struct LinkState {
  bool peer_eof;
  // Read-ahead, and the one place for bytes read from the socket and not yet
  // handed on: what one receive brought beyond the bytes the step asked for,
  // and what a call gives back to the stream (a pattern it could not
  // complete, a header behind a reversed pattern that proved stray). Every
  // read takes these first; bytes that go back go in front of them. They
  // stay whatever a call returns, until a call consumes them or the link
  // connects anew. Allocated at the first read.
  std::unique_ptr<unsigned char[]> input;
  size_t input_begin;
  size_t input_end;
  // The last receive emptied the kernel's queue and brought only a trickle:
  // the next one waits first instead of trying.
  bool input_drained;
  // The stream stands where a unit must begin: the first bytes of a
  // connection, or right behind a whole unit with nothing skipped. Only here
  // may a reversed pattern switch the byte order.
  bool at_unit_start;
  // The converting sender's piece buffer, allocated at its first unit.
  std::unique_ptr<char[]> send_piece;
  // Bytes asked of SO_SNDBUF and SO_RCVBUF for each connection, 0 for the
  // system's sizes.
  int socket_buffer_bytes;
  // The conversion routine's own code from the last SwapBuffer(), for
  // ReceiveEvent's failure line.
  int last_swap_code;
  // The last block went into a ring buffer; the block buffer holds only its
  // header.
  bool block_in_ring;
};

// A write that failed, as a phase's report sees it.
struct WriteFailure {
  int err;
  bool no_delay;
  int fd;
  const struct iovec* rest;  // the elements the write was given
  int count;
};

// How one writing phase differs from the others (the header, a body, a
// request, an acknowledgement); the loop itself is LinkCore::WriteAll.
struct WritePhase {
  bool wait_before_write;   // every write waits first; else each write is tried first
  bool always_guarded;      // a write that would block waits, whatever no_delay says
  const char* wait_trace;   // printed with the wait's return after each wait; may be null
  const char* not_ours;     // line for a wait that woke for another descriptor; null: taken as ready
  const char* wait_failed;  // system error, after a line "ERROR", when a wait fails; null: silent
  int wait_failed_status;
  bool eagain_ends;  // a write that fails with EAGAIN ends the phase with DL_ERR_WOULD_BLOCK
  // Reports a write that failed (not for EINTR); may be null.
  void (*report_failure)(const WriteFailure& failure);
};

// What one reading loop does with a read that fails with EAGAIN and with a
// failed readiness wait; the phases differ here on purpose.
enum class OnEagain { CountAsEmpty, RetryUncounted };
enum class OnFailedWait { ReadError, PassStatusOn };

// How one reading phase differs from the others; the loop is LinkCore::ReadAll.
struct ReadPhase {
  bool budgeted;  // 100 ms waits that spend the call's budget, else waits without limit
  OnEagain eagain;
  OnFailedWait failed_wait;
  int empty_read_limit;        // consecutive empty reads taken as a broken link
  const char* too_many_empty;  // system error when that limit is reached; may be null
  int exhausted_status;        // the status at that limit or when the budget is spent
  int read_failed_status;      // a read that fails for good
};

struct IntroKind;

class LinkCore {
 public:
  static void ResetConnectionState(DataLink& link);
  // Up to count bytes of the stream into dst: buffered bytes if there are
  // any, else one receive on sockin (as a read() would make it) that also
  // fills the input buffer with whatever else the kernel holds. Notes end of
  // stream in peer_eof. errno is left as the receive set it, for the system
  // error printer.
  static datalink::sys::IoResult ReadLink(DataLink& link, void* dst, size_t count);
  // The same read tried without blocking. False when it would block (got is
  // then unset): the caller makes the wait it makes before a read, then
  // ReadLink. A receive that just emptied the kernel's queue makes the next
  // try give up without a call, since the wait returns at once if more came.
  static bool TryReadLink(DataLink& link, void* dst, size_t count, datalink::sys::IoResult& got);
  // The read of the receivers that wait without limit: tried first, else
  // IfReady(RECEIVER_READ, -1, -1, -1) and ReadLink. DL_OK with got set, or
  // the wait's status.
  static int ReadWhenReady(DataLink& link, void* dst, size_t count, datalink::sys::IoResult& got);
  // The receive both make when nothing is buffered: dst and the whole input
  // buffer in one readv (recvmsg with MSG_DONTWAIT for a try).
  static datalink::sys::IoResult Receive(DataLink& link, void* dst, size_t count, bool try_only);
  // Puts count bytes (at most a header) back in front of the stream.
  static void PushBackStream(DataLink& link, const unsigned char* bytes, size_t count);
  static size_t Buffered(const DataLink& link) { return link.state->input_end - link.state->input_begin; }
  // Takes n buffered bytes (n <= Buffered()) and returns where they were.
  static const unsigned char* TakeBuffered(DataLink& link, size_t n);
  // One write of the elements tried without blocking; false when it would
  // block, and the caller makes its wait and plain write.
  static bool TryWriteLink(DataLink& link, const struct iovec* iov, int count, datalink::sys::IoResult& written);
  // Sets the socket buffer size asked for on fd.
  static int ApplySocketBuffer(DataLink& link, int fd);

  // The one writing loop: the elements written whole, at most
  // kMaxIovPerWritev at a time, advancing them past what went out. Each write
  // is tried without blocking first; one that would block waits (guarded:
  // the phase says so, or no_delay, or an EAGAIN came back) or is made
  // plainly on what should be a blocking socket. A wait that times out
  // spends one unit of rtr, progress renews it. A signal is no failure: an
  // interrupted wait goes on for what is left of its time, an interrupted
  // write is made again. EPIPE takes the link down. DL_OK when everything
  // went out or the budget ran out (sent tells), else the failure's status.
  static int WriteAll(DataLink& link, struct iovec* iov, int count, const WritePhase& phase, int& rtr, uint64_t& sent);
  // The one reading loop: exactly count bytes into dst, each read asking
  // only for what is missing and tried before any wait; EINTR as in WriteAll.
  static int ReadAll(DataLink& link, char* dst, size_t count, const ReadPhase& phase, int& rtr);
  // The sender's wait for the receiver's answer: DL_OK for 0.
  static int AwaitAcknowledgement(DataLink& link, int& rtr);
  static void DropLinkIfPeerGone(DataLink& link, int err);
  // The readiness wait with its budget, as IfReady() describes it; through
  // signals the wait goes on instead of failing.
  static int WaitReady(DataLink& link, bool op, int trs, int sec, int usec, bool through_signals);

  // Receiving events.
  // The first wait and the bytes still missing from the 4-byte pattern
  // window; filled counts the window positions already taken.
  static int FillPatternWindow(DataLink& link, unsigned char* window, int& filled, int trs, int sec, int usec);
  // Shifts bytes through the full window until it holds a known pattern;
  // skip_current shifts at least once. shifts counts the bytes shifted in
  // across the calls of one receive, against the scan limit.
  static int ScanPatternWindow(DataLink& link, unsigned char* window, bool skip_current, long& shifts);
  // Writes the 4-byte acknowledgement; an event's answer reports a failure.
  static int SendAck(DataLink& link, int ack, bool event);
  static void ReleaseBlock(DataLink& link);
  // ReceiveEvent, and ReceiveEventToRing (into_ring): the block goes into a
  // span reserved in rb, and the block buffer keeps its header.
  static int ReceiveUnit(DataLink& link, RNG_RingBuffer* rb, bool into_ring, int trs, int sec, int usec);
  // Reads a block's body of count bytes into dst, turned into host order
  // when turn is set.
  static int ReadBody(DataLink& link, char* dst, size_t count, const ReadPhase& phase, bool turn);
  // Whether a block whose first word arrived as arrived_pattern is turned
  // into host order: SwapBuffer's rule.
  static bool TurnsBlock(DataLink& link, uint32_t arrived_pattern);

  // Images and spectra, one path driven by the kind's description
  // (receive_image.cpp).
  // Consumes the stream up to and including the next image or spectrum start
  // pattern: 0, 16, or the readiness wait's status.
  static int SeekIntroPattern(DataLink& link, const IntroKind& kind);
  // The guards, the search, the intro behind the pattern and its conversion.
  static int ReceiveIntro(DataLink& link, const IntroKind& kind, void* intro);
  // Checks the announced length against the intro size and sz, counts,
  // allocates for a null *buf and reads the data.
  static int ReceiveIntroData(DataLink& link, const IntroKind& kind, const void* intro, char** buf, int sz);
};

namespace datalink {

// The low 32 bits of a length: every unit length is counted in 32 bits, and
// longer elements are refused before anything is sent.
inline uint32_t low32(size_t length) { return static_cast<uint32_t>(length); }

// The two refusals every receiver (and SendRequest) starts with, in their
// fixed order: DL_ERR_NOT_CONNECTED with not_connected_text, then
// DL_ERR_RECEIVE_LOCK with lock_text, each printed as a line on standard
// error; DL_OK when neither applies.
int receive_guard(int connected, int receive_lock, const char* not_connected_text, const char* lock_text);

}  // namespace datalink

#endif  // DATALINK_LINK_CORE_H
