// dump.cpp - "datalink capture-dump": a recording of "listen --out", raw or
// HDF5, read back offline, block by block, as the collector showed it live.
#include "dump.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"

namespace dltool {

namespace {

constexpr size_t kHexBytesPerLine = 16;

// The first four bytes of a pcap (either byte order, micro- or nanosecond
// stamps) or of a pcapng section: what listen --pcap or dumpcap wrote.
bool is_packet_capture(const std::vector<char>& bytes) {
  if (bytes.size() < 4) return false;
  uint32_t magic;
  std::memcpy(&magic, bytes.data(), sizeof magic);
  for (uint32_t known : {0xa1b2c3d4u, 0xd4c3b2a1u, 0xa1b23c4du, 0x4d3cb2a1u, 0x0a0d0d0au})
    if (magic == known) return true;
  return false;
}

void dump_hex(const char* block, size_t size) {
  for (size_t offset = 0; offset < size; offset += kHexBytesPerLine) {
    std::printf("  %08zx ", offset);
    for (size_t i = offset; i < offset + kHexBytesPerLine && i < size; ++i)
      std::printf(" %02x", static_cast<unsigned char>(block[i]));
    std::printf("\n");
  }
}

}  // namespace

void print_block(uint64_t ordinal, const char* block, size_t size, bool hex) {
  std::printf("block %llu %s\n", static_cast<unsigned long long>(ordinal), describe_block(block, size).c_str());
  if (hex) dump_hex(block, size);
}

int run_capture_dump(const DumpOptions& options) {
  std::vector<char> bytes;
  std::string error;
  if (!read_recording(options.file, &bytes, &error)) {
    fail_line(error);
    return kExitFailure;
  }
  if (is_packet_capture(bytes)) {
    fail_line(options.file +
              " is a packet capture, not a recording of listen --out: show it with tshark -X "
              "lua_script:datalink.lua -r " +
              options.file + " (the dissector is installed in share/datalink/wireshark)");
    return kExitFailure;
  }
  // A recording holds whole host-order blocks back to back, so each block's
  // own length leads to the next one.
  size_t offset = 0;
  uint64_t blocks = 0;
  BlockInfo info;
  while (offset < bytes.size() && block_info(bytes.data() + offset, bytes.size() - offset, &info) &&
         info.length >= info.header_bytes && info.length <= bytes.size() - offset) {
    print_block(++blocks, bytes.data() + offset, info.length, options.hex);
    offset += info.length;
  }
  std::printf("%llu blocks, %zu bytes\n", static_cast<unsigned long long>(blocks), offset);
  if (offset != bytes.size()) {
    fail_line(std::to_string(bytes.size() - offset) + " bytes at offset " + std::to_string(offset) +
              " are no whole block");
    return kExitFailure;
  }
  return kExitOk;
}

}  // namespace dltool
