// Link object, listening end and calling end: the handshake on the wire,
// the state machines' refusals, UNIX-domain paths, and peers that vanish.
#include "DataLink.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>

#include "test_support.h"

using namespace testsupport;

namespace {

// True while the file at unix_path(port) exists, which is how the tests see a UNIX-domain listener
// create its path and SocketRelease remove it.
bool path_exists(int port) { return access(unix_path(port).c_str(), F_OK) == 0; }

// Connects a DataLink caller to a raw listener that sends `preamble` and then
// closes, or resets the connection; returns Connect's status and what it
// wrote to stderr.
std::pair<int, std::string> connect_to_raw_listener(DataLink& link, const Bytes& preamble, bool reset = false) {
  // The raw listener is TCP, so the DataLink caller is tested against a peer whose bytes are
  // chosen exactly, not against another DataLink.
  int port = free_port();
  int listener = raw_listen(port, false);
  // The server thread accepts one peer, writes the preamble as given (possibly short or empty) and
  // closes; it captures by reference, which holds because it is joined before the function
  // returns.
  std::thread server([&] {
    int peer = raw_accept(listener);
    write_all(peer, preamble);
    if (reset) {
      // With linger on and a zero time, close aborts the connection with a reset instead of an
      // orderly end of stream, so the caller's read fails with "Connection reset by peer".
      const linger abort_on_close{1, 0};
      setsockopt(peer, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    }
    close_fd(peer);
  });
  // The capture must exist before Connect so that every message Connect writes to stderr is in the
  // returned text.
  Capture err(2);
  int status = link.Connect("localhost", port);
  // Joining before closing the listener keeps the accept in the thread from racing the close.
  server.join();
  close(listener);
  return {status, err.text()};
}

// Probes descriptors 0 to 1023 with F_GETFD; a count that is unchanged after a failed handshake
// shows the socket was given back. Descriptors from 1024 up are not counted.
int open_descriptors() {
  int count = 0;
  for (int fd = 0; fd < 1024; ++fd) count += fcntl(fd, F_GETFD) != -1 ? 1 : 0;
  return count;
}

}  // namespace

TEST(LinkObject, ConstructionAndSmallSetters) {
  // SIGPIPE is set back to its default first, so the check below proves that the constructor set
  // SIG_IGN rather than some earlier test.
  std::signal(SIGPIPE, SIG_DFL);
  DataLink link(5);
  struct sigaction current {};
  // A null new action only reads the current disposition.
  sigaction(SIGPIPE, nullptr, &current);
  EXPECT_EQ(current.sa_handler, SIG_IGN) << "construction ignores SIGPIPE";

  EXPECT_EQ(link.IsLinkActive(), 0);
  EXPECT_FALSE(link.get_swap());
  EXPECT_EQ(link.GetLPort(), 0);
  // Zero and negative retry counts are refused with DL_ERR_VALUE; 1 is the smallest accepted.
  EXPECT_EQ(link.SetRetry(0), DL_ERR_VALUE);
  EXPECT_EQ(link.SetRetry(-3), DL_ERR_VALUE);
  EXPECT_EQ(link.SetRetry(1), DL_OK);
  // The return value follows the mask just set: true after true, false after false.
  EXPECT_TRUE(link.set_swap_mask(true));
  EXPECT_FALSE(link.set_swap_mask(false));
}

// Callers write the constants both ways; the class's own spellings pick the
// int constructor and the int argument of IfReady like the plain ones.
TEST(LinkObject, ConstantsAlsoInTheClass) {
  // Checked at compile time, so a mismatch between the class and global spellings fails the build,
  // not the run.
  static_assert(DataLink::NATIVE_MODE == NATIVE_MODE && DataLink::BIGEND_MODE == BIGEND_MODE);
  static_assert(DataLink::RECEIVER_READ == RECEIVER_READ && DataLink::RECEIVER_WRITE == RECEIVER_WRITE);
  auto pair = listener_with_raw_peer(DataLink::BIGEND_MODE);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->preamble, host_order_bytes(0x0C0D0E0F));
  // A fresh connection with an empty send buffer is writable at once. The read wait then has a
  // budget of 1 and the peer has sent nothing: the pass takes the budget from 1 to 0, times out,
  // the second decrement takes it to -1, and WaitReady returns DL_ERR_TIMEOUT after 1000
  // microseconds.
  EXPECT_EQ(pair->link->IfReady(DataLink::RECEIVER_WRITE, 1, 1, 0), DL_OK);
  EXPECT_EQ(pair->link->IfReady(DataLink::RECEIVER_READ, 1, 0, 1000), DL_ERR_TIMEOUT);
}

