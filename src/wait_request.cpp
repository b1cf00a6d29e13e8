// wait_request.cpp - the readiness wait with its retry budget, and raw
// request bytes written to the peer.
#include <cerrno>

#include "DataLink.h"
#include "link_core.h"
#include "link_limits.h"
#include "messages.h"
#include "sys.h"

using namespace datalink;

namespace {

void report_request_failure(const WriteFailure& failure) {
  errno = failure.err;
  sys_error("Failed to send request");
}

// Every write waits first and reports the wait; the write itself never
// blocks, so a peer that stops reading ends the call with 23.
constexpr WritePhase kRequestPhase{true,
                                   true,
                                   "SendRequest() select() ret: %d\n",
                                   "SendRequest() select triggered but not our socket",
                                   "SendRequest(): select() failed for ACK",
                                   DL_ERR_WRITE,
                                   false,
                                   report_request_failure};

}  // namespace

// A pass that times out costs 2 from the budget, any other pass that does not
// return costs 1: a budget of n with only time-outs gives ceil(n/2) passes.
int LinkCore::WaitReady(DataLink& link, bool op, int trs, int sec, int usec, bool through_signals) {
  const int failed = op ? DL_ERR_WRITE : DL_ERR_READ;
  if (link.sockin < 0) return failed;  // no connection, whatever the budget
  const bool unlimited = sec == -1 || usec == -1;
  int budget = trs < 0 ? link.retrs : trs;
  // Bytes read ahead are there to be read without waiting; a budget of 0
  // still gives up at once.
  if (!op && budget > 0 && Buffered(link) > 0) return DL_OK;
  while (budget > 0) {
    --budget;
    sys::WaitResult wait = through_signals ? sys::wait_ready_through_signals(link.sockin, op, sec, usec, unlimited)
                                           : sys::wait_ready(link.sockin, op, sec, usec, unlimited);
    if (wait.ret == 0) {
      if (--budget <= 0) return DL_ERR_TIMEOUT;
      continue;
    }
    if (wait.ret < 0) {
      if (wait.err != EAGAIN) return failed;
      continue;
    }
    if (wait.ours) return DL_OK;
    out_line("ReceiveEvent(): select triggered but not our socket");
  }
  return op ? DL_ERR_NOT_WRITABLE : DL_ERR_NOT_READABLE;
}

int DataLink::IfReady(bool op, int trs, int sec, int usec) {
  return LinkCore::WaitReady(*this, op, trs, sec, usec, false);
}

// The request goes out from the caller's buffer as it is: no header, length
// or byte-order conversion.
int DataLink::SendRequest(const char* buf, int sz) {
  if (int refused = receive_guard(connected, receive_lock, "SendRequest(): Not connected.  No action taken.",
                                  "SendRequest(): Receive lock set.  Waiting for space in Ring Buffer."))
    return refused;
  if (sz < 0) return DL_ERR_VALUE;
  struct iovec rest = {const_cast<char*>(buf), static_cast<size_t>(sz)};
  int rtr = kSendRequestFirstBudget;
  uint64_t sent = 0;
  const int status = LinkCore::WriteAll(*this, &rest, 1, kRequestPhase, rtr, sent);
  if (status != DL_OK) return status;
  // Running out of budget before the last byte is a failure, not a success.
  return sent == static_cast<uint64_t>(sz) ? DL_OK : DL_ERR_RETRIES;
}
