// hdf5_recording.cpp - writing and reading the HDF5 recording layout.
#include "hdf5_recording.h"

#include <algorithm>
#include <cstring>

#include "units.h"

#ifdef DATALINK_HAVE_HDF5
#include <hdf5.h>
#endif

namespace dltool {

#ifdef DATALINK_HAVE_HDF5

namespace {

constexpr hsize_t kDataChunkBytes = 1u << 20;
constexpr hsize_t kRowsPerChunk = 16384;
// Blocks are gathered in memory and written in large pieces; the writer's
// memory stays at this size however long the run.
constexpr size_t kStageBytes = 4u << 20;
// Room for the partly filled data chunk between two staged writes.
constexpr size_t kChunkCacheBytes = 4u << 20;
constexpr size_t kChunkCacheSlots = 521;
// The fastest level: most of what deflate saves, at a fraction of its cost.
constexpr unsigned kDeflateLevel = 1;

// The values of the header table's `kind` column.
enum UnitKind : int8_t { kKindEvent = 0, kKindEvent2024 = 1, kKindSlow = 2, kKindBuilt = 3 };

struct HeaderRow {
  int8_t kind;
  int32_t link;
  uint64_t number;
  int32_t type;
  uint64_t length;
  uint32_t time_up;
  uint32_t time_low;
  int32_t tmask;
  int32_t status;
  int32_t sub_blocks;
  uint32_t channels;
};

// An HDF5 identifier closed with its own close function when it goes.
class Handle {
 public:
  Handle(hid_t id, herr_t (*close)(hid_t)) : id_(id), close_(close) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(Handle&& other) {
    reset();
    id_ = other.release();
    close_ = other.close_;
    return *this;
  }
  hid_t get() const { return id_; }
  bool valid() const { return id_ >= 0; }
  hid_t release() {
    const hid_t id = id_;
    id_ = -1;
    return id;
  }
  bool reset() {
    const bool closed = id_ < 0 || close_(id_) >= 0;
    id_ = -1;
    return closed;
  }

