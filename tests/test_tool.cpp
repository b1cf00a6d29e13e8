// The datalink program as a user runs it: the demo, a recording replayed
// byte for byte, clear refusals of bad input, captures and HDF5 recordings.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "socket_family.h"
#include "test_support.h"
#include "tool_process.h"

using namespace testsupport;

namespace {

// "listen --port P <listen_args>" fed by "send --port P <send_args>": what the
// collector reported.
ToolRun collect(std::vector<std::string> listen_args, std::vector<std::string> send_args) {
  // The port is free when asked, and both the collector and the producer are given it. Nothing
  // holds the port between this call and the collector's bind.
  const std::string port = std::to_string(testsupport::free_port());
  // The subcommand and port go in front of the caller's flags, so {"--ack"} becomes {"listen",
  // "--port", P, "--ack"}.
  listen_args.insert(listen_args.begin(), {"listen", "--port", port});
  send_args.insert(send_args.begin(), {"send", "--port", port});
  Process listener(listen_args);
  // The producer starts only after the collector reports that it listens. Started earlier, it
  // could find no one on the port and fail with "nobody listens there", as the bad-input test
  // expects.
  EXPECT_TRUE(listener.wait_for_stderr("listening on tcp port", 10));
  // The producer runs to its end here, and its exit code must be 0 before the collector's result
  // is taken.
  ToolRun sent = run_tool(send_args);
  EXPECT_EQ(sent.exit_code, 0) << sent.err;
  // Callers pass --count or a replay that ends, so the collector stops by itself once its units
  // have come.
  return listener.wait(60);
}

// Bytes of the header of the units "send --kind kind" makes.
int header_bytes(const std::string& kind) { return kind == "event2024" ? 48 : kind == "slow" ? 12 : 36; }

// What tshark with the dissector loaded shows of a capture: every value of
// each field, in order (a segment with several units gives several).
struct Dissected {
  // There is one vector per tshark field. With the comma aggregator, every value of a field in one
  // frame becomes its own entry, so a frame with two units adds two kinds. answered holds
  // datalink.request_in, and only its size is checked.
  std::vector<std::string> kinds, patterns, numbers, lengths, acks, answered;
  // This is the expert-message column of every frame, one line per frame (empty when there is
  // none). It is searched with find.
  std::string experts;
  // This is tshark's whole standard output, kept for failure messages.
  std::string output;
};

// With decode_as_port 0, tshark must find the units by the dissector's heuristic alone. Any other
// port forces that port's TCP traffic to be decoded as datalink.
Dissected dissect(const std::string& capture, int decode_as_port = 0) {
  // Two-pass reading without name resolution loads the Lua dissector and keeps only frames with
  // datalink fields. It prints the chosen fields tab-separated, joining repeated values in one
  // frame with commas.
  std::vector<std::string> args{"-2", "-n",       "-r", capture,  "-X", std::string("lua_script:") + DATALINK_DISSECTOR,
                                "-Y", "datalink", "-T", "fields", "-E", "aggregator=,"};
  // The decode-as rule is needed when the port is a random free one that a heuristic-only run
  // might not claim.
  if (decode_as_port != 0) args.insert(args.end(), {"-d", "tcp.port==" + std::to_string(decode_as_port) + ",datalink"});
  // The order matters. The first six fields fill the columns array below in this order, and the
  // expert message is taken as the rest of each line.
  for (const char* field : {"datalink.kind", "datalink.pattern", "datalink.number", "datalink.length", "datalink.ack",
                            "datalink.request_in", "_ws.expert.message"})
    args.insert(args.end(), {"-e", field});
  // A nonzero exit is reported, but parsing still goes on with whatever tshark printed.
  ToolRun run = Process(args, "tshark").wait(30);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  Dissected result;
  result.output = run.out;
  // The order must match the first six -e fields above. A mismatch would put kinds into patterns
  // and so on.
  std::vector<std::string>* columns[] = {&result.kinds,   &result.patterns, &result.numbers,
                                         &result.lengths, &result.acks,     &result.answered};
  std::istringstream lines(run.out);
  // Each output line is one frame that passed the datalink filter.
  for (std::string line; std::getline(lines, line);) {
    std::istringstream cells(line);
    std::string cell;
    for (std::vector<std::string>* column : columns) {
      // An empty cell yields no values. A frame whose only unit is a slow unit adds nothing to
      // numbers, so that column can be shorter than kinds.
      std::getline(cells, cell, '\t');
      std::istringstream values(cell);
      for (std::string value; std::getline(values, value, ',');) column->push_back(value);
    }
    // The rest of the line, tabs included, is the expert-message cell. It is appended even when
    // empty, so experts gets one line per frame.
    std::getline(cells, cell);
    result.experts += cell + "\n";
  }
  return result;
}

// What "datalink send --kind kind --count count --size size --ack" sent: every
// unit once, in order, each header acknowledged with room.
void expect_sent_units(const Dissected& seen, const std::string& kind, int count, int size) {
  // The header size depends on the kind: 48 bytes for event2024, 12 for slow and 36 otherwise.
  const int header = header_bytes(kind);
  std::vector<std::string> kinds, patterns, numbers, lengths;
  for (int i = 0; i < count; ++i) {
    kinds.push_back(kind);
    // event2024 units always carry one pattern. Slow and event units alternate between two
    // patterns, and even indices take the second one of each conditional pair.
    patterns.push_back(kind == "event2024" ? "0xffccffcc"
                       : kind == "slow"    ? (i % 2 ? "0xffeeffff" : "0xffeeffcc")
                                           : (i % 2 ? "0xffeeffdd" : "0xffeeffee"));
    // Slow units show no number field, so for them numbers stays empty. Other units are numbered
    // from 0 in sending order.
    if (kind != "slow") numbers.push_back(std::to_string(i));
    // The length counts the header and the body. An event unit with --size 70 is shown as 36 + 70
    // = 106.
    lengths.push_back(std::to_string(header + size));
  }
  EXPECT_EQ(seen.kinds, kinds) << seen.output;
  EXPECT_EQ(seen.patterns, patterns);
  EXPECT_EQ(seen.numbers, numbers);
  EXPECT_EQ(seen.lengths, lengths);
  // Every acknowledgement the collector gave must carry the value 0, one per unit.
  EXPECT_EQ(seen.acks, std::vector<std::string>(count, "0"));
  // One request_in per unit means that each acknowledgement was matched to the unit it answers. An
  // acknowledgement without its unit would leave the count short.
  EXPECT_EQ(seen.answered.size(), static_cast<size_t>(count)) << "acknowledgements without their unit";
}

}  // namespace

