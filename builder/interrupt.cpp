// interrupt.cpp - waking a receiving thread that waits in accept at a stop:
// a connection of our own, hung up at once.
#include "interrupt.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace evb {

namespace {

constexpr int kKnockTimeoutMs = 1000;

// The path a UNIX-domain link on port uses.
std::string unix_path(int port) { return "/tmp/" + std::to_string(port) + ".tcp"; }

}  // namespace

void knock(int port, bool unix_domain, const std::string& interface) {
  const int fd = socket(unix_domain ? AF_UNIX : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // Bounds the connect too, should the listener's backlog be full.
  const timeval limit{0, kKnockTimeoutMs * 1000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (unix_domain) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", unix_path(port).c_str());
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (!interface.empty() && getaddrinfo(interface.c_str(), nullptr, &hints, &found) == 0) {
      address.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
      freeaddrinfo(found);
    }
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  close(fd);
}

}  // namespace evb
