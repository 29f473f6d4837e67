"""Export to HDF5 and zarr: read back with h5py and zarr alone, on the test
pattern and on a damaged file, streamed in small batches and chunks, and the
target only ever complete."""

import os
import stat
import sys

import numpy as np
import pytest
from test_read import expected_pattern

import pkt64
import pkt64.export

TAG_KINDS = ("elapsed_time", "horiz_bed_pos", "lost_event_tally")
# Packet 1001 of the test pattern (byte 8000) is in the tof sweep; its ew1
# sync bit set puts it out of sync. 3 bytes after the end make a fragment.
BAD_OFFSET = 8000


def load_hdf5(path):
    """{group: {column: array}}, {group: attrs}, the root's attrs, and a
    column's storage, through h5py alone."""
    h5py = pytest.importorskip("h5py", reason="no h5py (apt-get install python3-h5py)")
    with h5py.File(path, "r") as f:
        cols = {g: {n: f[g][n][()] for n in f[g]} for g in f}
        attrs = {g: dict(f[g].attrs) for g in f}
        tof = f["events/tof"] if "tof" in f["events"] else f["elapsed_time/ms"]
        storage = (tof.chunks[0], tof.compression, tof.shuffle)
        return cols, attrs, dict(f.attrs), storage


def load_zarr(path):
    zarr = pytest.importorskip("zarr", reason="no zarr (apt-get install python3-zarr)")
    pytest.importorskip("numcodecs", reason="no numcodecs (apt-get install python3-numcodecs)")
    root = zarr.open_consolidated(str(path), mode="r")
    cols = {g: {n: a[:] for n, a in root[g].arrays()} for g, _ in root.groups()}
    attrs = {g: dict(root[g].attrs) for g, _ in root.groups()}
    tof = root["events/tof"] if "tof" in root["events"] else root["elapsed_time/ms"]
    storage = (tof.chunks[0], tof.compressor.cname, tof.compressor.shuffle)
    return cols, attrs, dict(root.attrs), storage


FORMATS = {
    "hdf5": (pkt64.to_hdf5, "run.h5", load_hdf5, "lzf", True),
    "zarr": (pkt64.to_zarr, "run.zarr", load_zarr, "zstd", 1),  # Blosc's byte shuffle
}


@pytest.fixture(params=list(FORMATS))
def fmt(request):
    return FORMATS[request.param]


@pytest.fixture
def pattern(tmp_path):
    path = tmp_path / "pattern.bin"
    pkt64.write(path, pkt64.test_pattern())
    return path


@pytest.fixture
def damaged(tmp_path):
    data = bytearray(pkt64.test_pattern())
    data[BAD_OFFSET + 3] |= 0x80
    path = tmp_path / "damaged.bin"
    path.write_bytes(bytes(data) + b"\1\2\3")
    return path


def pkt_cnt(cols):
    return np.cumsum(cols["pkt_cnt_delta"], dtype=np.uint64)


def only_names(folder):
    return sorted(os.listdir(folder))


@pytest.mark.parametrize("batch, chunk_rows", [(1 << 20, 1 << 18), (7, 64), (1000, 50)])
def test_the_pattern_reads_back_column_for_column(fmt, pattern, tmp_path, batch, chunk_rows):
    export, name, load, codec, shuffle = fmt
    out = tmp_path / name
    assert export(pattern, out, batch=batch, chunk_rows=chunk_rows) == pkt64.End("end_of_input", 1429, 0)
    cols, attrs, root, storage = load(out)
    events, tags = expected_pattern()
    assert sorted(cols) == ["elapsed_time", "events", "gaps", "horiz_bed_pos", "lost_event_tally"]
    assert attrs["events"]["rows"] == 1399 and len(cols["events"]["tof"]) == 1399
    assert pkt_cnt(cols["events"]).tolist() == [e["pkt_cnt"] for e in events]
    for n in pkt64.EVENT_FIELDS[1:]:
        assert cols["events"][n].dtype == pkt64.EVENT_DTYPE[n]
        assert cols["events"][n].tolist() == [e[n] for e in events], n
    for kind in TAG_KINDS:
        dtype = getattr(pkt64, kind.upper() + "_DTYPE")
        got = zip(pkt_cnt(cols[kind]).tolist(), *(cols[kind][n].tolist() for n in dtype.names[1:]))
        assert list(got) == tags[kind], kind
    # The pkt_cnt of the three tags of each group, as the pattern's table lists them.
    assert pkt_cnt(cols["elapsed_time"]).tolist() == [1, 44, 87, 223, 306, 389, 648, 907, 1422, 1427]
    assert cols["events"]["pkt_cnt_delta"].dtype == np.uint32
    assert all(len(c) == 0 for c in cols["gaps"].values()) and attrs["gaps"]["rows"] == 0
    assert root == dict(root, pkt64_export=1, pkt64_version=pkt64.__version__, source_path=str(pattern.resolve()),
                        source_size=11432, source_mtime_ns=os.stat(pattern).st_mtime_ns, on_sync_error="stop",
                        end_kind="end_of_input", end_pkt_cnt=1429, end_fragment=0, unrecognised=0, gaps=0, whole=True)
    assert "end_offset" not in root and "end_ew1" not in root
    # Chunks never longer than the file's packets, shuffled and compressed.
    assert storage == (min(chunk_rows, 1429), codec, shuffle)
    assert only_names(tmp_path) == sorted(["pattern.bin", name])


