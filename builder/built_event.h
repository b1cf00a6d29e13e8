// built_event.h - the layout of a built event, and what the builder reads
// from the units it is given.
#ifndef DATALINK_BUILDER_BUILT_EVENT_H
#define DATALINK_BUILDER_BUILT_EVENT_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "VRQ5evutl.h"

namespace evb {

// A host-order unit as the builder sees it.
struct UnitView {
  enum class Kind { Event, SlowData, Unknown } kind = Kind::Unknown;
  uint64_t number = 0;
  VRQ5_EVTYPE type = VRQ5_EV_EVMAX;
  time_stamp time{0, 0};
  int32_t tmask = 0;
};
UnitView view_unit(const char* unit, size_t size);

// The length a host-order unit's own header gives, header included; 0 when
// the bytes do not start with a header of the event stream.
uint64_t unit_length(const char* unit, size_t available);

struct Piece {
  uint32_t link;
  const char* unit;
  size_t size;
};

// The bytes of the built event of pieces, header and padding included.
size_t built_event_length(const std::vector<Piece>& pieces);
// Writes the built event of pieces (sorted by link) into the
// built_event_length(pieces) bytes at out. The type, the time and the number
// come from the first piece; tmask is the OR of all.
void write_built_event(uint64_t number, int32_t status, const std::vector<Piece>& pieces, char* out);

}  // namespace evb

#endif  // DATALINK_BUILDER_BUILT_EVENT_H
