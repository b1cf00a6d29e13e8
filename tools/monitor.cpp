// monitor.cpp - the HTTP monitor: a cpp-httplib server on its own threads, a
// sampler that keeps the last minutes of each link's rates, and the three
// renderings of the counters (Prometheus text, JSON and the page).
#include "monitor.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "common.h"
#include "stats_fields.h"

namespace dltool {

// The page text is served at / exactly as embedded; nothing here builds or checks it.
extern const char* const kMonitorPage;  // monitor_page.html, embedded at build time

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kSampleInterval = std::chrono::seconds(1);
constexpr size_t kHistorySamples = 300;  // the page's charts span 5 minutes
// Requests are few (a scraper and a page or two); a keep-alive connection
// holds a thread, so they are given back soon.
constexpr size_t kServerThreads = 4;
// Seconds an idle keep-alive connection is kept, so a pool thread held by an idle connection comes
// back after about a second.
constexpr time_t kKeepAliveSeconds = 1;

// What the sampler keeps of a link each second: units and bytes both ways.
struct Sample {
  // Running totals of both directions; rates come only from differences between consecutive
  // samples in stats_json.
  uint64_t units;
  uint64_t bytes;
};

// Starts from zeroed stats, so any field the source's read leaves untouched reads as 0.
DataLinkStats read_source(const CounterSource& source) {
  DataLinkStats stats{};
  source.read(&stats);
  return stats;
}

// Connections come and go on one link object: it holds one while it has
// made more than it closed.
bool holds_connection(const DataLinkStats& s) { return s.connects > s.disconnects; }

// The state shown in the JSON: "waiting" before the first connect, then per holds_connection; for
// example connects 2 and disconnects 2 gives "closed".
const char* link_state(const DataLinkStats& s) {
  if (s.connects == 0) return "waiting";
  return holds_connection(s) ? "connected" : "closed";
}

Sample sample_of(const DataLinkStats& s) { return {s.units_sent + s.units_received, s.bytes_sent + s.bytes_received}; }

// A label value in the exposition format: backslash, quote and newline escaped.
std::string label_value(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c == '\n' ? std::string("\\n") : std::string(1, c);
  }
  return out;
}

// Writes the HELP and TYPE lines ahead of a family's samples; help is written as given, without
// escaping.
void family_head(std::ostringstream& out, const std::string& name, const char* help, const char* type) {
  out << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n';
}

}  // namespace

bool parse_http_address(const std::string& text, HttpAddress* out, std::string* error) {
  HttpAddress address;
  std::string port_text = text;
  const size_t colon = text.rfind(':');
  if (colon != std::string::npos) {
    address.host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
    // [::1]:9100 names an IPv6 address.
    if (address.host.size() >= 2 && address.host.front() == '[' && address.host.back() == ']')
      address.host = address.host.substr(1, address.host.size() - 2);
  }
  char* end = nullptr;
  const long port = std::strtol(port_text.c_str(), &end, 10);
  // Rejects an empty host (":9100"), an empty port ("host:"), characters after the digits
  // ("9100x", where strtol stops early) and ports outside 0 to 65535.
  if (address.host.empty() || port_text.empty() || *end != '\0' || port < 0 || port > 65535) {
    *error = "--http wants [ADDR:]PORT with a port from 0 to 65535, not \"" + text + "\"";
    return false;
  }
  address.port = static_cast<int>(port);
  *out = address;
  return true;
}

// Shared by the HTTP handler threads, the sampler thread and the destructor; links and program are
// fixed once start has filled them and are read without the mutex.
struct Monitor::Impl {
  std::vector<CounterSource> links;
  std::vector<ProgramCounter> program;
  httplib::Server server;
  int port = 0;
  Clock::time_point started = Clock::now();
  std::thread serving;
  // Lets the destructor stop waiting when listening has already ended and is_running no longer
  // reports it.
  std::atomic<bool> served{false};  // listen_after_bind has returned
  std::thread sampling;

  std::mutex mutex;  // guards what follows
  std::condition_variable wake;
  bool stopping = false;
  std::vector<std::deque<Sample>> history;  // per link, oldest first

