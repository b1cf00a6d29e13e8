// Event builder over real sockets, with raw POSIX producers: complete events
// laid out byte for byte, slow data passing through, skipped events, late and
// duplicate fragments, a producer that dies and comes back, one that stalls
// inside a unit, and acknowledged back-pressure from a full output ring.
#include "EventBuilder.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "test_support.h"

using namespace testsupport;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kShortTimeoutMs = 500;
constexpr int kWaitMs = 10000;  // for anything the builder should do well within it

bool eventually(const std::function<bool()>& done, int milliseconds = kWaitMs) {
  const auto end = Clock::now() + std::chrono::milliseconds(milliseconds);
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

struct Block {
  Bytes bytes;
  int link;
};

// What the builder sent on, and its header fields.
struct Built {
  uint64_t number;
  int32_t status;
  std::map<uint32_t, Bytes> fragments;  // by input
};

Built parse(const Block& block) {
  Built built{};
  vrq5_eventheader_2024 header;
  std::memcpy(&header, block.bytes.data(), sizeof header);
  built.number = header.event_number;
  built.status = header.status;
  std::vector<EventBuilderFragment> fragments;
  EXPECT_TRUE(
      EventBuilder::Fragments(reinterpret_cast<const char*>(block.bytes.data()), block.bytes.size(), &fragments));
  for (const auto& f : fragments) {
    const uint8_t* unit = reinterpret_cast<const uint8_t*>(f.unit);
    built.fragments[f.link] = Bytes(unit, unit + f.bytes);
  }
  return built;
}

// A builder on free ports whose sink keeps every block.
class Harness {
 public:
  explicit Harness(size_t inputs, int timeout_ms = kShortTimeoutMs, bool unix_domain = false) {
    for (size_t i = 0; i < inputs; ++i) config.ports.push_back(free_port());
    if (unix_domain)
      for (int port : config.ports) scopes_.push_back(std::make_unique<SockTypeScope>("UNIX", port));
    config.timeout_ms = timeout_ms;
    unix_domain_ = unix_domain;
  }
  ~Harness() {
    if (builder_) finishes_within(kWaitMs, [&] { builder_->Stop(); });
    for (int& fd : producers_) close_fd(fd);
  }

  void start() {
    builder_ = std::make_unique<EventBuilder>(config, [this](const char* block, size_t bytes, int link) {
      std::lock_guard<std::mutex> lock(mutex_);
      const uint8_t* b = reinterpret_cast<const uint8_t*>(block);
      blocks_.push_back(Block{Bytes(b, b + bytes), link});
      if (link < 0) ++built_;
    });
    ASSERT_EQ(builder_->Start(), DL_OK);
  }

  // A raw producer on input i, past the preamble.
  int connect(size_t input) {
    int fd = raw_connect(config.ports[input], unix_domain_);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(read_exact(fd, 4).size(), 4u);
    producers_.push_back(fd);
    return fd;
  }

  std::vector<Block> blocks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return blocks_;
  }
  std::vector<Built> built() {
    std::vector<Built> all;
    for (const Block& block : blocks())
      if (block.link < 0) all.push_back(parse(block));
    return all;
  }
  // Built events handed to the sink (the builder counts each just before).
  bool built_at_least(size_t n) {
    return eventually([&] {
      std::lock_guard<std::mutex> lock(mutex_);
      return built_ >= n;
    });
  }
  EventBuilder& builder() { return *builder_; }

  EventBuilderConfig config;

 private:
  bool unix_domain_ = false;
  std::vector<std::unique_ptr<SockTypeScope>> scopes_;
  std::unique_ptr<EventBuilder> builder_;
  std::vector<int> producers_;
  std::mutex mutex_;
  std::vector<Block> blocks_;
  size_t built_ = 0;
};

// Fragments: input 1 sends 2024 events, the others 36-byte events; bodies
// of odd lengths, so that the padding shows.
Bytes fragment(size_t input, uint32_t number) {
  const size_t body = 4 * number + input + 1;
  return input == 1 ? event48(number, body, false) : event36(VRQ5_PATTERN_EVENT_2010, number, body, false);
}

