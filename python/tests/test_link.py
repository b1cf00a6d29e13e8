"""The binding against the C++ datalink program and against itself: bytes,
both transports and byte orders, acknowledgement, statuses, zero copy,
signals. The protocol itself is covered by the C++ suite."""
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import datalink
from conftest import TOOL, connect_when_up, finish, sample_units, tool, unit_bytes

TRANSPORTS = [pytest.param(False, id="tcp"), pytest.param(True, id="unix")]
ORDERS = [pytest.param(False, id="native"), pytest.param(True, id="bigend")]
ACKS = [pytest.param(False, id="noack"), pytest.param(True, id="ack")]


def flags(unix=False, bigend=False, ack=False):
    return (["--unix"] if unix else []) + (["--bigend"] if bigend else []) + (["--ack"] if ack else [])


@pytest.mark.parametrize("ack", ACKS)
@pytest.mark.parametrize("bigend", ORDERS)
@pytest.mark.parametrize("unix", TRANSPORTS)
def test_python_producer_to_tool_collector(tmp_path, port, unix, bigend, ack):
    units = sample_units()
    out = tmp_path / "blocks.dat"
    collector = tool("listen", "--port", port, "--out", out, "--count", len(units), *flags(unix, bigend, ack))
    with connect_when_up(port, unix=unix) as link:
        assert link.swap == bigend
        link.send_many(units[:2], ack=ack)
        for header, body in units[2:]:
            link.send(header, body, ack=ack)
        finish(collector)
    assert out.read_bytes() == b"".join(unit_bytes(h, b) for h, b in units)


@pytest.mark.parametrize("ack", ACKS)
@pytest.mark.parametrize("bigend", ORDERS)
@pytest.mark.parametrize("unix", TRANSPORTS)
def test_tool_producer_to_python_collector(tmp_path, port, unix, bigend, ack):
    expected = [unit_bytes(h, b) for h, b in sample_units()]
    replay = tmp_path / "replay.dat"
    replay.write_bytes(b"".join(expected))
    ring = datalink.RingBuffer(1 << 16) if ack else None
    with datalink.Listener(port, unix=unix, bigend=bigend, quiet=True) as listener:
        producer = tool("send", "--host", "localhost", "--port", port, "--replay", replay, *flags(unix, False, ack))
        with listener.accept() as link:
            assert link.swap == bigend
            received = []
            while True:
                try:
                    received.append(link.receive(ring=ring, timeout=10).tobytes())
                except datalink.PeerClosed:
                    break
        finish(producer)
    assert received == expected
    if ring is not None:  # acknowledged from the ring's free space, and stored in it
        first = bytearray(10)
        assert ring.read_into(first) == 10 and first + ring.read(ring.size) == b"".join(expected) and ring.used == 0


def xorshift_bytes(count, index):
    """The synthetic image data of `datalink send --kind image` for unit `index`."""
    mask = (1 << 64) - 1
    state = (index * 0x9E3779B97F4A7C15 + 0x2545F4914F6CDD1D) & mask
    out = bytearray(count)
    for i in range(count):
        state ^= (state << 13) & mask
        state ^= state >> 7
        state ^= (state << 17) & mask
        out[i] = (state >> 24) & 0xFF
    return bytes(out)


@pytest.mark.parametrize("bigend", ORDERS)
@pytest.mark.parametrize("unix", TRANSPORTS)
def test_tool_images_to_python(port, unix, bigend):
    size = 2560
    with datalink.Listener(port, unix=unix, bigend=bigend, quiet=True) as listener:
        producer = tool("send", "--host", "localhost", "--port", port, "--kind", "image", "--count", 2, "--size", size,
                        *flags(unix))
        with listener.accept() as link:
            for index in range(2):
                intro, data = link.receive_image(timeout=10)
                assert intro["intro"]["length"] == datalink.IMAGE_INTRO_DTYPE.itemsize + size
                assert intro["head"]["width"] == 640
                expected = np.frombuffer(xorshift_bytes(size, index), np.uint8)
                if bigend:  # image data travels in network order and is not converted back
                    expected = expected.view(">u4").astype("<u4").view(np.uint8)
                assert data.dtype == np.uint8 and data.tobytes() == expected.tobytes()
        finish(producer)



def pair(port, **listener_options):
    """A listener and both ends of one connection inside this process."""
    listener = datalink.Listener(port, **listener_options)
    thread, producer = in_thread(datalink.connect, "localhost", port, quiet=True)
    collector = listener.accept()
    thread.join(10)
    return listener, collector, producer["value"]