TEST(Tool, DemoChecksEveryByteOverEachTransport) {
  // These are the default transport, a Unix-domain link and a link in the other byte order.
  for (std::vector<std::string> flags : {std::vector<std::string>{}, {"--unix"}, {"--bigend"}}) {
    // The subcommand goes first and the size flags last, around the transport flag of this round.
    flags.insert(flags.begin(), "demo");
    flags.insert(flags.end(), {"--units", "600", "--images", "40"});
    ToolRun run = run_tool(flags);
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    // The demo's own byte check must report no mismatches. The exit code alone is not taken as
    // proof.
    EXPECT_NE(run.out.find("mismatches: 0\n"), std::string::npos) << run.out;
  }
}

TEST(Tool, RecordingReplaysByteForByte) {
  const std::string first = temp_path("first.dat"), second = temp_path("second.dat");
  // Each kind has its own header size and pattern, so every one must survive recording and replay.
  for (const char* kind : {"event", "event2024", "slow"}) {
    SCOPED_TRACE(kind);
    int port = testsupport::free_port();
    // --force lets each kind's round overwrite the previous kind's recording. --count 150 makes
    // the collector end by itself.
    Process record({"listen", "--port", std::to_string(port), "--ack", "--out", first, "--force", "--count", "150"});
    ASSERT_TRUE(record.wait_for_stderr("listening on tcp port", 10));
    // The producer waits for each acknowledgement and sends in batches of 16 SendEvents.
    ToolRun sent = run_tool({"send", "--port", std::to_string(port), "--kind", kind, "--ack", "--count", "150",
                             "--size", "301", "--batch", "16"});
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    ToolRun recorded = record.wait(30);
    EXPECT_EQ(recorded.exit_code, 0) << recorded.err;
    // The collector must have taken all 150 units before the recording is compared.
    EXPECT_NE(recorded.out.find("received 150 blocks"), std::string::npos) << recorded.out;

    // Replayed over a converting link, without acknowledgements on either
    // side this time, the recording comes out the same. Both sends go in
    // batches of SendEvents.
    port = testsupport::free_port();
    // The second collector uses the other byte order and no --ack. The replaying producer gets no
    // --ack either, so neither side expects acknowledgements.
    Process again({"listen", "--port", std::to_string(port), "--bigend", "--out", second, "--force", "--count", "150"});
    ASSERT_TRUE(again.wait_for_stderr("listening on tcp port", 10));
    // The replay sends the recording's units in batches of 64.
    ToolRun replayed = run_tool({"send", "--port", std::to_string(port), "--replay", first, "--batch", "64"});
    EXPECT_EQ(replayed.exit_code, 0) << replayed.err;
    EXPECT_EQ(again.wait(30).exit_code, 0);
    std::string original = slurp(first);
    // The recording holds exactly 150 whole units: for event units, 150 × (301 + 36) = 50550
    // bytes.
    EXPECT_EQ(original.size(), 150u * (301 + header_bytes(kind)));
    // The conversion on the link must be undone on arrival, so the second recording matches byte
    // for byte.
    EXPECT_TRUE(original == slurp(second)) << "replayed recording differs";
  }
  unlink(first.c_str());
  unlink(second.c_str());
}

