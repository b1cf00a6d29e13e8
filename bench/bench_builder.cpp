// bench_builder.cpp - the event builder against the same links received
// without building. N producer threads in another process, each with its
// own DataLink, send numbered events of one fragment size over loopback TCP;
// the collector process either builds them (EventBuilder into a ring that a
// reader thread drains) or only receives them (one thread per link, as
// bench_links does). Where ZeroMQ is there, a third collector builds with the
// same assembly table from N PULL sockets polled by one thread
// (zmq_poll), the producers sending each unit as one message from a PUSH
// socket. N = 1, 4, 16, 64, 256; fragments of 256 B, 4 KiB and
// 64 KiB. Prints a Markdown table of built events/s, MB/s of fragments, the
// ratio of building to receiving alone, the collector's resident memory per
// idle link, and the cost per built event in CPU microseconds.
//
// bench_builder --stall: 16 producers at a fixed rate, one of which stops for
// 5 s in the middle of a unit; prints the built events of every half second
// and how many went out incomplete or late.
//
// bench_builder --memory: memory per event in flight, with one input of 16
// silent so that every event waits for its time-out.
//
// Usage: bench_builder [--quick] [--runs N] [--stall] [--memory] [--row PRODUCERS BYTES EVENTS]
// (--runs: the median of N runs per collector and row, default 1)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DataLink.h"
#include "EventBuilder.h"
#include "child_row.h"
#include "common.h"
#include "units.h"

#ifdef DATALINK_BENCH_ZMQ
#include <zmq.h>

#include "assembly.h"
#endif

namespace {
#ifdef DATALINK_BENCH_ZMQ
// Messages ZeroMQ queues per socket on each side: as many as the builder's
// queue per input holds, so that neither collector buffers more.
constexpr int kZmqQueueMessages = 256;
#endif
}  // namespace

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kLinkCounts[] = {1, 4, 16, 64, 256};
constexpr size_t kFragmentBytes[] = {256, 4096, 65536};
constexpr unsigned kRowSeconds = 300;  // alarm of each row's processes
constexpr auto kSettle = std::chrono::milliseconds(300);
constexpr auto kPoll = std::chrono::milliseconds(1);
constexpr int kReceiveWaitSeconds = 1;
constexpr uint64_t kOutputRingBytes = 64ull << 20;

