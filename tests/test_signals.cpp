// test_signals.cpp - signals delivered all through a transfer. A handler that
// returns makes every wait fail with EINTR, whatever SA_RESTART says; once a
// unit is under way that must neither cut it nor lose it: each call still
// moves its unit whole and the stream stays in step for the next.
#include "DataLink.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "test_support.h"

using namespace testsupport;

namespace {

constexpr size_t kLargeBody = 4 << 20;
constexpr int kSmallSocketBuffer = 16 * 1024;
constexpr int kDeadlineMs = 30000;

std::atomic<int> signals_handled{0};
void count_signal(int) { signals_handled.fetch_add(1, std::memory_order_relaxed); }

// Sends SIGUSR1 to one thread every 2 ms while it lives.
class Pelter {
 public:
  explicit Pelter(pthread_t target) : target_(target) {
    struct sigaction action {};
    action.sa_handler = count_signal;
    action.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &action, &previous_);
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        pthread_kill(target_, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  ~Pelter() {
    stop_.store(true);
    thread_.join();
    sigaction(SIGUSR1, &previous_, nullptr);
  }

 private:
  pthread_t target_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  struct sigaction previous_ {};
};

// A reader with a small receive buffer that takes what arrives in small
// pieces, slowly, so that the sender waits again and again.
Bytes read_slowly(int fd, size_t count) {
  Bytes got;
  while (got.size() < count) {
    Bytes piece = read_exact(fd, std::min<size_t>(kSmallSocketBuffer, count - got.size()));
    if (piece.empty()) break;
    append(got, piece);
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  return got;
}

// One unit from a scatter list of its header and its body.
int send_unit(DataLink& link, const Bytes& unit, int mode) {
  struct iovec elements[2] = {
      {const_cast<uint8_t*>(unit.data()), sizeof(vrq5_eventheader)},
      {const_cast<uint8_t*>(unit.data()) + sizeof(vrq5_eventheader), unit.size() - sizeof(vrq5_eventheader)}};
  return link.SendEvent(elements, 2, mode);
}

struct SendCase {
  const char* name;
  bool converting;
  int mode;
};

}  // namespace

// SendEvent with and without acknowledgement, native and converting, and
// SendRequest: each unit arrives whole, followed by the next one.
TEST(Signals, SendingGoesOnThroughSignals) {
  for (const SendCase c :
       {SendCase{"native", false, SendEvent_NOACK}, SendCase{"native ack", false, SendEvent_ACK},
        SendCase{"converting", true, SendEvent_NOACK}, SendCase{"converting ack", true, SendEvent_ACK}}) {
    SCOPED_TRACE(c.name);
    const Bytes preamble = c.converting ? swapped_order_bytes(0x0A0B0C0Du) : host_order_bytes(0x0A0B0C0Du);
    auto pair = caller_with_raw_peer(preamble);
    ASSERT_TRUE(pair && pair->status == DL_OK);
    setsockopt(pair->peer, SOL_SOCKET, SO_RCVBUF, &kSmallSocketBuffer, sizeof kSmallSocketBuffer);
    const Bytes large = event36(VRQ5_PATTERN_EVENT_2010, 11, kLargeBody, false);
    const Bytes small = event36(VRQ5_PATTERN_EVENT_2010, 12, 64, false);
    Bytes expected = event36(VRQ5_PATTERN_EVENT_2010, 11, kLargeBody, c.converting);
    append(expected, event36(VRQ5_PATTERN_EVENT_2010, 12, 64, c.converting));
    Bytes wire;
    std::thread reader([&] {
      if (c.mode == SendEvent_ACK) {
        wire = read_exact(pair->peer, sizeof(vrq5_eventheader));
        const int32_t answer = 0;
        write_all(pair->peer, &answer, sizeof answer);
        append(wire, read_slowly(pair->peer, large.size() - sizeof(vrq5_eventheader)));
        append(wire, read_exact(pair->peer, sizeof(vrq5_eventheader)));
        write_all(pair->peer, &answer, sizeof answer);
        append(wire, read_exact(pair->peer, small.size() - sizeof(vrq5_eventheader)));
      } else {
        wire = read_slowly(pair->peer, expected.size());
      }
    });
    ASSERT_TRUE(finishes_within(kDeadlineMs, [&] {
      Quiet quiet;
      const int before = signals_handled.load();
      {
        Pelter pelter(pthread_self());
        EXPECT_EQ(send_unit(*pair->link, large, c.mode), DL_OK);
      }
      EXPECT_GT(signals_handled.load(), before);
      EXPECT_EQ(send_unit(*pair->link, small, c.mode), DL_OK);
    }));
    reader.join();
    EXPECT_TRUE(wire == expected) << "bytes on the wire differ from the two units";
  }

  auto pair = caller_with_raw_peer(host_order_bytes(0x0A0B0C0Du));
  ASSERT_TRUE(pair && pair->status == DL_OK);
  setsockopt(pair->peer, SOL_SOCKET, SO_RCVBUF, &kSmallSocketBuffer, sizeof kSmallSocketBuffer);
  const Bytes request = filler(kLargeBody, 3);
  Bytes wire;
  std::thread reader([&] { wire = read_slowly(pair->peer, request.size()); });
  ASSERT_TRUE(finishes_within(kDeadlineMs, [&] {
    Quiet quiet;
    Pelter pelter(pthread_self());
    EXPECT_EQ(pair->link->SendRequest(reinterpret_cast<const char*>(request.data()), static_cast<int>(request.size())),
              DL_OK);
  }));
  reader.join();
  EXPECT_TRUE(wire == request);
}

// A large unit that trickles in while the collector is pelted: every body
// wait goes on, and the unit behind it is the next one taken.
TEST(Signals, ReceivingGoesOnThroughSignals) {
  auto pair = listener_with_raw_peer(NATIVE_MODE);
  ASSERT_TRUE(pair);
  pair->link->set_own_cnt(false);
  const Bytes large = event36(VRQ5_PATTERN_EVENT_2010, 11, kLargeBody, false);
  const Bytes small = event36(VRQ5_PATTERN_EVENT_2010, 12, 64, false);
  // The pattern and the first piece are there before the call, so its
  // first wait (which a signal may still end) is not made.
  constexpr size_t kFirstPiece = 64 * 1024;
  ASSERT_TRUE(write_all(pair->peer, large.data(), kFirstPiece));
  std::thread producer([&] {
    for (size_t at = kFirstPiece; at < large.size(); at += kSmallSocketBuffer) {
      write_all(pair->peer, large.data() + at, std::min<size_t>(kSmallSocketBuffer, large.size() - at));
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    write_all(pair->peer, small);
  });
  ASSERT_TRUE(finishes_within(kDeadlineMs, [&] {
    {
      Pelter pelter(pthread_self());
      EXPECT_EQ(pair->link->ReceiveEvent(nullptr, 1, 10, 0), DL_OK);
    }
    const auto* header = reinterpret_cast<const uint8_t*>(pair->link->get_event_header());
    ASSERT_NE(header, nullptr);
    EXPECT_TRUE(Bytes(header, header + large.size()) == large);
    EXPECT_EQ(pair->link->ReceiveEvent(nullptr, 1, 10, 0), DL_OK);
    EXPECT_EQ(pair->link->get_event_number(), 12);
  }));
  producer.join();
}