// A process started with its standard input closed gets descriptor 0 for a
// socket, which is a socket like any other.
TEST(Endpoints, DescriptorZeroIsASocketLikeAnyOther) {
  // Standard input is saved with dup and put back by the destructor, so an assertion that returns
  // early still leaves descriptor 0 restored.
  struct RestoreStdin {
    int saved = dup(0);
    ~RestoreStdin() {
      dup2(saved, 0);
      close(saved);
    }
  } restore;
  ASSERT_GE(restore.saved, 0);
  auto is_socket = [](int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
  };

  // Calling end: the connection is descriptor 0, and Disconnect closes it.
  int port = free_port();
  int listener = raw_listen(port, false);
  int peer = -1;
  // Closing 0 after the listener exists makes 0 the lowest free descriptor, so the socket Connect
  // creates takes it.
  close(0);
  DataLink caller(0);
  std::thread server([&] {
    peer = raw_accept(listener);
    // Without this native preamble Connect would wait for the handshake and never return DL_OK.
    write_all(peer, host_order_bytes(0x0A0B0C0D));
  });
  const int status = caller.Connect("localhost", port);
  server.join();
  ASSERT_EQ(status, DL_OK);
  ASSERT_TRUE(is_socket(0));
  {
    Capture err(2);
    // A successful Disconnect writes nothing to stderr.
    EXPECT_EQ(caller.Disconnect(), DL_OK);
    EXPECT_EQ(err.text(), "");
  }
  char byte;
  // read returning 0 is end of stream: descriptor 0 was really closed, not just forgotten by the
  // object.
  EXPECT_EQ(read(peer, &byte, 1), 0) << "the peer sees the end of the stream";
  close_fd(peer);
  close(listener);

  // Listening end: the listening socket is descriptor 0, and SocketRelease
  // closes it, so the port can be set up again.
  ASSERT_FALSE(is_socket(0));
  DataLink listening(0);
  port = free_port();
  ASSERT_EQ(listening.SocketSetup(port), DL_OK);
  ASSERT_TRUE(is_socket(0));
  Capture out(1);
  EXPECT_EQ(listening.SocketRelease(), DL_OK);
  EXPECT_FALSE(is_socket(0));
  EXPECT_EQ(listening.SocketSetup(port), DL_OK);
  EXPECT_EQ(listening.SocketRelease(), DL_OK);
  // SocketRelease writes one such line to stdout per release, so two releases give two lines.
  EXPECT_EQ(out.text(), "SocketRelease() socket closed\nSocketRelease() socket closed\n");

  // Listening end, the accepted connection is 0: Connect(false) closes it
  // before it takes the next peer.
  DataLink accepting(0);
  port = free_port();
  // /dev/null occupies 0 while the listening socket is made, so that socket gets another number;
  // closing it frees 0 for the connection Connect(true) accepts.
  int placeholder = open("/dev/null", O_RDONLY);
  ASSERT_EQ(placeholder, 0);
  ASSERT_EQ(accepting.SocketSetup(port), DL_OK);
  close(placeholder);
  int first = raw_connect(port, false);
  // Both connections complete in the backlog before any accept, so neither Connect call blocks.
  int second = raw_connect(port, false);  // waits in the backlog, so no accept blocks
  ASSERT_EQ(accepting.Connect(true), DL_OK);
  ASSERT_TRUE(is_socket(0));
  // Connect(false) closes the current connection on 0 before accepting the second peer; the first
  // peer gets its 4-byte preamble and then end of stream.
  ASSERT_EQ(accepting.Connect(false), DL_OK);
  EXPECT_EQ(read_exact(first, 4).size(), 4u);
  EXPECT_EQ(read(first, &byte, 1), 0) << "the first peer's connection is closed";
  Capture released(1);
  EXPECT_EQ(accepting.SocketRelease(), DL_OK);
  close_fd(first);
  close_fd(second);
}