long resident_bytes() {
  long pages = 0, resident = 0;
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(statm);
  return resident * sysconf(_SC_PAGESIZE);
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A fragment whose event number is set per send.
struct Fragment {
  dltool::Unit unit;
  explicit Fragment(size_t bytes) : unit(dltool::make_unit(dltool::Kind::Event, 0, bytes - sizeof(vrq5_eventheader))) {}
  void number(uint32_t n) { std::memcpy(unit.header.data() + offsetof(vrq5_eventheader, event_number), &n, 4); }
};

// The producer process: one thread and link per port; sends once the
// collector writes a byte to go_fd, hangs up when it closes go_fd. pace_hz > 0 sends that many events per
// second; stall_link >= 0 stops that link in the middle of one unit for
// stall_ms at stall_event.
struct Plan {
  bool zmq = false;  // ZeroMQ PUSH sockets instead of DataLinks
  long events = 0;
  size_t fragment_bytes = 256;
  double pace_hz = 0;
  int stall_link = -1;
  long stall_event = 0;
  int stall_ms = 0;
};

int produce(const std::vector<int>& ports, const Plan& plan, int go_fd) {
  std::atomic<int> failed{0}, ready{0};
  std::atomic<bool> go{false}, hang_up{false};
  std::vector<std::thread> threads;
#ifdef DATALINK_BENCH_ZMQ
  void* context = plan.zmq ? zmq_ctx_new() : nullptr;
#endif
  for (size_t p = 0; p < ports.size(); ++p) {
#ifdef DATALINK_BENCH_ZMQ
    if (plan.zmq) {
      threads.emplace_back([&, p] {
        void* push = zmq_socket(context, ZMQ_PUSH);
        zmq_setsockopt(push, ZMQ_SNDHWM, &kZmqQueueMessages, sizeof kZmqQueueMessages);
        const int send_limit_ms = static_cast<int>(kRowSeconds) * 1000 / 10;  // a collector that has gone
        zmq_setsockopt(push, ZMQ_SNDTIMEO, &send_limit_ms, sizeof send_limit_ms);
        const std::string address = "tcp://127.0.0.1:" + std::to_string(ports[p]);
        if (zmq_connect(push, address.c_str()) != 0) ++failed;
        while (!go) std::this_thread::sleep_for(kPoll);
        Fragment fragment(plan.fragment_bytes);
        std::vector<char> message = fragment.unit.bytes();
        for (long i = 0; i < plan.events; ++i) {
          const auto n = static_cast<uint32_t>(i);
          std::memcpy(message.data() + offsetof(vrq5_eventheader, event_number), &n, sizeof n);
          if (zmq_send(push, message.data(), message.size(), 0) < 0) {
            ++failed;
            break;
          }
        }
        while (!hang_up) std::this_thread::sleep_for(kPoll);
        const int no_linger = 0;
        zmq_setsockopt(push, ZMQ_LINGER, &no_linger, sizeof no_linger);
        zmq_close(push);
      });
      continue;
    }
#endif
    threads.emplace_back([&, p] {
      DataLink link(NATIVE_MODE);
      const bool up = link.Connect("localhost", ports[p]) == DL_OK;
      if (!up) ++failed;
      ++ready;
      while (!go) std::this_thread::sleep_for(kPoll);
      if (!up) return;
      Fragment fragment(plan.fragment_bytes);
      const auto start = Clock::now();
      for (long i = 0; i < plan.events; ++i) {
        if (plan.pace_hz > 0)
          std::this_thread::sleep_until(start +
                                        std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(static_cast<double>(i) / plan.pace_hz)));
        fragment.number(static_cast<uint32_t>(i));
        if (static_cast<int>(p) == plan.stall_link && i == plan.stall_event) {
          // Half a unit, the pause, then the rest, as raw bytes: SendEvent
          // never stops inside a unit.
          const std::vector<char> whole = fragment.unit.bytes();
          const int size = static_cast<int>(whole.size()), cut = size / 2;
          if (link.SendRequest(whole.data(), cut) != DL_OK) ++failed;
          std::this_thread::sleep_for(std::chrono::milliseconds(plan.stall_ms));
          if (link.SendRequest(whole.data() + cut, size - cut) != DL_OK) ++failed;
          continue;
        }
        if (dltool::send_unit(link, fragment.unit, false) != DL_OK) {
          ++failed;
          break;
        }
      }
      // A link that closes costs its receiver a scan to the end of the
      // stream; the producers hang up only once the collector has measured.
      while (!hang_up) std::this_thread::sleep_for(kPoll);
      link.Disconnect();
    });
  }
  char byte;
  const bool released = read(go_fd, &byte, 1) == 1;
  go = true;
  while (read(go_fd, &byte, 1) > 0) {
  }
  hang_up = true;
  for (std::thread& thread : threads) thread.join();
#ifdef DATALINK_BENCH_ZMQ
  if (context != nullptr) zmq_ctx_term(context);
#endif
  return released && failed == 0 ? 0 : 1;
}

// The producers in a child of their own, bounded by an alarm; go[0] is the
// child's, go[1] stays here to release them.
pid_t start_producers(const std::vector<int>& ports, const Plan& plan, const int go[2]) {
  const pid_t producer = fork();
  if (producer == 0) {
    alarm(kRowSeconds);
    close(go[1]);
    _exit(produce(ports, plan, go[0]));
  }
  close(go[0]);
  return producer;
}

struct Row {
  double events_per_second = 0;
  double cpu_us_per_event = 0;  // collector's CPU time per event
  long idle_bytes = 0;          // collector's resident memory above its start, links connected and waiting
  uint64_t incomplete = 0;
  bool ok = false;
};

