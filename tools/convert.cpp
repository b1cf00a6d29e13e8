// convert.cpp - "datalink convert": a recording rewritten in the other
// format (raw to HDF5 or back) with the same blocks, byte for byte.
#include <string>
#include <vector>

#include "commands.h"

namespace dltool {

int run_convert(const ConvertOptions& options) {
  std::vector<char> bytes;
  std::vector<size_t> lengths;
  std::string error;
  if (!read_recording(options.in_file, &bytes, &error) || !split_blocks(bytes, options.in_file, &lengths, &error)) {
    fail_line(error);
    return kExitFailure;
  }
  auto out = open_recording(options.out_file, options.out_format, options.compress,
                            {{"converted_from", options.in_file}}, &error);
  if (!out) {
    fail_line(error);
    return kExitFailure;
  }
  size_t offset = 0;
  for (size_t length : lengths) {
    out->append(bytes.data() + offset, length, UnitOrigin{});
    offset += length;
  }
  if (!out->close({})) {
    fail_line("writing " + options.out_file + " failed");
    return kExitFailure;
  }
  std::printf("converted %zu blocks, %zu bytes\n", lengths.size(), offset);
  return kExitOk;
}

}  // namespace dltool
