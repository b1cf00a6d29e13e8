// EventBuilder.cpp - the builder's threads: one receiving thread per input,
// each with its own queue, and the building thread that drains the queues
// into the assembly and hands what goes out to the ring or the sink.
#include "EventBuilder.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <set>
#include <thread>

#include "DataLink.h"
#include "assembly.h"
#include "input.h"
#include "interrupt.h"

namespace {

constexpr auto kLongestSleep = std::chrono::milliseconds(10);  // of the building thread when nothing comes
constexpr auto kHeldBackPause = std::chrono::milliseconds(1);  // while items wait for room in flight
constexpr size_t kBatchPerInput = 64;                          // items taken from one queue before the next
constexpr auto kStopGrace = std::chrono::milliseconds(200);    // for receiving threads to finish a unit
constexpr auto kPollPause = std::chrono::microseconds(50);

bool unix_domain_selected() {
  const char* value = std::getenv("VRQ5_DATA_LINK_SOCK_TYPE");
  return value != nullptr && std::strcmp(value, "UNIX") == 0;
}

}  // namespace

struct EventBuilder::Impl : evb::Output {
  Impl(EventBuilderConfig given, RNG_RingBuffer* ring_output, Sink sink_output)
      : config(std::move(given)), ring(ring_output), sink(std::move(sink_output)) {}

  void build();
  // A full ring holds the building thread in put() and reserve().
  void put(const char* block, size_t bytes, int link) override;
  char* reserve(size_t bytes) override;
  void commit(size_t bytes) override { ring->Commit(bytes); }
  // Tries until the ring takes what attempt() offers; false once the ring is
  // taken to have lost its reader.
  template <typename Attempt>
  bool until_taken(Attempt attempt);
  bool anything_queued() const;

  EventBuilderConfig config;
  RNG_RingBuffer* ring;
  Sink sink;
  bool unix_domain = false;
  std::vector<std::unique_ptr<evb::Input>> inputs;
  evb::BuilderCounters counters;
  evb::Bell bell;
  std::atomic<bool> stopping{false};
  std::atomic<bool> inputs_done{false};
  RNG_RingBuffer no_room{0};
  std::unique_ptr<RNG_RingBuffer> room;  // with a sink and acknowledgements
  std::unique_ptr<evb::InputShared> shared;
  std::thread builder;
  bool started = false;
  bool reader_gone = false;  // the building thread's: the ring stopped taking blocks during Stop()
};

EventBuilder::EventBuilder(EventBuilderConfig config, RNG_RingBuffer& output)
    : impl_(std::make_unique<Impl>(std::move(config), &output, nullptr)) {}

EventBuilder::EventBuilder(EventBuilderConfig config, Sink sink)
    : impl_(std::make_unique<Impl>(std::move(config), nullptr, std::move(sink))) {}

EventBuilder::~EventBuilder() { Stop(); }

int EventBuilder::Start() {
  Impl& d = *impl_;
  if (d.started) return DL_ERR_SETUP;
  const std::set<int> distinct(d.config.ports.begin(), d.config.ports.end());
  if (d.config.ports.empty() || distinct.size() != d.config.ports.size() || d.config.timeout_ms < 1)
    return DL_ERR_VALUE;
  d.unix_domain = unix_domain_selected();
  for (int port : d.config.ports) {
    d.inputs.push_back(std::make_unique<evb::Input>(port, d.config));
    const int status = d.inputs.back()->listen();
    if (status != DL_OK) {
      d.inputs.clear();
      return status;
    }
  }
  if (d.config.ack && d.ring == nullptr) {
    // The link answers from a ring's free space; with a sink there is no
    // ring, so one that is never written stands for "room" (its storage is
    // never touched, so it costs address space only).
    d.room = std::make_unique<RNG_RingBuffer>(d.config.ack_fragment_limit);
  }
  d.shared = std::make_unique<evb::InputShared>(evb::InputShared{
      d.config, d.config.ack ? (d.ring != nullptr ? d.ring : d.room.get()) : nullptr, d.no_room, d.bell, d.stopping});
  d.started = true;
  d.builder = std::thread([&d] {
    pthread_setname_np(pthread_self(), "evb-build");  // for top -H, perf and debuggers
    d.build();
  });
  for (auto& input : d.inputs) input->start(*d.shared);
  return DL_OK;
}

void EventBuilder::Stop() {
  Impl& d = *impl_;
  if (!d.started || d.stopping.exchange(true)) return;
  // A thread waiting in accept gets a connection of ours. One still inside
  // a unit after the grace waits for a producer that stalls: its connection
  // is cut. Both again until every thread has seen the stop.
  auto all_finished = [&] {
    return std::all_of(d.inputs.begin(), d.inputs.end(), [](const auto& input) { return input->finished(); });
  };
  for (;;) {
    for (auto& input : d.inputs)
      if (!input->finished()) evb::knock(input->port, d.unix_domain, d.config.address);
    const auto grace_end = evb::Clock::now() + kStopGrace;
    while (!all_finished() && evb::Clock::now() < grace_end) std::this_thread::sleep_for(kPollPause);
    if (all_finished()) break;
    for (auto& input : d.inputs) input->cut();
  }
  for (auto& input : d.inputs) input->join();
  d.inputs_done.store(true, std::memory_order_release);
  d.bell.ring();
  d.builder.join();
  for (auto& input : d.inputs) input->release();
}

bool EventBuilder::Impl::anything_queued() const {
  return std::any_of(inputs.begin(), inputs.end(), [](const auto& input) { return input->queue.size() > 0; });
}