TEST(ListeningEnd, PreambleOnTheWireForBothModesAndFamilies) {
  // Each check runs over TCP and over a UNIX-domain path; the trace names the family in a failure.
  for (bool unix_domain : {false, true}) {
    SCOPED_TRACE(unix_domain ? "UNIX" : "TCP");
    auto native = listener_with_raw_peer(NATIVE_MODE, unix_domain);
    ASSERT_TRUE(native);
    EXPECT_EQ(native->preamble, host_order_bytes(0x0A0B0C0D));
    EXPECT_FALSE(native->link->get_swap());
    // IsLinkActive reads 1 once a peer has been accepted, and GetLPort gives the port bound by
    // SocketSetup.
    EXPECT_EQ(native->link->IsLinkActive(), 1);
    EXPECT_EQ(native->link->GetLPort(), native->port);

    auto bigend = listener_with_raw_peer(BIGEND_MODE, unix_domain);
    ASSERT_TRUE(bigend);
    EXPECT_EQ(bigend->preamble, host_order_bytes(0x0C0D0E0F));
    // The mask hides the swap without clearing it: removing the mask brings get_swap back to true.
    EXPECT_TRUE(bigend->link->get_swap());
    bigend->link->set_swap_mask(true);
    EXPECT_FALSE(bigend->link->get_swap());
    bigend->link->set_swap_mask(false);
    EXPECT_TRUE(bigend->link->get_swap());
  }
}

TEST(ListeningEnd, RefusalsLeaveTheStateAlone) {
  DataLink link(0);
  {
    Capture err(2);
    // Each refusal prints its own line and changes nothing; the expected text must match character
    // for character.
    EXPECT_EQ(link.Connect(true), DL_ERR_NOT_SETUP);
    EXPECT_EQ(link.SocketRelease(), DL_ERR_NOT_SETUP);
    EXPECT_EQ(link.Disconnect(), DL_ERR_NOT_SETUP);
    EXPECT_EQ(err.text(),
              "Connect(): socket not setup.  No action taken.\n"
              "SocketRelease(): socket not setup. No ation taken.\n"
              "Disconnect(): Not setup.  No action taken.\n");
  }
  auto pair = listener_with_raw_peer();
  ASSERT_TRUE(pair);
  Capture err(2);
  // A second SocketSetup on a set-up link is refused and the first bound port stays in place.
  EXPECT_EQ(pair->link->SocketSetup(free_port()), DL_ERR_SETUP);
  EXPECT_EQ(pair->link->GetLPort(), pair->port) << "the first socket is kept";
  EXPECT_EQ(pair->link->Connect(true), DL_ERR_CONNECTED);
  EXPECT_EQ(pair->link->IsLinkActive(), 1);
  EXPECT_EQ(err.text(),
            "SocketSetup(): socket already setup.\n"
            "Conenct(): Alrady accepted a connection. No action taken.\n");
  // The peer is still connected: a byte written by it is not refused.
  EXPECT_TRUE(write_all(pair->peer, "x", 1));
}