TEST(Tool, CtrlCEndsTheCollectorWithItsSummary) {
  int port = testsupport::free_port();
  // Without --count, this collector runs until it is interrupted.
  Process listener({"listen", "--port", std::to_string(port)});
  ASSERT_TRUE(listener.wait_for_stderr("listening on tcp port", 10));
  // The producer has far more units to send than it can send in the test's time, so the collector
  // is interrupted in mid-stream.
  Process sender({"send", "--port", std::to_string(port), "--count", "100000000", "--rate", "2000"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Once interrupted, the collector must still exit 0 and print its "received " summary.
  listener.interrupt();
  ToolRun run = listener.wait(10);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("received "), std::string::npos) << run.out;
}

TEST(Tool, CollectorRestartsOnItsPortAtOnce) {
  // The first collector ends while its producer still sends, slowly enough
  // that nothing is left unread: the collector's end closes first and stays
  // in TIME_WAIT on the port.
  const int port = testsupport::free_port();
  // With --count 1, the first collector ends after one unit, while its producer still has 999 left
  // at 5 per second.
  Process first({"listen", "--port", std::to_string(port), "--count", "1"});
  ASSERT_TRUE(first.wait_for_stderr("listening on tcp port", 10));
  Process sender({"send", "--port", std::to_string(port), "--count", "1000", "--rate", "5"});
  // The time is taken after the first collector has ended, and the second must bind within a
  // second of it.
  EXPECT_EQ(first.wait(30).exit_code, 0);
  const auto ended = std::chrono::steady_clock::now();
  Process second({"listen", "--port", std::to_string(port), "--count", "1"});
  // If the second collector never listens, its standard error is shown to explain why.
  ASSERT_TRUE(second.wait_for_stderr("listening on tcp port", 10)) << second.wait(5).err;
  // The second collector's "listening" line must come in under a second of the first one's end,
  // though the port is in TIME_WAIT.
  EXPECT_LT(std::chrono::steady_clock::now() - ended, std::chrono::seconds(1));
}

TEST(Tool, AcknowledgementMixUpsExitOneWithTheFlagToUse) {
  // A recording of one unit whose body begins like a header announcing 4
  // bytes: refused by a collector with too small a ring, its body is sent
  // all the same by a producer that does not wait, and read as a bad header.
  const std::string recording = temp_path("mix-up.dat");
  {
    // These are 40 bytes whose first two words are the pattern and the length 4. Read as a header,
    // they announce a unit shorter than its own header.
    const uint32_t body[10] = {VRQ5_PATTERN_EVENT_2010, 4};  // a whole header's bytes
    vrq5_eventheader header{};
    header.pattern = VRQ5_PATTERN_EVENT_2010;
    // The announced length is the header plus the 40 body bytes. The collector's --ring 60 below
    // is meant to be too small for it.
    header.event_length = sizeof header + sizeof body;
    std::ofstream file(recording, std::ios::binary);
    file.write(reinterpret_cast<const char*>(&header), sizeof header);
    file.write(reinterpret_cast<const char*>(body), sizeof body);
  }
  // Both mismatches are tried: first only the collector acknowledges, then only the producer waits
  // for acknowledgements.
  for (bool listener_acks : {true, false}) {
    SCOPED_TRACE(listener_acks ? "listen --ack, send without" : "send --ack, listen without");
    const int port = testsupport::free_port();
    std::vector<std::string> listen_args{"listen", "--port", std::to_string(port), "--ring", "60"};
    // --retries 3 bounds how often the producer tries before it gives up.
    std::vector<std::string> send_args{"send", "--port", std::to_string(port), "--replay", recording, "--retries", "3"};
    (listener_acks ? listen_args : send_args).push_back("--ack");
    Process listener(listen_args);
    ASSERT_TRUE(listener.wait_for_stderr("listening on tcp port", 10));
    // The producer runs to its end first, and only then is the collector's result taken.
    ToolRun sent = run_tool(send_args);
    ToolRun received = listener.wait(30);
    // The side that notices is the one that must explain. The collector sees the producer ignore
    // its answer, while the producer waits for an answer that does not come.
    const ToolRun& told = listener_acks ? received : sent;
    EXPECT_EQ(told.exit_code, 1) << told.out << told.err;
    // The hint names the flag to change on either side, and it must appear whole, ending with its
    // newline.
    const std::string hint =
        listener_acks ? "datalink: hint: the producer does not wait for acknowledgements: send with "
                        "--ack, or listen without --ack\n"
                      : "datalink: hint: no acknowledgement came: send without --ack, or listen with --ack\n";
    EXPECT_NE(told.err.find(hint), std::string::npos) << told.err;
  }
  unlink(recording.c_str());
}

TEST(Tool, HelpShowsDefaultsAndOptionsChooseAddressFamilyAndFiles) {
  ToolRun help = run_tool({"listen", "--help"});
  // The listener's help must show its default port and size, and the --bind option.
  for (const char* shown : {"5010", "67108864", "--bind"}) EXPECT_NE(help.out.find(shown), std::string::npos) << shown;
  EXPECT_NE(run_tool({"send", "--help"}).out.find("localhost"), std::string::npos);
  // Each of these subcommands must print its own usage line, starting with the tool's path.
  for (const char* name : {"inspect", "capture-dump"})
    EXPECT_NE(run_tool({name, "--help"}).out.find(std::string("Usage: ") + DATALINK_TOOL + " " + name),
              std::string::npos)
        << name;

  // A listener on loopback only, in the family the library's variable names;
  // its recording, raw or HDF5, is not replaced without --force.
  const std::string recording = temp_path("kept.dat"), hdf5_recording = temp_path("kept.h5");
  const int port = testsupport::free_port();
  // This is NAME=VALUE for env: the library's socket-type variable is set to its Unix value for
  // the child only.
  const std::string family = std::string(datalink::kSockTypeVariable) + "=" + datalink::kSockTypeUnix;
  // Both the raw name and the .h5 name are checked, so an HDF5 recording cannot be overwritten by
  // accident either.
  for (const std::string& kept : {recording, hdf5_recording}) {
    std::ofstream(kept) << "kept";
    // There is no --force, so the existing file must be refused before anything listens.
    ToolRun refused = run_tool({"listen", "--port", std::to_string(port), "--out", kept});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find("exists: choose another name, or --force"), std::string::npos) << refused.err;
    // The refusal must leave the file's contents untouched.
    EXPECT_EQ(slurp(kept), "kept");
  }
  // The raw name is used again below with --force, and the .h5 one is not.
  unlink(hdf5_recording.c_str());
  Process listener({"env", family, DATALINK_TOOL, "listen", "--port", std::to_string(port), "--bind", "127.0.0.1",
                    "--count", "2", "--out", recording, "--force"},
                   "env");
  // The variable alone has switched the listener from TCP to a Unix-domain socket.
  ASSERT_TRUE(listener.wait_for_stderr("listening on unix port", 10));
  ToolRun sent =
      Process({"env", family, DATALINK_TOOL, "send", "--port", std::to_string(port), "--count", "2"}, "env").wait(30);
  EXPECT_EQ(sent.exit_code, 0) << sent.err;
  // rfind at position 0 checks that the output starts with this text. 2120 bytes is two units of
  // 1024 + 36 bytes.
  EXPECT_EQ(sent.out.rfind("written 2 units, 2120 bytes", 0), 0u) << sent.out;  // not acknowledged
  EXPECT_EQ(listener.wait(30).exit_code, 0);
  // The default unit is a 36-byte header and a 1024-byte body, so the recording of two units is
  // 2120 bytes.
  EXPECT_EQ(slurp(recording).size(), 2u * (1024 + 36));
  // A packet capture given to inspect must be recognised and pointed to tshark, not misread as a
  // recording.
  ToolRun capture = run_tool({"inspect", DATALINK_FIXTURE});
  EXPECT_EQ(capture.exit_code, 1);
  EXPECT_NE(capture.err.find("is a packet capture, not a recording of listen --out: show it with tshark"),
            std::string::npos)
      << capture.err;
  unlink(recording.c_str());
  // An unresolvable bind address must give exactly this single line, with exit 1.
  ToolRun unknown = run_tool({"listen", "--port", std::to_string(port), "--bind", "no-such-host.invalid"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.err, "datalink: cannot listen on no-such-host.invalid: unknown address\n");
}

TEST(Tool, BadInputGetsAOneLineErrorAndAnExitCode) {
  ToolRun run = run_tool({"send", "--kind", "video"});
  // Exit code 2 marks bad usage. Code 1 marks a failure of a valid command, as the checks from the
  // unknown host on show.
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(run.err.find("datalink: "), std::string::npos);
  // An unknown subcommand and an empty command line are both usage errors.
  EXPECT_EQ(run_tool({"frobnicate"}).exit_code, 2);
  EXPECT_EQ(run_tool({}).exit_code, 2);
  run = run_tool({"send", "--kind", "image", "--ack"});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(run.err.find("--ack cannot be used with --kind image"), std::string::npos);
  // --compress applies only to HDF5 recordings, and a .dat name gives a raw one.
  run = run_tool({"listen", "--out", temp_path("raw.dat"), "--compress"});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(run.err.find("need --out FILE with an HDF5 recording"), std::string::npos) << run.err;
  // --version and --help are not errors, so both exit 0.
  EXPECT_EQ(run_tool({"--version"}).exit_code, 0);
  EXPECT_EQ(run_tool({"listen", "--help"}).exit_code, 0);

  run = run_tool({"send", "--host", "no-such-host.invalid", "--port", "5010"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "datalink: unknown host no-such-host.invalid\n");
  // The port was free when chosen, and nothing is started on it, so the connection is refused.
  run = run_tool({"send", "--port", std::to_string(testsupport::free_port())});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("nobody listens there"), std::string::npos);

  // A port already taken by another listener.
  int port = testsupport::free_port();
  // A DataLink in this test holds the port, so the tool's listen must fail to bind it.
  DataLink holder(0);
  {
    // The Capture object spans only the setup call.
    testsupport::Capture quiet(1);
    ASSERT_EQ(holder.SocketSetup(port), DL_OK);
  }
  run = run_tool({"listen", "--port", std::to_string(port)});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("cannot listen on port"), std::string::npos) << run.err;
  {
    testsupport::Capture quiet(1);
    // The port is released only after the tool has been refused.
    holder.SocketRelease();
  }

  // A ring buffer smaller than one block, with and without acknowledgements.
  for (bool ack : {false, true}) {
    port = testsupport::free_port();
    // A 100-byte ring cannot hold one unit of a 500-byte body plus its header.
    std::vector<std::string> listen_args{"listen", "--port", std::to_string(port), "--ring", "100"};
    std::vector<std::string> send_args{"send", "--port", std::to_string(port), "--size", "500", "--count", "3"};
    if (ack) {
      listen_args.push_back("--ack");
      send_args.push_back("--ack");
    }
    Process small(listen_args);
    ASSERT_TRUE(small.wait_for_stderr("listening on tcp port", 10));
    // The producer is not waited for. The collector's exit 1 and message are what count.
    Process sender(send_args);
    run = small.wait(30);
    EXPECT_EQ(run.exit_code, 1);
    // In both modes, the collector names the ring size in its error.
    EXPECT_NE(run.err.find("datalink: ring of 100 bytes is too small"), std::string::npos) << run.err;
  }

  // A replay file cut inside its second block is refused before anything is sent.
  const std::string cut = temp_path("cut.dat");
  {
    // Each slow header announces a 20-byte block: 12 header bytes and 8 body bytes.
    vrq5_daq_slow_data_header header{VRQ5_PATTERN_SLOW, 20, 2};
    std::ofstream file(cut, std::ios::binary);
    for (int i = 0; i < 2; ++i) {
      file.write(reinterpret_cast<const char*>(&header), sizeof header);
      // The first block is whole at 20 bytes. The second gets only 3 body bytes, so 12 + 3 = 15
      // bytes are left at offset 20.
      file.write("12345678", i == 0 ? 8 : 3);
    }
  }
  // Port 5010 has no listener here. The cut file must be refused before any connection is tried.
  run = run_tool({"send", "--port", "5010", "--replay", cut});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("is truncated: block 2 at offset 20 needs 20 bytes, 15 are left"), std::string::npos)
      << run.err;
  unlink(cut.c_str());
}