void EventBuilder::Impl::put(const char* block, size_t bytes, int link) {
  if (ring == nullptr) {
    sink(block, bytes, link);
    return;
  }
  if (bytes > ring->size()) {
    evb::bump(counters.oversize);
    return;
  }
  if (!until_taken([&] { return ring->Write(const_cast<char*>(block), static_cast<unsigned int>(bytes)) != 0; }))
    evb::bump(counters.abandoned);
}

// A sink gets each built event from the assembly's own buffer; so does a
// ring that cannot take it, and put() counts it. Every span up to the ring's
// size comes once the reader has emptied the ring.
char* EventBuilder::Impl::reserve(size_t bytes) {
  if (ring == nullptr || bytes > ring->size() || reader_gone) return nullptr;
  char* span = nullptr;
  return until_taken([&] { return (span = ring->Reserve(bytes)) != nullptr; }) ? span : nullptr;
}

template <typename Attempt>
bool EventBuilder::Impl::until_taken(Attempt attempt) {
  // While stopping, a ring that takes nothing for a whole time-out has lost
  // its reader: that block and every one after it are counted, not waited for.
  auto give_up = evb::Clock::time_point::max();
  while (!attempt()) {
    if (stopping.load(std::memory_order_relaxed) && give_up == evb::Clock::time_point::max())
      give_up = evb::Clock::now() + std::chrono::milliseconds(config.timeout_ms);
    if (reader_gone || evb::Clock::now() >= give_up) {
      reader_gone = true;
      return false;
    }
    std::this_thread::sleep_for(kPollPause);
  }
  return true;
}

void EventBuilder::Impl::build() {
  std::vector<evb::LinkCounters*> links;
  for (auto& input : inputs) links.push_back(&input->counters);
  evb::Assembly assembly(
      config, links, counters, *this,
      // Only this thread gives items back: the spares keep one writer.
      [this](uint32_t link, evb::ItemPtr item) { inputs[link]->spares.push(item); }, evb::Clock::now());
  for (;;) {
    // Read before draining: once it is set, nothing more is queued.
    const bool last_pass = inputs_done.load(std::memory_order_acquire);
    bool took = false, held_back = false;
    const auto taken_at = evb::Clock::now();  // one reading per pass: a pass is short beside any time-out
    for (uint32_t i = 0; i < inputs.size(); ++i) {
      evb::ItemQueue& queue = inputs[i]->queue;
      size_t n = 0;
      for (const evb::Item* next; n < kBatchPerInput && (next = queue.front()) != nullptr; ++n) {
        if (!last_pass && assembly.crowded() && assembly.would_open(*next)) {
          held_back = true;
          break;
        }
        assembly.take(i, queue.pop(), taken_at);
      }
      // A receiving thread waits only on a full queue: it is woken once half
      // of it is free, not for every item taken.
      if (n > 0 && queue.size() <= queue.capacity() / 2) inputs[i]->room.ring();
      took = took || n > 0;
    }
    const auto now = evb::Clock::now();
    assembly.expire(now);
    if (last_pass && !took) break;
    if (took) continue;
    // Items held back stay queued: only a new item, a time-out or a short
    // pause changes anything for them.
    bell.announce_sleep();
    const auto longest = held_back ? kHeldBackPause : kLongestSleep;
    const auto wait = std::min<evb::Clock::duration>(assembly.next_deadline() - now, longest);
    bell.sleep((!held_back && anything_queued()) || inputs_done.load(std::memory_order_acquire)
                   ? std::chrono::microseconds(0)
                   : std::chrono::duration_cast<std::chrono::microseconds>(wait));
  }
  assembly.flush();
}

EventBuilderStats EventBuilder::stats() const {
  const Impl& d = *impl_;
  EventBuilderStats s;
  s.built = d.counters.built.load(std::memory_order_relaxed);
  s.incomplete = d.counters.incomplete.load(std::memory_order_relaxed);
  s.late = d.counters.late.load(std::memory_order_relaxed);
  s.duplicates = d.counters.duplicates.load(std::memory_order_relaxed);
  s.evicted = d.counters.evicted.load(std::memory_order_relaxed);
  s.slow_blocks = d.counters.slow_blocks.load(std::memory_order_relaxed);
  s.oversize = d.counters.oversize.load(std::memory_order_relaxed);
  s.abandoned = d.counters.abandoned.load(std::memory_order_relaxed);
  s.in_flight = d.counters.in_flight.load(std::memory_order_relaxed);
  s.bytes_in_flight = d.counters.bytes_in_flight.load(std::memory_order_relaxed);
  for (const auto& input : d.inputs) {
    const evb::LinkCounters& c = input->counters;
    s.queued += input->queue.size();
    EventBuilderLinkStats link;
    link.port = input->port;
    link.connected = c.connected.load(std::memory_order_relaxed);
    link.connections = c.connections.load(std::memory_order_relaxed);
    link.units = c.units.load(std::memory_order_relaxed);
    link.bytes = c.bytes.load(std::memory_order_relaxed);
    link.refusals = c.refusals.load(std::memory_order_relaxed);
    link.late = c.late.load(std::memory_order_relaxed);
    link.duplicates = c.duplicates.load(std::memory_order_relaxed);
    link.broken = c.broken.load(std::memory_order_relaxed);
    link.has_event = c.has_event.load(std::memory_order_relaxed);
    link.last_event_number = c.last_event_number.load(std::memory_order_relaxed);
    input->link_stats(&link.link);
    s.links.push_back(link);
  }
  return s;
}