// A port beyond 16 bits would otherwise be cut to another port.
TEST(Endpoints, PortsOutsideTheirRangeAreRefusedBeforeAnySocket) {
  // 70000 cut to 16 bits would be 4464 and 65536 would be 0; these and -1 are refused by all three
  // entry points with DL_ERR_VALUE.
  for (int port : {70000, 65536, -1}) {
    DataLink listening(0);
    DataLink calling(false);
    Capture err(2);
    EXPECT_EQ(listening.SocketSetup(port), DL_ERR_VALUE);
    EXPECT_EQ(listening.SocketSetup("127.0.0.1", port), DL_ERR_VALUE);
    EXPECT_EQ(calling.Connect("127.0.0.1", port), DL_ERR_VALUE);
    // One stderr line per refusal, in call order; GetLPort staying 0 and IsLinkActive staying 0
    // show no socket was kept.
    const std::string refused = " is outside 0-65535\n", number = std::to_string(port);
    EXPECT_EQ(err.text(), "SocketSetup(): port " + number + refused + "SocketSetup(): port " + number + refused +
                              "Connect(): port " + number + refused);
    EXPECT_EQ(listening.GetLPort(), 0);
    EXPECT_EQ(calling.IsLinkActive(), 0);
  }
}

TEST(ListeningEnd, ConnectFalseReplacesThePeerAndReleaseDisconnects) {
  auto pair = listener_with_raw_peer();
  ASSERT_TRUE(pair);
  // The second peer waits in the backlog until Connect(false) drops the first one and accepts it.
  int second = raw_connect(pair->port, false);
  ASSERT_GE(second, 0);
  ASSERT_EQ(pair->link->Connect(false), DL_OK);
  // An empty read is the first peer's end of stream.
  EXPECT_TRUE(read_exact(pair->peer, 1).empty()) << "the first peer's socket is closed";
  EXPECT_EQ(read_exact(second, 4), host_order_bytes(0x0A0B0C0D));

  Capture out(1);
  // Releasing a listener with a live connection closes both: the state reads idle and the second
  // peer sees end of stream.
  EXPECT_EQ(pair->link->SocketRelease(), DL_OK);
  EXPECT_EQ(out.text(), "SocketRelease() socket closed\n");
  EXPECT_EQ(pair->link->IsLinkActive(), 0);
  EXPECT_EQ(pair->link->GetLPort(), 0);
  EXPECT_TRUE(read_exact(second, 1).empty()) << "released listener closed the connection";
  close_fd(second);
}

TEST(ListeningEnd, UnixDomainPathLifecycle) {
  int port = free_port();
  // While the scope lives, SocketSetup on this port reports UNIX and creates the path printed
  // below.
  SockTypeScope family("UNIX", port);
  DataLink link(0);
  {
    Capture out(1);
    ASSERT_EQ(link.SocketSetup(port), DL_OK);
    EXPECT_EQ(out.text(), "Here we are: UNIX  file: /tmp/" + std::to_string(port) + ".tcp\nUNIX socket will be used\n");
  }
  EXPECT_TRUE(path_exists(port));
  // A peer on the path; TCP_NODELAY is refused on a UNIX-domain socket.
  int peer = raw_connect(port, true);
  ASSERT_GE(peer, 0);
  {
    Capture err(2);
    ASSERT_EQ(link.Connect(true), DL_OK);
    // Connect still succeeds; rfind at position 0 checks only that stderr starts with the
    // TCP_NODELAY message, whose end is system text.
    EXPECT_EQ(err.text().rfind("Connect(2): TCP_NODELAY failed: ", 0), 0u);
  }
  EXPECT_EQ(read_exact(peer, 4), host_order_bytes(0x0A0B0C0D));
  close_fd(peer);
  {
    Capture out(1);
    ASSERT_EQ(link.SocketRelease(), DL_OK);
  }
  EXPECT_FALSE(path_exists(port));
  {
    // The path lets the owner and its group connect, nobody else.
    Capture quiet(1);
    ASSERT_EQ(link.SocketSetup(port), DL_OK);
    struct stat info {};
    ASSERT_EQ(stat(("/tmp/" + std::to_string(port) + ".tcp").c_str(), &info), 0);
    // Only the permission bits are compared: read and write for owner and group, none for others.
    EXPECT_EQ(info.st_mode & 0777, 0660u);
    ASSERT_EQ(link.SocketRelease(), DL_OK);
  }

  // A path left behind by a listener that was never released refuses the bind.
  DataLink stale(0), blocked(0);
  Capture out(1);
  // stale keeps the path on disk, so blocked's bind fails with DL_ERR_BIND and prints the errno
  // after PF_UNIX.
  ASSERT_EQ(stale.SocketSetup(port), DL_OK);
  std::string before = out.text();
  Capture out2(1);
  EXPECT_EQ(blocked.SocketSetup(port), DL_ERR_BIND);
  EXPECT_NE(out2.text().find("Here  bind failed, socket released PF_UNIX 98\n"), std::string::npos);
  Capture out3(1);
  EXPECT_EQ(stale.SocketRelease(), DL_OK);
  // Releasing stale removed the path, which is what lets the same port be set up again.
  EXPECT_EQ(blocked.SocketSetup(port), DL_OK) << "after release the port can be set up again";
  EXPECT_EQ(blocked.SocketRelease(), DL_OK);
}

