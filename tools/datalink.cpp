// datalink.cpp - the command-line program: a one-command demo, a collector,
// a producer or replayer, and a throughput bench, all on the DataLink library.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>

#include "commands.h"
#include "monitor.h"
#include "socket_family.h"

using namespace dltool;

namespace {

// The range check applies only to a --port given on the command line, so a default outside it,
// such as demo's 0, passes unchecked. --bigend is added only when listener is true, which demo and
// listen pass and send does not.
void add_link_options(CLI::App* command, LinkOptions* link, bool listener) {
  command->add_option("--port,-p", link->port, "TCP port, or the N of the UNIX-domain path /tmp/N.tcp")
      ->check(CLI::Range(1, 65535))
      ->capture_default_str();
  command->add_flag("--unix", link->unix_domain,
                    std::string("use a UNIX-domain socket instead of TCP (also when ") + datalink::kSockTypeVariable +
                        "=" + datalink::kSockTypeUnix + ")");
  if (listener) command->add_flag("--bigend", link->bigend, "announce big-endian order, so both ends convert");
}

// --http [ADDR:]PORT, checked while the command line is read.
void add_http_option(CLI::App* command, std::string* http) {
  // A CLI11 check accepts when it returns an empty string; otherwise its text becomes the parse
  // error. The parsed address is discarded here; only whether the text parses matters.
  command
      ->add_option("--http", *http,
                   "serve /metrics (Prometheus), /api/stats (JSON) and a live page at [ADDR:]PORT "
                   "(address 127.0.0.1 unless given)")
      ->check([](const std::string& text) {
        HttpAddress address;
        std::string error;
        return parse_http_address(text, &address, &error) ? std::string() : error;
      });
}

// capture-dump and inspect both register into the same dump and format variables. That does not
// clash, because the app requires exactly one subcommand.
void add_dump_options(CLI::App* command, DumpOptions* dump, std::string* format) {
  command->add_option("file", dump->file, "the recording")->required()->check(CLI::ExistingFile);
  command->add_option("--format", *format, "hex, or text for the block lines alone")
      ->check(CLI::IsMember({"text", "hex"}))
      ->capture_default_str();
}

// The format of --out: HDF5 by --format hdf5 or by FILE's name. false, with
// the usage line, when --compress or --format hdf5 come without an HDF5
// recording.
bool recording_format(const std::string& out_file, bool hdf5_given, bool compress, RecordingFormat* format) {
  *format = hdf5_given ? RecordingFormat::Hdf5 : format_for_path(out_file);
  // --compress without --out is rejected, and so is --compress with a name that format_for_path
  // does not map to HDF5. --format hdf5 with --out run.dat is accepted, because hdf5_given forces
  // the HDF5 format.
  if ((compress || hdf5_given) && (out_file.empty() || *format != RecordingFormat::Hdf5)) {
    std::fprintf(
        stderr,
        "datalink: --compress and --format hdf5 need --out FILE with an HDF5 recording (FILE.h5 or --format hdf5)\n");
    return false;
  }
  return true;
}

}  // namespace

