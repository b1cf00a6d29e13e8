// built_event.cpp - writing built events and reading them back.
#include "built_event.h"

#include <cstring>

#include "EventBuilder.h"

namespace evb {

namespace {

// Each fragment, header included, is padded up to a multiple of this many bytes.
constexpr size_t kWordBytes = 4;
constexpr size_t kFragmentHeaderBytes = sizeof(evb_fragment_header);

// Rounds up to the next multiple of four: 13 gives 16, 16 stays 16.
size_t padded(size_t bytes) { return (bytes + kWordBytes - 1) / kWordBytes * kWordBytes; }

// Reads a field through memcpy, so any offset works whatever its alignment.
template <typename T>
T field(const char* record, size_t offset) {
  T value;
  std::memcpy(&value, record + offset, sizeof value);
  return value;
}

}  // namespace

// Gives a view whose kind is left at its default when the unit is shorter than a slow-data header,
// shorter than the event header its pattern names, or carries an unknown pattern.
UnitView view_unit(const char* unit, size_t size) {
  UnitView view;
  if (size < sizeof(vrq5_daq_slow_data_header)) return view;
  switch (field<uint32_t>(unit, 0)) {
    case VRQ5_PATTERN_EVENT:
    case VRQ5_PATTERN_EVENT_2010:
      if (size < sizeof(vrq5_eventheader)) return view;
      view.kind = UnitView::Kind::Event;
      // The older event headers hold a 32-bit number, widened here to the view's 64 bits.
      view.number = field<uint32_t>(unit, offsetof(vrq5_eventheader, event_number));
      view.type = field<VRQ5_EVTYPE>(unit, offsetof(vrq5_eventheader, event_type));
      view.time = field<time_stamp>(unit, offsetof(vrq5_eventheader, event_time));
      view.tmask = field<int32_t>(unit, offsetof(vrq5_eventheader, tmask));
      return view;
    case VRQ5_PATTERN_EVENT_2024:
      if (size < sizeof(vrq5_eventheader_2024)) return view;
      view.kind = UnitView::Kind::Event;
      view.number = field<uint64_t>(unit, offsetof(vrq5_eventheader_2024, event_number));
      view.type = field<VRQ5_EVTYPE>(unit, offsetof(vrq5_eventheader_2024, event_type));
      view.time = field<time_stamp>(unit, offsetof(vrq5_eventheader_2024, event_time));
      view.tmask = field<int32_t>(unit, offsetof(vrq5_eventheader_2024, tmask));
      return view;
    case VRQ5_PATTERN_SLOW:
    case VRQ5_PATTERN_SLOW_2024:
      view.kind = UnitView::Kind::SlowData;
      return view;
    default:
      return view;
  }
}

// Returns 0 when the length cannot be read yet: too few bytes, an unknown pattern, or a negative
// 64-bit length.
uint64_t unit_length(const char* unit, size_t available) {
  if (available < sizeof(vrq5_daq_slow_data_header)) return 0;
  const uint32_t pattern = field<uint32_t>(unit, 0);
  if (pattern == VRQ5_PATTERN_EVENT_2024) {
    if (available < sizeof(vrq5_eventheader_2024)) return 0;
    const int64_t length = field<int64_t>(unit, offsetof(vrq5_eventheader_2024, event_length));
    return length < 0 ? 0 : static_cast<uint64_t>(length);
  }
  if (view_unit(unit, available).kind == UnitView::Kind::Unknown) return 0;
  // event_length and data_length share offset 4.
  return field<uint32_t>(unit, offsetof(vrq5_eventheader, event_length));
}

// Header plus each piece padded: a piece whose fragment header and bytes sum to 13 takes 16.
size_t built_event_length(const std::vector<Piece>& pieces) {
  size_t length = sizeof(vrq5_eventheader_2024);
  for (const Piece& piece : pieces) length += padded(kFragmentHeaderBytes + piece.size);
  return length;
}

// Type and time come from the first piece, and the trigger masks of all pieces are OR-ed together.
// Pieces must not be empty, and out needs built_event_length(pieces) bytes.
void write_built_event(uint64_t number, int32_t status, const std::vector<Piece>& pieces, char* out) {
  const size_t length = built_event_length(pieces);
  const UnitView first = view_unit(pieces.front().unit, pieces.front().size);
  vrq5_eventheader_2024 header{};
  header.pattern = VRQ5_PATTERN_EVENT_2024;
  header.event_type = first.type;
  header.event_length = static_cast<int64_t>(length);
  header.event_number = number;
  header.event_time = first.time;
  for (const Piece& piece : pieces) header.tmask |= view_unit(piece.unit, piece.size).tmask;
  header.status = status;
  header.num_svr_block = static_cast<int32_t>(pieces.size());
  char* at = out;
  std::memcpy(at, &header, sizeof header);
  at += sizeof header;
  for (const Piece& piece : pieces) {
    const evb_fragment_header sub{VRQ5_BLOCK_FRAGMENT, static_cast<uint32_t>(kFragmentHeaderBytes + piece.size),
                                  piece.link};
    std::memcpy(at, &sub, sizeof sub);
    std::memcpy(at + sizeof sub, piece.unit, piece.size);
    // The output's bytes may hold an older block: the padding is written too.
    const size_t written = sizeof sub + piece.size;
    std::memset(at + written, 0, padded(written) - written);
    at += padded(written);
  }
}

}  // namespace evb

// Splits an event written by write_built_event back into its fragments; each entry points into the
// event's own bytes. Fails on a foreign pattern or a recorded length other than size.
bool EventBuilder::Fragments(const char* event, size_t size, std::vector<EventBuilderFragment>* fragments) {
  using evb::field;
  fragments->clear();
  if (event == nullptr || size < sizeof(vrq5_eventheader_2024) ||
      field<uint32_t>(event, 0) != VRQ5_PATTERN_EVENT_2024 ||
      field<int64_t>(event, offsetof(vrq5_eventheader_2024, event_length)) != static_cast<int64_t>(size))
    return false;
  const int32_t count = field<int32_t>(event, offsetof(vrq5_eventheader_2024, num_svr_block));
  size_t at = sizeof(vrq5_eventheader_2024);
  for (int32_t i = 0; i < count; ++i) {
    // Padding can carry at past size, so at > size is tested before size - at is taken, which
    // would otherwise wrap around.
    if (at > size || size - at < evb::kFragmentHeaderBytes) return false;
    const auto sub = field<evb_fragment_header>(event, at);
    if (sub.type != VRQ5_BLOCK_FRAGMENT || sub.length < evb::kFragmentHeaderBytes || sub.length > size - at)
      return false;
    fragments->push_back({sub.link, event + at + evb::kFragmentHeaderBytes, sub.length - evb::kFragmentHeaderBytes});
    // Steps by the padded length, as the writer does.
    at += evb::padded(sub.length);
  }
  // True only when the fragments fill the event exactly; a count of zero or less leaves at at the
  // header's size.
  return at == size;
}