def test_a_damaged_file_with_recovery_and_without(fmt, damaged, tmp_path):
    export, name, load, _, _ = fmt
    words = np.frombuffer(damaged.read_bytes()[BAD_OFFSET:BAD_OFFSET + 8], "<u4").tolist()
    events, tags = expected_pattern()
    # Packet 1001 is lost: pkt_cnt goes on counting the in-sync packets.
    after = [dict(e, pkt_cnt=e["pkt_cnt"] - (e["pkt_cnt"] > 1001)) for e in events if e["pkt_cnt"] != 1001]

    assert export(damaged, tmp_path / name, on_sync_error="recover") == pkt64.End("end_of_input", 1428, 3)
    cols, _, root, _ = load(tmp_path / name)
    assert pkt_cnt(cols["events"]).tolist() == [e["pkt_cnt"] for e in after]
    assert cols["events"]["tof"].tolist() == [e["tof"] for e in after]
    assert pkt_cnt(cols["lost_event_tally"]).tolist()[-2:] == [1423, 1428]
    assert {n: c.tolist() for n, c in cols["gaps"].items()} == {
        "offset": [BAD_OFFSET], "bytes": [8], "pkt_cnt": [1000], "ew1": [words[0]], "ew2": [words[1]],
        "resynced": [True]}
    assert (root["on_sync_error"], root["end_kind"], root["end_pkt_cnt"], root["end_fragment"], root["gaps"],
            root["whole"], root["source_size"]) == ("recover", "end_of_input", 1428, 3, 1, False, 11435)

    stopped = tmp_path / ("stopped." + name.split(".")[1])
    assert export(damaged, stopped, batch=100) == pkt64.End("out_of_sync", 1000, 0, BAD_OFFSET, words)
    cols, _, root, _ = load(stopped)
    assert len(cols["events"]["tof"]) == 1000 - 24  # 8 tag groups come before packet 1001
    assert (root["end_kind"], root["end_pkt_cnt"], root["end_offset"], root["end_ew1"], root["end_ew2"],
            root["whole"]) == ("out_of_sync", 1000, BAD_OFFSET, words[0], words[1], False)


def test_a_delta_that_does_not_fit_widens_its_column_alone(fmt, pattern, tmp_path, monkeypatch):
    export, name, load, _, _ = fmt
    # uint8 in place of uint32: the tags' deltas reach 515, the events' 4.
    monkeypatch.setattr(pkt64.export, "_DELTA_DTYPE", np.dtype(np.uint8))
    export(pattern, tmp_path / name, batch=100, chunk_rows=4, fields=("pkt_cnt",))
    cols, _, _, _ = load(tmp_path / name)
    events, tags = expected_pattern()
    assert cols["events"]["pkt_cnt_delta"].dtype == np.uint8
    assert pkt_cnt(cols["events"]).tolist() == [e["pkt_cnt"] for e in events]
    for kind in TAG_KINDS:
        assert cols[kind]["pkt_cnt_delta"].dtype == np.uint64, kind
        assert pkt_cnt(cols[kind]).tolist() == [t[0] for t in tags[kind]], kind
        assert sorted(cols[kind]) == sorted(["pkt_cnt_delta"] + list(getattr(pkt64, kind.upper() + "_DTYPE").names[1:]))


def test_fields_and_results_in_memory(fmt, pattern, tmp_path):
    export, name, load, _, _ = fmt
    export(pattern, tmp_path / ("tof." + name), fields=("tof",))
    cols, attrs, _, _ = load(tmp_path / ("tof." + name))
    assert list(cols["events"]) == ["tof"] and attrs["events"]["rows"] == 1399

    export(pattern, tmp_path / name)
    whole = load(tmp_path / name)[0]
    for i, source in enumerate((pkt64.read(pattern), pkt64.read_columns(pattern))):
        out = tmp_path / ("%d.%s" % (i, name))
        assert export(source, out) == pkt64.End("end_of_input", 1429, 0)
        cols, _, root, _ = load(out)
        assert {g: {n: c.tolist() for n, c in cs.items()} for g, cs in cols.items()} == \
               {g: {n: c.tolist() for n, c in cs.items()} for g, cs in whole.items()}
        assert not any(k.startswith("source_") for k in root) and root["whole"]
    with pytest.raises(ValueError, match="for reading a file"):
        export(pkt64.read(pattern), tmp_path / "x" / name, fields=("tof",))


