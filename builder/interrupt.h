// interrupt.h - getting a receiving thread out of the one wait that the link
// does not bound and offers no descriptor for: the accept of a listener.
#ifndef DATALINK_BUILDER_INTERRUPT_H
#define DATALINK_BUILDER_INTERRUPT_H

#include <string>

namespace evb {

// Connects to the listener on port (on interface; empty: loopback) and hangs
// up at once, so that a thread waiting in its accept comes back.
void knock(int port, bool unix_domain, const std::string& interface);

}  // namespace evb

#endif  // DATALINK_BUILDER_INTERRUPT_H