// The collector: build (or only receive) events from a forked producer.
enum class Mode { Build, ReceiveOnly, Zmq };

// The table measures throughput: the time-out is long enough that an event
// of 256 fragments of 64 KiB on a loaded machine is never sent on incomplete.
EventBuilderConfig throughput_config() {
  EventBuilderConfig config;
  config.timeout_ms = 10000;
  return config;
}

#ifdef DATALINK_BENCH_ZMQ
// The same assembly table behind ZeroMQ: one thread polls N PULL sockets and
// hands every message to the table as the builder's thread hands it items.
class ZmqBuilder {
 public:
  ZmqBuilder(const std::vector<int>& ports, RNG_RingBuffer& ring) : ring_(ring), context_(zmq_ctx_new()) {
    for (int port : ports) {
      void* pull = zmq_socket(context_, ZMQ_PULL);
      zmq_setsockopt(pull, ZMQ_RCVHWM, &kZmqQueueMessages, sizeof kZmqQueueMessages);
      const std::string address = "tcp://127.0.0.1:" + std::to_string(port);
      ok_ = ok_ && zmq_bind(pull, address.c_str()) == 0;
      sockets_.push_back(pull);
      links_.emplace_back();
      spares_.push_back(std::make_unique<evb::ItemQueue>(config_.queue_fragments));
    }
    thread_ = std::thread([this] { run(); });
  }
  ~ZmqBuilder() {
    stop_ = true;
    thread_.join();
    const int no_linger = 0;
    for (void* pull : sockets_) {
      zmq_setsockopt(pull, ZMQ_LINGER, &no_linger, sizeof no_linger);
      zmq_close(pull);
    }
    zmq_ctx_term(context_);
  }
  bool ok() const { return ok_; }
  uint64_t built() const { return counters_.built.load(); }
  uint64_t incomplete() const { return counters_.incomplete.load(); }

 private:
  void run() {
    std::vector<evb::LinkCounters*> links;
    for (auto& link : links_) links.push_back(&link);
    RingOutput output{ring_, stop_};
    evb::Assembly assembly(
        config_, links, counters_, output, [this](uint32_t link, evb::ItemPtr item) { spares_[link]->push(item); },
        Clock::now());
    // ZeroMQ shows no connections: every input is in the run from the start.
    for (uint32_t i = 0; i < sockets_.size(); ++i)
      assembly.take(i, evb::make_item(evb::Item::Kind::Connected, nullptr, 0, *spares_[i]), Clock::now());
    std::vector<zmq_pollitem_t> items;
    for (void* pull : sockets_) items.push_back({pull, 0, ZMQ_POLLIN, 0});
    // As in the builder, an input whose next message would open one more
    // event while the table is crowded waits: its message is held here and
    // its socket left unpolled, so ZeroMQ's queues hold its producer back.
    std::vector<evb::ItemPtr> held(sockets_.size());
    auto may_take = [&](const evb::Item& item) { return !assembly.crowded() || !assembly.would_open(item); };
    zmq_msg_t message;
    zmq_msg_init(&message);
    while (!stop_) {
      bool holding = false;
      for (uint32_t i = 0; i < items.size(); ++i) {
        items[i].events = held[i] ? 0 : ZMQ_POLLIN;
        holding = holding || held[i];
      }
      if (zmq_poll(items.data(), static_cast<int>(items.size()), holding ? 1 : kPollMs) < 0) break;
      const auto now = Clock::now();
      for (uint32_t i = 0; i < items.size(); ++i) {
        if (held[i] && may_take(*held[i])) assembly.take(i, std::move(held[i]), now);
        if ((items[i].revents & ZMQ_POLLIN) == 0) continue;
        for (size_t n = 0; n < kBatch && zmq_msg_recv(&message, sockets_[i], ZMQ_DONTWAIT) >= 0; ++n) {
          evb::ItemPtr item = evb::make_item(evb::Item::Kind::Unit, static_cast<const char*>(zmq_msg_data(&message)),
                                             zmq_msg_size(&message), *spares_[i]);
          if (!may_take(*item)) {
            held[i] = std::move(item);
            break;
          }
          assembly.take(i, std::move(item), now);
        }
      }
      assembly.expire(now);
    }
    zmq_msg_close(&message);
  }

