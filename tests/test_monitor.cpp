// test_monitor.cpp - the --http monitor of the datalink program as its users
// see it: Prometheus' own checker and server, a headless browser on the live
// page, and the JSON of a producer, all on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "patterns.h"
#include "test_support.h"
#include "tool_process.h"

using namespace testsupport;

namespace {

// SetUp sends the units in kBursts equal bursts of kUnits / kBursts, 250 each, so kUnits must
// divide evenly by kBursts or fewer than kUnits are sent and every wait for the count fails.
constexpr int kUnits = 1000;
constexpr int kBursts = 4;  // the producer sends in bursts, so the page's rates show a line
// SetUp sleeps after every burst, the last included, so it spends at least 4 × 300 ms = 1.2 s
// before it starts polling.
constexpr auto kBurstGap = std::chrono::milliseconds(300);
constexpr int kBodyBytes = 200;
constexpr int kSettleSeconds = 20;  // a bound on every wait for a figure to show

// The body of GET path from 127.0.0.1:port, or "" when there is no answer.
std::string http_get(int port, const std::string& path) {
  int fd = raw_connect(port, false);
  if (fd < 0) return "";
  // HTTP/1.0 with "Connection: close" makes the server end the connection after one answer, which
  // is what lets the read loop below finish.
  const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::string answer;
  if (write_all(fd, request.data(), request.size())) {
    // Appends each chunk until a read returns no bytes; an empty result from the first read leaves
    // answer empty.
    for (Bytes got; !(got = read_available(fd, 200)).empty();) answer.append(got.begin(), got.end());
  }
  close_fd(fd);
  // The headers end at the first blank line, so the body starts 4 bytes past "\r\n\r\n"; an answer
  // with no such line, including no answer at all, gives "".
  const size_t body = answer.find("\r\n\r\n");
  return body == std::string::npos ? "" : answer.substr(body + 4);
}

// Asks until ask() gives true or the bound runs out.
bool eventually(const std::function<bool()>& ask) {
  // With a 20 s bound and a 100 ms pause, ask() runs at most about 200 times; steady_clock keeps
  // wall-clock changes from moving the deadline.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kSettleSeconds);
  while (std::chrono::steady_clock::now() < deadline) {
    // ask() is tried before the first sleep, so a condition that already holds returns at once.
    if (ask()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A folder of its own for a program's files, removed at the end.
struct TempDir {
  std::filesystem::path path;
  explicit TempDir(const std::string& name) : path(temp_path(name)) { std::filesystem::create_directories(path); }
  // The folder is removed when the object goes out of scope, also when an assertion ends the test
  // early.
  ~TempDir() { std::filesystem::remove_all(path); }
};

// "datalink listen --http" with a raw producer that has sent kUnits units and
// keeps its connection open until the test ends.
class MonitoredCollector : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two separate ports: one carries the units, the other serves the monitor.
    const int port = free_port();
    http_port_ = free_port();
    listener_ = std::make_unique<Process>(
        std::vector<std::string>{"listen", "--port", std::to_string(port), "--http", std::to_string(http_port_)});
    // The producer connects only once the listener has announced itself on standard error, so the
    // connect is not tried before the port is open.
    ASSERT_TRUE(listener_->wait_for_stderr("listening on tcp port", 10));
    producer_ = raw_connect(port, false);
    ASSERT_GE(producer_, 0);
    // The listener sends 4 bytes first on each connection; reading them keeps the producer in step
    // before any unit goes out.
    ASSERT_EQ(read_exact(producer_, 4).size(), 4u);
    for (int burst = 0; burst < kBursts; ++burst) {
      Bytes units;
      for (int i = 0; i < kUnits / kBursts; ++i)
        append(units, event36(VRQ5_PATTERN_EVENT, static_cast<uint32_t>(i), kBodyBytes, false));
      ASSERT_TRUE(write_all(producer_, units));
      std::this_thread::sleep_for(kBurstGap);
    }
    // The fixture only hands over to a test once the monitor reports all kUnits units, so each
    // test starts from the full count.
    ASSERT_TRUE(eventually([&] {
      return contains(http_get(http_port_, "/api/stats"), "\"units_received\":" + std::to_string(kUnits));
    })) << http_get(http_port_, "/api/stats");
  }

  // The producer closes; the collector ends with its summary.
  void TearDown() override {
    close_fd(producer_);
    // When SetUp failed before the listener was made there is no process to wait for.
    if (!listener_) return;
    ToolRun run = listener_->wait(10);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // The listener's summary on standard output must name the same block count as the monitor did.
    EXPECT_TRUE(contains(run.out, "received " + std::to_string(kUnits) + " blocks")) << run.out;
  }

  int http_port_ = 0;
  std::unique_ptr<Process> listener_;
  // Stays -1 until SetUp connects.
  int producer_ = -1;
};

}  // namespace

TEST_F(MonitoredCollector, PromtoolAcceptsTheMetricsAndPrometheusCountsTheUnits) {
  if (!have_program("promtool") || !have_program("prometheus"))
    GTEST_SKIP() << "Prometheus is not installed (scripts/install-deps monitor)";
  const std::string metrics = http_get(http_port_, "/metrics");
  EXPECT_TRUE(contains(metrics, "# TYPE datalink_units_received_total counter\n")) << metrics;
  EXPECT_TRUE(contains(metrics, "datalink_unit_length_bytes_count{link=\"tcp:")) << metrics;

  TempDir dir("prometheus");
  const std::string metrics_file = (dir.path / "metrics.txt").string();
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before promtool reads it.
  std::ofstream(metrics_file) << metrics;
  // promtool reads the metrics from its standard input.
  ToolRun check = Process({"-c", "promtool check metrics < " + metrics_file}, "sh").wait(30);
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;

  const int prometheus_port = free_port();
  const std::string config = (dir.path / "prometheus.yml").string();
  // A one-second scrape interval lets the units show up in Prometheus well within the 20 s bound.
  std::ofstream(config) << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                        << "scrape_configs:\n  - job_name: datalink\n    static_configs:\n"
                        << "      - targets: ['127.0.0.1:" << http_port_ << "']\n";
  Process prometheus({"--config.file=" + config, "--storage.tsdb.path=" + (dir.path / "data").string(),
                      "--web.listen-address=127.0.0.1:" + std::to_string(prometheus_port)},
                     "prometheus");
  std::string answer;
  const bool counted = eventually([&] {
    answer = http_get(prometheus_port, "/api/v1/query?query=sum(datalink_units_received_total)");
    // The Prometheus query API gives an instant value as a string closing its [time, value] pair,
    // so a total of 1000 appears as "1000"].
    return contains(answer, "\"" + std::to_string(kUnits) + "\"]");
  });
  EXPECT_TRUE(counted) << answer;
}

TEST_F(MonitoredCollector, PageShowsTheUnitsAndOneRowPerLinkWithoutScriptErrors) {
  if (!have_program("chromium")) GTEST_SKIP() << "Chromium is not installed (scripts/install-deps monitor)";
  TempDir profile("chromium");
  const std::string url = "http://127.0.0.1:" + std::to_string(http_port_) + "/";
  // The page's timers run on virtual time: a few seconds of it pass at once.
  const std::vector<std::string> browser{"--headless",
                                         "--no-sandbox",
                                         "--disable-gpu",
                                         "--hide-scrollbars",
                                         "--enable-logging=stderr",
                                         "--user-data-dir=" + profile.path.string(),
                                         "--virtual-time-budget=3000",
                                         "--window-size=1300,720"};
  std::vector<std::string> dump = browser;
  dump.insert(dump.end(), {"--dump-dom", url});
  // With --dump-dom the browser prints the page's DOM on standard output once the virtual time
  // budget is spent.
  ToolRun page = Process(dump, "chromium").wait(60);
  ASSERT_EQ(page.exit_code, 0) << page.err;
  EXPECT_TRUE(contains(page.out, "id=\"units-received\">" + std::to_string(kUnits) + "<")) << page.out;
  const std::regex row("<tr class=\"link\"");
  // One raw producer is connected, so exactly one link row is expected.
  EXPECT_EQ(std::distance(std::sregex_iterator(page.out.begin(), page.out.end(), row), std::sregex_iterator()), 1)
      << page.out;
  EXPECT_TRUE(contains(page.out, "<div id=\"errors\"></div>")) << page.out;
  // --enable-logging=stderr puts the page's console messages on standard error, where they carry
  // ":CONSOLE".
  EXPECT_FALSE(contains(page.err, ":CONSOLE")) << "the page's script logged: " << page.err;

  std::vector<std::string> shot = browser;
  shot.insert(shot.end(), {"--screenshot=" + std::string(DATALINK_SCREENSHOT), url});
  ToolRun screenshot = Process(shot, "chromium").wait(60);
  EXPECT_EQ(screenshot.exit_code, 0) << screenshot.err;
  // std::filesystem::file_size throws when the screenshot was never written, which also fails the
  // test.
  EXPECT_GT(std::filesystem::file_size(DATALINK_SCREENSHOT), 0u);
}

TEST(Monitor, ProducerAndBuilderServeTheirCountersAndBadAddressesAreRefused) {
  // A raw collector that takes everything.
  const int port = free_port();
  int listening = raw_listen(port, false);
  ASSERT_GE(listening, 0);
  const int http_port = free_port();
  Process producer({"send", "--port", std::to_string(port), "--count", "200", "--rate", "100", "--http",
                    "127.0.0.1:" + std::to_string(http_port)});
  // The raw listener stands in for a collector; the producer's connection is accepted here.
  int collector = raw_accept(listening);
  ASSERT_GE(collector, 0);
  write_all(collector, host_order_bytes(datalink::patterns::kPreambleNative));
  // Reads everything the producer sends, so it never blocks on a full socket, until a read returns
  // nothing.
  std::thread drain([&] {
    while (!read_available(collector, 1000).empty()) {
    }
  });
  std::string stats;
  EXPECT_TRUE(eventually([&] {
    stats = http_get(http_port, "/api/stats");
    // The stats must show the link connected and a units_sent that starts with a digit from 1 to
    // 9, meaning at least one unit went out.
    return contains(stats, "\"state\":\"connected\"") && std::regex_search(stats, std::regex("\"units_sent\":[1-9]"));
  })) << stats;
  EXPECT_TRUE(contains(http_get(http_port, "/metrics"), "datalink_units_sent_total{link=\"localhost:"));
  ToolRun run = producer.wait(30);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // Joined only after the producer has exited, since its closing is what ends the drain loop.
  drain.join();
  close_fd(collector);
  close_fd(listening);

  // The builder serves every input's counters and its own.
  const int build_port = free_port();
  const int build_http = free_port();
  Process builder({"build", "--ports", std::to_string(build_port), "--count", "50", "--http",
                   "127.0.0.1:" + std::to_string(build_http)});
  // The feeder starts only once the builder announces it is building, so its connect finds the
  // port open.
  ASSERT_TRUE(builder.wait_for_stderr("building from", 10));
  Process feeder({"send", "--port", std::to_string(build_port), "--count", "50", "--rate", "25"});
  std::string metrics;
  EXPECT_TRUE(eventually([&] {
    metrics = http_get(build_http, "/metrics");
    // The builder's own counter must be above zero and the input's counters must carry the link
    // label with the builder's port.
    return std::regex_search(metrics, std::regex("datalink_events_built_total [1-9]")) &&
           contains(metrics, "datalink_units_received_total{link=\"tcp:" + std::to_string(build_port) + "\"}");
  })) << metrics;
  EXPECT_EQ(feeder.wait(30).exit_code, 0);
  EXPECT_EQ(builder.wait(30).exit_code, 0);

  // In turn: a port above 65535, a missing port, a missing host and a port given as a name.
  for (const char* bad : {"70000", "host:", ":80", "127.0.0.1:http"}) {
    ToolRun refused = run_tool({"send", "--http", bad});
    EXPECT_EQ(refused.exit_code, 2) << bad;
    EXPECT_TRUE(contains(refused.err, "--http wants [ADDR:]PORT")) << refused.err;
  }
}
