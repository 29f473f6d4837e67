"""The checks of the public functions' arguments, shared by pkt64 and
pkt64.dask: each takes a parameter's value as the caller gave it and gives
it back in the form the compiled module takes, or raises TypeError or
ValueError naming the parameter as the public function spells it. The
module's own checks then never see a value it would refuse in its own
words."""

import io
import operator
import os
from typing import Any, Optional, Sequence

import numpy as np

from . import _pkt64

#: The event fields a result can keep, in EVENT_DTYPE's order.
EVENT_FIELDS: tuple[str, ...] = _pkt64.EVENT_DTYPE.names or ()

#: The fields an event has only when asked for: the ms of the last
#: elapsed-time tag before it and the hbp_se of the last bed-position tag
#: before it, int32 each; NO_MS (-1) and NO_HBP (-2**31) before the first.
TIME_FIELDS: tuple[str, ...] = ("ms", "hbp_se")
NO_MS = -1
NO_HBP = -(2**31)

#: The most threads a call takes. A fixed number, not one derived from the
#: processors: a call that works on one machine then works on any, pinned
#: to one core or not; the decoder starts no more threads than it has
#: slices of work, whatever the number asked for.
MAX_THREADS = 1024


def integer(name: str, value: Any) -> int:
    """An int of any integral type (int, numpy's integers, anything with
    __index__), never a bool: True is no count."""
    if isinstance(value, (bool, np.bool_)):
        raise TypeError("%s must be an int, not bool" % name)
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError("%s must be an int, not %s" % (name, type(value).__name__)) from None


def window(name: str, value: Any) -> tuple[int, int]:
    """A window (start, end): two ints, half-open, as ms= and packets= take."""
    try:
        start, end = value
    except (TypeError, ValueError):
        raise TypeError("%s must be a pair (start, end), not %r" % (name, value)) from None
    start, end = integer(name, start), integer(name, end)
    if not (-(2**63) <= start < 2**63 and -(2**63) <= end < 2**63):
        raise ValueError("%s must lie within 64-bit integers" % name)
    return max(start, 0) if name == "packets" else start, max(end, 0) if name == "packets" else end


def count(name: str, value: Any) -> int:
    """A count of packets of at least 1 (batch, chunk_packets)."""
    n = integer(name, value)
    if n < 1:
        raise ValueError("%s must be at least 1, not %d" % (name, n))
    return n


def threads(value: Any) -> int:
    """`threads`: None (0 to the module: as many as help) or 1 to
    MAX_THREADS."""
    if value is None:
        return 0
    n = integer("threads", value)
    if not 1 <= n <= MAX_THREADS:
        raise ValueError("threads must be from 1 to %d or None, not %d" % (MAX_THREADS, n))
    return n


def flag(name: str, value: Any) -> bool:
    """True or False (numpy's bool too); no other value stands for one."""
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError("%s must be True or False, not %s" % (name, type(value).__name__))
    return bool(value)


def choice(name: str, value: Any, choices: Sequence[str]) -> str:
    """One of a few words (layout=, kind=)."""
    if not isinstance(value, str) or value not in choices:
        raise ValueError("%s must be %s, not %r" % (name, " or ".join('"%s"' % c for c in choices), value))
    return value


def file_name(path: Any) -> bytes:
    """A file name as the system takes it: os.fsencode's bytes, which hold
    no null byte."""
    name = os.fsencode(path)
    if b"\0" in name:
        raise ValueError("embedded null byte")
    return name


def events_dtype(fields: Optional[Sequence[str]]) -> "np.dtype[Any]":
    """The records' dtype for `fields`: the named event fields, packed, in
    the order given, each of EVENT_DTYPE's type; all of them for None."""
    if fields is None:
        return _pkt64.EVENT_DTYPE
    if isinstance(fields, str):
        fields = (fields,)
    try:
        names = list(fields)
    except TypeError:
        raise TypeError("fields must be a sequence of field names or None, not %s"
                        % type(fields).__name__) from None
    strange = [n for n in names if not isinstance(n, str)]
    if strange:
        raise TypeError("fields must name fields by str, not %s" % type(strange[0]).__name__)
    unknown = [n for n in names if n not in EVENT_FIELDS and n not in TIME_FIELDS]
    if unknown:
        raise ValueError("no such event field: %s" % ", ".join(unknown))
    if len(set(names)) != len(names):
        raise ValueError("a field is named twice in fields")
    return np.dtype([(n, np.dtype("<i4") if n in TIME_FIELDS else _pkt64.EVENT_DTYPE[n]) for n in names])