def in_thread(call, *args, **kwargs):
    """Runs call in a thread; the result or the exception it raised."""
    outcome = {}

    def run():
        try:
            outcome["value"] = call(*args, **kwargs)
        except Exception as error:  # handed to the test
            outcome["value"] = error

    thread = threading.Thread(target=run)
    thread.start()
    return thread, outcome


def test_statuses_as_exceptions(port, capfd):
    listener, collector, producer = pair(port, quiet=True)
    with listener, collector, producer:
        with pytest.raises(datalink.LinkError) as in_use:
            datalink.Listener(port, quiet=True)
        assert in_use.value.status == 7 and in_use.value.name == "DL_ERR_BIND"

        started = time.monotonic()
        with pytest.raises(datalink.Timeout) as timeout:
            collector.receive(timeout=0.3)
        assert timeout.value.status == 22 and timeout.value.name == "DL_ERR_TIMEOUT"
        assert 0.25 < time.monotonic() - started < 2

        # A ring without room: the collector refuses, and the acknowledging
        # producer (in another thread, the GIL released) learns it.
        body = np.zeros(4096, np.uint8)
        thread, sent = in_thread(producer.send, datalink.event_header(1, 1, body.nbytes), body, ack=True)
        with pytest.raises(datalink.NoRoom) as refused:
            collector.receive(ring=datalink.RingBuffer(1024), timeout=5)
        thread.join(10)
        assert refused.value.status == 25
        assert isinstance(sent["value"], datalink.NoRoom) and sent["value"].status == 25

        producer.close()
        with pytest.raises(datalink.NotConnected) as not_connected:
            producer.send(datalink.event_header(1, 2, 0))
        assert not_connected.value.status == 6
        with pytest.raises(datalink.PeerClosed):
            collector.receive(timeout=5)
        assert collector.peer_closed and list(collector) == []
    assert capfd.readouterr() == ("", "")  # quiet links print nothing


def test_quiet_is_per_link(port, capfd):
    with datalink.Listener(port, quiet=True) as listener:
        thread, talker = in_thread(datalink.connect, "localhost", port, quiet=False)
        silent = listener.accept()
        thread.join(10)
        talker = talker["value"]
        short = datalink.event_header(1, 1, 0)
        short["event_length"] = 4  # less than the header itself
        for link in (talker, silent):
            with pytest.raises(datalink.LinkError) as refused:
                link.send(short)
            assert refused.value.status == 19
            link.close()
    out, err = capfd.readouterr()
    assert out.count("Something wrong (event_length:4)") == 1


def test_link_stands_for_one_connection(port):
    """A closed Link, or one whose listener accepted another, acts on no later connection."""
    with datalink.Listener(port, quiet=True) as listener:
        links = []
        for number in range(2):
            thread, producer = in_thread(datalink.connect, "localhost", port, quiet=True)
            links.append(listener.accept())
            thread.join(10)
            if number == 0:
                links[0].close()
        first, second = links
        assert not first.connected and second.connected
        for call in (lambda: first.send(datalink.event_header(1, 1, 0)), lambda: first.receive(timeout=0),
                     first.fileno):
            with pytest.raises(datalink.NotConnected):
                call()
        first.close()  # closes nothing: the second producer is still there
        assert second.connected
        producer["value"].send(datalink.event_header(1, 9, 0))
        assert second.receive(timeout=5).number == 9
        second.close()
        producer["value"].close()


def test_send_many_refuses_a_unit_that_does_not_add_up(port):
    listener, collector, producer = pair(port, quiet=True)
    with listener, collector, producer:
        body = np.arange(8, dtype=np.uint8)
        covering = datalink.event_header(1, 1, body.nbytes + 36 + body.nbytes)  # also covers the next tuple
        with pytest.raises(datalink.LinkError) as refused:
            producer.send_many([(datalink.event_header(1, 0, 8), body), (covering, body),
                                (datalink.event_header(1, 2, 8), body)])
        assert refused.value.status == 19 and "unit 1" in str(refused.value)
        assert producer.send_many([(datalink.event_header(1, 3, 8), body)]) == 1
        assert collector.receive(timeout=5).number == 3  # nothing of the refused batch went out


