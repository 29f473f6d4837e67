# Types of the compiled core; the documented API is pkt64 itself.
from typing import Any, Callable, Optional, TypedDict, Union

import numpy as np
from numpy.typing import NDArray

EVENT_DTYPE: np.dtype[Any]
ELAPSED_TIME_DTYPE: np.dtype[Any]
HORIZ_BED_POS_DTYPE: np.dtype[Any]
LOST_EVENT_TALLY_DTYPE: np.dtype[Any]
PACKET_DTYPE: np.dtype[Any]
RESYNC_PACKETS: int
DEFAULT_CHECKPOINT_PACKETS: int
INPUT_CHANGED: int

class _End(TypedDict, total=False):
    kind: str
    count: int
    fragment: int
    offset: int
    words: tuple[int, int]

class _Gap(TypedDict):
    offset: int
    length: int
    count: int
    words: tuple[int, int]
    resynced: bool

class _Parts(TypedDict, total=False):
    # Structured arrays (records) or dicts of arrays (columns).
    events: Any
    events_count: int  # columns only: the events, whichever fields are kept
    elapsed_time: Any
    horiz_bed_pos: Any
    lost_event_tally: Any
    unrecognised: int
    end: Optional[_End]
    gaps: Optional[list[_Gap]]
    compressed: tuple[str, str]  # a stream that starts as a compressed file: (format, command)
    undecided: bool  # a stream that may yet turn out compressed, within its first 16 packets

class _Scan(TypedDict):
    end: _End
    gaps: list[_Gap]
    segments: list[tuple[int, int, int]]

class _ChunkScan(TypedDict, total=False):
    packets: int
    end: Optional[_End]
    time: tuple[int, int]
    first_ms: Optional[tuple[int, int]]
    ms_bounds: Optional[tuple[int, int]]
    decreases: bool

class _IndexScan(TypedDict):
    end: Optional[_End]
    segments: list[tuple[int, int, int]]
    slices: list[tuple[int, int, int, int, int, int, int]]

def read_file(name: bytes, path: object, events: np.dtype[Any], threads: int, recover: bool,
              out: Optional[tuple[Any, ...]] = None) -> _Parts: ...
def read_file_columns(name: bytes, path: object, events: np.dtype[Any], threads: int, recover: bool,
                      out: Optional[tuple[Any, ...]] = None) -> _Parts: ...

class FileReader:
    def __init__(
        self,
        name: bytes,
        path: object,
        events: np.dtype[Any],
        threads: int,
        recover: bool,
        columns: bool = False,
        max_wait: Optional[float] = None,
        ms: Optional[tuple[int, int]] = None,
        packets: Optional[tuple[int, int]] = None,
        reuse: bool = False,
    ) -> None: ...
    @staticmethod
    def of_object(
        obj: object,
        path: object,
        events: np.dtype[Any],
        columns: bool = False,
        max_wait: Optional[float] = None,
        ms: Optional[tuple[int, int]] = None,
        packets: Optional[tuple[int, int]] = None,
        reuse: bool = False,
    ) -> FileReader: ...
    def read(self, batch: int) -> Optional[_Parts]: ...
    def close(self) -> None: ...

def read_object(obj: object, path: object, events: np.dtype[Any], columns: bool,
                ms: Optional[tuple[int, int]] = None, packets: Optional[tuple[int, int]] = None) -> _Parts: ...
def read_stream_window(name: bytes, path: object, events: np.dtype[Any], columns: bool,
                       ms: Optional[tuple[int, int]] = None, packets: Optional[tuple[int, int]] = None) -> _Parts: ...
def file_compression(name: bytes) -> Optional[tuple[str, str]]: ...
def bytes_compression(data: memoryview) -> Optional[tuple[str, str]]: ...
def decode_bytes(data: memoryview, events: np.dtype[Any], threads: int, recover: bool,
                 out: Optional[tuple[Any, ...]] = None) -> _Parts: ...
def decode_bytes_columns(data: Union[bytes, memoryview], fields: list[str], threads: int, recover: bool,
                         out: Optional[tuple[Any, ...]] = None) -> _Parts: ...
def read_file_window(name: bytes, path: object, fields: list[str], threads: int, recover: bool, t0: int,
                     t1: int, records: Optional[np.dtype[Any]]) -> _Parts: ...
def read_file_range(name: bytes, path: object, fields: list[str], threads: int, recover: bool, first: int,
                    count: int, records: Optional[np.dtype[Any]]) -> _Parts: ...
def decode_bytes_window(data: memoryview, fields: list[str], threads: int, recover: bool, t0: int,
                        t1: int, records: Optional[np.dtype[Any]]) -> _Parts: ...
def decode_bytes_range(data: memoryview, fields: list[str], threads: int, recover: bool, first: int,
                       count: int, records: Optional[np.dtype[Any]]) -> _Parts: ...
def index_file(name: bytes, path: object, out: bytes, threads: int, checkpoint_packets: int) -> None: ...
def file_size(name: bytes, path: object) -> int: ...
def scan_file(name: bytes, path: object, threads: int, recover: bool) -> _Scan: ...
def scan_chunk(name: bytes, path: object, offset: int, length: int, time: bool) -> _ChunkScan: ...
def decode_chunk_columns(name: bytes, path: object, offset: int, length: int, base: int, fields: list[str],
                         time: tuple[int, int], head: bool) -> _Parts: ...
def index_scan(name: bytes, path: object, recover: bool) -> Optional[_IndexScan]: ...
def encode_events(
    ax: NDArray[Any],
    bx: NDArray[Any],
    xe: NDArray[Any],
    ay: NDArray[Any],
    by: NDArray[Any],
    ae: NDArray[Any],
    be: NDArray[Any],
    tof: NDArray[Any],
    prompt: NDArray[Any],
) -> NDArray[Any]: ...
def encode_elapsed_time(ms: NDArray[Any]) -> NDArray[Any]: ...
def encode_horiz_bed_pos(hbp: NDArray[Any]) -> NDArray[Any]: ...
def encode_lost_event_tally(lost: NDArray[Any]) -> NDArray[Any]: ...
def test_pattern() -> bytes: ...

class _FrameFields(TypedDict):
    start_ms: int
    end_ms: int
    packets: int
    events: int
    prompt: int
    lost_tallies: int
    lost: int
    bed_tags: int
    hbp_se: int
    rate: float
    corrected_rate: float

class _FrameParts(TypedDict):
    rows: dict[str, NDArray[Any]]
    untimed: _FrameFields
    outside: _FrameFields
    end: Optional[_End]
    gaps: list[_Gap]

def frames_file(name: bytes, path: object, threads: int, recover: bool, width_ms: int, origin_ms: int,
                edges: list[int]) -> _FrameParts: ...

def set_progress(sink: Optional[Callable[[str, int], None]]) -> None: ...