  // Built events go into the ring in place, as the builder's do.
  struct RingOutput : evb::Output {
    RingOutput(RNG_RingBuffer& to, const std::atomic<bool>& stopped) : ring(to), stop(stopped) {}
    void put(const char* block, size_t bytes, int) override {
      while (ring.Write(const_cast<char*>(block), static_cast<unsigned>(bytes)) == 0 && !stop) pause();
    }
    char* reserve(size_t bytes) override {
      char* span = nullptr;
      // A span that fits nowhere, not even in the empty ring, goes to put().
      while ((span = ring.Reserve(bytes)) == nullptr && !stop && ring.bytesUsed() != 0) pause();
      return span;
    }
    void commit(size_t bytes) override { ring.Commit(bytes); }
    static void pause() { std::this_thread::sleep_for(std::chrono::microseconds(50)); }
    RNG_RingBuffer& ring;
    const std::atomic<bool>& stop;
  };

  static constexpr int kPollMs = 10;
  static constexpr size_t kBatch = 64;
  EventBuilderConfig config_ = throughput_config();
  RNG_RingBuffer& ring_;
  void* context_;
  bool ok_ = true;
  std::vector<void*> sockets_;
  std::deque<evb::LinkCounters> links_;
  std::vector<std::unique_ptr<evb::ItemQueue>> spares_;
  evb::BuilderCounters counters_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};
#endif

Row collect(int links, const Plan& plan, Mode mode) {
  const bool build = mode == Mode::Build;
  Row row;
  const long baseline = resident_bytes();
  EventBuilderConfig config = throughput_config();
  config.ports = dltool::free_ports(static_cast<size_t>(links));
  int go[2];
  if (pipe(go) != 0) return row;

  RNG_RingBuffer ring(kOutputRingBytes);
  std::unique_ptr<EventBuilder> builder;
  std::vector<std::unique_ptr<DataLink>> listeners;
#ifdef DATALINK_BENCH_ZMQ
  std::unique_ptr<ZmqBuilder> zmq;
  if (mode == Mode::Zmq) {
    zmq = std::make_unique<ZmqBuilder>(config.ports, ring);
    if (!zmq->ok()) return row;
  }
#endif
  if (build) {
    builder = std::make_unique<EventBuilder>(config, ring);
    if (builder->Start() != DL_OK) return row;
  } else if (mode == Mode::ReceiveOnly) {
    for (int port : config.ports) {
      listeners.push_back(std::make_unique<DataLink>(NATIVE_MODE));
      if (listeners.back()->SocketSetup(port) != DL_OK) return row;
    }
  }
  const pid_t producer = start_producers(config.ports, plan, go);

  std::atomic<bool> failed{false}, done{false};
  std::atomic<int> connected{0}, finished{0};
  std::vector<std::thread> threads;
  for (auto& listener : listeners) {
    DataLink* link = listener.get();
    threads.emplace_back([&, link] {
      long received = 0;
      const bool up = link->Connect(true) == DL_OK;
      ++connected;
      while (up && received < plan.events) {
        const int status = link->ReceiveEvent(nullptr, 1, kReceiveWaitSeconds, 0);
        if (status == DL_ERR_TIMEOUT || status == DL_ERR_SCAN_WOULD_BLOCK) continue;
        if (status != DL_OK) break;
        ++received;
      }
      if (received != plan.events) failed = true;
      ++finished;
    });
  }
  // The builder's reader: drains the ring as a recorder would.
  std::thread reader([&] {
    std::vector<char> chunk(1 << 20);
    while (!done) {
      if (ring.Read(chunk.data(), static_cast<unsigned>(chunk.size())) == 0) std::this_thread::sleep_for(kPoll);
    }
  });
  auto all_connected = [&] {
    if (mode == Mode::Zmq) return true;  // no connections to see: kSettle gives the producers time
    if (!build) return connected == links;
    const EventBuilderStats stats = builder->stats();
    return std::all_of(stats.links.begin(), stats.links.end(), [](const auto& l) { return l.connected; });
  };
  while (!all_connected()) std::this_thread::sleep_for(kPoll);
  std::this_thread::sleep_for(kSettle);
  const long idle = resident_bytes();
  const double cpu_start = cpu_seconds();
  const auto start = Clock::now();
  const bool released = write(go[1], "g", 1) == 1;
  auto built = [&]() -> uint64_t {
#ifdef DATALINK_BENCH_ZMQ
    if (zmq) return zmq->built();
#endif
    return builder->stats().built;
  };
  auto over = [&] {
    return mode == Mode::ReceiveOnly ? finished == links : built() >= static_cast<uint64_t>(plan.events);
  };
  while (released && !over()) std::this_thread::sleep_for(kPoll);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = cpu_seconds() - cpu_start;
  if (build) {
    row.incomplete = builder->stats().incomplete;
    builder->Stop();
  }
#ifdef DATALINK_BENCH_ZMQ
  if (zmq) {
    row.incomplete = zmq->incomplete();
    zmq.reset();
  }
#endif
  close(go[1]);
  done = true;
  reader.join();
  for (std::thread& thread : threads) thread.join();
  int status = 0;
  waitpid(producer, &status, 0);
  for (auto& listener : listeners) listener->SocketRelease();

  row.ok = released && !failed && WIFEXITED(status) && WEXITSTATUS(status) == 0 && row.incomplete == 0;
  row.events_per_second = static_cast<double>(plan.events) / seconds;
  row.cpu_us_per_event = cpu / static_cast<double>(plan.events) * 1e6;
  row.idle_bytes = idle - baseline;
  return row;
}

