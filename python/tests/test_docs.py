"""The tour in docs/python.md and the examples in python/examples run as
written, with a free port in place of 5010: the tour's snippets as one
reader's session, the examples against the datalink commands their
docstrings name."""
import re
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest

import datalink
from conftest import TOOL, connect_when_up, finish, free_port, tool

ROOT = Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "python" / "examples"


def tour(port):
    """The Python snippets of docs/python.md, in order, on the given port."""
    text = (ROOT / "docs" / "python.md").read_text()
    return [code.replace("5010", str(port)) for code in re.findall(r"```python\n(.*?)```", text, re.S)]


def session():
    """What a reader's interpreter holds after the tour's imports."""
    return {"datalink": datalink, "np": np}


def run_when_listening(code, scope):
    """Runs a producer snippet once the collector in another thread listens."""
    for _ in range(500):
        try:
            exec(code, scope)
            return
        except datalink.LinkError as error:
            if error.status != 3:  # DL_ERR_CONNECT: nobody listens yet
                raise
            time.sleep(0.01)
    pytest.fail("the collector never listened")


def test_tour_collector_and_producer(port, capsys):
    listen, send, *_ = tour(port)
    collector = threading.Thread(target=exec, args=(listen, session()))
    collector.start()
    run_when_listening(send, session())
    collector.join(10)
    assert not collector.is_alive()
    assert capsys.readouterr().out.splitlines() == ["event2024 7 1 16432", "event2024 7 1 16432"]


def send_tour_units(producer):
    """What the collector's snippets of the tour receive, in their order."""
    samples = np.arange(4096, dtype=np.float32)
    producer.send(datalink.event_header(1, 1, samples.nbytes), samples)
    for pixels in (np.zeros(100, np.uint8), np.ones((480, 640), np.uint16)):
        frame = np.zeros((), datalink.IMAGE_FRAME_HEAD_DTYPE)
        producer.send(datalink.image_head(frame.nbytes + pixels.nbytes), frame, pixels)
    head = np.zeros((), datalink.SPECTRUM_INTRO_DTYPE)
    head["intro"]["pattern"], head["intro"]["length"] = 0xFFEEFFDD, head.nbytes + 40
    producer.send_request(head.tobytes() + bytes(40))
    producer.send(datalink.event_header(1, 2, 64), bytes(64), ack=True)  # into the ring
    producer.send(datalink.event_header(1, 3, 64), bytes(range(64)), ack=True)  # straight into the ring
    time.sleep(1.5)  # the error snippet waits a second in vain
    producer.send(datalink.event_header(1, 4, 8), bytes(8))  # for the selector
    producer.close()


def test_tour_receiving_snippets(port, capsys):
    _, _, numpy_view, images, ring, in_place, counters, errors, selector, _ = tour(port)
    with datalink.Listener(port, quiet=True) as listener:
        thread = threading.Thread(target=lambda: send_tour_units(datalink.connect("localhost", port, quiet=True)))
        thread.start()
        scope = dict(session(), link=listener.accept())
        for code in (numpy_view, images, ring, in_place, counters, errors, selector):
            exec(code, scope)
        scope["collect"]([scope["link"]])
        thread.join(10)
    # The mean of the tour's samples, then the ring's use after its read, the
    # block received straight into the ring and read there, the counters of
    # the six units so far (no stray byte); the last block the selector
    # drained, unless the error snippet took it.
    shown = capsys.readouterr().out.splitlines()
    assert shown[0].startswith("2047.5 ") and shown[1:4] == ["0 67108864", "event2024 3 112", "2016 112"]
    assert shown[4] == "6 631468 0"


def test_tour_event_builder(capsys):
    ports = [free_port() for _ in range(3)]
    building = tour(ports[0])[-1].replace("5011", str(ports[1])).replace("5012", str(ports[2]))
    scope = session()
    reader = threading.Thread(target=exec, args=(building, scope))
    reader.start()
    links = [connect_when_up(port) for port in ports]
    for number in range(3):
        for link in links:
            link.send(datalink.event_header(1, number, 16), np.arange(4, dtype=np.uint32))
    for link in links:
        link.close()
    for _ in range(500):
        if scope["builder"].stats()["built"] == 3:
            break
        time.sleep(0.01)
    scope["builder"].stop()  # the reader's loop ends once it has taken every built event
    reader.join(10)
    assert not reader.is_alive()
    assert len(capsys.readouterr().out.splitlines()) == 3


def start_tool_collector(*args):
    collector = tool("listen", *args)
    assert "listening on" in collector.stderr.readline()
    return collector


def test_examples_as_their_docstrings_say(port):
    collector = start_tool_collector("--port", port, "--ack", "--verbose")
    producer = subprocess.run([sys.executable, str(EXAMPLES / "producer.py"), "localhost", str(port)],
                              capture_output=True, text=True, timeout=60)
    assert producer.returncode == 0, producer.stderr
    assert "received 10 blocks" in finish(collector)

    python_collector = subprocess.Popen([sys.executable, str(EXAMPLES / "collector.py"), str(port)],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    for _ in range(500):
        sender = subprocess.run([TOOL, "send", "--port", str(port), "--count", "100000"], capture_output=True,
                                text=True, timeout=60)
        if "nobody listens there" not in sender.stderr:
            break
        time.sleep(0.01)
    assert sender.returncode == 0, sender.stderr
    out, err = python_collector.communicate(timeout=60)
    assert python_collector.returncode == 0, err
    assert "100000 units; event lengths in bytes:" in out


def transcripts(doc):
    """Each `$ command` in a code block of a doc, with the lines shown after it."""
    for block in re.findall(r"```\n(.*?)```", (ROOT / "docs" / doc).read_text(), re.S):
        lines = block.splitlines()
        if not lines or not lines[0].startswith("$ "):
            continue
        command, shown = lines[0][2:], 1
        while command.endswith("\\"):
            command, shown = command[:-1] + lines[shown].strip(), shown + 1
        yield command, lines[shown:]


@pytest.mark.skipif(subprocess.run(["which", "tshark"], capture_output=True).returncode != 0,
                    reason="tshark is not installed")
def test_wireshark_transcripts_as_shown():
    for command, shown in transcripts("wireshark.md"):
        run = subprocess.run(command, shell=True, cwd=ROOT, capture_output=True, text=True, timeout=60)
        assert run.returncode == 0, run.stderr
        assert run.stdout.splitlines() == shown, command


def test_tool_transcripts_as_shown(port):
    (listen, shown_listen), (send, shown_send) = [
        (command, shown) for command, shown in transcripts("tool.md") if "--count 3" in command]
    args = lambda command: command.replace("5010", str(port)).split()[1:]  # noqa: E731
    collector = tool(*args(listen))
    assert collector.stderr.readline().strip() == shown_listen[0].replace("5010", str(port))
    sender = subprocess.run([TOOL, *args(send)], capture_output=True, text=True, timeout=60)
    out = finish(collector).splitlines()
    timing = re.compile(r" in \d+\.\d\d s \(\d+\.\d MB/s\)")  # the only figures that vary
    assert [timing.sub("", line) for line in out] == [timing.sub("", line) for line in shown_listen[1:]]
    assert timing.sub("", sender.stdout.strip()) == timing.sub("", shown_send[0])