def test_body_views_never_change_under_the_caller(port):
    """An array made from a body refuses the next receive; a dropped one costs no copy."""
    listener, collector, producer = pair(port, quiet=True)
    with listener, collector, producer:
        for number in range(3):
            producer.send(datalink.event_header(1, number, 16), np.full(16, number, np.uint8))
        block = collector.receive(timeout=5)
        values = np.frombuffer(block.body, np.uint8)
        with pytest.raises(BufferError):
            collector.receive(timeout=5)
        assert values.tolist() == [0] * 16
        del values
        block = collector.receive(timeout=5)
        assert block.number == 1
        kept = np.frombuffer(block.copy().body, np.uint8)  # a copy's body outlives the copy
        del block
        assert collector.receive(timeout=5).number == 2 and kept.tolist() == [1] * 16
        listener.close()
        collector.close()
        del listener, collector
        assert kept.tolist() == [1] * 16


def offer_until_taken(link, units):
    """An acknowledged producer: a unit refused for lack of room is offered again."""
    for header, body in units:
        while True:
            try:
                link.send(header, body, ack=True)
                break
            except datalink.NoRoom:
                time.sleep(0.001)


def receive_all_to_ring(link, ring, count):
    headers = []
    while len(headers) < count:
        try:
            headers.append(link.receive_to_ring(ring, timeout=10))
        except datalink.NoRoom:
            pass  # the reader frees room; the producer offers the unit again
    return headers


def peek_when_there(ring, deadline):
    while (block := ring.peek()) is None:
        assert time.monotonic() < deadline, "the ring stayed empty"
        time.sleep(0.0005)
    return block


@pytest.mark.parametrize("bigend", ORDERS)
def test_receive_to_ring_and_peek_in_place(port, bigend):
    """Acknowledged units go straight into a ring that a reader drains in place,
    every byte checked; a block whose body is still used is not given back."""
    units = [(datalink.event_header(1, number, size), (np.arange(size) * 7 + number).astype(np.uint8))
             for number, size in enumerate(4 * (1 + (n * 997) % 4000) for n in range(150))]
    ring = datalink.RingBuffer(64 << 10)  # a fraction of the stream: reserved spans wrap and units are refused
    listener, collector, producer = pair(port, bigend=bigend, quiet=True)
    with listener, collector, producer:
        sender = threading.Thread(target=offer_until_taken, args=(producer, units))
        sender.start()
        receiver, headers = in_thread(receive_all_to_ring, collector, ring, len(units))
        deadline = time.monotonic() + 60
        for number, (_, body) in enumerate(units):
            with peek_when_there(ring, deadline) as block:
                assert (block.number, block.length, block.body) == (number, 48 + body.size, body.tobytes())
                assert ring.used >= block.length  # in place: still in the ring
                if number == 0:
                    view, values = block.body, np.frombuffer(block.body, np.uint8)
                    for give_back in (block.release, ring.peek, lambda: ring.read(1)):
                        with pytest.raises(BufferError):
                            give_back()
                    assert values.tobytes() == body.tobytes()
                    del values
            if number == 0:
                with pytest.raises(ValueError):
                    view[0]
        sender.join(10)
        receiver.join(10)
    assert not sender.is_alive() and not receiver.is_alive() and ring.used == 0 and ring.peek() is None
    assert [(h.kind, h.number, h.length) for h in headers["value"]] == [
        ("event2024", n, 48 + b.size) for n, (_, b) in enumerate(units)]
    with pytest.raises(ValueError):
        headers["value"][0].body  # in the ring, not here


def test_peek_joins_a_block_written_around_the_end():
    ring = datalink.RingBuffer(100)
    slow = datalink.slow_data_header(1, 84)
    assert ring.write(slow.tobytes() + bytes(84))
    with ring.peek() as block:
        assert (block.kind, block.length) == ("slow", 96)
    event = datalink.event_header(2, 5, 16)  # its header starts 4 bytes before the end of storage
    assert ring.write(event.tobytes() + bytes(range(16)))
    block = ring.peek()
    assert (block.number, bytes(block.body)) == (5, bytes(range(16))) and ring.used == 0
    block.release()
    block.release()  # once is enough
    with pytest.raises(ValueError):
        block.body


def test_listener_address_port_and_module_facts(port):
    with datalink.Listener(0, "127.0.0.1", quiet=True) as listener:
        assert listener.port > 0
        thread, producer = in_thread(datalink.connect, "localhost", listener.port, quiet=True)
        collector = listener.accept()
        thread.join(10)
        with collector, producer["value"] as sender:
            assert collector.fileno() > 2 and sender.fileno() > 2
        with pytest.raises(datalink.LinkError) as in_use:
            datalink.Listener(listener.port, quiet=True)
        assert str(in_use.value).endswith(": " + os.strerror(98))
    assert datalink.__version__.count(".") == 2


