// assembly.cpp - the rules of the building thread.
//
// An event opens with its first fragment and remembers the run of that
// moment: the inputs it waits for. It goes out complete once every input of
// that run which is still in the run has given its fragment; it goes out
// incomplete when its time-out passes or the in-flight limits make it the
// one to go, and whenever an input of its run gave nothing. An input leaves
// the run one time-out after its producer went (or after the start, when no
// producer came) and joins again when a producer connects.
#include "assembly.h"

#include <algorithm>
#include <limits>

namespace evb {

size_t Inputs::count() const {
  size_t n = 0;
  for (uint64_t word : words_) n += static_cast<size_t>(__builtin_popcountll(word));
  return n;
}

size_t Inputs::count_in_not(const Inputs& a, const Inputs& b, const Inputs& c) {
  size_t n = 0;
  for (size_t i = 0; i < a.words_.size(); ++i)
    n += static_cast<size_t>(__builtin_popcountll(a.words_[i] & b.words_[i] & ~c.words_[i]));
  return n;
}

namespace {
constexpr Clock::time_point kNever = Clock::time_point::max();
}  // namespace

Assembly::Assembly(const EventBuilderConfig& config, std::vector<LinkCounters*> links, BuilderCounters& counters,
                   Output& output, Recycle recycle, Clock::time_point start)
    : config_(config),
      timeout_(std::chrono::milliseconds(config.timeout_ms)),
      links_(std::move(links)),
      counters_(counters),
      output_(output),
      recycle_(std::move(recycle)),
      leave_at_(links_.size(), start + timeout_),
      next_leave_(start + timeout_),
      has_number_(links_.size(), false),
      last_number_(links_.size(), 0) {
  auto everyone = std::make_shared<Inputs>(links_.size());
  for (size_t i = 0; i < links_.size(); ++i) everyone->add(i);
  run_ = everyone;
}

void Assembly::take(uint32_t link, ItemPtr item, Clock::time_point now) {
  switch (item->kind) {
    case Item::Kind::Unit:
      take_unit(link, std::move(item), now);
      break;
    case Item::Kind::Connected:
      leave_at_[link] = kNever;
      if (!run_->has(link)) change_run(link, true);
      recycle_(link, std::move(item));
      break;
    case Item::Kind::Disconnected:
      leave_at_[link] = now + timeout_;
      next_leave_ = std::min(next_leave_, leave_at_[link]);
      recycle_(link, std::move(item));
      break;
  }
  publish_in_flight();
}

bool Assembly::crowded() const {
  // With nothing open, nothing would ever make room: tiny limits must not
  // hold every input back for good.
  return !open_.empty() &&
         (open_.size() >= config_.max_events_in_flight / 2 || bytes_in_flight_ >= config_.max_bytes_in_flight / 2);
}

bool Assembly::would_open(const Item& item) const {
  if (item.kind != Item::Kind::Unit) return false;
  const UnitView unit = view_unit(item.bytes(), item.size);
  return unit.kind == UnitView::Kind::Event && open_.count(unit.number) == 0 && sent_.count(unit.number) == 0;
}

void Assembly::take_unit(uint32_t link, ItemPtr item, Clock::time_point now) {
  const UnitView unit = view_unit(item->bytes(), item->size);
  if (unit.kind == UnitView::Kind::SlowData) {
    bump(counters_.slow_blocks);  // counted before it is out, so that a reader never sees it uncounted
    output_.put(item->bytes(), item->size, static_cast<int>(link));
    recycle_(link, std::move(item));
    return;
  }
  if (unit.kind != UnitView::Kind::Event) {  // the link hands out nothing else
    recycle_(link, std::move(item));
    return;
  }
  const uint64_t number = unit.number;
  const bool backwards = has_number_[link] && number < last_number_[link];
  has_number_[link] = true;
  last_number_[link] = number;
  links_[link]->last_event_number.store(number, std::memory_order_relaxed);
  links_[link]->has_event.store(true, std::memory_order_relaxed);

  auto found = open_.find(number);
  if (found != open_.end()) {
    if (found->second.have.has(link)) {
      bump(links_[link]->duplicates);
      send_alone(link, number, std::move(item), EVB_STATUS_DUPLICATE);
      return;
    }
    add_fragment(found->second, link, std::move(item));
    if (found->second.missing == 0) send(number, false);
    return;
  }
  if (sent_.count(number) != 0) {
    if (!backwards) {
      bump(links_[link]->late);
      send_alone(link, number, std::move(item), EVB_STATUS_LATE);
      return;
    }
    // An input whose numbers go back to one already sent has begun a new
    // run: the numbers of the old one no longer make anything late.
    sent_.clear();
    sent_order_.clear();
  }
  open_event(link, number, std::move(item), now);
}

void Assembly::open_event(uint32_t link, uint64_t number, ItemPtr item, Clock::time_point now) {
  Open& event =
      open_.emplace(number, Open{number, next_sequence_, now, run_, Inputs(links_.size()), 0, 0, {}}).first->second;
  order_.emplace_back(number, next_sequence_++);
  event.fragments.reserve(event.run->count());
  event.missing = Inputs::count_in_not(*event.run, *run_, event.have);
  add_fragment(event, link, std::move(item));
  if (event.missing == 0) {
    send(number, false);
    return;
  }
  while (!open_.empty() &&
         (open_.size() > config_.max_events_in_flight || bytes_in_flight_ > config_.max_bytes_in_flight))
    send(oldest()->number, true);
}

void Assembly::add_fragment(Open& event, uint32_t link, ItemPtr item) {
  if (event.run->has(link) && run_->has(link)) --event.missing;
  event.have.add(link);
  event.bytes += item->size;
  bytes_in_flight_ += item->size;
  event.fragments.emplace_back(link, std::move(item));
}

void Assembly::send_alone(uint32_t link, uint64_t number, ItemPtr item, int32_t status) {
  pieces_.assign(1, Piece{link, item->bytes(), item->size});
  write_out(number, status);
  recycle_(link, std::move(item));
  bump(counters_.built);
  bump(status == EVB_STATUS_LATE ? counters_.late : counters_.duplicates);
  hand_out();
}

void Assembly::send(uint64_t number, bool evicted) {
  auto found = open_.find(number);
  Open& event = found->second;
  std::sort(event.fragments.begin(), event.fragments.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  pieces_.clear();
  for (const auto& fragment : event.fragments)
    pieces_.push_back(Piece{fragment.first, fragment.second->bytes(), fragment.second->size});
  const bool incomplete = Inputs::count_in_not(*event.run, *event.run, event.have) > 0;
  write_out(number, incomplete ? EVB_STATUS_INCOMPLETE : 0);
  for (auto& fragment : event.fragments) recycle_(fragment.first, std::move(fragment.second));
  bytes_in_flight_ -= event.bytes;
  open_.erase(found);
  remember_sent(number);
  publish_in_flight();
  bump(counters_.built);
  if (incomplete) bump(counters_.incomplete);
  if (evicted) bump(counters_.evicted);
  hand_out();
}

void Assembly::write_out(uint64_t number, int32_t status) {
  built_length_ = built_event_length(pieces_);
  in_place_ = output_.reserve(built_length_);
  char* at = in_place_;
  if (at == nullptr) {
    built_.resize(built_length_);
    at = built_.data();
  }
  write_built_event(number, status, pieces_, at);
}

void Assembly::hand_out() {
  if (in_place_ != nullptr)
    output_.commit(built_length_);
  else
    output_.put(built_.data(), built_length_, -1);
  in_place_ = nullptr;
}

void Assembly::remember_sent(uint64_t number) {
  if (config_.late_memory == 0) return;
  sent_.insert(number);
  sent_order_.push_back(number);
  while (sent_order_.size() > config_.late_memory) {
    sent_.erase(sent_order_.front());
    sent_order_.pop_front();
  }
}

Assembly::Open* Assembly::oldest() {
  while (!order_.empty()) {
    auto found = open_.find(order_.front().first);
    if (found != open_.end() && found->second.sequence == order_.front().second) return &found->second;
    order_.pop_front();
  }
  return nullptr;
}

void Assembly::change_run(uint32_t link, bool member) {
  auto changed = std::make_shared<Inputs>(*run_);
  if (member)
    changed->add(link);
  else
    changed->remove(link);
  run_ = changed;
  for (auto& entry : open_) entry.second.missing = Inputs::count_in_not(*entry.second.run, *run_, entry.second.have);
  send_complete_events();
}

void Assembly::send_complete_events() {
  std::vector<uint64_t> complete;
  for (const auto& entry : open_)
    if (entry.second.missing == 0) complete.push_back(entry.first);
  // Oldest first, as they would have gone had they completed one by one.
  std::sort(complete.begin(), complete.end(),
            [&](uint64_t a, uint64_t b) { return open_.at(a).sequence < open_.at(b).sequence; });
  for (uint64_t number : complete) send(number, false);
}

void Assembly::expire(Clock::time_point now) {
  if (next_leave_ <= now) {
    for (size_t i = 0; i < leave_at_.size(); ++i) {
      if (leave_at_[i] > now) continue;
      leave_at_[i] = kNever;
      if (run_->has(i)) change_run(static_cast<uint32_t>(i), false);
    }
    next_leave_ = *std::min_element(leave_at_.begin(), leave_at_.end());
  }
  for (Open* event = oldest(); event != nullptr && event->opened + timeout_ <= now; event = oldest())
    send(event->number, false);
}

Clock::time_point Assembly::next_deadline() const {
  Clock::time_point next = next_leave_;
  for (const auto& entry : order_) {
    auto found = open_.find(entry.first);
    if (found == open_.end() || found->second.sequence != entry.second) continue;
    return std::min(next, found->second.opened + timeout_);
  }
  return next;
}

void Assembly::flush() {
  for (Open* event = oldest(); event != nullptr; event = oldest()) send(event->number, false);
}

void Assembly::publish_in_flight() {
  counters_.in_flight.store(open_.size(), std::memory_order_relaxed);
  counters_.bytes_in_flight.store(bytes_in_flight_, std::memory_order_relaxed);
}

}  // namespace evb