// The built event, written out field by field.
Bytes expected_built(uint64_t number, int32_t status, const std::map<uint32_t, Bytes>& fragments) {
  Bytes body;
  for (const auto& [link, unit] : fragments) {
    const uint32_t sub[3] = {28, static_cast<uint32_t>(12 + unit.size()), link};
    append(body, Bytes(reinterpret_cast<const uint8_t*>(sub), reinterpret_cast<const uint8_t*>(sub) + 12));
    append(body, unit);
    body.resize((body.size() + 3) / 4 * 4, 0);
  }
  const Bytes& first = fragments.begin()->second;
  vrq5_eventheader_2024 h{};
  h.pattern = 0xFFCCFFCCu;
  h.event_length = static_cast<int64_t>(48 + body.size());
  h.event_number = number;
  h.status = status;
  h.num_svr_block = static_cast<int32_t>(fragments.size());
  // Type and time of the lowest input: here always a 36-byte event.
  std::memcpy(&h.event_type, first.data() + 12, 4);
  std::memcpy(&h.event_time, first.data() + 16, 8);
  Bytes all = bytes_of(h);
  append(all, body);
  return all;
}

class BuilderFamilies : public ::testing::TestWithParam<bool> {};

TEST_P(BuilderFamilies, CompleteEventsByteForByteAndSlowDataPassingThrough) {
  constexpr size_t kInputs = 3;
  constexpr uint32_t kEvents = 20;
  Harness h(kInputs, 5000, GetParam());
  h.start();
  std::vector<int> fds;
  for (size_t i = 0; i < kInputs; ++i) fds.push_back(h.connect(i));
  const Bytes slow_block = slow(VRQ5_PATTERN_SLOW_2024, 10, false);
  for (uint32_t n = 0; n < kEvents; ++n) {
    for (size_t i = 0; i < kInputs; ++i) ASSERT_TRUE(write_all(fds[i], fragment(i, n)));
    if (n == kEvents / 2) {
      ASSERT_TRUE(write_all(fds[2], slow_block));
    }
  }
  ASSERT_TRUE(h.built_at_least(kEvents));

  std::vector<Block> blocks = h.blocks();
  uint32_t next = 0;
  int slow_seen = 0;
  for (const Block& block : blocks) {
    if (block.link >= 0) {
      EXPECT_EQ(block.link, 2);
      EXPECT_EQ(block.bytes, slow_block);
      ++slow_seen;
      continue;
    }
    std::map<uint32_t, Bytes> fragments;
    for (uint32_t i = 0; i < kInputs; ++i) fragments[i] = fragment(i, next);
    EXPECT_EQ(block.bytes, expected_built(next, 0, fragments)) << "event " << next;
    ++next;
  }
  EXPECT_EQ(next, kEvents);
  EXPECT_EQ(slow_seen, 1);
  const EventBuilderStats s = h.builder().stats();
  EXPECT_EQ(s.incomplete, 0u);
  EXPECT_EQ(s.slow_blocks, 1u);
  EXPECT_EQ(s.in_flight, 0u);
  for (size_t i = 0; i < kInputs; ++i) {
    EXPECT_TRUE(s.links[i].connected);
    EXPECT_EQ(s.links[i].units, kEvents + (i == 2 ? 1 : 0));
    EXPECT_EQ(s.links[i].last_event_number, kEvents - 1);
  }
}

INSTANTIATE_TEST_SUITE_P(TcpAndUnix, BuilderFamilies, ::testing::Values(false, true),
                         [](const auto& param_info) { return param_info.param ? "unix" : "tcp"; });

// Every fragment sent is in exactly one built event.
void expect_each_fragment_once(const std::vector<Built>& built, const std::map<uint32_t, std::vector<uint32_t>>& sent) {
  std::map<std::pair<uint32_t, uint64_t>, int> seen;
  for (const Built& b : built)
    for (const auto& [link, unit] : b.fragments) {
      EXPECT_EQ(unit, fragment(link, static_cast<uint32_t>(b.number)));
      ++seen[{link, b.number}];
    }
  size_t total = 0;
  for (const auto& [link, numbers] : sent)
    for (uint32_t n : numbers) {
      EXPECT_EQ((seen[{link, n}]), 1) << "input " << link << " event " << n;
      ++total;
    }
  EXPECT_EQ(seen.size(), total);
}