TEST(ListeningEnd, OneInterfaceAChosenPortAndStatusNames) {
  DataLink loopback(0), chosen(0), nowhere(0);
  // Both captures only keep the output of the calls below out of the test log.
  Capture quiet(1), quiet_err(2);
  const int port = free_port();
  ASSERT_EQ(loopback.SocketSetup("127.0.0.1", port), DL_OK);
  int peer = raw_connect(port, false);
  ASSERT_GE(peer, 0);
  EXPECT_EQ(loopback.Connect(true), DL_OK);
  close_fd(peer);
  EXPECT_EQ(loopback.SocketRelease(), DL_OK);
  // A name under .invalid never resolves, so SocketSetup fails at resolution with DL_ERR_HOST.
  EXPECT_EQ(nowhere.SocketSetup("no-such-host.invalid", port), DL_ERR_HOST);
  EXPECT_NE(quiet_err.text().find("SocketSetup(): cannot resolve the address no-such-host.invalid"), std::string::npos);
  // Port 0: the kernel chooses, GetLPort() tells which.
  ASSERT_EQ(chosen.SocketSetup(0), DL_OK);
  EXPECT_GT(chosen.GetLPort(), 0);
  peer = raw_connect(chosen.GetLPort(), false);
  EXPECT_GE(peer, 0);
  close_fd(peer);
  EXPECT_EQ(chosen.SocketRelease(), DL_OK);

  EXPECT_STREQ(DataLinkStatusName(DL_OK), "DL_OK");
  EXPECT_STREQ(DataLinkStatusName(DL_ERR_TIMEOUT), "DL_ERR_TIMEOUT");
  EXPECT_STREQ(DataLinkStatusName(DL_ERR_SCAN_WOULD_BLOCK), "DL_ERR_SCAN_WOULD_BLOCK");
  // The names end at DL_ERR_SCAN_WOULD_BLOCK: -1 and the value after it both give "(unknown
  // status)".
  EXPECT_STREQ(DataLinkStatusName(-1), "(unknown status)");
  EXPECT_STREQ(DataLinkStatusName(DL_ERR_SCAN_WOULD_BLOCK + 1), "(unknown status)");
}

// The family name is matched with its case: "unix" is echoed but gives a TCP listener, with no
// path and no "UNIX socket will be used" line.
TEST(ListeningEnd, LowerCaseUnixMeansTcp) {
  int port = free_port();
  SockTypeScope family("unix", port);
  DataLink link(0);
  Capture out(1);
  ASSERT_EQ(link.SocketSetup(port), DL_OK);
  EXPECT_EQ(out.text(), "Here we are: unix  file: /tmp/" + std::to_string(port) + ".tcp\n");
  EXPECT_FALSE(path_exists(port));
  int peer = raw_connect(port, false);
  EXPECT_GE(peer, 0) << "a TCP client reaches the listener";
  close_fd(peer);
  Capture quiet(1);
  link.SocketRelease();
}