def test_the_target_is_complete_or_untouched(fmt, pattern, damaged, tmp_path):
    export, name, load, _, _ = fmt
    out = tmp_path / name
    # A failure half-way (the packet out of sync after 10 batches) leaves nothing.
    with pytest.raises(pkt64.SyncError):
        export(damaged, out, batch=100, chunk_rows=16, on_sync_error="raise")
    assert only_names(tmp_path) == ["damaged.bin", "pattern.bin"]

    export(damaged, out)
    mode = stat.S_IMODE(os.stat(out).st_mode)
    umask = os.umask(0)
    os.umask(umask)
    assert mode == (0o777 if out.is_dir() else 0o666) & ~umask
    with pytest.raises(FileExistsError):
        export(pattern, out)
    assert load(out)[2]["end_kind"] == "out_of_sync"
    export(pattern, out, overwrite=True)
    assert load(out)[2]["end_kind"] == "end_of_input"
    assert only_names(tmp_path) == sorted(["damaged.bin", "pattern.bin", name])

    folder = tmp_path / "folder"
    folder.mkdir()
    (folder / "keep").write_text("mine")
    with pytest.raises((FileExistsError, IsADirectoryError)):
        export(pattern, folder, overwrite=True)
    assert only_names(folder) == ["keep"]
    with pytest.raises(ValueError, match="is the source"):
        export(pattern, pattern, overwrite=True)
    assert pattern.read_bytes() == pkt64.test_pattern()
    with pytest.raises(FileNotFoundError):
        export(tmp_path / "missing.bin", tmp_path / ("missing." + name))
    with pytest.raises(FileNotFoundError):
        export(pattern, tmp_path / "no" / name)
    assert only_names(tmp_path) == sorted(["damaged.bin", "pattern.bin", name, "folder"])


def test_dask_and_pandas_read_the_columns_as_they_are(pattern, tmp_path):
    da = pytest.importorskip("dask.array", reason="no Dask (apt-get install python3-dask)")
    pd = pytest.importorskip("pandas", reason="no pandas (apt-get install python3-pandas)")
    pytest.importorskip("zarr", reason="no zarr (apt-get install python3-zarr)")
    pkt64.to_zarr(pattern, tmp_path / "run.zarr", chunk_rows=100)
    events, _ = expected_pattern()
    cnt = da.from_zarr(str(tmp_path / "run.zarr"), component="events/pkt_cnt_delta").cumsum(axis=0, dtype="u8")
    assert cnt.compute().tolist() == [e["pkt_cnt"] for e in events]
    cols, _, _, _ = load_zarr(tmp_path / "run.zarr")
    frame = pd.DataFrame(cols["events"]).assign(pkt_cnt=pkt_cnt(cols["events"])).set_index("pkt_cnt")
    assert frame.loc[1425:1426, "prompt"].tolist() == [False, True]


def test_the_python_tour_shows_what_it_prints(pattern, monkeypatch):
    import doctest
    import re

    from conftest import ROOT

    pytest.importorskip("h5py", reason="no h5py (apt-get install python3-h5py)")
    pytest.importorskip("zarr", reason="no zarr (apt-get install python3-zarr)")
    text = (ROOT / "doc" / "python.md").read_text()
    block = re.search(r"^## Export to HDF5 and zarr$.*?```python\n(.*?)```", text, re.S | re.M).group(1)
    parser = doctest.DocTestParser()
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    monkeypatch.chdir(pattern.parent)
    runner.run(parser.get_doctest(block, {}, "doc/python.md", None, 0))
    assert runner.failures == 0 and runner.tries == 5


def test_progress_on_standard_error_and_tqdm_asked_for_only_then(fmt, pattern, tmp_path, capsys, monkeypatch):
    export, name, load, _, _ = fmt
    pytest.importorskip("tqdm", reason="no tqdm (apt-get install python3-tqdm)")
    export(pattern, tmp_path / name, batch=100, progress=True)
    out, err = capsys.readouterr()
    assert out == "" and "pattern.bin:   0%" in err and "11.2k" in err
    assert load(tmp_path / name)[2]["end_pkt_cnt"] == 1429
    # Without tqdm: no bar, unless one is asked for, and then no work either.
    monkeypatch.setitem(sys.modules, "tqdm", None)
    export(pattern, tmp_path / ("2." + name))
    assert capsys.readouterr() == ("", "")
    with pytest.raises(ModuleNotFoundError, match="python3-tqdm"):
        export(pattern, tmp_path / ("3." + name), progress=True)
    assert only_names(tmp_path) == sorted(["pattern.bin", name, "2." + name])
