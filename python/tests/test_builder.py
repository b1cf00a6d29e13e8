"""The event builder from Python: producers on Python links, built events as
blocks whose fragments share their bytes. The building rules themselves are
covered by the C++ suite."""
import numpy as np

import datalink
from conftest import connect_when_up, free_port, unit_bytes


def test_built_events_with_fragments_as_views_and_slow_data_passing_through():
    ports = [free_port(), free_port()]
    with datalink.EventBuilder(ports, timeout=5.0) as builder:
        links = [connect_when_up(port) for port in ports]
        sent = {}
        for number in range(5):
            for i, link in enumerate(links):
                body = np.arange(8 + 4 * i, dtype=np.uint8) + number
                header = datalink.event_header(1 + i, number, body.nbytes, time=1.7e9, kind="2024" if i else "2010")
                link.send(header, body)
                sent[(i, number)] = unit_bytes(header, body)
        channels = np.arange(3, dtype=np.uint32)
        slow_header = datalink.slow_data_header(channels.size, channels.nbytes)
        links[1].send(slow_header, channels)

        built, slow = [], []
        while len(built) < 5 or not slow:
            block = builder.receive(timeout=10)
            assert block is not None
            (slow if block.kind == "slow" else built).append(block)
        assert slow[0].link == 1 and slow[0].tobytes() == unit_bytes(slow_header, channels)
        for block in built:
            assert block.kind == "event2024" and block.link is None
            assert block.header["status"] == 0
            fragments = block.fragments
            assert [f.link for f in fragments] == [0, 1]
            for f in fragments:
                assert f.number == block.number
                assert f.tobytes() == sent[(f.link, block.number)]
            # A view into the built event, not a copy.
            body = np.frombuffer(fragments[1].body, dtype=np.uint8)
            assert body.base is not None and not body.flags.writeable

        stats = builder.stats()
        assert stats["built"] == 5 and stats["incomplete"] == 0 and stats["slow_blocks"] == 1
        assert [link["units"] for link in stats["links"]] == [5, 6]
        for link in links:
            link.close()
    assert builder.receive(timeout=0) is None