TEST(Capture, RecordingsReadBackAsTheCollectorShowedThem) {
  const std::string recording = temp_path("capture.dat");
  std::vector<std::string> captures;
  // The first element is the kind for send, and the rest are extra flags for the collector.
  const std::vector<std::vector<std::string>> runs{{"event"}, {"event2024", "--bigend"}, {"slow"}};
  for (const std::vector<std::string>& run : runs) {
    SCOPED_TRACE(run[0]);
    const std::string capture = temp_path(run[0] + ".pcap");
    int port = testsupport::free_port();
    // --verbose with --format hex makes the collector print every unit live, so that it can be
    // compared with the offline dump.
    std::vector<std::string> listen_args{
        "listen", "--port", std::to_string(port), "--ack",    "--count", "40", "--out", recording, "--force",
        "--pcap", capture,  "--verbose",          "--format", "hex"};
    listen_args.insert(listen_args.end(), run.begin() + 1, run.end());
    Process listener(listen_args);
    // A build without libpcap cannot take --pcap. That skips the test, and any other failure to
    // start fails it.
    if (!listener.wait_for_stderr("listening on tcp port", 10)) {
      ToolRun failed = listener.wait(5);
      if (failed.err.find("built without libpcap") != std::string::npos) GTEST_SKIP() << failed.err;
      FAIL() << failed.err;
    }
    ToolRun sent =
        run_tool({"send", "--port", std::to_string(port), "--kind", run[0], "--ack", "--count", "40", "--size", "70"});
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    ToolRun shown = listener.wait(30);
    EXPECT_EQ(shown.exit_code, 0) << shown.err;

    // Offline, the recording prints the lines and bytes the collector printed live.
    ToolRun dumped = run_tool({"capture-dump", recording});
    EXPECT_EQ(dumped.exit_code, 0) << dumped.err;
    // The live output is cut before its "received " summary and the dump before its "40 blocks, "
    // summary. The per-unit lines before these must match.
    const size_t live_end = shown.out.find("received "), dump_end = dumped.out.find("40 blocks, ");
    ASSERT_NE(live_end, std::string::npos) << shown.out;
    ASSERT_NE(dump_end, std::string::npos) << dumped.out;
    EXPECT_EQ(shown.out.substr(0, live_end), dumped.out.substr(0, dump_end));
    captures.push_back(capture);
  }
  // A recording that ends inside a block is shown up to it and refused.
  ASSERT_EQ(truncate(recording.c_str(), 40 * (12 + 70) - 5), 0);
  ToolRun cut = run_tool({"inspect", recording, "--format", "text"});
  EXPECT_EQ(cut.exit_code, 1);
  // Blocks are counted from 1, so block 39 is the last whole block and must still be shown before
  // the refusal.
  EXPECT_NE(cut.out.find("block 39 slow"), std::string::npos) << cut.out;
  EXPECT_NE(cut.err.find("77 bytes at offset 3198 are no whole block"), std::string::npos) << cut.err;
  unlink(recording.c_str());

  // Without tshark, the pcaps are still made and removed, and the test is skipped at its end.
  const bool dissect_them = have_program("tshark");
  for (size_t i = 0; dissect_them && i < captures.size(); ++i) {
    SCOPED_TRACE(captures[i]);
    // Each capture is checked against the kind of the run that made it, in the same order.
    expect_sent_units(dissect(captures[i]), runs[i][0], 40, 70);
  }
  for (const std::string& capture : captures) unlink(capture.c_str());
  if (!dissect_them) GTEST_SKIP() << "tshark is not installed: the pcaps of listen --pcap were not dissected";
}

