// recording.cpp - the raw format, the choice of format and reading either.
#include "recording.h"

#include <sys/time.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>

#include "hdf5_recording.h"
#include "units.h"

namespace dltool {

namespace {

// Every HDF5 file this tool writes starts with the format signature.
constexpr char kHdf5Signature[] = "\x89HDF\r\n\x1a\n";
// The signature's length without the terminating null that sizeof also counts.
constexpr size_t kHdf5SignatureBytes = sizeof kHdf5Signature - 1;

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Tells HDF5 by content, not by name; a file that is missing or shorter than the signature fails
// the read and counts as raw.
bool has_hdf5_signature(const std::string& path) {
  char head[kHdf5SignatureBytes];
  std::ifstream file(path, std::ios::binary);
  return file.read(head, sizeof head) && std::memcmp(head, kHdf5Signature, sizeof head) == 0;
}

// Blocks back to back, through stdio's buffer.
class RawWriter : public RecordingWriter {
 public:
  // Takes ownership of file; the destructor closes it only if close has not already done so.
  explicit RawWriter(FILE* file) : file_(file) {}
  ~RawWriter() override {
    if (file_ != nullptr) std::fclose(file_);
  }
  // The origin is ignored because the raw format holds only block bytes; a short write is
  // remembered and reported by close.
  void append(const char* block, size_t size, const UnitOrigin&) override {
    if (std::fwrite(block, 1, size, file_) != size) ok_ = false;
  }
  // End attributes are dropped; file_ is cleared so the destructor does not close the file again.
  bool close(const RunAttributes&) override {
    if (std::fclose(file_) != 0) ok_ = false;
    file_ = nullptr;
    return ok_;
  }

 private:
  // Reached through flush_if_due; a failure here also makes close return false.
  void flush() override {
    if (std::fflush(file_) != 0) ok_ = false;
  }

  FILE* file_;
  bool ok_ = true;
};

}  // namespace

// Goes by the name alone and is case-sensitive, so "run.H5" is recorded as raw.
RecordingFormat format_for_path(const std::string& path) {
  return ends_with(path, ".h5") || ends_with(path, ".hdf5") ? RecordingFormat::Hdf5 : RecordingFormat::Raw;
}

// The first flush comes at least one interval after construction, since last_flush_ starts then.
void RecordingWriter::flush_if_due() {
  const auto now = std::chrono::steady_clock::now();
  if (now - last_flush_ < kRecordingFlushInterval) return;
  flush();
  last_flush_ = now;
}

std::unique_ptr<RecordingWriter> open_recording(const std::string& path, RecordingFormat format, bool compress,
                                                const RunAttributes& start, std::string* error) {
  if (format == RecordingFormat::Hdf5) {
    // The program, library and byte order come first, and the caller's start attributes follow
    // them.
    RunAttributes all{{"program", std::string("datalink ") + DATALINK_VERSION},
                      {"library", std::string("libDataLink ") + DATALINK_VERSION},
                      {"byte_order", host_order_name()}};
    all.insert(all.end(), start.begin(), start.end());
    return open_hdf5_recording(path, compress, all, error);
  }
  // "wb" truncates any file already at path.
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    *error = "cannot write " + path;
    return nullptr;
  }
  return std::make_unique<RawWriter>(file);
}

bool read_recording(const std::string& path, std::vector<char>* bytes, std::string* error) {
  // Chosen by signature rather than by name, so a raw recording named .h5 is still read as raw.
  if (has_hdf5_signature(path)) return read_hdf5_recording(path, bytes, error);
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    *error = "cannot read " + path;
    return false;
  }
  // Reads the whole file; an empty file gives no bytes and still succeeds.
  bytes->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return true;
}

// Blocks are numbered from 1 in messages: with 30 bytes where the second block starts at offset 20
// and claims 16 bytes, the message says 16 bytes are needed and 10 are left.
bool split_blocks(const std::vector<char>& bytes, const std::string& name, std::vector<size_t>* lengths,
                  std::string* error) {
  size_t offset = 0;
  while (offset < bytes.size()) {
    BlockInfo info;
    const size_t left = bytes.size() - offset;
    const std::string where = "block " + std::to_string(lengths->size() + 1) + " at offset " + std::to_string(offset);
    if (!block_info(bytes.data() + offset, left, &info)) {
      *error =
          name + ": " + where + (left < kLongestHeaderBytes ? " is truncated" : " does not start with a known pattern");
      return false;
    }
    // A length shorter than its header is rejected as well, which also stops a zero length from
    // looping at the same offset.
    if (info.length < info.header_bytes || info.length > left) {
      *error = name + " is truncated: " + where + " needs " + std::to_string(info.length) + " bytes, " +
               std::to_string(left) + " are left";
      return false;
    }
    lengths->push_back(info.length);
    offset += info.length;
  }
  return true;
}

const char* host_order_name() {
  const uint16_t one = 1;
  unsigned char first;
  // Copies the lowest-addressed byte of the value 1, which is 1 only on a little-endian host.
  std::memcpy(&first, &one, 1);
  return first == 1 ? "little-endian" : "big-endian";
}

std::string utc_time_text() {
  timeval now{};
  gettimeofday(&now, nullptr);
  tm parts{};
  gmtime_r(&now.tv_sec, &parts);
  char text[40];
  const size_t used = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  // strftime returns the characters written without the null, and the microseconds are appended
  // there, padded to six digits.
  std::snprintf(text + used, sizeof text - used, ".%06ldZ", static_cast<long>(now.tv_usec));
  return text;
}

}  // namespace dltool
