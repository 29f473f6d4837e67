"""Progress bars for the long calls: tqdm's, on standard error, imported
only when a bar is asked for (Debian's python3-tqdm)."""

import contextlib
import os
import sys
from typing import Any, Iterator, Optional

from . import _pkt64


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

    def describe(self, desc: str) -> None:
        """The bar's name from now on."""
        if self._bar is not None:
            self._bar.set_description_str(desc)

    def restart(self, desc: str) -> None:
        """Back to 0 of the same total, its clock too, named `desc`: the
        next pass (the last one shown where it ended first)."""
        if self._bar is not None:
            self._bar.refresh()
            self._bar.set_description_str(desc, refresh=False)
            self._bar.reset(total=self._bar.total)

    def finish(self) -> None:
        """Everything read: the bar at its total, then gone."""
        if self._bar is not None:
            if self._bar.total is not None:
                self._bar.update(self._bar.total - self._bar.n)
                self._bar.refresh()  # shown at its end, however soon after the last update
            self._bar.close()
            self._bar = None

    def close(self) -> None:
        """Takes the bar away where it stands (after an error)."""
        if self._bar is not None:
            self._bar.close()
            self._bar = None


class Passes:
    """The bar of a call's passes over a regular file (a pipe, read as a
    stream, has none): the file's bytes that the pass has done, the pass
    named after the file ("run.bin: scan", then "run.bin: decode"), the bar
    begun again at each pass."""

    def __init__(self, total: Optional[int], name: str):
        self._name = name
        self._stage: Optional[str] = None
        self._done = 0
        self.bar = Bar(total, name, total is not None)

    def report(self, stage: str, done: int) -> None:
        """The module's sink: `done` bytes of the pass `stage` so far."""
        if stage != self._stage:
            desc = "%s: %s" % (self._name, stage)
            if self._stage is None:
                self.bar.describe(desc)
            else:
                self.bar.restart(desc)
            self._stage, self._done = stage, 0
        self.bar.advance(done - self._done)
        self._done = done


@contextlib.contextmanager
def shown(path: Any, enabled: bool) -> Iterator[None]:
    """The passes of the calls made within on this thread, on a bar on
    standard error when `enabled`: ended at its total when the block ends,
    and taken away however it ends. tqdm is imported first, before any work
    (ModuleNotFoundError if it is missing)."""
    if not enabled:
        yield
        return
    tqdm()
    passes = Passes(file_size(path), os.path.basename(os.fsdecode(path)))
    _pkt64.set_progress(passes.report)
    try:
        yield
        passes.bar.finish()
    finally:
        _pkt64.set_progress(None)
        passes.bar.close()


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
