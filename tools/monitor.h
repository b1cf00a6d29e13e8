// monitor.h - the tool's HTTP monitor (--http): Prometheus metrics at
// /metrics, the same as JSON at /api/stats, and a live page at /, for any
// set of named counter sources. A subcommand names its links and, if it
// keeps any, counters of its own, and starts one Monitor beside its work.
//
// The monitor only reads: a link's counters through get_stats, the program's
// through the functions it hands in, both from the monitor's own threads.
// Nothing it does waits for the thread that moves the units.
#ifndef DATALINK_TOOL_MONITOR_H
#define DATALINK_TOOL_MONITOR_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DataLink.h"

namespace dltool {

// One link shown by the monitor: its name (the metrics' link label) and a
// copy of its counters, read from the monitor's threads. For a DataLink:
// [&link](DataLinkStats* out) { link.get_stats(out); }.
struct CounterSource {
  std::string name;
  std::function<void(DataLinkStats*)> read;
};

// A counter of the program beside its links (an event builder's built
// events, say): datalink_<name>_total as a counter, or datalink_<name> as a
// gauge, without a link label. read runs on the monitor's threads.
struct ProgramCounter {
  std::string name;
  std::string help;
  std::function<uint64_t()> read;
  bool gauge = false;
};

// The source of one DataLink, which must outlive the monitor.
CounterSource link_source(const std::string& name, const DataLink& link);

// Where the monitor listens: [ADDR:]PORT, the address 127.0.0.1 unless
// given, so nobody outside the machine sees it unless asked.
struct HttpAddress {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: a free port, reported at start
};
// false with *error for text that is no [ADDR:]PORT.
bool parse_http_address(const std::string& text, HttpAddress* out, std::string* error);

class Monitor {
 public:
  // Listens on address and serves until destroyed; nullptr with *error when
  // the address cannot be bound. Prints where it listens on standard error.
  static std::unique_ptr<Monitor> start(const HttpAddress& address, std::vector<CounterSource> links,
                                        std::vector<ProgramCounter> program, std::string* error);
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  int port() const;

 private:
  struct Impl;
  explicit Monitor(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The monitor of a subcommand's --http option: none for empty text, else
// one serving links and program; false (with a message) when it cannot.
bool start_monitor(const std::string& http, std::vector<CounterSource> links, std::vector<ProgramCounter> program,
                   std::unique_ptr<Monitor>* monitor);

}  // namespace dltool

#endif  // DATALINK_TOOL_MONITOR_H
