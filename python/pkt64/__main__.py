"""python -m pkt64 (the console command pkt64, when pip installs the
package): a short summary of packet files, and their export to HDF5 or zarr.

    python -m pkt64 info FILE...
    python -m pkt64 export FILE OUT.h5      (or OUT.zarr)

`info` prints a line for each file: its events, its tags of each kind, how
it ends and whether it is whole (read to its end, no fragment, no gap). A
regular file is read on after a packet out of sync, as pkt64info reads it,
and the line says how many gaps were skipped and how many bytes they hold;
a pipe or a device is read as a stream, up to its first packet out of
sync. Exit status: 0 when every file is whole, 1 when one is not or cannot
be read, 2 for a usage error.

`export` writes FILE's columns to OUT, HDF5 for a name ending in .h5,
.hdf5, .he5 or .hdf, zarr for .zarr (or as --format says), through
pkt64.to_hdf5 or pkt64.to_zarr; it stops at the first packet out of sync
unless --recover is given. Exit status: 0 when OUT was written, 1 when it
was not, 2 for a usage error.

Both show a bar of the bytes read on standard error when it is a terminal
(tqdm, Debian's python3-tqdm), --progress whatever it is, --no-progress
never.
"""

import argparse
import os
import stat
import sys
from typing import Callable, Iterator, Literal, Optional, Sequence

from . import EVENT_FIELDS, MAX_THREADS, End, Gap, Result, __version__, _progress, iter_read

#: Packets a batch, as iter_read's default: the bar moves on by 8 MiB.
_BATCH = 1 << 20
_SUFFIXES = {".h5": "hdf5", ".hdf5": "hdf5", ".he5": "hdf5", ".hdf": "hdf5", ".zarr": "zarr"}
# The tag kinds as the summary names them, as pkt64info does.
_TAG_NAMES = (("elapsed_time", "elapsed time"), ("horiz_bed_pos", "bed position"),
              ("lost_event_tally", "lost tally"))


def _plural(n: int, word: str) -> str:
    return "%d %s%s" % (n, word, "" if n == 1 else "s")


def _is_regular(path: str) -> bool:
    return stat.S_ISREG(os.stat(path).st_mode)


def _threads(text: str) -> int:
    try:
        n = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("not a number: %r" % text) from None
    if not 1 <= n <= MAX_THREADS:
        raise argparse.ArgumentTypeError("from 1 to %d, not %d" % (MAX_THREADS, n))
    return n


def _fields(text: str) -> tuple[str, ...]:
    names = tuple(n for n in text.split(",") if n)
    unknown = [n for n in names if n not in EVENT_FIELDS]
    if unknown:
        raise argparse.ArgumentTypeError("no such event field: %s (the fields: %s)"
                                         % (", ".join(unknown), ",".join(EVENT_FIELDS)))
    return names


def _end_text(end: End, gaps: Sequence[Gap]) -> str:
    if end.kind == "out_of_sync":
        assert end.offset is not None and end.words is not None
        text = "out of sync after %s, at byte %d: ew1 %x ew2 %x" % (
            _plural(end.pkt_cnt, "packet"), end.offset, end.words[0], end.words[1])
    else:
        text = "end of input after %s" % _plural(end.pkt_cnt, "packet")
        if end.fragment:
            text += ", a fragment of %s dropped" % _plural(end.fragment, "byte")
    if gaps:
        text += "; %s, %s lost" % (_plural(len(gaps), "gap"), _plural(sum(g.bytes for g in gaps), "byte"))
    return text


def _whole(end: Optional[End], gaps: Sequence[Gap]) -> bool:
    return end is not None and end.kind == "end_of_input" and end.fragment == 0 and not gaps


def _summary(path: str, batches: Iterator[Result]) -> tuple[str, bool]:
    """The file's line, and whether it is whole."""
    events, unrecognised = 0, 0
    tags = dict.fromkeys((k for k, _ in _TAG_NAMES), 0)
    end: Optional[End] = None
    gaps: list[Gap] = []
    for b in batches:
        events += len(b.events)
        for k in tags:
            tags[k] += len(getattr(b, k))
        unrecognised += b.unrecognised
        end, gaps = b.end, list(b.gaps)
    assert end is not None  # the last batch has one
    kinds = ", ".join("%d %s" % (tags[k], name) for k, name in _TAG_NAMES)
    whole = _whole(end, gaps)
    line = "%s: %s; tags: %s, %d unrecognised; %s; %s" % (
        path, _plural(events, "event"), kinds, unrecognised, _end_text(end, gaps), "whole" if whole else "not whole")
    return line, whole


def _error(path: str, e: BaseException) -> None:
    if isinstance(e, OSError) and e.strerror:
        why = e.strerror
    else:
        why = str(e)
    print("pkt64: %s: %s" % (path, why), file=sys.stderr)