// Captures what traffic() exchanges on a port of lo with dumpcap into a new
// file and returns its path; empty when capturing on loopback is not permitted.
std::string capture_loopback(int port, const std::function<void()>& traffic) {
  // A classic pcap file begins with a 24-byte header. Anything larger holds at least one packet.
  constexpr size_t kPcapFileHeaderBytes = 24;
  const std::string capture = temp_path("live" + std::to_string(port) + ".pcap");
  // dumpcap captures quietly into a pcap file, filtered to this port, and stops by itself after 40
  // seconds at most.
  Process dumpcap({"-q", "-B", "16", "-i", "lo", "-f", "tcp port " + std::to_string(port), "-P", "-w", capture, "-a",
                   "duration:40"},
                  "dumpcap");
  // "Capturing on" can come before the filter takes packets on a loaded
  // machine: knock on the closed port until the knocks show in the file.
  bool capturing = dumpcap.wait_for_stderr("Capturing on", 10);
  // Each knock is a refused connection to the port. At most 100 knocks, 100 ms apart, give about
  // 10 seconds before giving up.
  for (int knock = 0; capturing && slurp(capture).size() <= kPcapFileHeaderBytes; ++knock) {
    if (knock == 100) capturing = false;
    testsupport::raw_connect(port, false);  // refused: a SYN and a reset on the port
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // An empty path tells callers to skip, since capturing was not possible here.
  if (!capturing) {
    unlink(capture.c_str());
    return "";
  }
  traffic();
  // dumpcap drops what it has not yet taken from the kernel when it is
  // interrupted: wait until the file has stopped growing.
  std::string before;
  // The loop waits at most 40 × 250 ms = 10 s. It stops once the file holds packets and two reads
  // 250 ms apart are the same.
  for (int check = 0; check < 40; ++check) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    std::string now = slurp(capture);
    if (now.size() > kPcapFileHeaderBytes && now == before) break;
    before = now;
  }
  // dumpcap is stopped only after the file has settled, so the packets it took are kept.
  dumpcap.interrupt();
  dumpcap.wait(10);
  return capture;
}

TEST(Capture, LiveLoopbackCaptureShowsEveryUnitAndAcknowledgement) {
  if (!have_program("tshark")) GTEST_SKIP() << "tshark is not installed";
  const int port = testsupport::free_port();
  // ASSERT in this lambda leaves only the lambda. A failure is still recorded, and the capture is
  // then stopped.
  const std::string capture = capture_loopback(port, [port] {
    Process listener({"listen", "--port", std::to_string(port), "--ack", "--count", "30"});
    ASSERT_TRUE(listener.wait_for_stderr("listening on tcp port", 10));
    ToolRun sent = run_tool(
        {"send", "--port", std::to_string(port), "--kind", "event", "--ack", "--count", "30", "--size", "3000"});
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    EXPECT_EQ(listener.wait(30).exit_code, 0);
  });
  if (capture.empty()) GTEST_SKIP() << "capturing on loopback is not permitted here (dumpcap captured nothing)";
  // The port is a random one, so the units are decoded by port, not by heuristic.
  expect_sent_units(dissect(capture, port), "event", 30, 3000);
  unlink(capture.c_str());
}

