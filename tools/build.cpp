// build.cpp - "datalink build": an event builder over many ports that records
// the built events as "listen --out" records blocks (raw or HDF5), with a
// status line and a table of its inputs at the end.
#include <algorithm>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "EventBuilder.h"
#include "commands.h"
#include "monitor.h"
#include "recorder.h"
#include "recording.h"

namespace dltool {

namespace {

// The main loop looks at the builder's counters every 20 ms, so a stop request, a reached --count
// or the end of the run is noticed within about that long.
constexpr auto kLookPause = std::chrono::milliseconds(20);
// While the ring has no room, the builder's callback retries the write every 50 µs, so the
// building thread waits there instead of dropping the block.
constexpr auto kWritePause = std::chrono::microseconds(50);

// "slowest link 3 (event 1041)": the connected input furthest behind.
std::string slowest_link(const EventBuilderStats& stats) {
  // Inputs that are not connected or have no event yet are skipped, and the strict less-than keeps
  // the lower index on a tie: links 0 and 2 both at event 1041 give "slowest link 0 (event 1041)".
  const EventBuilderLinkStats* slowest = nullptr;
  size_t index = 0;
  for (size_t i = 0; i < stats.links.size(); ++i) {
    const EventBuilderLinkStats& link = stats.links[i];
    if (!link.connected || !link.has_event) continue;
    if (slowest == nullptr || link.last_event_number < slowest->last_event_number) {
      slowest = &link;
      index = i;
    }
  }
  // No connected input has an event yet, for example before any producer has connected.
  if (slowest == nullptr) return "no link yet";
  return "slowest link " + std::to_string(index) + " (event " + std::to_string(slowest->last_event_number) + ")";
}

// Every producer that connected has gone and nothing is left to build.
bool run_over(const EventBuilderStats& stats) {
  // Any input still connected ends the check at once; `any` records that some input connected at
  // least once, so a builder that has not yet seen a producer is never taken as finished.
  bool any = false;
  for (const EventBuilderLinkStats& link : stats.links) {
    if (link.connected) return false;
    any = any || link.connections > 0;
  }
  // Even after every producer has gone, the run goes on until the building thread has no event
  // under construction and no fragment queued.
  return any && stats.in_flight == 0 && stats.queued == 0;
}

void print_table(const EventBuilderStats& stats) {
  std::printf("link   port  connections      units         bytes  refusals   late  duplicates  broken  last event\n");
  // There is one row per input, in the order of --ports, and "-" in the last column while that
  // input has no event.
  for (size_t i = 0; i < stats.links.size(); ++i) {
    const EventBuilderLinkStats& l = stats.links[i];
    std::printf("%4zu  %5d  %11llu  %9llu  %12llu  %8llu  %5llu  %10llu  %6llu  %s\n", i, l.port,
                static_cast<unsigned long long>(l.connections), static_cast<unsigned long long>(l.units),
                static_cast<unsigned long long>(l.bytes), static_cast<unsigned long long>(l.refusals),
                static_cast<unsigned long long>(l.late), static_cast<unsigned long long>(l.duplicates),
                static_cast<unsigned long long>(l.broken),
                l.has_event ? std::to_string(l.last_event_number).c_str() : "-");
  }
}

}  // namespace

// The text is comma-separated items, each a port or an inclusive range: "5000,6000-6002" gives
// 5000, 6000, 6001, 6002. The `at <= size` test also reads the empty item after a final comma, and
// empty text gives one empty item, so both are refused. The %c catches text after a range (got ==
// 3). Ports must lie in 1...65535 with last >= first.
bool parse_ports(const std::string& text, std::vector<int>* ports) {
  ports->clear();
  size_t at = 0;
  while (at <= text.size()) {
    const size_t end = std::min(text.find(',', at), text.size());
    const std::string item = text.substr(at, end - at);
    int first = 0, last = 0;
    char extra = 0;
    const int got = std::sscanf(item.c_str(), "%d-%d%c", &first, &last, &extra);
    // A lone port is a range of one.
    if (got == 1) last = first;
    if ((got != 1 && got != 2) || item.empty() || item.find_first_not_of("0123456789-") != std::string::npos ||
        first < 1 || last > 65535 || last < first)
      return false;
    for (int port = first; port <= last; ++port) ports->push_back(port);
    // After the last item, end is text.size(), so at becomes size + 1 and the loop ends.
    at = end + 1;
  }
  return !ports->empty();
}

int run_build(const BuildOptions& options) {
  // The output file is checked and opened before any port listens, so a refused file fails without
  // opening sockets.
  if (!options.out_file.empty() && !may_record(options.out_file, options.force)) return kExitFailure;
  std::unique_ptr<RecordingWriter> out;
  if (!options.out_file.empty()) {
    std::string error;
    out = open_recording(
        options.out_file, options.out_format, options.compress,
        {{"start_time", utc_time_text()}, {"link_byte_order", options.bigend ? "big-endian" : host_order_name()}},
        &error);
    if (!out) {
      fail_line(error);
      return kExitFailure;
    }
  }
  select_family(options.unix_domain);
  EventBuilderConfig config;
  config.ports = options.ports;
  config.bigend = options.bigend;
  config.ack = options.ack;
  config.timeout_ms = options.timeout_ms;

  config.address = options.bind_address;

  // Built events go into the ring through the builder's callback, which
  // knows the input of a slow-data block: the inputs of the blocks, in the
  // ring's order, wait beside it for the recorder (-1 for a built event).
  RNG_RingBuffer ring(options.ring_bytes);
  // The deque is shared between the builder's callback, which pushes, and the recorder's callback,
  // which pops, so every access takes this lock.
  std::mutex links_mutex;
  std::deque<int> links;
  // bytes is counted by the recorder's callback and oversize by the builder's. Both are read only
  // after Stop and finish.
  uint64_t bytes = 0, oversize = 0;
  Recorder recorder(
      ring,
      [&](const char* block, size_t size) {
        bytes += size;
        int link;
        {
          std::lock_guard<std::mutex> lock(links_mutex);
          // Each block in the ring had its input pushed just before it was written, and oversized
          // blocks push nothing, so the front entry always belongs to this block.
          link = links.front();
          links.pop_front();
        }
        // A negative input marks a built event. Any other value is the input a slow-data block
        // came from.
        if (out) out->append(block, size, link < 0 ? UnitOrigin{true, -1} : UnitOrigin{false, link});
      },
      [&] {
        if (out) out->flush_if_due();
      });
  EventBuilder builder(config, [&](const char* block, size_t size, int link) {
    // A block larger than the whole ring could never fit, so it is counted and dropped. Nothing is
    // pushed, which keeps the deque in step with the ring.
    if (size > ring.size()) {
      ++oversize;
      return;
    }
    {
      std::lock_guard<std::mutex> lock(links_mutex);
      // The input is pushed before the write, so the recorder cannot take a block before its entry
      // exists.
      links.push_back(link);
    }
    // A full ring holds the builder, and through its queues the producers.
    while (ring.Write(const_cast<char*>(block), static_cast<unsigned int>(size)) == 0)
      std::this_thread::sleep_for(kWritePause);
  });
  int started;
  {
    // QuietOutput silences the library's own lines while the ports open.
    QuietOutput quiet;
    started = builder.Start();
  }
  if (started != DL_OK) {
    // DL_ERR_VALUE is taken as a repeated port. Any other failure is reported over the span from
    // the first to the last port given.
    fail_line(started == DL_ERR_VALUE ? "--ports names a port twice"
                                      : "cannot listen on every port of " + std::to_string(options.ports.front()) +
                                            "..." + std::to_string(options.ports.back()));
    return kExitFailure;
  }
  // Every input's link counters, and the builder's own, for --http; the
  // reads run on the monitor's threads, and stats() may be called from any.
  std::vector<CounterSource> sources;
  // Each source is named like "tcp:5000" and reads its input by index from a fresh stats()
  // snapshot on every read.
  for (size_t i = 0; i < options.ports.size(); ++i)
    sources.push_back({std::string(options.unix_domain ? "unix:" : "tcp:") + std::to_string(options.ports[i]),
                       [&builder, i](DataLinkStats* counters) { *counters = builder.stats().links[i].link; }});
  // The counter is given as a pointer to a member of EventBuilderStats, and the returned reader
  // takes a new snapshot each time it is called.
  auto builder_counter = [&builder](uint64_t EventBuilderStats::*field) {
    return [&builder, field] { return builder.stats().*field; };
  };
  std::vector<ProgramCounter> program = {
      {"events_built", "Built events that went out, of every kind.", builder_counter(&EventBuilderStats::built)},
      {"events_incomplete", "Built events marked incomplete.", builder_counter(&EventBuilderStats::incomplete)},
      {"events_late", "Built events of late fragments.", builder_counter(&EventBuilderStats::late)},
      {"events_duplicate", "Built events of duplicate fragments.", builder_counter(&EventBuilderStats::duplicates)},
      {"slow_blocks_passed", "Slow-data blocks passed through.", builder_counter(&EventBuilderStats::slow_blocks)},
      {"build_events_in_flight", "Events under construction.", builder_counter(&EventBuilderStats::in_flight), true},
      {"build_fragments_queued", "Fragments between the inputs and the building thread.",
       builder_counter(&EventBuilderStats::queued), true}};
  std::unique_ptr<Monitor> monitor;
  // The builder is already listening here, so it is stopped quietly before the failure return.
  if (!start_monitor(options.http, std::move(sources), std::move(program), &monitor)) {
    QuietOutput quiet;
    builder.Stop();
    return kExitFailure;
  }
  install_stop_handler();
  std::fprintf(stderr, "building from %zu %s ports %d...%d\n", options.ports.size(),
               options.unix_domain ? "unix" : "tcp", options.ports.front(), options.ports.back());

  StatusLine status;
  const auto start = std::chrono::steady_clock::now();
  EventBuilderStats stats;
  for (;;) {
    stats = builder.stats();
    // A --count of 0 means no limit, so only a stop request or the end of the run ends the loop.
    if (stop_requested() || (options.count > 0 && stats.built >= options.count) || run_over(stats)) break;
    if (status.due()) {
      const double seconds = seconds_since(start);
      char text[160];
      // The rate is built events over elapsed time: 5000 built in 2.5 s shows 2000/s.
      std::snprintf(text, sizeof text, "built %llu  %.0f/s  incomplete %llu  %s",
                    static_cast<unsigned long long>(stats.built),
                    seconds > 0 ? static_cast<double>(stats.built) / seconds : 0.0,
                    static_cast<unsigned long long>(stats.incomplete), slowest_link(stats).c_str());
      status.draw(text);
    }
    std::this_thread::sleep_for(kLookPause);
  }
  // The shutdown order matters. The monitor goes first so its threads stop reading counters. Then
  // the builder stops, so nothing more is written to the ring. Then the recorder drains what is
  // left before the file is closed.
  monitor.reset();
  {
    QuietOutput quiet;
    builder.Stop();
  }
  recorder.finish();
  const double seconds = seconds_since(start);
  status.clear();
  // The counters are read again after Stop, so the summary includes events built during shutdown.
  stats = builder.stats();
  // A failed close is remembered but reported only after the summary and table.
  const bool write_failed = out && !out->close({{"end_time", utc_time_text()}});
  std::printf(
      "built %llu events (%llu incomplete, %llu late, %llu duplicate), %llu slow-data blocks, %llu bytes "
      "in %.2f s (%s)\n",
      static_cast<unsigned long long>(stats.built), static_cast<unsigned long long>(stats.incomplete),
      static_cast<unsigned long long>(stats.late), static_cast<unsigned long long>(stats.duplicates),
      static_cast<unsigned long long>(stats.slow_blocks), static_cast<unsigned long long>(bytes), seconds,
      rate_text(bytes, seconds).c_str());
  print_table(stats);
  // Oversized blocks take priority over a write failure as the reason for the failing exit.
  if (oversize > 0) {
    fail_line(std::to_string(oversize) + " blocks were larger than the ring and not recorded (raise --ring)");
    return kExitFailure;
  }
  if (write_failed) {
    fail_line("writing " + options.out_file + " failed");
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace dltool