 private:
  hid_t id_;
  herr_t (*close_)(hid_t);
};

// The library prints an error stack for every failed call; the tool says
// what went wrong in one line of its own instead.
void silence_library() { H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr); }

template <typename Header>
void fill_event_row(const char* block, HeaderRow* row) {
  Header hd;
  std::memcpy(&hd, block, sizeof hd);
  row->number = hd.event_number;
  row->type = hd.event_type;
  row->length = static_cast<uint64_t>(hd.event_length);
  row->time_up = hd.event_time.timeup;
  row->time_low = hd.event_time.timelow;
  row->tmask = hd.tmask;
  row->status = hd.status;
  row->sub_blocks = hd.num_svr_block;
}

// Columns a slow-data header has no field for hold 0, its type -1.
HeaderRow header_row(const char* block, size_t size, const UnitOrigin& origin) {
  HeaderRow row{};
  row.link = origin.link;
  BlockInfo info{};
  block_info(block, size, &info);
  if (info.kind == Kind::Slow) {
    vrq5_daq_slow_data_header hd;
    std::memcpy(&hd, block, sizeof hd);
    row.kind = kKindSlow;
    row.type = -1;
    row.length = hd.data_length;
    row.channels = hd.channels_number;
    return row;
  }
  if (info.kind == Kind::Event2024)
    fill_event_row<vrq5_eventheader_2024>(block, &row);
  else
    fill_event_row<vrq5_eventheader>(block, &row);
  row.kind = origin.built ? kKindBuilt : info.kind == Kind::Event2024 ? kKindEvent2024 : kKindEvent;
  return row;
}

hid_t header_row_type() {
  Handle kind(H5Tenum_create(H5T_NATIVE_INT8), H5Tclose);
  const std::pair<const char*, int8_t> kinds[] = {
      {"event", kKindEvent}, {"event2024", kKindEvent2024}, {"slow", kKindSlow}, {"built", kKindBuilt}};
  for (const auto& [name, value] : kinds) H5Tenum_insert(kind.get(), name, &value);
  hid_t row = H5Tcreate(H5T_COMPOUND, sizeof(HeaderRow));
  H5Tinsert(row, "kind", HOFFSET(HeaderRow, kind), kind.get());
  H5Tinsert(row, "link", HOFFSET(HeaderRow, link), H5T_NATIVE_INT32);
  H5Tinsert(row, "number", HOFFSET(HeaderRow, number), H5T_NATIVE_UINT64);
  H5Tinsert(row, "type", HOFFSET(HeaderRow, type), H5T_NATIVE_INT32);
  H5Tinsert(row, "length", HOFFSET(HeaderRow, length), H5T_NATIVE_UINT64);
  H5Tinsert(row, "time_up", HOFFSET(HeaderRow, time_up), H5T_NATIVE_UINT32);
  H5Tinsert(row, "time_low", HOFFSET(HeaderRow, time_low), H5T_NATIVE_UINT32);
  H5Tinsert(row, "tmask", HOFFSET(HeaderRow, tmask), H5T_NATIVE_INT32);
  H5Tinsert(row, "status", HOFFSET(HeaderRow, status), H5T_NATIVE_INT32);
  H5Tinsert(row, "sub_blocks", HOFFSET(HeaderRow, sub_blocks), H5T_NATIVE_INT32);
  H5Tinsert(row, "channels", HOFFSET(HeaderRow, channels), H5T_NATIVE_UINT32);
  return row;
}

// The file access the writer needs: the newest format, which single-writer/
// multiple-reader mode requires.
hid_t newest_format_access() {
  hid_t access = H5Pcreate(H5P_FILE_ACCESS);
  H5Pset_libver_bounds(access, H5F_LIBVER_LATEST, H5F_LIBVER_LATEST);
  return access;
}

bool write_text_attribute(hid_t file, const std::string& name, const std::string& value) {
  Handle type(H5Tcopy(H5T_C_S1), H5Tclose);
  H5Tset_size(type.get(), H5T_VARIABLE);
  H5Tset_cset(type.get(), H5T_CSET_UTF8);
  Handle space(H5Screate(H5S_SCALAR), H5Sclose);
  Handle attribute(H5Acreate2(file, name.c_str(), type.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
  const char* text = value.c_str();
  return attribute.valid() && H5Awrite(attribute.get(), type.get(), &text) >= 0;
}

bool write_count_attribute(hid_t file, const char* name, uint64_t value) {
  Handle space(H5Screate(H5S_SCALAR), H5Sclose);
  Handle attribute(H5Acreate2(file, name, H5T_STD_U64LE, space.get(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
  return attribute.valid() && H5Awrite(attribute.get(), H5T_NATIVE_UINT64, &value) >= 0;
}

// A one-dimensional dataset that starts empty and grows without limit.
hid_t create_growing(hid_t group, const char* name, hid_t file_type, hsize_t chunk, bool compress) {
  const hsize_t empty = 0, unlimited = H5S_UNLIMITED;
  Handle space(H5Screate_simple(1, &empty, &unlimited), H5Sclose);
  Handle creation(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
  H5Pset_chunk(creation.get(), 1, &chunk);
  if (compress) {
    H5Pset_shuffle(creation.get());
    H5Pset_deflate(creation.get(), kDeflateLevel);
  }
  Handle access(H5Pcreate(H5P_DATASET_ACCESS), H5Pclose);
  H5Pset_chunk_cache(access.get(), kChunkCacheSlots, kChunkCacheBytes, 1.0);
  return H5Dcreate2(group, name, file_type, space.get(), H5P_DEFAULT, creation.get(), access.get());
}

// Rows [at, at + count) of a growing dataset, written from rows.
bool append_rows(hid_t dataset, hid_t memory_type, const void* rows, hsize_t count, hsize_t at) {
  if (count == 0) return true;
  const hsize_t size = at + count;
  if (H5Dset_extent(dataset, &size) < 0) return false;
  Handle file_space(H5Dget_space(dataset), H5Sclose);
  Handle memory_space(H5Screate_simple(1, &count, nullptr), H5Sclose);
  return H5Sselect_hyperslab(file_space.get(), H5S_SELECT_SET, &at, nullptr, &count, nullptr) >= 0 &&
         H5Dwrite(dataset, memory_type, memory_space.get(), file_space.get(), H5P_DEFAULT, rows) >= 0;
}

// Rows [0, count) of a one-dimensional dataset.
bool read_rows(hid_t dataset, hid_t memory_type, void* rows, hsize_t count) {
  if (count == 0) return true;
  Handle file_space(H5Dget_space(dataset), H5Sclose);
  Handle memory_space(H5Screate_simple(1, &count, nullptr), H5Sclose);
  const hsize_t start = 0;
  return H5Sselect_hyperslab(file_space.get(), H5S_SELECT_SET, &start, nullptr, &count, nullptr) >= 0 &&
         H5Dread(dataset, memory_type, memory_space.get(), file_space.get(), H5P_DEFAULT, rows) >= 0;
}

hsize_t row_count(hid_t dataset) {
  Handle space(H5Dget_space(dataset), H5Sclose);
  hsize_t rows = 0;
  return H5Sget_simple_extent_ndims(space.get()) == 1 && H5Sget_simple_extent_dims(space.get(), &rows, nullptr) == 1
             ? rows
             : 0;
}

class Hdf5Writer : public RecordingWriter {
 public:
  Hdf5Writer(std::string path, hid_t file, hid_t data, hid_t offset, hid_t header)
      : path_(std::move(path)),
        file_(file, H5Fclose),
        data_(data, H5Dclose),
        offset_(offset, H5Dclose),
        header_(header, H5Dclose) {}

  void append(const char* block, size_t size, const UnitOrigin& origin) override {
    offsets_.push_back(bytes_ + data_stage_.size());
    rows_.push_back(header_row(block, size, origin));
    data_stage_.insert(data_stage_.end(), block, block + size);
    if (data_stage_.size() >= kStageBytes) write_staged();
  }

  bool close(const RunAttributes& end) override {
    write_staged();
    ok_ = data_.reset() && ok_;
    ok_ = offset_.reset() && ok_;
    ok_ = header_.reset() && ok_;
    ok_ = file_.reset() && ok_;
    // Attributes cannot be added in single-writer/multiple-reader mode, so
    // the end of the run goes in through a plain reopening: a file without
    // them is one whose writer never finished.
    Handle access(newest_format_access(), H5Pclose);
    Handle file(H5Fopen(path_.c_str(), H5F_ACC_RDWR, access.get()), H5Fclose);
    ok_ = file.valid() && ok_;
    for (const auto& [name, value] : end) ok_ = file.valid() && write_text_attribute(file.get(), name, value) && ok_;
    ok_ = file.valid() && write_count_attribute(file.get(), "units", units_) && ok_;
    ok_ = file.valid() && write_count_attribute(file.get(), "bytes", bytes_) && ok_;
    return file.reset() && ok_;
  }

 private:
  void flush() override {
    write_staged();
    if (H5Fflush(file_.get(), H5F_SCOPE_GLOBAL) < 0) ok_ = false;
  }

  // Data first, then where it starts, then the row that lists it: a reader
  // of a killed writer's file finds no row whose bytes were never written.
  void write_staged() {
    if (offsets_.empty()) return;
    Handle row_type(header_row_type(), H5Tclose);
    ok_ = append_rows(data_.get(), H5T_NATIVE_UINT8, data_stage_.data(), data_stage_.size(), bytes_) &&
          append_rows(offset_.get(), H5T_NATIVE_UINT64, offsets_.data(), offsets_.size(), units_) &&
          append_rows(header_.get(), row_type.get(), rows_.data(), rows_.size(), units_) && ok_;
    bytes_ += data_stage_.size();
    units_ += offsets_.size();
    data_stage_.clear();
    offsets_.clear();
    rows_.clear();
  }

  std::string path_;
  Handle file_, data_, offset_, header_;
  std::vector<char> data_stage_;
  std::vector<uint64_t> offsets_;
  std::vector<HeaderRow> rows_;
  uint64_t bytes_ = 0;  // in the file, staged bytes not counted
  uint64_t units_ = 0;
  bool ok_ = true;
};

// Only a row's length is needed to find the units again.
struct LengthColumn {
  uint64_t length;
};

}  // namespace

std::unique_ptr<RecordingWriter> open_hdf5_recording(const std::string& path, bool compress, const RunAttributes& start,
                                                     std::string* error) {
  silence_library();
  Handle access(newest_format_access(), H5Pclose);
  Handle file(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, access.get()), H5Fclose);
  if (!file.valid()) {
    *error = "cannot write " + path;
    return nullptr;
  }
  Handle group(H5Gcreate2(file.get(), "units", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Gclose);
  Handle row_type(header_row_type(), H5Tclose);
  Handle packed_row_type(H5Tcopy(row_type.get()), H5Tclose);
  H5Tpack(packed_row_type.get());
  Handle data(create_growing(group.get(), "data", H5T_STD_U8LE, kDataChunkBytes, compress), H5Dclose);
  Handle offset(create_growing(group.get(), "offset", H5T_STD_U64LE, kRowsPerChunk, compress), H5Dclose);
  Handle header(create_growing(group.get(), "header", packed_row_type.get(), kRowsPerChunk, compress), H5Dclose);
  bool made = group.valid() && data.valid() && offset.valid() && header.valid();
  for (const auto& [name, value] : start) made = made && write_text_attribute(file.get(), name, value);
  if (!made || H5Fstart_swmr_write(file.get()) < 0) {
    *error = "cannot write the HDF5 layout into " + path;
    return nullptr;
  }
  return std::make_unique<Hdf5Writer>(path, file.release(), data.release(), offset.release(), header.release());
}

bool read_hdf5_recording(const std::string& path, std::vector<char>* bytes, std::string* error) {
  silence_library();
  // A plain opening checks that the file is whole; one as a reader beside a
  // single writer opens the file of a writer that is running or was killed.
  Handle file(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT), H5Fclose);
  if (!file.valid()) file = Handle(H5Fopen(path.c_str(), H5F_ACC_RDONLY | H5F_ACC_SWMR_READ, H5P_DEFAULT), H5Fclose);
  if (!file.valid()) {
    *error = path + " is no readable HDF5 file (truncated or damaged)";
    return false;
  }
  for (const char* name : {"/units", "/units/data", "/units/offset", "/units/header"}) {
    if (H5Lexists(file.get(), name, H5P_DEFAULT) <= 0) {
      *error = path + " is an HDF5 file but no recording of this tool (it has no " + name + ")";
      return false;
    }
  }
  Handle data(H5Dopen2(file.get(), "/units/data", H5P_DEFAULT), H5Dclose);
  Handle offset(H5Dopen2(file.get(), "/units/offset", H5P_DEFAULT), H5Dclose);
  Handle header(H5Dopen2(file.get(), "/units/header", H5P_DEFAULT), H5Dclose);
  Handle length_type(H5Tcreate(H5T_COMPOUND, sizeof(LengthColumn)), H5Tclose);
  H5Tinsert(length_type.get(), "length", HOFFSET(LengthColumn, length), H5T_NATIVE_UINT64);
  // A killed writer may have extended one dataset further than the next:
  // the units are those that all three hold.
  const hsize_t units = std::min(row_count(offset.get()), row_count(header.get()));
  std::vector<uint64_t> offsets(units);
  std::vector<LengthColumn> lengths(units);
  if (!read_rows(offset.get(), H5T_NATIVE_UINT64, offsets.data(), units) ||
      !read_rows(header.get(), length_type.get(), lengths.data(), units)) {
    *error = "cannot read the unit table of " + path + " (truncated or damaged)";
    return false;
  }
  const uint64_t stored = row_count(data.get());
  uint64_t end = 0;
  for (hsize_t i = 0; i < units && end + lengths[i].length <= stored; ++i) {
    if (offsets[i] != end) {
      *error = path + ": /units/offset says unit " + std::to_string(i + 1) + " starts at " +
               std::to_string(offsets[i]) + ", the units before it end at " + std::to_string(end);
      return false;
    }
    end += lengths[i].length;
  }
  bytes->resize(end);
  if (!read_rows(data.get(), H5T_NATIVE_UINT8, bytes->data(), end)) {
    *error = "cannot read /units/data of " + path + " (truncated or damaged)";
    return false;
  }
  // Each unit's own header must give the length its row gives.
  for (hsize_t i = 0; i < units && offsets[i] < end; ++i) {
    BlockInfo info;
    if (!block_info(bytes->data() + offsets[i], lengths[i].length, &info) || info.length != lengths[i].length) {
      *error = path + ": unit " + std::to_string(i + 1) + " in /units/data does not match its /units/header row";
      return false;
    }
  }
  return true;
}

#else  // without libhdf5: HDF5 recordings are refused with a message

namespace {
const char kWithoutHdf5[] = " needs HDF5: this datalink was built without libhdf5 (install libhdf5-dev and rebuild)";
}  // namespace

std::unique_ptr<RecordingWriter> open_hdf5_recording(const std::string& path, bool, const RunAttributes&,
                                                     std::string* error) {
  *error = path + kWithoutHdf5;
  return nullptr;
}

bool read_hdf5_recording(const std::string& path, std::vector<char>*, std::string* error) {
  *error = path + kWithoutHdf5;
  return false;
}

#endif

}  // namespace dltool