// One row in a fresh collector process, its output silenced; the row comes
// back through a pipe.
Row run_row(int links, Plan plan, Mode mode) {
  plan.zmq = mode == Mode::Zmq;
  return measure_in_child<Row>(kRowSeconds, [&] { return collect(links, plan, mode); });
}

#ifdef DATALINK_BENCH_ZMQ
constexpr bool kHaveZmq = true;
#else
constexpr bool kHaveZmq = false;
#endif

// The three collectors on one plan.
struct Rows {
  Row built, received, zmq;
  bool ok() const { return built.ok && received.ok && (!kHaveZmq || zmq.ok); }
};

// The run of the median rate out of runs runs, each collector in turn; a
// failed run fails the row.
Row median_of(std::vector<Row> runs) {
  std::sort(runs.begin(), runs.end(),
            [](const Row& a, const Row& b) { return a.events_per_second < b.events_per_second; });
  Row row = runs[runs.size() / 2];
  row.ok = std::all_of(runs.begin(), runs.end(), [](const Row& r) { return r.ok; });
  return row;
}

Rows run_rows(int links, const Plan& plan, int runs = 1) {
  std::vector<Row> built, received, zmq;
  for (int run = 0; run < runs; ++run) {
    built.push_back(run_row(links, plan, Mode::Build));
    received.push_back(run_row(links, plan, Mode::ReceiveOnly));
    if (kHaveZmq) zmq.push_back(run_row(links, plan, Mode::Zmq));
  }
  Rows rows;
  rows.built = median_of(built);
  rows.received = median_of(received);
  if (kHaveZmq) rows.zmq = median_of(zmq);
  return rows;
}

// One row, for a closer look (a profiler, say).
int one_row(int links, size_t bytes, long events) {
  Plan plan;
  plan.fragment_bytes = bytes;
  plan.events = events;
  const Rows rows = run_rows(links, plan);
  std::printf(
      "%d producers, %zu B: built %.0f events/s (%.1f CPU µs/event, %llu incomplete), received only %.0f "
      "(%.1f CPU µs/event), ZeroMQ builder %.0f (%.1f CPU µs/event)\n",
      links, bytes, rows.built.events_per_second, rows.built.cpu_us_per_event,
      static_cast<unsigned long long>(rows.built.incomplete), rows.received.events_per_second,
      rows.received.cpu_us_per_event, rows.zmq.events_per_second, rows.zmq.cpu_us_per_event);
  return rows.ok() ? 0 : 1;
}