def _info(args: argparse.Namespace) -> int:
    status = 0
    for path in args.files:
        try:
            on: Literal["recover", "stop"] = "recover" if _is_regular(path) else "stop"
            batches: Iterator[Result] = iter_read(path, _BATCH, on_sync_error=on, threads=args.threads, fields=(),
                                                  allow_compressed=args.any)
            if args.progress:
                size = os.stat(path).st_size if on == "recover" else None
                batches = _progress.track(batches, _progress.Bar(size, path, True), _BATCH)
            try:
                line, whole = _summary(path, batches)
            finally:
                batches.close()  # type: ignore[attr-defined]
        except (OSError, ValueError) as e:
            if isinstance(e, ValueError):  # a compressed file: the command line's word for reading it anyway
                e = ValueError(str(e).replace("allow_compressed=True", "--any"))
            _error(path, e)
            status = 1
            continue
        print(line, flush=True)
        if not whole:
            status = 1
    return status


def _export(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    from .export import to_hdf5, to_zarr

    fmt = args.format
    if fmt is None:
        fmt = _SUFFIXES.get(os.path.splitext(args.out.rstrip("/"))[1].lower())
        if fmt is None:
            parser.error("export: %s: no format for this name (.h5, .hdf5, .he5, .hdf or .zarr, or --format)"
                         % args.out)
    export: Callable[..., Optional[End]] = to_zarr
    if fmt == "hdf5":
        export = to_hdf5
    try:
        end = export(args.file, args.out, on_sync_error="recover" if args.recover else "stop", fields=args.fields,
                     threads=args.threads, overwrite=args.overwrite, progress=args.progress)
    except (OSError, ValueError, ImportError) as e:
        name = getattr(e, "filename", None)
        if isinstance(e, FileExistsError) and name == args.out and not args.overwrite:
            print("pkt64: %s: exists; not overwritten (--overwrite replaces it)" % args.out, file=sys.stderr)
        else:
            _error(os.fsdecode(name) if name is not None else args.file, e)
        return 1
    if end is not None and end.kind == "out_of_sync":
        print("pkt64: %s: %s; the packets before it exported to %s (--recover reads on after it)"
              % (args.file, _end_text(end, ()), args.out), file=sys.stderr)
    return 0


def _wants_progress(asked: Optional[bool]) -> bool:
    """--progress: a bar; --no-progress: none; neither: a bar when standard
    error is a terminal and tqdm is there."""
    if asked is not None:
        if asked:
            _progress.tqdm()
        return asked
    if not sys.stderr.isatty():
        return False
    try:
        _progress.tqdm()
    except ModuleNotFoundError:
        return False
    return True


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="pkt64" if os.path.basename(sys.argv[0]) == "pkt64" else "python -m pkt64",
        description="A summary of packet files, and their export to HDF5 or zarr.")
    parser.add_argument("--version", action="version", version="pkt64 " + __version__)
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True

    def common(command: argparse.ArgumentParser) -> None:
        command.add_argument("--threads", type=_threads, metavar="N",
                             help="decode on N threads (default: as many as help)")
        command.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                             help="a bar of the bytes read on standard error (default: when it is a terminal)")

    info = commands.add_parser(
        "info", help="a line for each file: events, tags, end, whole or not",
        description="A line for each file: its events, its tags of each kind, how it ends and whether it is whole. "
                    "Exit status: 0 when every file is whole, 1 when one is not or cannot be read.")
    info.add_argument("files", nargs="+", metavar="FILE")
    info.add_argument("--any", action="store_true",
                      help="read a file that looks compressed as packets all the same")
    common(info)

    export = commands.add_parser(
        "export", help="FILE's columns to an HDF5 file or a zarr store",
        description="FILE's events and tags to OUT: HDF5 for .h5, .hdf5, .he5 or .hdf, zarr for .zarr. "
                    "Exit status: 0 when OUT was written, 1 when it was not.")
    export.add_argument("file", metavar="FILE")
    export.add_argument("out", metavar="OUT")
    export.add_argument("--format", choices=("hdf5", "zarr"), help="the format, whatever OUT's name")
    export.add_argument("--recover", action="store_true", help="read on after a packet out of sync")
    export.add_argument("--fields", type=_fields, metavar="F,F...",
                        help="the event fields to export (default: all; pkt_cnt among them for pkt_cnt_delta)")
    export.add_argument("--overwrite", action="store_true", help="replace OUT if it exists")
    common(export)
    return parser


def main(argv: Optional[Sequence[str]] = None) -> int:
    """The command line, python -m pkt64 COMMAND ...

    Parameters
    ----------
    argv : sequence of str, optional
        The arguments after the command's name (default: sys.argv[1:]).

    Returns
    -------
    int
        The exit status: 0, or 1 for a file not whole or not read, or an
        output not written.

    Raises
    ------
    SystemExit
        With status 2 for a usage error, 0 after --help or --version.
    """
    parser = _parser()
    args = parser.parse_args(argv)
    try:
        args.progress = _wants_progress(args.progress)
    except ModuleNotFoundError:
        print("pkt64: --progress needs tqdm (apt-get install python3-tqdm)", file=sys.stderr)
        return 1
    try:
        if args.command == "info":
            return _info(args)
        return _export(args, parser)
    except KeyboardInterrupt:
        return 130
    except BrokenPipeError:
        # A reader that left (| head): no more to say, and nothing to flush.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 1


if __name__ == "__main__":
    sys.exit(main())