  // Holds the mutex except inside wait_for, which releases it while sleeping, so stats_json never
  // sees a history mid-append; the first sample is taken at once, and the destructor's notify ends
  // a wait early.
  void sample_loop() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping) {
      for (size_t i = 0; i < links.size(); ++i) {
        history[i].push_back(sample_of(read_source(links[i])));
        // Up to kHistorySamples + 1 samples are kept, because kHistorySamples rates need one more
        // sample than rates.
        if (history[i].size() > kHistorySamples + 1) history[i].pop_front();
      }
      wake.wait_for(lock, kSampleInterval, [this] { return stopping; });
    }
  }

  // Each link is read once up front, so every family of one scrape comes from the same snapshot of
  // that link; no lock is taken because history is not used here.
  std::string metrics() const {
    std::vector<DataLinkStats> stats;
    for (const CounterSource& link : links) stats.push_back(read_source(link));
    std::ostringstream out;
    for (const datalink::StatsField& field : datalink::kStatsFields) {
      const std::string name = std::string("datalink_") + field.family + "_total";
      // A field without help writes no HELP and TYPE lines, only its samples.
      if (field.help != nullptr) family_head(out, name, field.help, "counter");
      for (size_t i = 0; i < links.size(); ++i) {
        out << name << "{link=\"" << label_value(links[i].name) << '"';
        if (field.answer != nullptr) out << ",answer=\"" << field.answer << '"';
        // The pointer to member picks this field's counter out of the link's snapshot.
        out << "} " << stats[i].*field.value << '\n';
      }
    }
    family_head(out, "datalink_link_connected", "1 while the link holds a connection, else 0.", "gauge");
    for (size_t i = 0; i < links.size(); ++i)
      out << "datalink_link_connected{link=\"" << label_value(links[i].name) << "\"} "
          << (holds_connection(stats[i]) ? 1 : 0) << '\n';

    // The count is the buckets' own total, so that it always equals the
    // +Inf bucket even when a unit was counted between two reads.
    family_head(out, "datalink_unit_length_bytes",
                "Lengths of the units each link sent or received whole, headers included.", "histogram");
    for (size_t i = 0; i < links.size(); ++i) {
      const std::string label = "link=\"" + label_value(links[i].name) + '"';
      unsigned long long below = 0;
      // Bucket samples are cumulative: below adds each raw count, so raw counts 3, 5, 2 give 3, 8,
      // 10, and the last bucket is labelled +Inf.
      for (int b = 0; b < DataLinkStats::kLengthBuckets; ++b) {
        below += stats[i].unit_length_buckets[b];
        const std::string le = b + 1 < DataLinkStats::kLengthBuckets
                                   ? std::to_string(DataLinkStats::length_bucket_limit(b))
                                   : std::string("+Inf");
        out << "datalink_unit_length_bytes_bucket{" << label << ",le=\"" << le << "\"} " << below << '\n';
      }
      // The sum is taken from the byte totals of both directions, not from the buckets.
      out << "datalink_unit_length_bytes_sum{" << label << "} " << stats[i].bytes_sent + stats[i].bytes_received
          << '\n';
      out << "datalink_unit_length_bytes_count{" << label << "} " << below << '\n';
    }
    for (const ProgramCounter& counter : program) {
      // A counter named events becomes datalink_events_total; a gauge keeps datalink_events.
      const std::string name = "datalink_" + counter.name + (counter.gauge ? "" : "_total");
      family_head(out, name, counter.help.c_str(), counter.gauge ? "gauge" : "counter");
      out << name << ' ' << counter.read() << '\n';
    }
    return out.str();
  }

  // Not const because it locks the mutex; the lock covers reading the sources and history, so the
  // sampler cannot push or pop while the rates are built.
  nlohmann::json stats_json() {
    nlohmann::json limits = nlohmann::json::array();
    for (int b = 0; b + 1 < DataLinkStats::kLengthBuckets; ++b) limits.push_back(DataLinkStats::length_bucket_limit(b));
    // Pushed as JSON null.
    limits.push_back(nullptr);  // the last bucket has no limit
    nlohmann::json all_links = nlohmann::json::array();
    std::lock_guard<std::mutex> lock(mutex);
    for (size_t i = 0; i < links.size(); ++i) {
      const DataLinkStats stats = read_source(links[i]);
      nlohmann::json counters = nlohmann::json::object();
      for (const datalink::StatsField& field : datalink::kStatsFields) counters[field.name] = stats.*field.value;
      nlohmann::json units_per_second = nlohmann::json::array();
      nlohmann::json bytes_per_second = nlohmann::json::array();
      const std::deque<Sample>& samples = history[i];
      // Each rate is the difference of two consecutive cumulative samples, for example 100 then
      // 160 units gives 60; fewer than two samples leave both arrays empty.
      for (size_t s = 1; s < samples.size(); ++s) {
        units_per_second.push_back(samples[s].units - samples[s - 1].units);
        bytes_per_second.push_back(samples[s].bytes - samples[s - 1].bytes);
      }
      all_links.push_back({{"link", links[i].name},
                           {"state", link_state(stats)},
                           {"counters", counters},
                           {"unit_length_buckets", stats.unit_length_buckets},
                           {"units_per_second", units_per_second},
                           {"bytes_per_second", bytes_per_second}});
    }
    nlohmann::json program_counters = nlohmann::json::object();
    for (const ProgramCounter& counter : program) program_counters[counter.name] = counter.read();
    // Measured from the construction of Impl.
    const std::chrono::duration<double> up = Clock::now() - started;
    return {{"uptime_seconds", up.count()},
            {"sample_seconds", std::chrono::duration<double>(kSampleInterval).count()},
            {"unit_length_limits", limits},
            {"links", all_links},
            {"program", program_counters}};
  }
};

