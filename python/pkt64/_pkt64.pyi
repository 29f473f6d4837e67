# Types of the compiled core; the documented API is pkt64 itself.
from typing import Any, Optional, TypedDict

import numpy as np

EVENT_DTYPE: np.dtype
ELAPSED_TIME_DTYPE: np.dtype
HORIZ_BED_POS_DTYPE: np.dtype
LOST_EVENT_TALLY_DTYPE: np.dtype
PACKET_DTYPE: np.dtype
RESYNC_PACKETS: int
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

class _Scan(TypedDict):
    end: _End
    gaps: list[_Gap]
    segments: list[tuple[int, int, int]]

class _ChunkScan(TypedDict):
    packets: int
    end: Optional[_End]

def read_file(name: bytes, path: object, events: np.dtype, threads: int, recover: bool) -> _Parts: ...
def read_file_columns(name: bytes, path: object, events: np.dtype, threads: int, recover: bool) -> _Parts: ...

class FileReader:
    def __init__(
        self, name: bytes, path: object, events: np.dtype, threads: int, recover: bool, columns: bool = False
    ) -> None: ...
    def read(self, batch: int) -> Optional[_Parts]: ...
    def close(self) -> None: ...

def decode_bytes(data: memoryview, events: np.dtype, threads: int, recover: bool) -> _Parts: ...
def decode_bytes_columns(data: memoryview, fields: list[str], threads: int, recover: bool) -> _Parts: ...
def file_size(name: bytes, path: object) -> int: ...
def scan_file(name: bytes, path: object, threads: int, recover: bool) -> _Scan: ...
def scan_chunk(name: bytes, path: object, offset: int, length: int) -> _ChunkScan: ...
def decode_chunk_columns(name: bytes, path: object, offset: int, length: int, base: int, fields: list[str]) -> _Parts: ...
def encode_events(
    ax: np.ndarray,
    bx: np.ndarray,
    xe: np.ndarray,
    ay: np.ndarray,
    by: np.ndarray,
    ae: np.ndarray,
    be: np.ndarray,
    tof: np.ndarray,
    prompt: np.ndarray,
) -> np.ndarray: ...
def encode_elapsed_time(ms: np.ndarray) -> np.ndarray: ...
def encode_horiz_bed_pos(hbp: np.ndarray) -> np.ndarray: ...
def encode_lost_event_tally(lost: np.ndarray) -> np.ndarray: ...
def test_pattern() -> bytes: ...