// One producer skips ten events, another stops inside a unit for longer than
// the time-out and then goes on: every fragment is in exactly one built event,
// complete, incomplete or late.
TEST(Builder, SkippingAndStallingProducersLoseNoFragment) {
  constexpr uint32_t kEvents = 20, kStallAt = 15;
  Harness h(4);
  h.start();
  std::vector<int> fds{h.connect(0), h.connect(1), h.connect(2), h.connect(3)};
  std::map<uint32_t, std::vector<uint32_t>> sent;
  auto send = [&](uint32_t i, uint32_t n) {
    ASSERT_TRUE(write_all(fds[i], fragment(i, n)));
    sent[i].push_back(n);
  };
  const Bytes stalled = fragment(3, kStallAt);
  for (uint32_t n = 0; n < kEvents; ++n) {
    for (uint32_t i = 0; i < 3; ++i)
      if (i != 2 || n < 3 || n >= 13) send(i, n);  // input 2 skips events 3 to 12
    if (n < kStallAt) send(3, n);
  }
  ASSERT_TRUE(write_all(fds[3], stalled.data(), stalled.size() / 2));
  ASSERT_TRUE(h.built_at_least(kEvents));  // the last five without input 3, after the time-out
  ASSERT_TRUE(write_all(fds[3], stalled.data() + stalled.size() / 2, stalled.size() - stalled.size() / 2));
  sent[3].push_back(kStallAt);
  for (uint32_t n = kStallAt + 1; n < kEvents; ++n) send(3, n);
  ASSERT_TRUE(h.built_at_least(kEvents + 5));

  std::vector<Built> built = h.built();
  ASSERT_EQ(built.size(), kEvents + 5);
  for (size_t k = 0; k < built.size(); ++k) {
    const Built& b = built[k];
    const bool late = k >= kEvents, skipped = b.number >= 3 && b.number < 13, stalled_event = b.number >= kStallAt;
    EXPECT_EQ(b.status, late ? EVB_STATUS_LATE : skipped || stalled_event ? EVB_STATUS_INCOMPLETE : 0) << b.number;
    EXPECT_EQ(b.fragments.size(), late ? 1u : skipped || stalled_event ? 3u : 4u) << b.number;
  }
  expect_each_fragment_once(built, sent);
  const EventBuilderStats s = h.builder().stats();
  EXPECT_EQ(s.incomplete, 15u);
  EXPECT_EQ(s.late, 5u);
  EXPECT_EQ(s.links[3].late, 5u);
}

TEST(Builder, LateAndDuplicateFragmentsGoOutMarked) {
  Harness h(2);
  h.start();
  int a = h.connect(0), b = h.connect(1);
  ASSERT_TRUE(write_all(a, fragment(0, 1)));
  ASSERT_TRUE(h.built_at_least(1));           // incomplete after the time-out
  ASSERT_TRUE(write_all(b, fragment(1, 1)));  // its event has gone: late
  ASSERT_TRUE(h.built_at_least(2));
  ASSERT_TRUE(write_all(a, fragment(0, 2)));
  ASSERT_TRUE(write_all(a, fragment(0, 2)));  // the same input twice: duplicate
  ASSERT_TRUE(h.built_at_least(3));
  ASSERT_TRUE(write_all(b, fragment(1, 2)));
  ASSERT_TRUE(h.built_at_least(4));

  std::vector<Built> built = h.built();
  ASSERT_EQ(built.size(), 4u);
  EXPECT_EQ(built[0].status, EVB_STATUS_INCOMPLETE);
  EXPECT_EQ(built[1].status, EVB_STATUS_LATE);
  EXPECT_EQ(built[1].fragments.count(1), 1u);
  EXPECT_EQ(built[2].status, EVB_STATUS_DUPLICATE);
  EXPECT_EQ(built[2].fragments.count(0), 1u);
  EXPECT_EQ(built[3].status, 0);
  EXPECT_EQ(built[3].fragments.size(), 2u);
  const EventBuilderStats s = h.builder().stats();
  EXPECT_EQ(s.late, 1u);
  EXPECT_EQ(s.duplicates, 1u);
  EXPECT_EQ(s.links[1].late, 1u);
  EXPECT_EQ(s.links[0].duplicates, 1u);
}

