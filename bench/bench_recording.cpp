// bench_recording.cpp - how fast the collector's writer thread records, raw
// beside HDF5 plain and compressed, for 4 KiB and 64 KiB units: the writer
// fed in process as the recorder feeds it (append, then the flush check), so
// the link's own speed plays no part. Bodies are either the producer's
// pseudo-random bytes (deflate finds nothing to save) or detector-like
// counts (16-bit values below 64, which it shrinks). Also the writer's
// resident memory halfway and at the end: flat over the run.
//
//   bench_recording [MIB_PER_ROW] [DIRECTORY]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "recording.h"
#include "units.h"

namespace {

constexpr size_t kDefaultMiBPerRow = 512;
constexpr size_t kMiB = 1u << 20;
constexpr size_t kDistinctUnits = 64;  // cycled, so that making units costs nothing in the loop

long resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

std::vector<std::vector<char>> make_units(size_t unit_bytes, bool counts) {
  std::vector<std::vector<char>> units;
  const size_t body = unit_bytes - sizeof(vrq5_eventheader);
  for (size_t i = 0; i < kDistinctUnits; ++i) {
    std::vector<char> bytes = dltool::make_unit(dltool::Kind::Event, i, body).bytes();
    // The pseudo-random body as 16-bit counts below 64.
    for (size_t b = sizeof(vrq5_eventheader); counts && b < bytes.size(); b += 2) {
      bytes[b] = static_cast<char>(bytes[b] & 0x3f);
      if (b + 1 < bytes.size()) bytes[b + 1] = 0;
    }
    units.push_back(std::move(bytes));
  }
  return units;
}

struct Row {
  double mb_per_s;
  long file_bytes;
  long rss_half_kib, rss_end_kib;
};

Row record(const std::string& path, dltool::RecordingFormat format, bool compress,
           const std::vector<std::vector<char>>& units, size_t total_bytes) {
  std::string error;
  auto writer = dltool::open_recording(path, format, compress, {}, &error);
  if (!writer) {
    std::fprintf(stderr, "bench_recording: %s\n", error.c_str());
    std::exit(1);
  }
  const size_t count = total_bytes / units[0].size();
  Row row{};
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < count; ++i) {
    const std::vector<char>& unit = units[i % units.size()];
    writer->append(unit.data(), unit.size(), dltool::UnitOrigin{});
    writer->flush_if_due();
    if (i == count / 2) row.rss_half_kib = resident_kib();
  }
  if (!writer->close({})) {
    std::fprintf(stderr, "bench_recording: writing %s failed\n", path.c_str());
    std::exit(1);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  row.mb_per_s = static_cast<double>(count * units[0].size()) / seconds / 1e6;
  row.rss_end_kib = resident_kib();
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  row.file_bytes = static_cast<long>(file.tellg());
  unlink(path.c_str());
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t total = (argc > 1 ? std::stoul(argv[1]) : kDefaultMiBPerRow) * kMiB;
  const std::string directory = argc > 2 ? argv[2] : "/tmp";
  const std::string base = directory + "/bench_recording_" + std::to_string(getpid());
  std::printf("%-8s %-7s %-13s %10s %8s %10s %12s\n", "unit", "body", "format", "MB/s", "x raw", "file/data",
              "RSS half/end KiB");
  for (size_t unit_bytes : {size_t{4096}, size_t{65536}}) {
    for (bool counts : {false, true}) {
      const auto units = make_units(unit_bytes, counts);
      double raw_rate = 0;
      const struct {
        const char* name;
        dltool::RecordingFormat format;
        bool compress;
        const char* suffix;
      } formats[] = {{"raw", dltool::RecordingFormat::Raw, false, ".dat"},
                     {"hdf5", dltool::RecordingFormat::Hdf5, false, ".h5"},
                     {"hdf5 deflate", dltool::RecordingFormat::Hdf5, true, ".h5"}};
      for (const auto& format : formats) {
        const Row row = record(base + format.suffix, format.format, format.compress, units, total);
        if (format.format == dltool::RecordingFormat::Raw) raw_rate = row.mb_per_s;
        std::printf("%-8zu %-7s %-13s %10.0f %8.2f %10.3f %6ld/%ld\n", unit_bytes, counts ? "counts" : "random",
                    format.name, row.mb_per_s, row.mb_per_s / raw_rate,
                    static_cast<double>(row.file_bytes) / static_cast<double>(total / unit_bytes * unit_bytes),
                    row.rss_half_kib, row.rss_end_kib);
        std::fflush(stdout);
      }
    }
  }
  return 0;
}
