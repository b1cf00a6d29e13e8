// recording.h - recordings of whole host-order blocks, as a collector writes
// them and as the replayer, the inspector and the converter read them: the
// raw format (blocks back to back) and HDF5 (hdf5_recording.h), behind one
// writer interface that any collector's writer thread can feed.
#ifndef DATALINK_TOOL_RECORDING_H
#define DATALINK_TOOL_RECORDING_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace dltool {

enum class RecordingFormat { Raw, Hdf5 };

// Hdf5 for names ending in .h5 or .hdf5, Raw for every other name.
RecordingFormat format_for_path(const std::string& path);

// Where a block came from, beyond its own header: an event that an event
// builder assembled, and the link a fragment arrived on (-1: no such link).
struct UnitOrigin {
  bool built = false;
  int32_t link = -1;
};

// Name and text of run attributes (start time, peer, versions). The raw
// format has no room for them and drops them.
using RunAttributes = std::vector<std::pair<std::string, std::string>>;

// Everything appended is on disk, safe from a killed process (not from a
// lost machine), at most this long after it was appended.
constexpr auto kRecordingFlushInterval = std::chrono::milliseconds(500);

class RecordingWriter {
 public:
  virtual ~RecordingWriter() = default;
  RecordingWriter(const RecordingWriter&) = delete;
  RecordingWriter& operator=(const RecordingWriter&) = delete;

  // Adds one whole host-order block, header included. Called from one thread.
  virtual void append(const char* block, size_t size, const UnitOrigin& origin) = 0;
  // Flushes when the last flush is kRecordingFlushInterval old; the writer
  // thread calls it after appends and while it idles.
  void flush_if_due();
  // Writes what is left and the end attributes, and closes the file; false
  // when any write since the start failed.
  virtual bool close(const RunAttributes& end) = 0;

 protected:
  RecordingWriter() = default;
  virtual void flush() = 0;

 private:
  std::chrono::steady_clock::time_point last_flush_ = std::chrono::steady_clock::now();
};

// A new recording at path (replacing a file there); nullptr and *error when
// it cannot be written. compress: deflate with shuffle (HDF5 only). Besides
// `start`, an HDF5 recording names the program, the library and the byte
// order of its blocks.
std::unique_ptr<RecordingWriter> open_recording(const std::string& path, RecordingFormat format, bool compress,
                                                const RunAttributes& start, std::string* error);

// The bytes of a recording of either format, exactly as the raw format holds
// them; false and *error (one line, naming path) when the file is missing,
// is HDF5 but no recording, or is damaged. A recording whose writer was
// killed gives the units it had flushed.
bool read_recording(const std::string& path, std::vector<char>* bytes, std::string* error);

// The length of every block in bytes, in order; false and *error ("<name> is
// truncated: block 2 at offset 20 needs ...") when bytes are no whole blocks.
bool split_blocks(const std::vector<char>& bytes, const std::string& name, std::vector<size_t>* lengths,
                  std::string* error);

// "little-endian" or "big-endian": the order blocks are recorded in.
const char* host_order_name();

// "2024-05-01T12:00:00.123456Z": now, in UTC.
std::string utc_time_text();

}  // namespace dltool

#endif  // DATALINK_TOOL_RECORDING_H