TEST(Capture, StatisticsCountRefusedUnitsAsRefused) {
  if (!have_program("tshark")) GTEST_SKIP() << "tshark is not installed";
  // A ring smaller than the unit: every offer is refused, no body travels.
  const int port = testsupport::free_port();
  const std::string capture = capture_loopback(port, [port] {
    // This collector has no --count. It ends by itself only through the refusals, with exit 1.
    Process listener({"listen", "--port", std::to_string(port), "--ack", "--ring", "100"});
    ASSERT_TRUE(listener.wait_for_stderr("listening on tcp port", 10));
    Process sender({"send", "--port", std::to_string(port), "--ack", "--size", "500", "--count", "1"});
    EXPECT_EQ(listener.wait(30).exit_code, 1);
  });
  if (capture.empty()) GTEST_SKIP() << "capturing on loopback is not permitted here (dumpcap captured nothing)";
  // -q with the datalink,units statistics tap prints counts in place of frames.
  ToolRun stats = Process({"-2", "-n", "-q", "-r", capture, "-X", std::string("lua_script:") + DATALINK_DISSECTOR, "-d",
                           "tcp.port==" + std::to_string(port) + ",datalink", "-z", "datalink,units"},
                          "tshark")
                      .wait(30);
  // The function finds a line with "  name " and reads the number after it, since stoi skips the
  // leading space. A name that is absent counts as 0.
  auto counted = [&stats](const std::string& name) {
    const size_t at = stats.out.find("  " + name + " ");
    return at == std::string::npos ? 0 : std::stoi(stats.out.substr(at + name.size() + 2));
  };
  // Two refusals end the collector; a last offer may go out unanswered.
  EXPECT_EQ(counted("refused event units"), 2) << stats.out;
  EXPECT_EQ(counted("answered no room"), 2) << stats.out;
  EXPECT_LE(counted("event units"), 1) << stats.out;
  // One unit at most can travel: a 500-byte body with a 36-byte header is 536 bytes.
  EXPECT_LE(counted("event bytes"), 536) << stats.out;
  unlink(capture.c_str());
}

TEST(Capture, FixtureShowsUnitsAcknowledgementsAndStrayBytes) {
  if (!have_program("tshark")) GTEST_SKIP() << "tshark is not installed";
  // Found by the heuristic alone: a split header, a body in three segments,
  // stray bytes, two units in one segment, a unit in the other byte order.
  Dissected seen = dissect(DATALINK_FIXTURE);
  // Six units are found in the fixture without any decode-as rule.
  EXPECT_EQ(seen.kinds, (std::vector<std::string>{"event", "event2024", "slow", "event", "event", "event"}))
      << seen.output;
  EXPECT_EQ(seen.patterns, (std::vector<std::string>{"0xffeeffee", "0xffccffcc", "0xffeeffff", "0xffeeffdd",
                                                     "0xffeeffee", "0xffeeffdd"}));
  // The third unit is slow and carries no number, so six units give five numbers.
  EXPECT_EQ(seen.numbers, (std::vector<std::string>{"1", "2", "4", "5", "6"}));
  EXPECT_EQ(seen.lengths, (std::vector<std::string>{"56", "148", "28", "44", "48", "40"}));
  EXPECT_EQ(seen.acks, std::vector<std::string>(6, "0"));
  EXPECT_EQ(seen.answered.size(), 6u);
  // Both anomalies in the fixture must be flagged as expert messages.
  EXPECT_NE(seen.experts.find("stray bytes before pattern"), std::string::npos) << seen.experts;
  EXPECT_NE(seen.experts.find("reversed pattern"), std::string::npos) << seen.experts;
}

namespace {

// Why HDF5 recordings cannot be tested here; empty when they can: this
// datalink writes them and h5py reads them.
std::string without_hdf5() {
  const std::string empty = temp_path("empty.dat"), probe = temp_path("probe.h5");
  // This creates an empty raw recording, enough to test whether convert can write HDF5.
  std::ofstream{empty};
  ToolRun run = run_tool({"convert", empty, probe});
  unlink(empty.c_str());
  unlink(probe.c_str());
  // A tool built without HDF5 fails the convert, and its error becomes the reason for skipping.
  if (run.exit_code != 0) return run.err;
  if (Process({"-c", "import h5py"}, DATALINK_PYTHON).wait(30).exit_code != 0)
    return std::string(DATALINK_PYTHON) + " cannot import h5py (install python3-h5py)";
  return "";
}

// What the h5py reader prints for `count` units of `kind` that send made.
std::string reader_lines(const std::string& kind, int count, int size) {
  std::string lines;
  for (int i = 0; i < count; ++i)
    lines += kind + " " + (kind == "slow" ? "0" : std::to_string(i)) + " " + std::to_string(header_bytes(kind) + size) +
             "\n";
  return lines;
}

// The h5py reader on file: its lines, and the units' bytes in *bytes.
ToolRun read_with_h5py(const std::string& file, std::string* bytes) {
  const std::string data = temp_path("h5py.dat");
  // The reader script prints one line per unit and writes the units' bytes to data. Those bytes
  // are read back and the file is removed.
  ToolRun read = Process({DATALINK_HDF5_READER, file, data}, DATALINK_PYTHON).wait(60);
  *bytes = slurp(data);
  unlink(data.c_str());
  return read;
}

}  // namespace