def test_acknowledgement_mix_ups_name_the_setting(port):
    listener, collector, producer = pair(port, quiet=True)
    with listener, collector, producer:
        producer.retries = 2
        with pytest.raises(datalink.LinkError) as unanswered:
            producer.send(datalink.event_header(1, 1, 8), bytes(8), ack=True)
        assert unanswered.value.status == 23
        assert str(unanswered.value).endswith("no acknowledgement came: send without ack=True, or receive with a ring")
    # The other way round: a unit refused for lack of room, whose body the
    # producer sends all the same; it begins like a header announcing 4 bytes.
    listener, collector, producer = pair(port, quiet=True)
    with listener, collector, producer:
        body = np.zeros(10, np.uint32)  # a whole header's bytes
        body[:2] = 0xFFEEFFDD, 4
        producer.send(datalink.event_header(1, 1, body.nbytes, kind="2010"), body)
        with pytest.raises(datalink.NoRoom):
            collector.receive(ring=datalink.RingBuffer(60), timeout=5)
        with pytest.raises(datalink.LinkError) as ignored:
            collector.receive(ring=datalink.RingBuffer(1 << 20), timeout=5)
        assert str(ignored.value).endswith(
            "the producer does not wait for acknowledgements: send with ack=True, or receive without a ring")


def test_blocks_images_and_spectra_in_process(port):
    listener, collector, producer = pair(port, quiet=True)
    with listener, collector, producer:
        body = np.arange(1000, dtype=np.float64)
        producer.send(datalink.event_header(7, 42, body.nbytes, kind="2010"), body)
        block = collector.receive(timeout=5)
        assert (block.kind, block.type, block.number, block.length) == ("event", 7, 42, 36 + body.nbytes)
        assert block.header["event_number"] == 42 and block.body.readonly
        kept = block.copy()
        view = block.body
        assert np.array_equal(np.frombuffer(view, np.float64), body)

        producer.send(datalink.slow_data_header(2, 8), b"\x01\x00\x00\x00\x02\x00\x00\x00")
        slow = collector.receive(timeout=5)
        assert (slow.kind, slow.number, bytes(slow.body)) == ("slow", None, b"\x01\0\0\0\x02\0\0\0")
        with pytest.raises(ValueError):  # the first block's memory belongs to the library again
            block.body
        with pytest.raises(ValueError):
            view[0]
        assert np.array_equal(np.frombuffer(kept.body, np.float64), body)

        # An image sent as head, frame head and data; received into the caller's array.
        pixels = np.arange(64 * 32, dtype=np.uint16)
        frame = np.zeros((), datalink.IMAGE_FRAME_HEAD_DTYPE)
        frame["width"], frame["height"], frame["bpp"] = 64, 32, 2
        producer.send(datalink.image_head(frame.nbytes + pixels.nbytes), frame, pixels)
        into = np.zeros(pixels.size + 10, np.uint16)
        intro, data = collector.receive_image(buf=into, timeout=5)
        assert intro["head"]["width"] == 64 and np.array_equal(into[: pixels.size], pixels)
        assert data.nbytes == pixels.nbytes and np.shares_memory(data, into)

        # A spectrum written raw (the library has no spectrum sender), behind stray bytes.
        spectrum = np.linspace(0, 1, 50, dtype=np.float32)
        head = np.zeros((), datalink.SPECTRUM_INTRO_DTYPE)
        head["intro"]["pattern"] = 0xFFEEFFDD
        head["intro"]["length"] = head.nbytes + spectrum.nbytes
        head["head"]["event_nm"] = 9
        producer.send_request(b"\x00\x07" + head.tobytes() + spectrum.tobytes())
        intro, data = collector.receive_spectrum(timeout=5)
        assert intro["head"]["event_nm"] == 9 and data.tobytes() == spectrum.tobytes()
        with pytest.raises(datalink.NoRoom):
            producer.send_request(head.tobytes() + spectrum.tobytes())
            collector.receive_spectrum(buf=bytearray(8), timeout=5)


def test_stats_count_what_moved_each_way(port):
    listener, collector, producer = pair(port, quiet=True)
    with listener, collector, producer:
        body = bytes(64)
        unit = datalink.event_header(1, 0, len(body)).nbytes + len(body)
        producer.send_many([(datalink.event_header(1, n, len(body)), body) for n in range(3)])
        producer.send_request(b"\x01\x02")  # stray bytes before the next unit
        producer.send(datalink.event_header(1, 3, len(body)), body)
        for _ in range(4):
            collector.receive(timeout=5)
        sent, received = producer.stats(), collector.stats()
        assert (sent["units_sent"], sent["bytes_sent"], sent["connects"]) == (4, 4 * unit, 1)
        assert (received["units_received"], received["bytes_received"], received["stray_bytes"]) == (4, 4 * unit, 2)
        assert received["unit_length_buckets"][1] == (256, 4) and received["unit_length_buckets"][-1][0] is None
        assert set(sent) == set(received) and sent["units_received"] == received["units_sent"] == 0


