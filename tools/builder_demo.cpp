// builder_demo.cpp - "datalink demo --builder N": N producer processes, one
// link each, into an event builder whose built events a recorder thread
// checks byte for byte against the units every producer made.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "EventBuilder.h"
#include "commands.h"
#include "recorder.h"

namespace dltool {

namespace {

// The ring is 32 MiB, larger than the biggest demo event of n fragments of about 64 KiB each for
// modest n.
constexpr uint64_t kRingBytes = 32ull << 20;
constexpr int kTimeoutMs = 10000;     // generous: every producer of the demo sends every event
constexpr double kStallSeconds = 60;  // without a built event the demo gives up
constexpr uint64_t kSlowEvery = 100;  // one slow-data block per producer before every 100th event
// This is the pause before resending a unit the builder refused with DL_ERR_BUFFER_SIZE.
constexpr auto kRefusalPause = std::chrono::microseconds(100);
constexpr auto kLookPause = std::chrono::milliseconds(5);

// Even event numbers use Kind::Event and odd ones use Kind::Event2024, so both header kinds are
// built.
Kind kind_of_event(uint64_t index) { return index % 2 ? Kind::Event2024 : Kind::Event; }

// Fragments of one event differ in length from producer to producer, so a
// fragment under the wrong input shows.
size_t body_of_fragment(int producer, uint64_t index) {
  // The base size cycles 16, 100, 1000, 4000 by index, and every event with index % 500 == 250 is
  // 65536. The producer's number is then added: producer 2 gets 102 bytes for event 5 and 65538
  // for event 250.
  static const size_t kSizes[] = {16, 100, 1000, 4000};
  const size_t base = index % 500 == 250 ? 65536 : kSizes[index % (sizeof kSizes / sizeof kSizes[0])];
  return base + static_cast<size_t>(producer);
}

// Slow-data block j: its length tells j.
size_t body_of_slow(uint64_t j) { return 8 + 4 * j; }

// Runs in a forked child. Before event i with i % 100 == 0 it sends slow-data block i / 100, so
// 250 units give slow blocks 0, 1 and 2 from each producer.
int produce(const DemoOptions& options, int producer, int port) {
  LinkOptions link_options = options.link;
  link_options.port = port;
  auto link = open_caller(link_options);
  if (!link) return kExitFailure;
  auto send = [&](const Unit& unit) {
    int rc;
    while ((rc = send_unit(*link, unit, true)) == DL_ERR_BUFFER_SIZE) std::this_thread::sleep_for(kRefusalPause);
    if (rc != DL_OK) fail_line("producer " + std::to_string(producer) + ": " + DataLinkStatusName(rc));
    return rc == DL_OK;
  };
  for (uint64_t i = 0; i < options.units; ++i) {
    if (i % kSlowEvery == 0 && !send(make_unit(Kind::Slow, i / kSlowEvery, body_of_slow(i / kSlowEvery))))
      return kExitFailure;
    if (!send(make_unit(kind_of_event(i), i, body_of_fragment(producer, i)))) return kExitFailure;
  }
  close_link(*link);
  return kExitOk;
}

struct Check {
  int producers;
  uint64_t units;
  std::vector<bool> seen;      // built events by number
  std::vector<int> slow_seen;  // slow-data blocks by j
  uint64_t fragments = 0;
  uint64_t mismatches = 0;

  void block(const char* block, size_t size) {
    uint32_t pattern;
    // The first four bytes choose between a slow-data block and a built event. memcpy avoids an
    // unaligned read.
    std::memcpy(&pattern, block, sizeof pattern);
    if (pattern == VRQ5_PATTERN_SLOW || pattern == VRQ5_PATTERN_SLOW_2024) {
      slow(block, size);
      return;
    }
    std::vector<EventBuilderFragment> parts;
    vrq5_eventheader_2024 header;
    if (!EventBuilder::Fragments(block, size, &parts)) {
      ++mismatches;
      return;
    }
    std::memcpy(&header, block, sizeof header);
    const uint64_t n = header.event_number;
    // An event is refused if its number is out of range or already seen, its status is nonzero, or
    // it does not hold exactly one fragment per producer.
    if (n >= units || seen[n] || header.status != 0 || parts.size() != static_cast<size_t>(producers)) {
      ++mismatches;
      return;
    }
    seen[n] = true;
    for (const EventBuilderFragment& part : parts) {
      // The expected unit is rebuilt from the fragment's own input, whose number sets its length,
      // so a fragment filed under the wrong input fails the compare.
      const std::vector<char> expected =
          make_unit(kind_of_event(n), n, body_of_fragment(static_cast<int>(part.link), n)).bytes();
      if (part.bytes != expected.size() || std::memcmp(part.unit, expected.data(), part.bytes) != 0) ++mismatches;
      ++fragments;
    }
  }

  void slow(const char* block, size_t size) {
    const size_t header = sizeof(vrq5_daq_slow_data_header);
    // The block index j is read back from the length, header + 8 + 4j: a block of header + 16
    // bytes is j = 2. A block too short for that gets an out-of-range j and counts as a mismatch.
    const uint64_t j = size < header + body_of_slow(0) ? slow_seen.size() : (size - header - body_of_slow(0)) / 4;
    if (j >= slow_seen.size()) {
      ++mismatches;
      return;
    }
    const std::vector<char> expected = make_unit(Kind::Slow, j, body_of_slow(j)).bytes();
    if (expected.size() != size || std::memcmp(expected.data(), block, size) != 0) ++mismatches;
    // Each slow block j should arrive once from every producer, so its count should end equal to
    // producers.
    ++slow_seen[j];
  }