TEST(Builder, ProducerKilledInsideAUnitAndBackAgain) {
  Harness h(2, 3000);
  h.start();
  int steady = h.connect(0);
  int dying = h.connect(1);
  std::map<uint32_t, std::vector<uint32_t>> sent;
  for (uint32_t n = 0; n < 10; ++n) {
    ASSERT_TRUE(write_all(steady, fragment(0, n)));
    sent[0].push_back(n);
  }
  for (uint32_t n = 0; n < 5; ++n) {
    ASSERT_TRUE(write_all(dying, fragment(1, n)));
    sent[1].push_back(n);
  }
  const Bytes cut = fragment(1, 5);
  ASSERT_TRUE(write_all(dying, cut.data(), cut.size() / 2));
  ASSERT_TRUE(h.built_at_least(5));
  close_fd(dying);  // dies in the middle of event 5
  ASSERT_TRUE(eventually([&] { return !h.builder().stats().links[1].connected; }));

  int back = h.connect(1);  // the same port, still listening
  for (uint32_t n = 5; n < 10; ++n) {
    ASSERT_TRUE(write_all(back, fragment(1, n)));
    sent[1].push_back(n);
  }
  ASSERT_TRUE(h.built_at_least(10));
  std::vector<Built> built = h.built();
  ASSERT_EQ(built.size(), 10u);
  for (const Built& b : built) EXPECT_EQ(b.status, 0) << b.number;
  expect_each_fragment_once(built, sent);
  EXPECT_EQ(h.builder().stats().links[1].connections, 2u);
  EXPECT_EQ(h.builder().stats().links[1].broken, 1u);  // the unit it died in
}

TEST(Builder, ProducerStallingInsideAUnitHoldsNobodyUp) {
  Harness h(3);
  h.start();
  std::vector<int> fds{h.connect(0), h.connect(1), h.connect(2)};
  const Bytes stalled = fragment(2, 0);
  ASSERT_TRUE(write_all(fds[2], stalled.data(), stalled.size() - 3));  // and nothing more
  for (uint32_t n = 0; n < 5; ++n)
    for (size_t i = 0; i < 2; ++i) ASSERT_TRUE(write_all(fds[i], fragment(i, n)));
  ASSERT_TRUE(h.built_at_least(5));
  for (const Built& b : h.built()) {
    EXPECT_EQ(b.status, EVB_STATUS_INCOMPLETE);
    EXPECT_EQ(b.fragments.size(), 2u);
  }
  // Stopping does not wait for the stalled unit either.
  const auto start = Clock::now();
  EXPECT_TRUE(finishes_within(kWaitMs, [&] { h.builder().Stop(); }));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
}

// An acknowledged raw producer: header, answer, then the body after a 0;
// after a 1 it offers the unit again. False when the builder fell silent.
bool send_acknowledged(int fd, const Bytes& unit, size_t header_bytes, uint64_t* refusals) {
  for (;;) {
    if (!write_all(fd, unit.data(), header_bytes)) return false;
    const Bytes answer = read_exact(fd, 4);
    if (answer.size() != 4) return false;
    int32_t value;
    std::memcpy(&value, answer.data(), 4);
    if (value == 0) break;
    ++*refusals;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return write_all(fd, unit.data() + header_bytes, unit.size() - header_bytes);
}

TEST(Builder, FullOutputRingRefusesAcknowledgedProducersAndLosesNothing) {
  constexpr uint32_t kEvents = 40;
  RNG_RingBuffer ring(1024);
  EventBuilderConfig config;
  config.ports = {free_port()};
  config.ack = true;
  EventBuilder builder(config, ring);
  ASSERT_EQ(builder.Start(), DL_OK);
  int fd = raw_connect(config.ports[0], false);
  ASSERT_EQ(read_exact(fd, 4).size(), 4u);
  const int one = 1;  // each header goes out at once, not behind the last body's acknowledgement
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  uint64_t refusals = 0;
  bool sent = true;
  std::thread producer([&] {
    for (uint32_t n = 0; n < kEvents && sent; ++n) sent = send_acknowledged(fd, fragment(0, 3 * n + 40), 36, &refusals);
  });
  // The reader starts once the ring has filled and the producer was refused.
  const bool refused = eventually([&] { return builder.stats().links[0].refusals > 0; });
  Bytes expected;
  for (uint32_t n = 0; n < kEvents; ++n)
    append(expected, expected_built(3 * n + 40, 0, {{0, fragment(0, 3 * n + 40)}}));
  std::vector<char> drained;
  char chunk[4096];
  const bool all_built = eventually([&] {
    const int got = ring.Read(chunk, sizeof chunk);
    if (got > 0) drained.insert(drained.end(), chunk, chunk + got);
    return drained.size() >= expected.size();
  });
  producer.join();
  close_fd(fd);
  finishes_within(kWaitMs, [&] { builder.Stop(); });
  ASSERT_TRUE(refused && all_built && sent);

  EXPECT_GT(refusals, 0u);
  EXPECT_EQ(builder.stats().links[0].refusals, refusals);
  EXPECT_TRUE(Bytes(drained.begin(), drained.end()) == expected) << "the built events differ";
}

}  // namespace