TEST(CallingEnd, PreambleValuesDecideTheSwap) {
  struct Case {
    Bytes preamble;
    bool swap;
  };
  // Only the native value in host order leaves the swap off; the native value byte-swapped, and
  // the other value in either order, turn it on.
  const Case cases[] = {
      {host_order_bytes(0x0A0B0C0D), false},
      {swapped_order_bytes(0x0A0B0C0D), true},
      {host_order_bytes(0x0C0D0E0F), true},
      {swapped_order_bytes(0x0C0D0E0F), true},
  };
  for (const Case& c : cases) {
    for (bool unix_domain : {false, true}) {
      auto pair = caller_with_raw_peer(c.preamble, unix_domain);
      ASSERT_TRUE(pair);
      EXPECT_EQ(pair->status, DL_OK);
      EXPECT_EQ(pair->link->get_swap(), c.swap);
      EXPECT_EQ(pair->link->IsLinkActive(), 1);
    }
  }
  // no_swap masks the conversion even when the peer asks for it.
  DataLink masked(true);
  // The peer asks for conversion with the BIGEND preamble, but the masked object still reports no
  // swap.
  auto result = connect_to_raw_listener(masked, host_order_bytes(0x0C0D0E0F));
  EXPECT_EQ(result.first, DL_OK);
  EXPECT_FALSE(masked.get_swap());
  Capture quiet(1);
  masked.SocketRelease();
}

TEST(CallingEnd, UnknownPreambleIsRefusedWithItsValue) {
  DataLink link(0);
  auto result = connect_to_raw_listener(link, Bytes{0, 0, 0, 0});
  EXPECT_EQ(result.first, DL_ERR_VALUE);
  EXPECT_EQ(result.second, "Connect(): Unrecognized byte pattern in preamble.0\n");

  DataLink negative(0);
  // The preamble is printed as a signed 32-bit integer, so 0xFFFFFFFE appears as -2.
  result = connect_to_raw_listener(negative, host_order_bytes(0xFFFFFFFE));
  EXPECT_EQ(result.second, "Connect(): Unrecognized byte pattern in preamble.-2\n");
}

// Every failed handshake (end of stream, a reset, an unknown preamble) gives
// the socket back and leaves the object idle, so the caller simply connects
// again.
TEST(CallingEnd, FailedHandshakeLeavesTheObjectIdle) {
  const Bytes native = host_order_bytes(0x0A0B0C0D);
  struct Case {
    Bytes preamble;
    bool reset;
    int status;
    std::string message;
  };
  // Two bytes then close is a short read; a reset gives the system's text; bytes 1, 2, 3, 4 read
  // in host order are 0x04030201, which is 67305985 on a little-endian host.
  const Case cases[] = {
      {Bytes{0x0D, 0x0C}, false, DL_ERR_PROTOCOL, "Connect(): failed to receive preamble: "},
      {Bytes{}, true, DL_ERR_PROTOCOL, "Connect(): failed to receive preamble: Connection reset by peer\n"},
      {Bytes{1, 2, 3, 4}, false, DL_ERR_VALUE, "Connect(): Unrecognized byte pattern in preamble.67305985\n"},
  };
  for (const Case& c : cases) {
    DataLink link(0);
    // Counting before and after shows the failed handshake closed its socket instead of keeping
    // it.
    const int fds_before = open_descriptors();
    std::pair<int, std::string> result;
    // The time limit turns a handshake that hangs on a short preamble into a failure instead of a
    // stuck test.
    ASSERT_TRUE(finishes_within(10000, [&] { result = connect_to_raw_listener(link, c.preamble, c.reset); }));
    EXPECT_EQ(result.first, c.status);
    EXPECT_EQ(result.second.rfind(c.message, 0), 0u) << result.second;
    EXPECT_EQ(link.IsLinkActive(), 0) << c.message;
    EXPECT_EQ(open_descriptors(), fds_before) << "the socket is closed: " << c.message;
    // Reconnecting the same object after the failure is what proves it was left idle.
    EXPECT_EQ(connect_to_raw_listener(link, native).first, DL_OK) << "the object can connect again";
    Capture quiet(1);
    EXPECT_EQ(link.SocketRelease(), DL_OK);
  }
}