  bool done() const {
    return std::all_of(seen.begin(), seen.end(), [](bool b) { return b; }) &&
           std::all_of(slow_seen.begin(), slow_seen.end(), [&](int k) { return k == producers; });
  }
};

}  // namespace

int run_builder_demo(const DemoOptions& options) {
  const int n = options.builder;
  select_family(options.link.unix_domain);
  EventBuilderConfig config;
  config.ports = free_ports(static_cast<size_t>(n));
  config.bigend = options.link.bigend;
  config.ack = true;
  config.timeout_ms = kTimeoutMs;

  // There is one slow-block counter per started group of 100 units: 250 units give 3.
  Check check{n, options.units, std::vector<bool>(options.units, false),
              std::vector<int>((options.units + kSlowEvery - 1) / kSlowEvery, 0)};
  // The producers are forked before any thread starts (a child of a
  // threaded process may find the allocator's lock held forever); each waits
  // for a byte on the pipe, sent once the builder listens, or its end.
  std::fflush(nullptr);
  int go[2];
  if (pipe(go) != 0) {
    fail_line("pipe failed");
    return kExitFailure;
  }
  std::vector<pid_t> producers;
  for (int p = 0; p < n; ++p) {
    const pid_t pid = fork();
    if (pid == 0) {
      close(go[1]);
      char byte = 0;
      // A child starts producing only after reading a byte. If the parent closes the pipe without
      // writing, read returns 0 and the child exits with failure. _exit leaves the parent's atexit
      // handlers and stdio buffers alone.
      _exit(read(go[0], &byte, 1) == 1 ? produce(options, p, config.ports[static_cast<size_t>(p)]) : kExitFailure);
    }
    // Only successful forks are recorded, and only those are waited for.
    if (pid > 0) producers.push_back(pid);
  }
  close(go[0]);

  RNG_RingBuffer ring(kRingBytes);
  uint64_t bytes = 0;
  Recorder recorder(ring, [&](const char* block, size_t size) {
    bytes += size;
    check.block(block, size);
  });
  EventBuilder builder(config, ring);
  // The library's own lines (a producer gone, a socket option) would run
  // into the summary; the demo's verdict comes from its exit status.
  auto quiet = std::make_unique<QuietOutput>();
  const int started = builder.Start();
  if (started != DL_OK) {
    // Closing the write end makes every waiting child read end-of-file and exit, so all of them
    // can be reaped before returning.
    quiet.reset();
    close(go[1]);
    for (pid_t pid : producers) waitpid(pid, nullptr, 0);
    fail_line(std::string("the builder did not start: ") + DataLinkStatusName(started));
    return kExitFailure;
  }
  // One byte is written per producer, and each child reads exactly one.
  const std::vector<char> go_bytes(producers.size(), 1);
  const bool told = write(go[1], go_bytes.data(), go_bytes.size()) == static_cast<ssize_t>(go_bytes.size());
  close(go[1]);
  if (!told) fail_line("the producers could not be started");

  const auto start = std::chrono::steady_clock::now();
  auto last_progress = start;
  uint64_t last_built = 0;
  bool stalled = false;
  // The loop waits until every event is built and the recorder has taken every block: 250 units
  // and 3 producers give 250 + 3 × 3 = 259 blocks.
  while (builder.stats().built < options.units || recorder.blocks() < options.units + n * check.slow_seen.size()) {
    const uint64_t built = builder.stats().built;
    if (built != last_built) {
      last_built = built;
      last_progress = std::chrono::steady_clock::now();
    }
    // Progress is measured only by a change in the built count, so 60 s without a new built event
    // ends the wait.
    if (seconds_since(last_progress) > kStallSeconds) {
      stalled = true;
      break;
    }
    std::this_thread::sleep_for(kLookPause);
  }
  const double seconds = seconds_since(start);
  bool producers_ok = true;
  for (pid_t pid : producers) {
    int status = 0;
    waitpid(pid, &status, 0);
    producers_ok = producers_ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  builder.Stop();
  quiet.reset();
  recorder.finish();
  const EventBuilderStats stats = builder.stats();
  uint64_t refusals = 0;
  for (const EventBuilderLinkStats& link : stats.links) refusals += link.refusals;
  // Missing blocks, stray ring bytes or a wrong built count add one mismatch in total, not one per
  // block.
  if (!check.done() || recorder.stray_bytes() != 0 || stats.built != options.units) ++check.mismatches;

  std::printf("datalink demo --builder %d over %s, %s\n", n,
              options.link.unix_domain ? "UNIX-domain sockets" : "loopback TCP",
              options.link.bigend ? "big-endian listeners (both ends convert)" : "native byte order");
  std::printf("  built:      %llu events of %d fragments (%llu fragments), %llu incomplete\n",
              static_cast<unsigned long long>(stats.built), n, static_cast<unsigned long long>(check.fragments),
              static_cast<unsigned long long>(stats.incomplete));
  std::printf("  slow data:  %llu blocks passed through\n", static_cast<unsigned long long>(stats.slow_blocks));
  std::printf("  bytes:      %llu\n", static_cast<unsigned long long>(bytes));
  std::printf("  throughput: %s, %.0f built events/s in %.2f s\n", rate_text(bytes, seconds).c_str(),
              seconds > 0 ? static_cast<double>(stats.built) / seconds : 0.0, seconds);
  std::printf("  refusals:   %llu (acknowledgement 1: the ring buffer was full)\n",
              static_cast<unsigned long long>(refusals));
  std::printf("  mismatches: %llu\n", static_cast<unsigned long long>(check.mismatches));
  // A stall or a failed producer fails the demo even when every block received matched.
  if (stalled || !producers_ok) {
    fail_line(stalled ? "no built event for a minute" : "a producer failed");
    return kExitFailure;
  }
  return check.mismatches == 0 ? kExitOk : kExitFailure;
}

}  // namespace dltool
