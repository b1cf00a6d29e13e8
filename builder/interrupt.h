// interrupt.h - getting a receiving thread out of a wait that the link does
// not bound: the accept of a listener, and a read in the middle of a unit
// whose producer stalls.
#ifndef DATALINK_BUILDER_INTERRUPT_H
#define DATALINK_BUILDER_INTERRUPT_H

#include <vector>

namespace evb {

// Connects to the listener on port and hangs up at once, so that a thread
// waiting in its accept comes back.
void knock(int port, bool unix_domain);

// Shuts down every connection that a listener of this process on one of the
// ports accepted, so that a thread reading from it comes back; listeners and
// connections this process made to others are left alone.
void cut_accepted(const std::vector<int>& ports, bool unix_domain);

}  // namespace evb

#endif  // DATALINK_BUILDER_INTERRUPT_H