// Parses everything first, then runs the one subcommand given. require_subcommand(1) makes CLI11
// demand exactly one.
int main(int argc, char** argv) {
  CLI::App app{"datalink - event stream links for data acquisition"};
  app.set_version_flag("--version", std::string("datalink ") + DATALINK_VERSION);
  app.require_subcommand(1);

  // The default port 0 never passes through the 1 to 65535 check, so run_demo receives 0 whenever
  // --port is omitted.
  DemoOptions demo;
  demo.link.port = 0;
  CLI::App* demo_command =
      app.add_subcommand("demo", "run a producer and a collector over loopback and check every byte");
  add_link_options(demo_command, &demo.link, true);
  demo_command->add_option("--units", demo.units, "acknowledged events and slow-data blocks to send")
      ->capture_default_str();
  demo_command->add_option("--images", demo.images, "camera images to send after them")->capture_default_str();
  // The range applies only when --builder is given. Left at 0, the demo runs run_demo instead of
  // run_builder_demo.
  demo_command->add_option("--builder", demo.builder, "fork this many producers into an event builder instead")
      ->check(CLI::Range(1, 1000));

  ListenOptions listen;
  // --format may repeat, so every value is collected here and looked up by name after parsing.
  std::vector<std::string> formats;
  CLI::App* listen_command = app.add_subcommand("listen", "collect blocks from one producer");
  add_link_options(listen_command, &listen.link, true);
  listen_command->add_option("--bind", listen.link.bind_address,
                             "listen on this interface only: an IPv4 address or host name (default: every interface)");
  listen_command->add_option("--ring", listen.ring_bytes, "ring buffer size in bytes")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  listen_command->add_option("--out,-o", listen.out_file,
                             "record the blocks, in host order, into this file (HDF5 when it ends in .h5 or .hdf5)");
  listen_command->add_flag("--force", listen.force, "let --out replace an existing file");
  listen_command->add_flag("--compress", listen.compress, "HDF5 recording: deflate with shuffle");
  listen_command->add_option("--count,-n", listen.count, "stop after this many blocks (0: until the peer closes)")
      ->capture_default_str();
  listen_command->add_flag("--ack", listen.ack,
                           "acknowledge every header from the ring's free space (the producer sends with --ack)");
  listen_command->add_option("--pcap", listen.pcap_file,
                             "also write the received units as a packet capture (a synthetic TCP flow)");
  listen_command->add_flag("--verbose,-v", listen.verbose, "one line per block");
  listen_command
      ->add_option("--format", formats,
                   "text, or hex to dump each block's bytes; hdf5 to record --out as HDF5 (may be given twice)")
      ->check(CLI::IsMember({"text", "hex", "hdf5"}));
  add_http_option(listen_command, &listen.http);

  SendOptions send;
  // Kept as text until after parsing. IsMember limits it to the four names that parse_kind later
  // turns into send.kind.
  std::string kind = "event";
  CLI::App* send_command = app.add_subcommand("send", "send synthetic units, or replay a recorded file");
  send_command->add_option("--host", send.link.host, "host of the listener")->capture_default_str();
  add_link_options(send_command, &send.link, false);
  send_command->add_flag("--ack", send.ack, "wait for the collector's acknowledgement of every unit");
  send_command->add_option("--count,-n", send.count, "units to send")->capture_default_str();
  send_command->add_option("--size,-s", send.size, "bytes of body behind each header")->capture_default_str();
  send_command->add_option("--kind", kind, "event, event2024, slow or image")
      ->capture_default_str()
      ->check(CLI::IsMember({"event", "event2024", "slow", "image"}));
  send_command->add_option("--retries", send.retries, "100 ms waits a unit may spend without progress (a slow link)")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  send_command->add_option("--rate", send.rate_hz, "units per second (0: as fast as possible)")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  send_command->add_option("--batch", send.batch, "units handed to one SendEvents call (1: SendEvent per unit)")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  send_command->add_option("--replay", send.replay_file, "send the blocks of a file that listen --out wrote")
      ->check(CLI::ExistingFile);
  add_http_option(send_command, &send.http);
  send_command->add_option("--first-event", send.first_event,
                           "number of the first unit (producers of one built run give the same)");

  BuildOptions build;
  // --ports is required, so "5010" only appears as the help text's default. The text is turned
  // into numbers by parse_ports after the command line is read.
  std::string ports = "5010";
  std::string build_format;
  CLI::App* build_command = app.add_subcommand("build", "build events from many producers, one link per port");
  build_command->add_option("--ports", ports, "ports of the inputs: 5010-5025, or 5010,5012,...")->required();
  build_command->add_flag("--unix", build.unix_domain, "use UNIX-domain sockets instead of TCP");
  build_command->add_flag("--bigend", build.bigend, "announce big-endian order, so both ends convert");
  build_command->add_flag("--ack", build.ack, "acknowledge every header: 1 while the recorder is behind");
  build_command->add_option("--timeout-ms", build.timeout_ms, "an incomplete event goes out after this long")
      ->check(CLI::PositiveNumber);
  build_command->add_option("--ring", build.ring_bytes, "ring buffer size in bytes")->check(CLI::PositiveNumber);
  build_command->add_option("--bind", build.bind_address,
                            "listen on this interface only: an IPv4 address or host name (default: every interface)");
  build_command->add_option(
      "--out,-o", build.out_file,
      "record the built events, in host order, into this file (HDF5 when it ends in .h5 or .hdf5)");
  build_command->add_flag("--force", build.force, "let --out replace an existing file");
  build_command->add_flag("--compress", build.compress, "HDF5 recording: deflate with shuffle");
  // Left empty, the format of --out follows its file name in recording_format.
  build_command->add_option("--format", build_format, "hdf5 to record --out as HDF5 whatever its name")
      ->check(CLI::IsMember({"hdf5"}));
  build_command->add_option("--count,-n", build.count,
                            "stop after this many built events (0: until every producer "
                            "has closed)");
  add_http_option(build_command, &build.http);

  DumpOptions dump;
  // Defaults to hex, so both dump commands print bytes unless --format text is given.
  std::string dump_format = "hex";
  CLI::App* dump_command =
      app.add_subcommand("capture-dump", "show a recording of listen --out as listen --verbose --format hex did");
  add_dump_options(dump_command, &dump, &dump_format);
  CLI::App* inspect_command = app.add_subcommand("inspect", "the same as capture-dump");
  add_dump_options(inspect_command, &dump, &dump_format);

  ConvertOptions convert;
  std::string convert_format;
  CLI::App* convert_command =
      app.add_subcommand("convert", "rewrite a recording as HDF5 or raw (by OUT's name), block for block");
  convert_command->add_option("in", convert.in_file, "the recording, raw or HDF5")
      ->required()
      ->check(CLI::ExistingFile);
  convert_command->add_option("out", convert.out_file, "the new recording: HDF5 when it ends in .h5 or .hdf5")
      ->required();
  convert_command->add_option("--format", convert_format, "raw or hdf5, whatever OUT's name")
      ->check(CLI::IsMember({"raw", "hdf5"}));
  convert_command->add_flag("--compress", convert.compress, "HDF5: deflate with shuffle");

  BenchOptions bench;
  CLI::App* bench_command =
      app.add_subcommand("bench", "throughput of the link on this machine, by transport and unit size");
  bench_command->add_flag("--csv", bench.csv, "comma-separated output for machines");
  bench_command->add_flag("--quick", bench.quick, "few units per row: a smoke run");
  bench_command->add_option("--sizes", bench.sizes, "comma-separated unit sizes in bytes")
      ->delimiter(',')
      ->check(CLI::PositiveNumber);
  bench_command->add_option("--transports", bench.transports, "tcp, unix or both (comma-separated)")
      ->delimiter(',')
      ->check(CLI::IsMember({"tcp", "unix"}));
  bench_command->add_flag("--bigend", bench.bigend, "the collector announces big-endian order, so both ends convert");
  bench_command->add_option("--count", bench.count, "units per row (0: by unit size)");

  // Help and version requests go to app.exit, which prints them and returns its own code. Any
  // other parse error gets the tool's "datalink:" prefix and exit code 2.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "datalink: %s\nRun with --help for usage.\n", e.what());
    return kExitUsage;
  }

  // The library's own variable selects UNIX-domain sockets for the tool too.
  for (LinkOptions* link : {&demo.link, &listen.link, &send.link})
    link->unix_domain = link->unix_domain || datalink::unix_domain_selected();
  // Handled separately, because BuildOptions carries its own unix_domain field rather than a
  // LinkOptions.
  build.unix_domain = build.unix_domain || datalink::unix_domain_selected();
  // A CLI::App converts to true only when its subcommand was given, so exactly one of these
  // branches runs.
  if (*demo_command) return demo.builder > 0 ? run_builder_demo(demo) : run_demo(demo);
  if (*build_command) {
    // Checked after parsing because the syntax allows both ranges and lists. Text that is neither
    // ends the run with the usage exit code.
    if (!parse_ports(ports, &build.ports)) {
      std::fprintf(stderr, "datalink: --ports: %s is no port range or list\nRun with --help for usage.\n",
                   ports.c_str());
      return kExitUsage;
    }
    // Fills build.out_format. A --compress or --format hdf5 that has no HDF5 recording to apply to
    // is a usage error.
    if (!recording_format(build.out_file, build_format == "hdf5", build.compress, &build.out_format)) return kExitUsage;
    return run_build(build);
  }
  if (*listen_command) {
    const auto given = [&](const char* name) {
      return std::find(formats.begin(), formats.end(), name) != formats.end();
    };
    // "text" needs no handling: hex stays false unless "hex" is among the given formats.
    listen.hex = given("hex");
    if (!recording_format(listen.out_file, given("hdf5"), listen.compress, &listen.out_format)) return kExitUsage;
    return run_listen(listen);
  }
  if (*convert_command) {
    // An explicit --format overrides the format implied by OUT's name. For example, "convert a.h5
    // b.h5 --format raw" writes a raw file.
    convert.out_format = convert_format.empty()    ? format_for_path(convert.out_file)
                         : convert_format == "raw" ? RecordingFormat::Raw
                                                   : RecordingFormat::Hdf5;
    // Unlike listen and build, convert checks only that --compress comes with an HDF5 output.
    if (convert.compress && convert.out_format != RecordingFormat::Hdf5) {
      std::fprintf(stderr, "datalink: --compress needs an HDF5 output\n");
      return kExitUsage;
    }
    return run_convert(convert);
  }
  if (*send_command) {
    parse_kind(kind, &send.kind);
    // Rejected before any link is opened, since only event and slow-data headers are acknowledged.
    if (send.ack && send.kind == Kind::Image) {
      std::fprintf(stderr,
                   "datalink: --ack cannot be used with --kind image: only event and slow-data headers are "
                   "acknowledged\n");
      return kExitUsage;
    }
    return run_send(send);
  }
  // inspect and capture-dump filled the same dump options, so one call serves both.
  if (*dump_command || *inspect_command) {
    dump.hex = dump_format == "hex";
    return run_capture_dump(dump);
  }
  // Reached only when bench was the subcommand given, since every other one returned above.
  return run_bench(bench);
}
