// stats_fields.h - one table of the link's counters with their names and
// meanings, so that the tool's metrics, its JSON and the Python module's
// dictionary name each counter the same way. Internal: not installed.
#ifndef DATALINK_STATS_FIELDS_H
#define DATALINK_STATS_FIELDS_H

#include "DataLinkCommon.h"

namespace datalink {

struct StatsField {
  const char* name;    // the key in JSON and Python
  const char* family;  // the metric is datalink_<family>_total; neighbours may share one
  const char* answer;  // the value of the family's "answer" label, or null
  const char* help;    // the family's HELP text (the first row of a family gives it)
  unsigned long long DataLinkStats::*value;
};

inline constexpr StatsField kStatsFields[] = {
    {"units_sent", "units_sent", nullptr, "Units this link sent whole (events, slow-data blocks, images).",
     &DataLinkStats::units_sent},
    {"bytes_sent", "bytes_sent", nullptr, "Bytes of the units this link sent whole, headers included.",
     &DataLinkStats::bytes_sent},
    {"units_received", "units_received", nullptr,
     "Units this link received whole (events, slow-data blocks, images, spectra).", &DataLinkStats::units_received},
    {"bytes_received", "bytes_received", nullptr, "Bytes of the units this link received whole, headers included.",
     &DataLinkStats::bytes_received},
    {"acks_answered_room", "acks_answered", "0",
     "Acknowledgements this link answered: 0 had room for the unit, 1 refused it.", &DataLinkStats::acks_answered_room},
    {"acks_answered_full", "acks_answered", "1", nullptr, &DataLinkStats::acks_answered_full},
    {"acks_received_room", "acks_received", "0",
     "Acknowledgements this link received for its units: 0 taken, 1 refused by the collector.",
     &DataLinkStats::acks_received_room},
    {"acks_received_full", "acks_received", "1", nullptr, &DataLinkStats::acks_received_full},
    {"stray_bytes", "stray_bytes", nullptr, "Bytes skipped while looking for the pattern that opens a unit.",
     &DataLinkStats::stray_bytes},
    {"byte_order_switches", "byte_order_switches", nullptr,
     "Automatic switches to converting, on a reversed pattern from a producer that did not announce its order.",
     &DataLinkStats::byte_order_switches},
    {"conversion_failures", "conversion_failures", nullptr, "Units whose byte-order conversion failed.",
     &DataLinkStats::conversion_failures},
    {"timeouts", "timeouts", nullptr, "Receives that ended for time (status 22 or 30) before a unit began.",
     &DataLinkStats::timeouts},
    {"connects", "connects", nullptr, "Connections this link accepted or made.", &DataLinkStats::connects},
    {"disconnects", "disconnects", nullptr, "Connections this link closed, or dropped on a broken pipe.",
     &DataLinkStats::disconnects},
};

}  // namespace datalink

#endif  // DATALINK_STATS_FIELDS_H