def run_child(code, *args):
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code), *map(str, args)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def test_send_does_not_copy_the_body(port):
    size = 64 << 20
    collector = tool("listen", "--port", port, "--count", 1, "--ring", 2 * size)
    sender = run_child("""
        import resource, sys, numpy as np, datalink, time
        port, size = int(sys.argv[1]), int(sys.argv[2])
        body = np.ones(size, np.uint8)          # touched: resident
        peak = lambda: resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
        for _ in range(500):
            try:
                link = datalink.connect("localhost", port, quiet=True)
                break
            except datalink.LinkError:
                time.sleep(0.02)
        before = peak()
        link.send(datalink.event_header(1, 1, body.nbytes), body)
        print(peak() - before)
    """, port, size)
    out, err = sender.communicate(timeout=60)
    assert sender.returncode == 0, err
    finish(collector)
    assert int(out) < size // 8  # a copy of the body would raise the peak by its size


def test_sigint_ends_a_blocked_receive(port):
    child = run_child("""
        import signal, sys, datalink
        signal.signal(signal.SIGINT, signal.default_int_handler)
        with datalink.Listener(int(sys.argv[1]), quiet=True) as listener, listener.accept() as link:
            print("waiting", flush=True)
            try:
                link.receive()
            except KeyboardInterrupt:
                print("interrupted", flush=True)
                sys.exit(3)
    """, port)
    with connect_when_up(port):
        assert child.stdout.readline() == "waiting\n"
        time.sleep(0.3)
        child.send_signal(signal.SIGINT)
        started = time.monotonic()
        out, err = child.communicate(timeout=10)
    assert child.returncode == 3 and out == "interrupted\n", err
    assert time.monotonic() - started < 1.5


def test_signals_do_not_cut_a_unit_in_half(port):
    """A handler that returns, run every 2 ms while an 8 MiB unit goes to a slow reader: the unit
    goes out whole and the next one follows it."""
    import socket
    import struct

    body = np.arange(2 << 20, dtype=np.uint32)
    units = [(datalink.event_header(1, 1, body.nbytes), body), (datalink.event_header(2, 1, 16), np.zeros(4, np.uint32))]
    expected = b"".join(unit_bytes(h, b) for h, b in units)
    server = socket.create_server(("127.0.0.1", int(port)))
    received = bytearray()

    def collect():
        peer, _ = server.accept()
        peer.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
        peer.sendall(struct.pack("=I", 0x0A0B0C0D))
        while len(received) < len(expected):
            piece = peer.recv(16384)
            if not piece:
                break
            received.extend(piece)
            time.sleep(0.0003)
        peer.close()

    collector = threading.Thread(target=collect)
    collector.start()
    handled = []
    previous = signal.signal(signal.SIGUSR1, lambda signum, frame: handled.append(signum))
    sending = threading.Event()
    main = threading.main_thread().ident

    def pelt():
        while sending.is_set():
            signal.pthread_kill(main, signal.SIGUSR1)
            time.sleep(0.002)

    try:
        with datalink.connect("127.0.0.1", int(port), quiet=True) as link:
            sending.set()
            pelter = threading.Thread(target=pelt)
            pelter.start()
            try:
                link.send(*units[0])
            finally:
                sending.clear()
                pelter.join()
            link.send(*units[1])
            collector.join(timeout=30)
    finally:
        signal.signal(signal.SIGUSR1, previous)
        server.close()
    assert handled, "no signal arrived during the send"
    assert bytes(received) == expected


def test_stubs_and_docstrings_cover_the_module():
    import ast
    stub = ast.parse(open(os.path.join(os.path.dirname(datalink.__file__), "datalink.pyi")).read())
    declared = {node.targets[0].id if isinstance(node, ast.Assign) else getattr(node, "name", None)
                for node in stub.body} | {node.target.id for node in stub.body if isinstance(node, ast.AnnAssign)}
    public = {name for name in dir(datalink) if not name.startswith("_")}
    assert public <= declared
    for name in public:
        thing = getattr(datalink, name)
        assert not callable(thing) or thing.__doc__, name
        for member, value in vars(thing).items() if isinstance(thing, type) else []:
            assert member.startswith("_") or value.__doc__, (name, member)