TEST(Tool, BuildCombinesProducersIntoEventsThatInspectAndH5pyRead) {
  ToolRun demo = run_tool({"demo", "--builder", "3", "--units", "300"});
  EXPECT_EQ(demo.exit_code, 0) << demo.out << demo.err;
  EXPECT_NE(demo.out.find("mismatches: 0\n"), std::string::npos) << demo.out;

  // The same run recorded raw, then as HDF5 on one interface: the same bytes.
  const std::string raw = temp_path("built.dat"), hdf5 = temp_path("built.h5");
  const std::string why_not_hdf5 = without_hdf5();
  for (const std::vector<std::string>& out :
       {std::vector<std::string>{"--out", raw}, {"--out", hdf5, "--bind", "127.0.0.1", "--compress"}}) {
    // GTEST_SKIP ends the whole test, raw checks included, once the HDF5 round cannot run.
    if (out[1] == hdf5 && !why_not_hdf5.empty()) GTEST_SKIP() << why_not_hdf5;
    SCOPED_TRACE(out[1]);
    const std::string first = std::to_string(testsupport::free_port());
    const std::string second = std::to_string(testsupport::free_port());
    // The builder listens on two ports, one for each producer, and --timeout-ms bounds how long it
    // waits.
    std::vector<std::string> args{"build", "--ports", first + "," + second, "--timeout-ms", "5000"};
    args.insert(args.end(), out.begin(), out.end());
    Process build(args);
    ASSERT_TRUE(build.wait_for_stderr("building from 2 tcp ports", 10));
    {
      // One run: the same event numbers from both producers.
      Process a(
          {"send", "--port", first, "--kind", "event2024", "--count", "50", "--size", "21", "--first-event", "1000"});
      Process b(
          {"send", "--port", second, "--kind", "event", "--count", "50", "--size", "22", "--first-event", "1000"});
      EXPECT_EQ(a.wait(30).exit_code, 0);
      EXPECT_EQ(b.wait(30).exit_code, 0);
    }
    // It ends by itself once both producers have gone.
    ToolRun built = build.wait(30);
    EXPECT_EQ(built.exit_code, 0) << built.err;
    // Every one of the 50 numbers must be built whole: none late, none duplicate.
    EXPECT_NE(built.out.find("built 50 events (0 incomplete, 0 late, 0 duplicate)"), std::string::npos) << built.out;
  }
  ToolRun shown = run_tool({"inspect", raw, "--format", "text"});
  EXPECT_EQ(shown.exit_code, 0) << shown.out << shown.err;
  EXPECT_NE(shown.out.find("block 1 event2024 type=8 number=1000 length=204"), std::string::npos) << shown.out;
  // 50 built events of 204 bytes each make 10200 bytes.
  EXPECT_NE(shown.out.find("50 blocks, 10200 bytes"), std::string::npos) << shown.out;
  std::string bytes, lines;
  ToolRun read = read_with_h5py(hdf5, &bytes);
  EXPECT_EQ(read.exit_code, 0) << read.err;
  // The reader names each built event by its number from 1000 upward.
  for (int i = 0; i < 50; ++i) lines += "built " + std::to_string(1000 + i) + " 204\n";
  EXPECT_EQ(read.out, lines);
  // The HDF5 recording must hold the same bytes as the raw recording of the same run.
  EXPECT_TRUE(bytes == slurp(raw)) << "the HDF5 recording holds other bytes than the raw one";
  unlink(raw.c_str());
  unlink(hdf5.c_str());
}

