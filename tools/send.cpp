// send.cpp - "datalink send": a producer of synthetic units, or a replayer of
// a file that "datalink listen --out" recorded.
#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

#include "commands.h"
#include "monitor.h"

namespace dltool {

namespace {

// Pause before a unit the collector refused for lack of room is offered again.
constexpr auto kRefusalPause = std::chrono::microseconds(200);

// The units of a recording of either format; false with a message when it
// is missing, damaged, holds bytes that are no block, or ends inside a block.
bool load_replay(const std::string& path, std::vector<Unit>* units) {
  std::vector<char> bytes;
  std::vector<size_t> lengths;
  std::string error;
  if (!read_recording(path, &bytes, &error) || !split_blocks(bytes, "replay file " + path, &lengths, &error)) {
    fail_line(error);
    return false;
  }
  size_t offset = 0;
  for (size_t length : lengths) {
    Unit unit;
    unit_from_block(bytes.data() + offset, length, &unit);
    units->push_back(std::move(unit));
    offset += length;
  }
  return true;
}

}  // namespace

int run_send(const SendOptions& options) {
  std::vector<Unit> replay;
  if (!options.replay_file.empty() && !load_replay(options.replay_file, &replay)) return kExitFailure;
  auto link = open_caller(options.link);
  if (!link) return kExitFailure;
  std::unique_ptr<Monitor> monitor;
  const std::string name = options.link.host + ":" + std::to_string(options.link.port);
  if (!start_monitor(options.http, {link_source(name, *link)}, {}, &monitor)) {
    close_link(*link);
    return kExitFailure;
  }
  link->SetRetry(options.retries);
  install_stop_handler();

  const uint64_t count = options.replay_file.empty() ? options.count : replay.size();
  const auto period =
      options.rate_hz > 0 ? std::chrono::duration<double>(1.0 / options.rate_hz) : std::chrono::duration<double>(0);
  StatusLine status;
  uint64_t sent = 0, bytes = 0, refusals = 0;
  int exit_code = kExitOk;
  auto start = std::chrono::steady_clock::now();
  const uint64_t batch = options.batch > 1 ? static_cast<uint64_t>(options.batch) : 1;
  std::vector<Unit> made;
  std::vector<const Unit*> group;
  for (uint64_t i = 0; i < count && !stop_requested(); i += group.size()) {
    const uint64_t n = std::min(batch, count - i);
    made.clear();
    group.clear();
    for (uint64_t k = 0; k < n && options.replay_file.empty(); ++k)
      made.push_back(make_unit(options.kind, options.first_event + i + k, options.size));
    for (uint64_t k = 0; k < n; ++k) group.push_back(options.replay_file.empty() ? &made[k] : &replay[i + k]);
    if (period.count() > 0) std::this_thread::sleep_until(start + period * static_cast<double>(i));
    // A unit the collector refused for lack of room is offered again, with
    // the units behind it.
    int rc = DL_OK;
    for (size_t next = 0; next < group.size() && !stop_requested();) {
      int went = 1;
      rc = batch == 1
               ? send_unit(*link, *group[next], options.ack)
               : send_units(*link, std::vector<const Unit*>(group.begin() + static_cast<long>(next), group.end()),
                            options.ack, &went);
      if (batch == 1 && rc != DL_OK) went = 0;
      for (int k = 0; k < went; ++k) {
        ++sent;
        bytes += group[next + static_cast<size_t>(k)]->length();
      }
      next += static_cast<size_t>(went);
      status.update(sent, bytes);
      if (rc == DL_OK) continue;
      if (rc != DL_ERR_BUFFER_SIZE) break;
      ++refusals;
      std::this_thread::sleep_for(kRefusalPause);
    }
    if (rc != DL_OK && rc != DL_ERR_BUFFER_SIZE) {
      status.clear();
      if (!stop_requested())
        fail_line("sending unit " + std::to_string(sent + 1) + " failed: " + DataLinkStatusName(rc));
      // An acknowledged producer that never had an answer: the collector
      // does not acknowledge (the wire cannot say so).
      if (!stop_requested() && options.ack && rc == DL_ERR_RETRIES && sent == 0 && refusals == 0)
        hint_line("no acknowledgement came: send without --ack, or listen with --ack");
      exit_code = stop_requested() ? kExitOk : kExitFailure;
      break;
    }
  }
  double seconds = seconds_since(start);
  status.clear();
  close_link(*link);
  // Without acknowledgements a unit is only known to be written to the
  // socket, not to have reached the collector.
  std::printf("%s %llu units, %llu bytes in %.2f s (%s), %llu acknowledgement refusals\n",
              options.ack ? "sent" : "written", static_cast<unsigned long long>(sent),
              static_cast<unsigned long long>(bytes), seconds, rate_text(bytes, seconds).c_str(),
              static_cast<unsigned long long>(refusals));
  return exit_code;
}

}  // namespace dltool
