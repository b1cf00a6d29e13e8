// interrupt.h - getting a receiving thread out of the one wait that the link
// does not bound and offers no descriptor for: the accept of a listener.
#ifndef DATALINK_BUILDER_INTERRUPT_H
#define DATALINK_BUILDER_INTERRUPT_H

namespace evb {

// Connects to the listener on port and hangs up at once, so that a thread
// waiting in its accept comes back.
void knock(int port, bool unix_domain);

}  // namespace evb

#endif  // DATALINK_BUILDER_INTERRUPT_H