TEST(Hdf5, RecordingsReadBackByteForByteEverywhere) {
  if (const std::string why = without_hdf5(); !why.empty()) GTEST_SKIP() << why;
  const std::string mixed = temp_path("mixed.dat"), part = temp_path("part.dat"), back = temp_path("back.dat");
  // 600 mixed units: three runs of the known producer, back to back.
  std::string expected, lines;
  // Three kinds of 200 units each are recorded one after another into part. Their bytes and
  // expected reader lines are concatenated.
  for (const auto& [kind, size] :
       std::vector<std::pair<std::string, int>>{{"event", 301}, {"event2024", 4000}, {"slow", 64}}) {
    ToolRun run = collect({"--ack", "--out", part, "--force", "--count", "200"},
                          {"--ack", "--kind", kind, "--count", "200", "--size", std::to_string(size)});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    expected += slurp(part);
    lines += reader_lines(kind, 200, size);
  }
  // Replaying this one file sends 600 units of mixed kinds.
  std::ofstream(mixed, std::ios::binary) << expected;

  // Replayed into HDF5 recordings, chosen by the name or by --format, plain and
  // compressed: h5py finds every unit, and convert and replay give the bytes back.
  const std::string named = temp_path("run.h5"), formatted = temp_path("run.rec");
  // One recording is HDF5 by its .h5 name. The other has another extension, but --format hdf5 and
  // --compress apply.
  for (const std::vector<std::string>& out :
       {std::vector<std::string>{"--out", named}, {"--out", formatted, "--format", "hdf5", "--compress"}}) {
    // The trace tells the two rounds apart by how many flags they have.
    SCOPED_TRACE(out.size());
    std::vector<std::string> listen_args{"--count", "600"};
    listen_args.insert(listen_args.end(), out.begin(), out.end());
    // The mixed recording is replayed in batches of 32 SendEvents.
    ToolRun run = collect(listen_args, {"--replay", mixed, "--batch", "32"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    std::string bytes;
    ToolRun read = read_with_h5py(out[1], &bytes);
    EXPECT_EQ(read.exit_code, 0) << read.err;
    EXPECT_EQ(read.out, lines);
    EXPECT_TRUE(bytes == expected) << "h5py read other bytes";
    // Converting the HDF5 recording back to raw must give the mixed bytes again.
    EXPECT_EQ(run_tool({"convert", out[1], back}).exit_code, 0);
    EXPECT_TRUE(slurp(back) == expected) << "converted recording differs";
    unlink(back.c_str());
    // Replaying the HDF5 recording into a raw collector must also give the same bytes.
    run = collect({"--count", "600", "--out", back}, {"--replay", out[1]});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(slurp(back) == expected) << "replayed recording differs";
  }

  // Raw to HDF5 and back.
  EXPECT_EQ(run_tool({"convert", mixed, named, "--compress"}).exit_code, 0);
  ToolRun shown = run_tool({"inspect", named, "--format", "text"});
  EXPECT_EQ(shown.exit_code, 0) << shown.err;
  // inspect must count all 600 blocks and the full byte total of the mixed file.
  EXPECT_NE(shown.out.find("600 blocks, " + std::to_string(expected.size()) + " bytes"), std::string::npos);
  EXPECT_EQ(run_tool({"convert", named, back}).exit_code, 0);
  EXPECT_TRUE(slurp(back) == expected) << "raw to HDF5 to raw differs";
  for (const std::string& file : {mixed, part, back, named, formatted}) unlink(file.c_str());
}

TEST(Hdf5, KilledRecorderKeepsEveryUnitFlushedBeforeTheKill) {
  if (const std::string why = without_hdf5(); !why.empty()) GTEST_SKIP() << why;
  constexpr int kRateHz = 2000, kBodyBytes = 1000;
  constexpr double kKeptBeforeKillSeconds = 1.5;
  const std::string file = temp_path("killed.h5"), reference = temp_path("reference.dat");
  const std::string port = std::to_string(testsupport::free_port());
  // This recorder has no --count. Only the kill ends it.
  Process recorder({"listen", "--port", port, "--out", file});
  ASSERT_TRUE(recorder.wait_for_stderr("listening on tcp port", 10));
  // The time is taken before the sender starts, so the elapsed time counts at least as long as the
  // sender has run.
  const auto started = std::chrono::steady_clock::now();
  Process sender({"send", "--port", port, "--count", "100000000", "--size", std::to_string(kBodyBytes), "--rate",
                  std::to_string(kRateHz)});
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  // Counted from before the sender started: at least as many as it sent.
  const double sent_early =
      (std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() - kKeptBeforeKillSeconds) *
      kRateHz;
  // The recorder ends without closing its file, unlike an interrupt.
  recorder.kill_now();

  // h5clear -s clears the status flags that the unclosed file still has set, so that h5py can open
  // it.
  ToolRun cleared = Process({"-s", file}, "h5clear").wait(30);
  ASSERT_EQ(cleared.exit_code, 0) << "h5clear -s: " << cleared.err;
  std::string bytes;
  ToolRun read = read_with_h5py(file, &bytes);
  ASSERT_EQ(read.exit_code, 0) << read.err;
  // The reader prints one line per unit it found.
  const int units = static_cast<int>(std::count(read.out.begin(), read.out.end(), '\n'));
  EXPECT_GE(units, static_cast<int>(sent_early));
  // Each one intact: the bytes of the same producer's first units recorded in full.
  ToolRun run = collect({"--out", reference, "--count", std::to_string(units)},
                        {"--count", std::to_string(units), "--size", std::to_string(kBodyBytes)});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(bytes == slurp(reference)) << "units of the killed recording differ";
  unlink(file.c_str());
  unlink(reference.c_str());
}

TEST(Hdf5, DamagedOrForeignFilesEndWithOneLine) {
  if (const std::string why = without_hdf5(); !why.empty()) GTEST_SKIP() << why;
  const std::string raw = temp_path("slow.dat"), cut = temp_path("cut.h5"), foreign = temp_path("foreign.h5");
  {
    std::ofstream file(raw, std::ios::binary);
    const std::string body(4000, 's');
    // Each slow block is a 12-byte header and 4000 body bytes. The header's third field is set to
    // 1000.
    const vrq5_daq_slow_data_header header{VRQ5_PATTERN_SLOW, static_cast<uint32_t>(sizeof header + body.size()), 1000};
    for (int i = 0; i < 200; ++i) file.write(reinterpret_cast<const char*>(&header), sizeof header) << body;
  }
  ASSERT_EQ(run_tool({"convert", raw, cut}).exit_code, 0);
  std::ifstream whole(cut, std::ios::binary | std::ios::ate);
  // Cutting the converted file to half its size leaves it no longer readable as HDF5.
  ASSERT_EQ(truncate(cut.c_str(), whole.tellg() / 2), 0);
  // This makes a valid HDF5 file with one dataset x and no /units.
  ToolRun made =
      Process({"-c", "import h5py, sys; h5py.File(sys.argv[1], 'w').create_dataset('x', data=[1, 2, 3])", foreign},
              DATALINK_PYTHON)
          .wait(30);
  ASSERT_EQ(made.exit_code, 0) << made.err;

  const std::string port = std::to_string(testsupport::free_port());
  // Each damaged or foreign file must be named in a single line with its own verdict.
  for (const auto& [file, verdict] : std::vector<std::pair<std::string, std::string>>{
           {cut, " is no readable HDF5 file (truncated or damaged)\n"},
           {foreign, " is an HDF5 file but no recording of this tool (it has no /units)\n"}}) {
    // Both replay and inspect must fail the same way, before anything is sent.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"send", "--port", port, "--replay", file}, {"inspect", file}}) {
      ToolRun run = run_tool(args);
      EXPECT_EQ(run.exit_code, 1) << args[0];
      // The whole standard error is this one line: the tool's prefix, the path and the verdict.
      EXPECT_EQ(run.err, "datalink: " + file + verdict) << args[0];
    }
  }
  for (const std::string& file : {raw, cut, foreign}) unlink(file.c_str());
}