int table(bool quick, int runs) {
  std::printf(
      "| producers | fragment | built events/s | MB/s | receive only, events/s | vs receive only | ZeroMQ builder, "
      "events/s | vs ZeroMQ | CPU µs/event (build) | CPU µs/event (ZeroMQ) | idle KiB/link |\n");
  std::printf("| ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |\n");
  int failures = 0;
  for (size_t bytes : kFragmentBytes) {
    // About the same bytes per row at every size, fewer for a quick run.
    const double total = (quick ? 20e6 : 200e6) / static_cast<double>(bytes);
    for (int links : kLinkCounts) {
      Plan plan;
      plan.fragment_bytes = bytes;
      plan.events = std::max(20L, static_cast<long>(total / links));
      const Rows rows = run_rows(links, plan, runs);
      if (!rows.ok()) {
        std::printf("| %d | %zu | failed (build %s, receive only %s, ZeroMQ %s) | | | | | | | | |\n", links, bytes,
                    rows.built.ok ? "ok" : "failed", rows.received.ok ? "ok" : "failed",
                    !kHaveZmq     ? "not built"
                    : rows.zmq.ok ? "ok"
                                  : "failed");
        ++failures;
        continue;
      }
      const Row& b = rows.built;
      std::printf("| %d | %zu | %.0f | %.0f | %.0f | %.2f | %.0f | %.2f | %.1f | %.1f | %.1f |\n", links, bytes,
                  b.events_per_second, b.events_per_second * static_cast<double>(links * bytes) / 1e6,
                  rows.received.events_per_second, b.events_per_second / rows.received.events_per_second,
                  rows.zmq.events_per_second, kHaveZmq ? b.events_per_second / rows.zmq.events_per_second : 0.0,
                  b.cpu_us_per_event, rows.zmq.cpu_us_per_event, static_cast<double>(b.idle_bytes) / 1024.0 / links);
      std::fflush(stdout);
    }
  }
  return failures == 0 ? 0 : 1;
}

// A builder of 16 inputs fed by a forked producer process; what it built is
// sampled while the plan runs.
struct Run {
  std::vector<std::pair<double, EventBuilderStats>> samples;
  long rss_before = 0;
  long rss_after = 0;
  bool ok = false;
};

Run run_plan(const Plan& plan, int timeout_ms, double sample_every, double seconds) {
  constexpr int kLinks = 16;
  Run run;
  EventBuilderConfig config;
  config.timeout_ms = timeout_ms;
  config.max_events_in_flight = 1u << 20;
  config.max_bytes_in_flight = 4ull << 30;
  config.ports = dltool::free_ports(kLinks);
  RNG_RingBuffer ring(kOutputRingBytes);
  EventBuilder builder(config, ring);
  int go[2];
  if (builder.Start() != DL_OK || pipe(go) != 0) return run;
  const pid_t producer = start_producers(config.ports, plan, go);
  auto all_connected = [&] {
    const EventBuilderStats s = builder.stats();
    return std::all_of(s.links.begin(), s.links.end(), [](const auto& l) { return l.connected; });
  };
  while (!all_connected()) std::this_thread::sleep_for(kPoll);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    std::vector<char> chunk(1 << 20);
    while (!done)
      if (ring.Read(chunk.data(), static_cast<unsigned>(chunk.size())) == 0) std::this_thread::sleep_for(kPoll);
  });
  std::this_thread::sleep_for(kSettle);
  run.rss_before = resident_bytes();
  const auto start = Clock::now();
  const bool released = write(go[1], "g", 1) == 1;
  const auto step = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(sample_every));
  for (auto next = start + step;
       released && next <= start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
       next += step) {
    std::this_thread::sleep_until(next);
    run.samples.emplace_back(std::chrono::duration<double>(Clock::now() - start).count(), builder.stats());
  }
  run.rss_after = resident_bytes();
  builder.Stop();
  close(go[1]);
  int status = 0;
  waitpid(producer, &status, 0);
  done = true;
  reader.join();
  run.ok = released && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

