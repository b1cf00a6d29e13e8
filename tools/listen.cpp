// listen.cpp - "datalink listen": a collector that receives blocks into a
// ring buffer, shows or records them, and reports what it saw.
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <thread>

#include "commands.h"
#include "dump.h"
#include "monitor.h"
#include "pcap_writer.h"
#include "recorder.h"
#include "recording.h"
#include "socket_family.h"

namespace dltool {

namespace {

// The collector's wait: short enough that Ctrl-C is seen within a quarter
// of a second when the link is quiet.
constexpr int kWaitAttempts = 1;
constexpr int kWaitMicroseconds = 250000;
constexpr auto kRingFullPause = std::chrono::microseconds(50);

// The producer's address, from the link's connected socket.
std::string peer_address(const LinkOptions& options, const DataLink& link) {
  if (options.unix_domain) return std::string("unix:") + datalink::UnixPath(options.port).text;
  sockaddr_storage peer{};
  socklen_t peer_bytes = sizeof peer;
  char host[NI_MAXHOST], service[NI_MAXSERV];
  if (getpeername(link.GetConnectionFd(), reinterpret_cast<sockaddr*>(&peer), &peer_bytes) != 0 ||
      getnameinfo(reinterpret_cast<sockaddr*>(&peer), peer_bytes, host, sizeof host, service, sizeof service,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return "unknown";
  return std::string(host) + ":" + service;
}

// What a recording says about the run from its start. The blocks are in host
// order whatever order the link used; with --bigend it used big-endian.
RunAttributes start_attributes(const ListenOptions& options, const DataLink& link) {
  return {{"start_time", utc_time_text()},
          {"peer", peer_address(options.link, link)},
          {"link_byte_order", options.link.bigend ? "big-endian" : host_order_name()}};
}

constexpr const char* kIgnoredAnswers =
    "the producer does not wait for acknowledgements: send with --ack, or listen without --ack";

// Nothing on the wire says whether a producer waits for acknowledgements.
// One that does not closes with the answers unread, so that its end resets
// the connection (an answer cannot be written, a read is reset), or sends a
// refused unit's body anyway, so that body bytes stand where the next header
// was due. A producer that reads every answer closes without a reset.
bool producer_ignores_answers(bool ack, int rc, int failure, bool after_refusal) {
  return ack && (rc == DL_ERR_WRITE || (rc == DL_ERR_READ && failure == ECONNRESET) || after_refusal);
}

}  // namespace

int run_listen(const ListenOptions& options) {
  // The recording is opened once the producer is known; whether it can be
  // written is known before anyone connects.
  if (!options.out_file.empty() && !may_record(options.out_file, options.force)) return kExitFailure;
  std::unique_ptr<PcapWriter> pcap;
  if (!options.pcap_file.empty()) {
    std::string error;
    pcap = PcapWriter::open(options.pcap_file, options.link.port, &error);
    if (!pcap) {
      fail_line(error);
      return kExitFailure;
    }
  }
  auto link = open_listener(options.link);
  if (!link) return kExitFailure;
  std::unique_ptr<Monitor> monitor;
  const std::string name = std::string(options.link.unix_domain ? "unix:" : "tcp:") + std::to_string(options.link.port);
  if (!start_monitor(options.http, {link_source(name, *link)}, {}, &monitor)) {
    close_link(*link);
    return kExitFailure;
  }
  install_stop_handler();
  std::fprintf(stderr, "listening on %s port %d\n", options.link.unix_domain ? "unix" : "tcp", options.link.port);
  int accepted;
  {
    QuietOutput quiet;
    accepted = link->Connect(true);
  }
  if (accepted != DL_OK) {
    close_link(*link);
    if (stop_requested()) return kExitOk;
    fail_line("accept failed");
    return kExitFailure;
  }

  if (pcap) pcap->connected(options.link.bigend);

  std::unique_ptr<RecordingWriter> out;
  if (!options.out_file.empty()) {
    std::string error;
    out = open_recording(options.out_file, options.out_format, options.compress, start_attributes(options, *link),
                         &error);
    if (!out) {
      close_link(*link);
      fail_line(error);
      return kExitFailure;
    }
  }
  RNG_RingBuffer ring(options.ring_bytes);
  Recorder recorder(
      ring,
      [&](const char* block, size_t size) {
        if (out) out->append(block, size, UnitOrigin{});
      },
      [&] {
        if (out) out->flush_if_due();
      });

  StatusLine status;
  uint64_t blocks = 0, bytes = 0, refusals = 0, bad_blocks = 0;
  int refused_while_empty = 0;
  bool after_refusal = false;
  bool hinted = false;
  int exit_code = kExitOk;
  // Acknowledged blocks that nothing on this thread looks at go straight
  // into the ring: one copy fewer per byte.
  const bool into_ring = options.ack && !pcap && !options.verbose && !options.hex;
  auto start = std::chrono::steady_clock::now();
  while (!stop_requested() && (options.count == 0 || blocks < options.count)) {
    int rc = into_ring ? link->ReceiveEventToRing(&ring, kWaitAttempts, 0, kWaitMicroseconds)
                       : link->ReceiveEvent(options.ack ? &ring : nullptr, kWaitAttempts, 0, kWaitMicroseconds);
    const int failure = errno;
    const bool refused_before = after_refusal;
    after_refusal =
        rc == DL_ERR_BUFFER_SIZE || (after_refusal && (rc == DL_ERR_SCAN_WOULD_BLOCK || rc == DL_ERR_TIMEOUT));
    if (rc == DL_OK) {
      refused_while_empty = 0;
      uint64_t length = 0;
      const char* block = last_block(*link, &length);
      if (!into_ring && length > options.ring_bytes) {
        status.clear();
        fail_line("ring of " + std::to_string(options.ring_bytes) + " bytes is too small for a block of " +
                  std::to_string(length) + " bytes");
        exit_code = kExitFailure;
        break;
      }
      // Without acknowledgements nothing holds the producer back: wait here
      // until the recorder has made room for the block.
      while (!into_ring && link->WriteBlockToRingBuffer(ring) == DL_ERR_RING_WRITE && !stop_requested())
        std::this_thread::sleep_for(kRingFullPause);
      ++blocks;
      bytes += length;
      if (pcap && block != nullptr) pcap->unit(block, length, link->get_swap(), options.ack);
      if ((options.verbose || options.hex) && block != nullptr) {
        status.clear();
        print_block(blocks, block, length, options.hex);
      }
      status.update(blocks, bytes);
      continue;
    }
    if (rc == DL_ERR_BUFFER_SIZE) {
      ++refusals;
      if (pcap) pcap->refused();
      // Refused although the recorder had emptied the ring: the block is
      // larger than the whole ring and would be refused forever.
      if (ring.bytesUsed() == 0 && ++refused_while_empty >= 2) {
        status.clear();
        fail_line("ring of " + std::to_string(options.ring_bytes) + " bytes is too small for the next block");
        exit_code = kExitFailure;
        break;
      }
      continue;
    }
    if (link->peer_closed()) break;
    if (rc == DL_ERR_TIMEOUT || rc == DL_ERR_SCAN_WOULD_BLOCK) continue;
    if (stop_requested()) break;
    if (rc == DL_ERR_READ) {
      status.clear();
      fail_line("reading from the link failed");
      if (producer_ignores_answers(options.ack, rc, failure, false)) hint_line(kIgnoredAnswers);
      exit_code = kExitFailure;
      break;
    }
    // A block the library refused (wrong size, failed conversion): the next
    // call resynchronises on the following pattern.
    ++bad_blocks;
    status.clear();
    fail_line(std::string("skipped a bad block: ") + DataLinkStatusName(rc));
    if (!hinted && producer_ignores_answers(options.ack, rc, failure, refused_before)) {
      hint_line(kIgnoredAnswers);
      hinted = true;
    }
    // An answer the producer's closed end could not take drops the
    // connection: nothing more can arrive.
    if (!link->IsLinkActive()) break;
  }
  double seconds = seconds_since(start);
  recorder.finish();
  status.clear();
  close_link(*link);
  const bool write_failed = out && !out->close({{"end_time", utc_time_text()}});
  if (pcap && !pcap->ok()) {
    fail_line("writing " + options.pcap_file + " failed");
    exit_code = kExitFailure;
  }
  std::printf("received %llu blocks, %llu bytes in %.2f s (%s), %llu acknowledgement refusals, %llu bad blocks\n",
              static_cast<unsigned long long>(blocks), static_cast<unsigned long long>(bytes), seconds,
              rate_text(bytes, seconds).c_str(), static_cast<unsigned long long>(refusals),
              static_cast<unsigned long long>(bad_blocks));
  if (write_failed) {
    fail_line("writing " + options.out_file + " failed");
    return kExitFailure;
  }
  // Bad blocks are units lost on the way: the run did not deliver them.
  return bad_blocks > 0 ? kExitFailure : exit_code;
}

}  // namespace dltool
