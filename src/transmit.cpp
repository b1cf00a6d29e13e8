// transmit.cpp - the two transfer loops every phase of the link uses: one
// that writes a scatter list whole, one that reads a span whole, and the
// sender's wait for the receiver's answer built on the second.
//
// What the phases share is written here once: the try before any wait, the
// wait that spends the budget, what EINTR, EAGAIN and EPIPE mean, and the
// renewal of the budget on progress. What sets a phase apart (its messages,
// whether it waits first, how it counts an empty read) comes in as a
// WritePhase or ReadPhase description.
#include <cerrno>

#include "DataLink.h"
#include "link_core.h"
#include "link_limits.h"
#include "messages.h"
#include "sys.h"

using namespace datalink;

namespace {

// A wait of the budgeted phases; a signal does not end it early.
sys::WaitResult wait_spending(int fd, bool for_write, int& rtr) {
  sys::WaitResult wait = sys::wait_ready_through_signals(fd, for_write, 0, kSelectTimeoutUs, false);
  if (wait.ret == 0) --rtr;
  return wait;
}

// The system error printer describes errno; restore the failed call's value,
// which an output line in between may have overwritten.
void report_errno(const char* text, int err) {
  errno = err;
  sys_error(text);
}

// After a write that took sent bytes of the elements from index on, moves
// index to the first element with unsent bytes and trims that element to
// them, so the next write resumes at the first unsent byte.
void skip_sent_bytes(struct iovec* iov, int count, int& index, uint64_t sent) {
  while (index < count && sent >= iov[index].iov_len) {
    sent -= iov[index].iov_len;
    ++index;
  }
  if (sent == 0) return;
  iov[index].iov_base = static_cast<char*>(iov[index].iov_base) + sent;
  iov[index].iov_len -= sent;
}

// Elements from index on that still hold bytes: empty ones at the end need
// no write.
bool bytes_left(const struct iovec* iov, int count, int index) {
  for (int i = index; i < count; ++i)
    if (iov[i].iov_len != 0) return true;
  return false;
}

constexpr bool kForWrite = true;
constexpr bool kForRead = false;

}  // namespace

void LinkCore::DropLinkIfPeerGone(DataLink& link, int err) {
  if (err == EPIPE) link.Disconnect();
}

int LinkCore::WriteAll(DataLink& link, struct iovec* iov, int count, const WritePhase& phase, int& rtr,
                       uint64_t& sent) {
  int index = 0;
  bool guarded = phase.always_guarded || link.no_delay;
  while (bytes_left(iov, count, index) && rtr > 0) {
    const int batch = count - index < kMaxIovPerWritev ? count - index : kMaxIovPerWritev;
    sys::IoResult written{};
    if (phase.wait_before_write || !TryWriteLink(link, iov + index, batch, written)) {
      if (guarded || phase.wait_before_write) {
        const sys::WaitResult wait = wait_spending(link.sockin, kForWrite, rtr);
        if (phase.wait_trace != nullptr) out_print(phase.wait_trace, wait.ret);
        if (wait.ret < 0) {
          if (phase.wait_failed != nullptr) {
            out_line("ERROR");
            report_errno(phase.wait_failed, wait.err);
          }
          DropLinkIfPeerGone(link, wait.err);
          return phase.wait_failed_status;
        }
        if (wait.ret == 0) continue;
        if (!wait.ours && phase.not_ours != nullptr) {
          out_line("%s", phase.not_ours);
          continue;
        }
        written = sys::sendv_after_wait(link.sockin, iov + index, batch);
      } else {
        written = sys::writev_some(link.sockin, iov + index, batch);
      }
    }
    if (written.failed()) {
      if (written.err == EINTR) continue;
      if (phase.report_failure != nullptr)
        phase.report_failure({written.err, link.no_delay, link.sockin, iov + index, batch});
      if (written.err != EAGAIN) {
        DropLinkIfPeerGone(link, written.err);
        return DL_ERR_WRITE;
      }
      if (phase.eagain_ends) return DL_ERR_WOULD_BLOCK;
      guarded = true;
      continue;
    }
    if (written.n > 0) rtr = link.retrs;
    guarded = phase.always_guarded || link.no_delay;
    sent += static_cast<uint64_t>(written.n);
    skip_sent_bytes(iov, count, index, static_cast<uint64_t>(written.n));
  }
  return DL_OK;
}

int LinkCore::ReadAll(DataLink& link, char* dst, size_t count, const ReadPhase& phase, int& rtr) {
  size_t done = 0;
  int empty_reads = 0;
  while (done < count && empty_reads < phase.empty_read_limit && rtr > 0) {
    const size_t ask = count - done < kMaxReadBytes ? count - done : kMaxReadBytes;
    sys::IoResult got{};
    if (!TryReadLink(link, dst + done, ask, got)) {
      if (phase.budgeted) {
        const sys::WaitResult wait = wait_spending(link.sockin, kForRead, rtr);
        if (wait.ret < 0) {
          DropLinkIfPeerGone(link, wait.err);
          return DL_ERR_READ;
        }
        if (wait.ret == 0) continue;
        if (!wait.ours) {
          out_line("SendEvent() select triggered but not our socket");
          continue;
        }
      } else {
        const int ready = WaitReady(link, RECEIVER_READ, -1, -1, -1, true);
        if (ready != DL_OK) return phase.failed_wait == OnFailedWait::ReadError ? DL_ERR_READ : ready;
      }
      got = ReadLink(link, dst + done, ask);
    }
    if (got.n > 0) {
      done += static_cast<size_t>(got.n);
      empty_reads = 0;
      if (phase.budgeted) rtr = link.retrs;
      continue;
    }
    if (got.failed()) {
      if (got.err == EINTR) continue;
      if (got.err != EAGAIN) {
        DropLinkIfPeerGone(link, got.err);
        return phase.read_failed_status;
      }
      if (phase.eagain == OnEagain::RetryUncounted) continue;
    }
    ++empty_reads;
  }
  if (done == count) return DL_OK;
  if (phase.too_many_empty != nullptr) sys_error(phase.too_many_empty);
  return phase.exhausted_status;
}

// The receiver answers with one int32 in its own byte order: 0 when its ring
// buffer has room for the unit. Only 0 counts, so the order cannot turn a
// refusal into consent. Reads that bring nothing are counted apart from the
// time-outs: a closed peer makes every read return 0 at once. The wait is
// always bounded, so a peer that never answers ends the call when the budget
// is spent.
int LinkCore::AwaitAcknowledgement(DataLink& link, int& rtr) {
  static constexpr ReadPhase kAnswer{
      true, OnEagain::CountAsEmpty, OnFailedWait::ReadError, kAckEmptyReadLimit, nullptr, DL_ERR_RETRIES, DL_ERR_WRITE};
  rtr = link.retrs;
  int ack = 0;
  const int status = ReadAll(link, reinterpret_cast<char*>(&ack), kAckBytes, kAnswer, rtr);
  if (status != DL_OK) return status;
  if (link.get_swap()) vrq5_swap4(&ack, &ack, 1);
  return ack == 0 ? DL_OK : DL_ERR_BUFFER_SIZE;
}
