// interrupt.cpp - waking receiving threads at a stop. The link keeps its
// descriptors to itself, so the accepted connections are found among the
// process's open descriptors by their local address: the builder's port (or
// its UNIX-domain path) with a peer on the other end.
#include "interrupt.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace evb {

namespace {

constexpr int kKnockTimeoutMs = 1000;

// The path a UNIX-domain link on port uses.
std::string unix_path(int port) { return "/tmp/" + std::to_string(port) + ".tcp"; }

}  // namespace

void knock(int port, bool unix_domain) {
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
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  close(fd);
}

void cut_accepted(const std::vector<int>& ports, bool unix_domain) {
  std::vector<std::string> paths;
  for (int port : ports) paths.push_back(unix_path(port));
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  const int own = dirfd(dir);
  while (const dirent* entry = readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    if (entry->d_name[0] == '.' || fd == own) continue;
    sockaddr_storage local{}, peer{};
    socklen_t local_length = sizeof local, peer_length = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) continue;  // a listener
    bool ours = false;
    if (!unix_domain && local.ss_family == AF_INET) {
      const int port = ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);
      ours = std::find(ports.begin(), ports.end(), port) != ports.end();
    } else if (unix_domain && local.ss_family == AF_UNIX) {
      const char* path = reinterpret_cast<const sockaddr_un&>(local).sun_path;
      ours = std::find(paths.begin(), paths.end(), std::string(path)) != paths.end();
    }
    if (ours) shutdown(fd, SHUT_RDWR);
  }
  closedir(dir);
}

}  // namespace evb
