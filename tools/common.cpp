// common.cpp - link setup, Ctrl-C and the status line of the datalink tool.
#include "common.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

#include "socket_family.h"

namespace dltool {

namespace {

// Volatile sig_atomic_t because the signal handler writes it while the loops read it through
// stop_requested(). It only ever goes from 0 to 1, so a second Ctrl-C changes nothing.
volatile std::sig_atomic_t g_stop = 0;

// Only sets the flag. The loops notice it on their next poll, and a blocking call returns early
// because the handler is installed without SA_RESTART.
void on_stop_signal(int) { g_stop = 1; }

}  // namespace

// Flushes first, so text buffered before the quiet span still reaches the real stdout and stderr
// rather than /dev/null. saved_ is indexed by fd - STDOUT_FILENO: stdout (1) goes to slot 0 and
// stderr (2) to slot 1. If /dev/null cannot be opened, both descriptors are still saved but left
// pointing where they were, so the destructor's restore works either way.
QuietOutput::QuietOutput() {
  std::fflush(nullptr);
  int null = open("/dev/null", O_WRONLY);
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    saved_[fd - STDOUT_FILENO] = dup(fd);
    if (null >= 0) dup2(null, fd);
  }
  if (null >= 0) close(null);
}

// Flushes before restoring, so library text buffered during the quiet span goes to /dev/null
// instead of appearing afterwards. Each saved copy is put back and then closed.
QuietOutput::~QuietOutput() {
  std::fflush(nullptr);
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    dup2(saved_[fd - STDOUT_FILENO], fd);
    close(saved_[fd - STDOUT_FILENO]);
  }
}

// Binding to port 0 (sin_port zeroed) lets the kernel pick any free port, and getsockname reads
// back which one. The socket is closed at once, so the port is free only at that moment. A number
// is skipped, and another drawn, while the UNIX-domain path for it exists.
int free_port() {
  for (;;) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    const int port = ntohs(address.sin_port);
    // A UNIX-domain link on this number needs its path free as well.
    if (access(datalink::UnixPath(port).text, F_OK) != 0) return port;
  }
}

// The set keeps the ports distinct and sorted. The loop draws until it holds count of them, so
// count 0 gives an empty vector.
std::vector<int> free_ports(size_t count) {
  std::set<int> ports;
  while (ports.size() < count) ports.insert(free_port());
  return std::vector<int>(ports.begin(), ports.end());
}

void fail_line(const std::string& message) { std::fprintf(stderr, "datalink: %s\n", message.c_str()); }

void hint_line(const std::string& advice) { fail_line("hint: " + advice); }

// Sets or removes a process-wide environment variable read by the library. That is why
// open_listener and open_caller call it right before each setup: a previous call may have left the
// other family selected.
void select_family(bool unix_domain) {
  if (unix_domain)
    setenv(datalink::kSockTypeVariable, datalink::kSockTypeUnix, 1);
  else
    unsetenv(datalink::kSockTypeVariable);
}

// An empty bind_address is passed as nullptr, meaning every interface. errno is captured inside
// the quiet scope right after SocketSetup, because QuietOutput's destructor calls dup2 and close,
// which may overwrite it.
std::unique_ptr<DataLink> open_listener(const LinkOptions& options) {
  select_family(options.unix_domain);
  auto link = std::make_unique<DataLink>(options.bigend ? BIGEND_MODE : NATIVE_MODE);
  int status;
  int bind_errno;
  {
    QuietOutput quiet;
    status = link->SocketSetup(options.bind_address.empty() ? nullptr : options.bind_address.c_str(), options.port);
    bind_errno = errno;
  }
  if (status == DL_ERR_HOST) {
    fail_line("cannot listen on " + options.bind_address + ": unknown address");
    return nullptr;
  }
  // For a UNIX-domain link the message names the socket path. For TCP it says "address in use" on
  // EADDRINUSE, and otherwise gives strerror's text.
  if (status == DL_ERR_BIND) {
    fail_line("cannot listen on port " + std::to_string(options.port) +
              (options.unix_domain
                   ? std::string(" (path ") + datalink::UnixPath(options.port).text + " exists or is in use)"
               : bind_errno == EADDRINUSE ? " (address in use)"
                                          : " (" + std::string(std::strerror(bind_errno)) + ")"));
    return nullptr;
  }
  if (status != DL_OK) {
    fail_line("cannot listen on port " + std::to_string(options.port) + ": " + DataLinkStatusName(status));
    return nullptr;
  }
  return link;
}