Monitor::Monitor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Routes are set and the port is bound before any thread starts, so a failed bind returns nullptr
// with no thread to join.
std::unique_ptr<Monitor> Monitor::start(const HttpAddress& address, std::vector<CounterSource> links,
                                        std::vector<ProgramCounter> program, std::string* error) {
  auto impl = std::make_unique<Impl>();
  impl->links = std::move(links);
  impl->program = std::move(program);
  // One deque per link at the same index as links, sized before the sampler thread can touch it.
  impl->history.resize(impl->links.size());
  // The raw pointer captured by the handlers and threads stays valid because the Monitor owns Impl
  // and its destructor joins both threads first.
  Impl* self = impl.get();
  httplib::Server& server = impl->server;
  // Caps the server's worker pool at kServerThreads threads.
  server.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  server.set_keep_alive_timeout(kKeepAliveSeconds);
  server.Get("/metrics", [self](const httplib::Request&, httplib::Response& res) {
    res.set_content(self->metrics(), "text/plain; version=0.0.4; charset=utf-8");
  });
  server.Get("/api/stats", [self](const httplib::Request&, httplib::Response& res) {
    res.set_content(self->stats_json().dump(), "application/json");
  });
  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kMonitorPage, "text/html; charset=utf-8");
  });

  // Port 0 asks for a free port, which bind_to_any_port returns; after a failed bind_to_port, port
  // stays 0.
  if (address.port == 0)
    impl->port = server.bind_to_any_port(address.host);
  else if (server.bind_to_port(address.host, address.port))
    impl->port = address.port;
  // Catches both failures: a non-positive result from bind_to_any_port, or port left at 0.
  if (impl->port <= 0) {
    *error = "cannot serve HTTP on " + address.host + ":" + std::to_string(address.port);
    return nullptr;
  }
  impl->serving = std::thread([self] {
    self->server.listen_after_bind();
    self->served = true;
  });
  impl->sampling = std::thread([self] { self->sample_loop(); });
  // Prints the bound port, which for port 0 is the one chosen, not the one asked for.
  std::fprintf(stderr, "monitor on http://%s:%d/\n", address.host.c_str(), impl->port);
  return std::unique_ptr<Monitor>(new Monitor(std::move(impl)));
}

// The sampler is stopped first: stopping is set under the mutex so its wait predicate sees it, and
// notify_all cuts the wait short.
Monitor::~Monitor() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  impl_->sampling.join();
  // stop() does nothing to a server that has not begun to listen yet.
  while (!impl_->server.is_running() && !impl_->served) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  impl_->server.stop();
  impl_->serving.join();
}

int Monitor::port() const { return impl_->port; }

CounterSource link_source(const std::string& name, const DataLink& link) {
  // The lambda keeps a reference to link, which is why the link must outlive the monitor.
  return {name, [&link](DataLinkStats* out) { link.get_stats(out); }};
}

bool start_monitor(const std::string& http, std::vector<CounterSource> links, std::vector<ProgramCounter> program,
                   std::unique_ptr<Monitor>* monitor) {
  // Empty text means no monitor: *monitor is left as it is and the call succeeds.
  if (http.empty()) return true;
  HttpAddress address;
  std::string error;
  if (parse_http_address(http, &address, &error))
    *monitor = Monitor::start(address, std::move(links), std::move(program), &error);
  // error holds the message from whichever step failed, parsing or binding.
  if (!*monitor) fail_line(error);
  return *monitor != nullptr;
}

}  // namespace dltool
