// assembly.h - the building thread's table: events under construction keyed
// by event number, the run (which inputs an event waits for), the numbers
// that went out, and the rules that send an event on.
#ifndef DATALINK_BUILDER_ASSEMBLY_H
#define DATALINK_BUILDER_ASSEMBLY_H

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "EventBuilder.h"
#include "built_event.h"
#include "counters.h"
#include "hand_off.h"

namespace evb {

using Clock = std::chrono::steady_clock;

// A set of inputs by index.
class Inputs {
 public:
  explicit Inputs(size_t count) : words_((count + 63) / 64, 0) {}
  bool has(size_t i) const { return (words_[i / 64] >> (i % 64)) & 1u; }
  void add(size_t i) { words_[i / 64] |= uint64_t{1} << (i % 64); }
  void remove(size_t i) { words_[i / 64] &= ~(uint64_t{1} << (i % 64)); }
  size_t count() const;
  // Inputs of a that are in b and not in c.
  static size_t count_in_not(const Inputs& a, const Inputs& b, const Inputs& c);

 private:
  std::vector<uint64_t> words_;
};

// Where the blocks that go out go.
class Output {
 public:
  virtual ~Output() = default;
  // Hands a whole block on: a built event (link -1) or a slow-data block
  // (its input).
  virtual void put(const char* block, size_t bytes, int link) = 0;
  // A span of bytes in which a built event is written in place and then
  // commit()ted; null when the output has none, and the event goes to put()
  // from a buffer of the assembly's own.
  virtual char* reserve(size_t bytes) = 0;
  virtual void commit(size_t bytes) = 0;
};

class Assembly {
 public:
  // Takes back every item the assembly is done with.
  using Recycle = std::function<void(uint32_t link, ItemPtr item)>;

  Assembly(const EventBuilderConfig& config, std::vector<LinkCounters*> links, BuilderCounters& counters,
           Output& output, Recycle recycle, Clock::time_point start);

  void take(uint32_t link, ItemPtr item, Clock::time_point now);
  // Past half of an in-flight limit, the building thread leaves items that
  // would open one more event in their queues: the inputs that are ahead
  // wait (and through their queues, their producers), while those behind
  // catch up and complete the events already open. Only the time-out and
  // the limits themselves send events on incomplete.
  bool crowded() const;
  bool would_open(const Item& item) const;
  // Sends on what timed out, and lets inputs without a producer leave the run.
  void expire(Clock::time_point now);
  // When expire() next has something to do.
  Clock::time_point next_deadline() const;
  // Every open event goes out, incomplete.
  void flush();

 private:
  struct Open {
    uint64_t number = 0;
    uint64_t sequence = 0;  // opening order
    Clock::time_point opened;
    std::shared_ptr<const Inputs> run;  // the run when it opened: whom it waits for
    Inputs have;
    size_t missing = 0;  // inputs of `run`, still in the run now, without a fragment
    size_t bytes = 0;
    std::vector<std::pair<uint32_t, ItemPtr>> fragments;
  };

  void take_unit(uint32_t link, ItemPtr item, Clock::time_point now);
  void open_event(uint32_t link, uint64_t number, ItemPtr item, Clock::time_point now);
  void add_fragment(Open& event, uint32_t link, ItemPtr item);
  void send_alone(uint32_t link, uint64_t number, ItemPtr item, int32_t status);
  // Sends the event on and forgets it; counts it as evicted when asked.
  void send(uint64_t number, bool evicted);
  void send_complete_events();
  void change_run(uint32_t link, bool member);
  void remember_sent(uint64_t number);
  // The oldest open event, dropping stale entries of the opening order; null
  // when none is open.
  Open* oldest();
  void publish_in_flight();
  // Writes the built event of pieces_ where it goes out: in place in the
  // output when it offers a span, else into built_. hand_out() then sends it
  // on, once the counters say so.
  void write_out(uint64_t number, int32_t status);
  void hand_out();

  const EventBuilderConfig config_;
  const Clock::duration timeout_;
  std::vector<LinkCounters*> links_;
  BuilderCounters& counters_;
  Output& output_;
  Recycle recycle_;

  std::shared_ptr<const Inputs> run_;
  std::vector<Clock::time_point> leave_at_;  // per input: when it leaves the run; max() while connected
  Clock::time_point next_leave_;             // no input leaves before it (it may be early, never late)
  std::vector<bool> has_number_;
  std::vector<uint64_t> last_number_;

  std::unordered_map<uint64_t, Open> open_;
  std::deque<std::pair<uint64_t, uint64_t>> order_;  // (number, sequence) in opening order
  uint64_t next_sequence_ = 0;
  size_t bytes_in_flight_ = 0;

  std::unordered_set<uint64_t> sent_;
  std::deque<uint64_t> sent_order_;

  std::vector<char> built_;
  char* in_place_ = nullptr;  // the output's span holding the event write_out() wrote, or null
  size_t built_length_ = 0;
  std::vector<Piece> pieces_;
};

}  // namespace evb

#endif  // DATALINK_BUILDER_ASSEMBLY_H