// 16 producers at a fixed rate; one stops for 5 s in the middle of a unit.
int stall(bool quick) {
  constexpr double kRate = 2000;
  const int seconds = quick ? 2 : 9;
  Plan plan;
  plan.events = static_cast<long>(kRate * seconds);
  plan.fragment_bytes = 1024;
  plan.pace_hz = kRate;
  plan.stall_link = 15;
  plan.stall_event = static_cast<long>(kRate);  // after one second
  plan.stall_ms = quick ? 500 : 5000;
  Run run;
  {
    dltool::QuietOutput quiet;
    run = run_plan(plan, 1000, 0.5, seconds + 2);
  }
  std::printf("16 producers, %.0f events/s of 1 KiB fragments; producer 15 stops inside event %ld for %d ms\n\n", kRate,
              plan.stall_event, plan.stall_ms);
  std::printf("| time s | built | built/s in the last interval | incomplete | late | in flight |\n");
  std::printf("| ---: | ---: | ---: | ---: | ---: | ---: |\n");
  uint64_t before = 0;
  double then = 0;
  for (const auto& [at, s] : run.samples) {
    const uint64_t events = s.built - s.late;
    std::printf("| %.1f | %llu | %.0f | %llu | %llu | %llu |\n", at, static_cast<unsigned long long>(events),
                static_cast<double>(events - before) / (at - then), static_cast<unsigned long long>(s.incomplete),
                static_cast<unsigned long long>(s.late), static_cast<unsigned long long>(s.in_flight));
    before = events;
    then = at;
  }
  return run.ok ? 0 : 1;
}

// Memory per event in flight: one input of 16 stops inside its first unit,
// so every event waits for a time-out longer than the run.
int memory(bool quick) {
  Plan plan;
  plan.events = quick ? 2000 : 20000;
  plan.fragment_bytes = 256;
  plan.stall_link = 15;
  plan.stall_event = 0;
  plan.stall_ms = 8000;
  Run run;
  {
    dltool::QuietOutput quiet;
    run = run_plan(plan, 60000, 3, 3);
  }
  // The stalled producer is cut off by the builder's stop, so its exit
  // status says nothing here.
  if (run.samples.empty()) return 1;
  const EventBuilderStats& s = run.samples.back().second;
  const double grown = static_cast<double>(run.rss_after - run.rss_before);
  const double events = static_cast<double>(s.in_flight);
  std::printf("events in flight: %.0f, fragment bytes they hold: %llu, resident memory grown: %.0f KiB\n", events,
              static_cast<unsigned long long>(s.bytes_in_flight), grown / 1024);
  std::printf(
      "per event in flight: %.0f bytes, of which %.0f bytes of fragments (15 of %zu bytes) and %.0f of "
      "bookkeeping\n",
      grown / events, static_cast<double>(s.bytes_in_flight) / events, plan.fragment_bytes,
      (grown - static_cast<double>(s.bytes_in_flight)) / events);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false, stall_run = false, memory_run = false;
  int runs = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
      runs = std::atoi(argv[++i]);
      continue;
    }
    if (arg == "--row" && i + 3 < argc)
      return one_row(std::atoi(argv[i + 1]), static_cast<size_t>(std::atol(argv[i + 2])), std::atol(argv[i + 3]));
    if (arg == "--quick")
      quick = true;
    else if (arg == "--stall")
      stall_run = true;
    else if (arg == "--memory")
      memory_run = true;
    else {
      std::fprintf(stderr,
                   "usage: bench_builder [--quick] [--runs N] [--stall] [--memory] [--row PRODUCERS BYTES EVENTS]\n");
      return 2;
    }
  }
  if (stall_run) return stall(quick);
  if (memory_run) return memory(quick);
  return table(quick, runs);
}