// Always NATIVE_MODE: the byte order is chosen by the listener's --bigend, not by the caller.
std::unique_ptr<DataLink> open_caller(const LinkOptions& options) {
  select_family(options.unix_domain);
  auto link = std::make_unique<DataLink>(NATIVE_MODE);
  int status;
  {
    QuietOutput quiet;
    status = link->Connect(options.host.c_str(), options.port);
  }
  if (status == DL_OK) return link;
  std::string where = options.host + ":" + std::to_string(options.port);
  if (status == DL_ERR_HOST)
    fail_line("unknown host " + options.host);
  else if (status == DL_ERR_CONNECT)
    fail_line("cannot connect to " + where + " (nobody listens there)");
  else
    fail_line("handshake with " + where + " failed: " + DataLinkStatusName(status));
  return nullptr;
}

// Disconnect only runs on an active link, but the socket is released in every case.
void close_link(DataLink& link) {
  QuietOutput quiet;
  if (link.IsLinkActive()) link.Disconnect();
  link.SocketRelease();
}

// As a side effect the probe creates an empty file, or truncates an existing one when force is
// set. The unique_ptr closes it on every return.
bool may_record(const std::string& path, bool force) {
  // A recording is the run's result: replacing one, in either format, takes
  // --force.
  std::unique_ptr<FILE, int (*)(FILE*)> probe(std::fopen(path.c_str(), force ? "wb" : "wbx"), &std::fclose);
  if (!probe && errno == EEXIST) {
    fail_line(path + " exists: choose another name, or --force to replace it");
    return false;
  }
  if (!probe) {
    fail_line("cannot write " + path);
    return false;
  }
  return true;
}

void install_stop_handler() {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocking accept or select must return
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool stop_requested() { return g_stop != 0; }

// terminal_ is decided once, at construction. last_ starts equal to start_, so the first unforced
// update draws only after one full interval.
StatusLine::StatusLine()
    : terminal_(isatty(STDERR_FILENO) != 0), start_(std::chrono::steady_clock::now()), last_(start_) {}

// Both rates are measured since construction. Example: 50000 units and 250000000 bytes after 2.5 s
// give "20000 units/s" and "100.0 MB/s".
void StatusLine::update(uint64_t units, uint64_t bytes, bool force) {
  if (!due(force)) return;
  const double seconds = seconds_since(start_);
  char rate[32];
  std::snprintf(rate, sizeof rate, "%.0f units/s", seconds > 0 ? static_cast<double>(units) / seconds : 0.0);
  draw("units " + std::to_string(units) + "  bytes " + std::to_string(bytes) + "  " + rate + "  " +
       rate_text(bytes, seconds));
}

// With force the line is drawn regardless, and last_ still restarts the interval.
bool StatusLine::due(bool force) {
  // A terminal's line redraws itself; a log gets a line now and then.
  const auto interval = terminal_ ? std::chrono::milliseconds(200) : std::chrono::milliseconds(5000);
  auto now = std::chrono::steady_clock::now();
  if (!force && now - last_ < interval) return false;
  last_ = now;
  return true;
}

// On a terminal, the leading \r returns to the start of the line and three trailing spaces cover
// the tail of a slightly longer previous line. In a log each line ends with a newline instead.
// drawn_ is set only on a terminal, so clear() never writes into a log.
void StatusLine::draw(const std::string& text) {
  std::fprintf(stderr, "%s  %s%s", terminal_ ? "\r" : "", text.c_str(), terminal_ ? "   " : "\n");
  std::fflush(stderr);
  drawn_ = terminal_;
}

// Blanks up to 100 columns with spaces, then returns the cursor to the line's start.
void StatusLine::clear() {
  if (drawn_) std::fprintf(stderr, "\r%100s\r", "");
  drawn_ = false;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Zero or negative seconds give "0.0 MB/s" rather than a division by zero.
std::string rate_text(uint64_t bytes, double seconds) {
  char text[48];
  std::snprintf(text, sizeof text, "%.1f MB/s", seconds > 0 ? static_cast<double>(bytes) / seconds / 1e6 : 0.0);
  return text;
}

}  // namespace dltool
