# Types of the compiled core; the documented API is pkt64 itself.
from typing import Optional, Union

import numpy as np

EVENT_DTYPE: np.dtype
ELAPSED_TIME_DTYPE: np.dtype
HORIZ_BED_POS_DTYPE: np.dtype
LOST_EVENT_TALLY_DTYPE: np.dtype
PACKET_DTYPE: np.dtype
STEP_PACKETS: int

_End = Union[tuple[str, int, int], tuple[str, int, int, int, int]]
_Parts = tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, int, Optional[_End]]

def read_file(name: bytes, path: object) -> _Parts: ...

class FileReader:
    def __init__(self, name: bytes, path: object) -> None: ...
    def read(self, batch: int) -> Optional[_Parts]: ...
    def close(self) -> None: ...

def decode_bytes(data: memoryview) -> _Parts: ...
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