def field_names(fields: Optional[Sequence[str]]) -> list[str]:
    """The event fields of `fields`, checked, as a list of names."""
    return list(events_dtype(fields).names or ())


#: What a packet out of sync does (on_sync_error=): "stop" ends the result
#: before it, "raise" raises SyncError, "recover" reads on after it.
SYNC_ERRORS = ("stop", "raise", "recover")


def sync_error(on_sync_error: Any, strict: Any, recover: Any) -> str:
    """on_sync_error=, with its older spellings strict=True ("raise") and
    recover=True ("recover"); strict=True comes first, as it always did.
    Beside another on_sync_error than "stop", the default, they must agree
    with it."""
    on = choice("on_sync_error", on_sync_error, SYNC_ERRORS)
    strict, recover = flag("strict", strict), flag("recover", recover)
    old = "raise" if strict else "recover" if recover else None
    if old is None:
        return on
    if on not in ("stop", old):
        raise ValueError("on_sync_error=%r and %s=True disagree" % (on, "strict" if strict else "recover"))
    return old


def binary_file(source: Any) -> None:
    """Checks that `source`, which is no path, is a binary file object:
    anything with a read or readinto method, not in text mode."""
    if not (hasattr(source, "readinto") or hasattr(source, "read")):
        raise TypeError("expected str, bytes, os.PathLike object or a binary file object, not %s"
                        % type(source).__name__)
    if isinstance(source, io.TextIOBase):
        raise TypeError("a file object must be binary, not text: open it with \"rb\"")


def object_name(source: Any) -> Any:
    """The name a file object's errors give it: its name attribute, else
    its repr."""
    name = getattr(source, "name", None)
    return name if isinstance(name, (str, bytes)) else repr(source)


#: Where Python itself decompresses a compressor's files: its module's open.
_OPENERS = {"gzip": "gzip.open", "xz": "lzma.open", "bzip2": "bz2.open"}


def compressed(what: Any, found: Optional[tuple[str, str]], regular: bool) -> None:
    """Raises the ValueError of a compressed input (`found`: its format and
    the command that decompresses it, None for a packet file), named `what`,
    and says how to read it: through a decompressing file object, through
    the command's pipe, or as packets with allow_compressed=True."""
    if found is None:
        return
    fmt, command = found
    name = os.fsdecode(what) if isinstance(what, (str, bytes, os.PathLike)) else str(what)
    opener = _OPENERS.get(fmt)
    if regular and opener is not None:
        how = "read it through a decompressing file object, as pkt64.read(%s(%r, \"rb\"))" % (opener, name)
    elif regular:
        how = ("read the output of %s %s through a pipe, as pkt64.read(subprocess.Popen([%s, %r], "
               "stdout=subprocess.PIPE).stdout)" % (command, name, ", ".join(repr(w) for w in command.split()), name))
    elif opener is not None:
        how = "read it through %s, or through a decompressing file object such as %s(f)" % (command, opener)
    else:
        how = "read it through %s" % command
    raise ValueError("%r is compressed by %s, not a packet %s; %s, or as packets with allow_compressed=True"
                     % (name, fmt, "file" if regular else "stream", how))


def compressed_bytes(found: Optional[tuple[str, str]]) -> None:
    """Raises the ValueError of bytes that are a compressed file."""
    if found is None:
        return
    module = {"gzip": "gzip.decompress", "xz": "lzma.decompress", "bzip2": "bz2.decompress"}.get(found[0])
    how = "decompress them first (%s(data))" % module if module else "decompress them first (%s)" % found[1]
    raise ValueError("the data are compressed by %s, not packets; %s, or decode them as packets with "
                     "allow_compressed=True" % (found[0], how))


def seconds(name: str, value: Any) -> Optional[float]:
    """A time in seconds, at least 0, or None (max_wait=)."""
    if value is None:
        return None
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise TypeError("%s must be a number of seconds or None, not %s" % (name, type(value).__name__))
    t = float(value)
    if not 0 <= t < 1e9:
        raise ValueError("%s must be from 0 to 1e9 seconds, not %r" % (name, value))
    return t
