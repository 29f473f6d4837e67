"""Progress bars for the long calls: tqdm's, on standard error, imported
only when a bar is asked for (Debian's python3-tqdm)."""

import os
import sys
from typing import Any, Iterator, Optional


class Bar:
    """A bar of bytes read, or nothing at all: the calls that take
    progress= use it the same way whether one was asked for or not."""

    def __init__(self, total: Optional[int], desc: str, enabled: bool):
        self._bar: Any = None
        if enabled:
            self._bar = tqdm()(total=total, desc=desc, unit="B", unit_scale=True, unit_divisor=1024,
                               file=sys.stderr, dynamic_ncols=True, leave=False)

    def advance(self, n: int) -> None:
        """n more bytes read (never beyond the total, if there is one)."""
        if self._bar is not None:
            if self._bar.total is not None:
                n = max(0, min(n, self._bar.total - self._bar.n))
            self._bar.update(n)

    def finish(self) -> None:
        """Everything read: the bar at its total, then gone."""
        if self._bar is not None:
            if self._bar.total is not None:
                self._bar.update(self._bar.total - self._bar.n)
            self._bar.close()
            self._bar = None

    def close(self) -> None:
        """Takes the bar away where it stands (after an error)."""
        if self._bar is not None:
            self._bar.close()
            self._bar = None


def tqdm() -> Any:
    """tqdm.tqdm, or ModuleNotFoundError saying which package has it."""
    try:
        import tqdm as module
    except ModuleNotFoundError as e:
        raise ModuleNotFoundError("progress=True needs tqdm (apt-get install python3-tqdm)", name="tqdm") from e
    return module.tqdm


def file_size(path: Any) -> Optional[int]:
    """The size of a regular file, the total of its bar; None for a pipe or a
    device, whose bar counts bytes without a total."""
    try:
        st = os.stat(path)
    except (OSError, TypeError, ValueError):
        return None
    import stat

    return st.st_size if stat.S_ISREG(st.st_mode) else None


def track(batches: Iterator[Any], bar: Bar, batch: int) -> Iterator[Any]:
    """iter_read's batches, the bar moved on by each: every batch but the last
    covers `batch` in-sync packets, 8 bytes each; the last takes the bar to
    the file's size. Closing it closes the batches too."""
    try:
        for b in batches:
            if b.end is None:
                bar.advance(8 * batch)
            yield b
        bar.finish()
    finally:
        bar.close()
        close = getattr(batches, "close", None)
        if close is not None:
            close()