TEST(CallingEnd, StateMachineAcrossDisconnectAndRelease) {
  DataLink link(0);
  ASSERT_EQ(connect_to_raw_listener(link, host_order_bytes(0x0A0B0C0D)).first, DL_OK);
  {
    Capture err(2);
    EXPECT_EQ(link.Disconnect(), DL_OK);
    // After Disconnect a second one is refused, and Connect is refused with the SocketSetup
    // message while the object is still set up.
    EXPECT_EQ(link.Disconnect(), DL_ERR_NOT_CONNECTED);
    EXPECT_EQ(link.Connect("localhost", 1), DL_ERR_SETUP);
    EXPECT_EQ(err.text(),
              "Disconnect(): There is no connection.  No action taken.\n"
              "SocketSetup(): socket already setup.\n");
  }
  {
    Capture out(1);
    EXPECT_EQ(link.SocketRelease(), DL_OK);
    // A calling end prints nothing on release because it has no listening socket.
    EXPECT_EQ(out.text(), "") << "a calling end has no listening socket to close";
  }
  // After release the same object connects again, and a byte-swapped native preamble turns the
  // swap on.
  auto again = connect_to_raw_listener(link, swapped_order_bytes(0x0A0B0C0D));
  EXPECT_EQ(again.first, DL_OK);
  EXPECT_TRUE(link.get_swap());
  // A new handshake clears the swap an earlier one set.
  Capture quiet(1);
  link.SocketRelease();
  // The next native handshake clears the swap the earlier one set.
  EXPECT_EQ(connect_to_raw_listener(link, host_order_bytes(0x0A0B0C0D)).first, DL_OK);
  EXPECT_FALSE(link.get_swap());
  link.SocketRelease();
}

TEST(CallingEnd, FailuresBeforeTheConnectionLeaveTheObjectIdle) {
  DataLink link(0);
  Capture err(2);
  // A name that does not resolve and a null name both end in DL_ERR_HOST.
  EXPECT_EQ(link.Connect("no-such-host.invalid", 5010), DL_ERR_HOST);
  EXPECT_EQ(link.Connect(nullptr, 5010), DL_ERR_HOST) << "a missing host name is no crash";
  // Nobody listens on a port that was free a moment ago.
  EXPECT_EQ(link.Connect("localhost", free_port()), DL_ERR_CONNECT);
  int port = free_port();
  {
    // With the UNIX family chosen for this port and no listener at its path, the attempt fails
    // with DL_ERR_CONNECT.
    SockTypeScope family("UNIX", port);
    Capture out(1);
    EXPECT_EQ(link.Connect("localhost", port), DL_ERR_CONNECT);
  }
  std::string text = err.text();
  // The resolution failure comes first in stderr; the two connect failures only need to appear
  // somewhere after it.
  EXPECT_EQ(text.rfind("Connect(): gethostbyname failed, socket released: ", 0), 0u);
  EXPECT_NE(text.find("Connect(2): connect failed, socket released: "), std::string::npos);
  EXPECT_NE(text.find("Connect(1): connect failed, socket released: "), std::string::npos);
  EXPECT_EQ(link.IsLinkActive(), 0);
}

TEST(EndToEnd, TwoLinksHandshakeOverBothFamilies) {
  for (bool unix_domain : {false, true}) {
    for (int mode : {NATIVE_MODE, BIGEND_MODE}) {
      // Two DataLink objects handshake with each other; both ends turn the swap on exactly when
      // the listener's mode is BIGEND_MODE.
      auto pair = link_pair(mode, unix_domain);
      ASSERT_TRUE(pair);
      EXPECT_EQ(pair->caller->get_swap(), mode == BIGEND_MODE);
      EXPECT_EQ(pair->listener->get_swap(), mode == BIGEND_MODE);
    }
  }
}
