// hdf5_recording.h - recordings as HDF5 files that analysis opens with h5py,
// NumPy or any HDF5 reader:
//   /units/data    uint8, every block whole, back to back (the raw format's bytes)
//   /units/offset  uint64, where each block starts in /units/data
//   /units/header  one row per block: kind, link, number, type, length,
//                  time_up, time_low, tmask, status, sub_blocks, channels
// and run attributes on the root. Datasets are chunked and extendible, and
// the file is written in single-writer/multiple-reader mode, so a reader may
// open it while it grows and a killed writer leaves every unit it flushed.
#ifndef DATALINK_TOOL_HDF5_RECORDING_H
#define DATALINK_TOOL_HDF5_RECORDING_H

#include <memory>
#include <string>
#include <vector>

#include "recording.h"

namespace dltool {

// A new HDF5 recording; nullptr and *error when the file cannot be created
// or the tool was built without libhdf5.
std::unique_ptr<RecordingWriter> open_hdf5_recording(const std::string& path, bool compress, const RunAttributes& start,
                                                     std::string* error);

// /units/data up to the last unit that /units/offset and /units/header list
// and that is whole; false and *error when the file is damaged or holds no
// recording.
bool read_hdf5_recording(const std::string& path, std::vector<char>* bytes, std::string* error);

}  // namespace dltool

#endif  // DATALINK_TOOL_HDF5_RECORDING_H
