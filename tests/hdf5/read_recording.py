#!/usr/bin/env python3
"""Reads an HDF5 recording of the datalink tool with h5py, as analysis would.

read_recording.py FILE DATA_OUT writes the bytes of the units that
/units/header lists to DATA_OUT and prints one line per unit, "kind number
length". It exits 1 when /units/offset is not where the rows' lengths put
each unit, or /units/data is too short for them. (A writer killed between two
flushes may leave more offsets or bytes than rows: they are not counted.)
"""
import sys

import h5py
import numpy as np


def main(path, data_out):
    with h5py.File(path, "r") as recording:
        units = recording["units"]
        data = units["data"][:]
        offsets = units["offset"][:]
        header = units["header"][:]
        kinds = {value: name for name, value in h5py.check_enum_dtype(units["header"].dtype["kind"]).items()}
    lengths = header["length"].astype(np.uint64)
    starts = np.concatenate(([0], np.cumsum(lengths)[:-1])).astype(np.uint64)
    listed = int(lengths.sum())
    if not np.array_equal(offsets[: len(header)], starts) or listed > data.size:
        print(f"{path}: {len(offsets)} offsets, {len(header)} rows, {data.size} bytes do not agree", file=sys.stderr)
        return 1
    data[:listed].tofile(data_out)
    for row in header:
        print(kinds[row["kind"]], row["number"], row["length"])
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
