// socket_family.cpp - the socket both ends open for their chosen family.
#include "socket_family.h"

#include <netdb.h>

#include <cerrno>
#include <cstdio>

#include "messages.h"

namespace datalink {

bool ipv4_address(const char* host, in_addr* found) {
  if (host == nullptr) {
    errno = EINVAL;
    return false;
  }
  // getaddrinfo hands each caller its own result, so links set up from
  // several threads at once cannot see each other's address.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &list) != 0 || list == nullptr) return false;
  *found = reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr;
  freeaddrinfo(list);
  return true;
}

Descriptor open_link_socket(const LinkAddress& address) {
  Descriptor fd(::socket(address.domain, SOCK_STREAM, address.protocol));
  if (!fd.valid()) {
    sys_error("SocketSetup(): socket creation failed");
    return fd;
  }
  if (address.unix_domain) {
    out_print("UNIX socket will be used\n");
    std::fflush(nullptr);
  }
  return fd;
}

bool port_in_range(const char* caller, int port) {
  constexpr int kHighestPort = 65535;
  if (port >= 0 && port <= kHighestPort) return true;
  err_line("%s: port %d is outside 0-%d", caller, port, kHighestPort);
  return false;
}

}  // namespace datalink
