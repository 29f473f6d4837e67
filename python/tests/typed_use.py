"""Ordinary use of pkt64, for mypy --strict alone (never run): every call
has one exact type, which assert_type checks (an error when it is
another, or Any)."""

import gzip
import io
import subprocess
from typing import Any, Optional, Union

import numpy as np
import pandas
from numpy.typing import NDArray
from typing_extensions import assert_type

import pkt64
import pkt64.dask
import pkt64.export
from dask.dataframe import DataFrame
from dask.delayed import Delayed


def use(path: str, layout: pkt64.Layout) -> None:
    assert_type(pkt64.read(path), pkt64.Result)
    assert_type(pkt64.read(path, layout="records", fields=("tof",)), pkt64.Result)
    assert_type(pkt64.read(path, layout="columns"), pkt64.Columns)
    assert_type(pkt64.read(path, layout=layout), Union[pkt64.Result, pkt64.Columns])
    assert_type(pkt64.read_columns(path, on_sync_error="recover"), pkt64.Columns)
    assert_type(pkt64.decode(b"", strict=True), pkt64.Result)
    assert_type(pkt64.decode(np.zeros(2, np.uint32), layout="columns"), pkt64.Columns)
    assert_type(pkt64.read(path).events, NDArray[Any])
    assert_type(pkt64.read(path).end, Optional[pkt64.End])
    assert_type(pkt64.read_columns(path).events["tof"], NDArray[Any])
    assert_type(pkt64.read_columns(path).gaps, list[pkt64.Gap])

    with pkt64.iter_read(path, 1000) as batches:
        assert_type(batches, pkt64.BatchReader[pkt64.Result])
        for b in batches:
            assert_type(b, pkt64.Result)
    for c in pkt64.iter_read(path, 1000, layout="columns"):
        assert_type(c, pkt64.Columns)
    assert_type(pkt64.read(path, ms=(0, 1000)), pkt64.Result)
    assert_type(pkt64.index(path), str)

    assert_type(pkt64.encode_events(tof=[-1, 0]), NDArray[Any])
    assert_type(pkt64.encode_elapsed_time(5), NDArray[Any])
    assert_type(pkt64.test_pattern(), bytes)
    assert_type(pkt64.simulate(seed=1), NDArray[Any])
    pkt64.write(path, pkt64.test_pattern())
    assert_type(pkt64.to_hdf5(path, "run.h5", progress=True), Optional[pkt64.End])
    assert_type(pkt64.read(path, layout="columns", progress=True), pkt64.Columns)
    assert_type(pkt64.frames([path], 2, progress=True), list[pkt64.FrameTable])
    assert_type(pkt64.iter_read(path, progress=True), pkt64.BatchReader[pkt64.Result])
    assert_type(pkt64.export.to_zarr(pkt64.read(path), "run.zarr"), Optional[pkt64.End])

    frames = pkt64.read_frames(path)
    assert_type(frames, pkt64.Frames)
    # pandas has no types in Debian 12: its frames are Any to mypy.
    assert_type(frames.events, pandas.DataFrame)
    assert_type(pkt64.dask.read_events([path], fields=("tof",)), DataFrame)
    assert_type(pkt64.dask.read_tags(path, "elapsed_time"), DataFrame)
    assert_type(pkt64.dask.ends(path), list[pkt64.End])
    assert_type(pkt64.__version__, str)
    assert_type(pkt64.frames(path, 1000), pkt64.FrameTable)
    assert_type(pkt64.frames([path, path], edges=[0, 10, 20]), list[pkt64.FrameTable])
    assert_type(pkt64.frames(path).rows, NDArray[Any])
    assert_type(pkt64.frames(path).untimed, np.void)
    assert_type(pkt64.dask.frames([path], 10), Delayed)

    # Binary file objects, as the readers take them.
    with gzip.open(path, "rb") as g, open(path, "rb") as f:
        assert_type(pkt64.read(g), pkt64.Result)
        assert_type(pkt64.read_columns(f, allow_compressed=True), pkt64.Columns)
    for b in pkt64.iter_read(io.BytesIO(b""), 10, max_wait=0.5, ms=(0, 10), reuse=True):
        assert_type(b, pkt64.Result)
    out = subprocess.Popen(["zstd", "-dc", path], stdout=subprocess.PIPE).stdout
    assert out is not None
    assert_type(pkt64.read(out, layout="columns"), pkt64.Columns)
