"""Arguments are checked at the public functions, in their own words: a
wrong type is a TypeError, a value out of range a ValueError, each naming
the parameter, never the compiled module's signature."""

import errno
import os
import subprocess
import sys

import numpy as np
import pytest

import pkt64

DATA = pkt64.test_pattern()


@pytest.fixture(scope="module")
def path(tmp_path_factory):
    p = tmp_path_factory.mktemp("args") / "pattern.bin"
    p.write_bytes(DATA)
    return p


# Every public reader, each taking the keyword given.
READERS = {
    "read": lambda p, **kw: pkt64.read(p, **kw),
    "read_columns": lambda p, **kw: pkt64.read_columns(p, **kw),
    "iter_read": lambda p, **kw: list(pkt64.iter_read(p, **kw)),
    "decode": lambda p, **kw: pkt64.decode(DATA, **kw),
    "decode columns": lambda p, **kw: pkt64.decode(DATA, layout="columns", **kw),
}

# (keyword, value, exception, the message's start)
REFUSED = [
    ("threads", "2", TypeError, "threads must be an int, not str"),
    ("threads", 1.5, TypeError, "threads must be an int, not float"),
    ("threads", True, TypeError, "threads must be an int, not bool"),
    ("threads", np.bool_(True), TypeError, "threads must be an int, not bool"),
    ("threads", 0, ValueError, "threads must be from 1 to 1024 or None, not 0"),
    ("threads", 1025, ValueError, "threads must be from 1 to 1024 or None, not 1025"),
    ("threads", 2**32, ValueError, "threads must be from 1 to 1024 or None, not 4294967296"),
    ("strict", "no", TypeError, "strict must be True or False, not str"),
    ("strict", 1, TypeError, "strict must be True or False, not int"),
    ("recover", "yes", TypeError, "recover must be True or False, not str"),
    ("fields", 3, TypeError, "fields must be a sequence of field names or None, not int"),
    ("fields", ("tof", 1), TypeError, "fields must name fields by str, not int"),
]


@pytest.mark.parametrize("reader", sorted(READERS))
@pytest.mark.parametrize("keyword,value,error,message", REFUSED, ids=["%s=%r" % c[:2] for c in REFUSED])
def test_every_reader_refuses_a_bad_argument_by_its_name(path, reader, keyword, value, error, message):
    with pytest.raises(error) as e:
        READERS[reader](path, **{keyword: value})
    assert type(e.value) is error and str(e.value) == message


# (keyword, value): values of every integral type and bool type taken.
TAKEN = [("threads", np.int64(4)), ("threads", np.uint8(1)), ("threads", 1024), ("threads", None),
         ("strict", np.bool_(False)), ("recover", np.bool_(True))]


@pytest.mark.parametrize("reader", sorted(READERS))
@pytest.mark.parametrize("keyword,value", TAKEN, ids=["%s=%r" % c for c in TAKEN])
def test_every_reader_takes_any_integer_and_numpys_bool(path, reader, keyword, value):
    got = READERS[reader](path, **{keyword: value})
    end = got[-1].end if isinstance(got, list) else got.end
    assert end == pkt64.End("end_of_input", 1429, 0)


# (batch, exception or None, message, batches of the 1429 packets)
BATCHES = [
    (1.5, TypeError, "batch must be an int, not float", None),
    (True, TypeError, "batch must be an int, not bool", None),
    ("7", TypeError, "batch must be an int, not str", None),
    (0, ValueError, "batch must be at least 1, not 0", None),
    (-5, ValueError, "batch must be at least 1, not -5", None),
    (np.int32(500), None, None, 3),
    (2**64, None, None, 1),
    (10**30, None, None, 1),
]


@pytest.mark.parametrize("batch,error,message,batches", BATCHES, ids=[repr(c[0]) for c in BATCHES])
def test_iter_read_checks_its_batch(path, batch, error, message, batches):
    if error is None:
        got = list(pkt64.iter_read(path, batch))
        assert len(got) == batches and got[-1].end == pkt64.End("end_of_input", 1429, 0)
        return
    with pytest.raises(error) as e:
        pkt64.iter_read(path, batch)  # at the call, not at the first batch
    assert str(e.value) == message


def test_decode_names_its_layouts():
    with pytest.raises(ValueError) as e:
        pkt64.decode(DATA, layout="rows")
    assert str(e.value) == "layout must be \"records\" or \"columns\", not 'rows'"


def test_every_words_shows_in_hexadecimal():
    damaged = bytearray(DATA)
    damaged[8 * 100 + 3] |= 0x80  # ew1's sync bit in packet 100 (from 0)
    ew1, ew2 = 0x80000000 | int.from_bytes(DATA[800:804], "little"), int.from_bytes(DATA[804:808], "little")
    shown = "(0x%x, 0x%x)" % (ew1, ew2)
    end = pkt64.decode(bytes(damaged)).end
    [gap] = pkt64.decode(bytes(damaged), recover=True).gaps
    with pytest.raises(pkt64.SyncError) as e:
        pkt64.decode(bytes(damaged), strict=True)
    for words in (end.words, gap.words, e.value.words):
        assert words == (ew1, ew2) and repr(words) == str(words) == shown
    assert "words=%s" % shown in repr(end) and "words=%s" % shown in repr(gap)
    assert str(e.value).endswith("ew1 %x ew2 %x" % (ew1, ew2))



# In the child: no new thread may start (RLIMIT_NPROC of 1, for a user that
# is not root, which the limit binds), then each call that runs on a thread
# of its own.
NO_THREADS = """
import resource, tempfile, pkt64
f = tempfile.NamedTemporaryFile(suffix=".bin")
f.write(pkt64.test_pattern())
f.flush()
resource.setrlimit(resource.RLIMIT_NPROC, (1, 1))
for call in (lambda: pkt64.read(f.name, threads=2), lambda: pkt64.read_columns(f.name, threads=2),
             lambda: pkt64.decode(pkt64.test_pattern(), threads=2)):
    try:
        call()
        print("no error")
    except OSError as e:
        print(type(e).__name__, e.errno, e)
"""


def as_nobody():
    if os.geteuid() == 0:  # root is not bound by RLIMIT_NPROC
        os.setgid(65534)
        os.setuid(65534)


def test_a_thread_that_cannot_start_is_an_oserror_that_says_so():
    out = subprocess.run([sys.executable, "-c", NO_THREADS], capture_output=True, text=True, preexec_fn=as_nobody,
                         cwd="/", env=dict(os.environ, OPENBLAS_NUM_THREADS="1"), timeout=60)
    assert out.returncode == 0, out.stderr
    # OSError(EAGAIN, ...) is BlockingIOError, as os.fork's is.
    expected = "BlockingIOError %d [Errno %d] cannot start a thread: %s" % (errno.EAGAIN, errno.EAGAIN,
                                                                           os.strerror(errno.EAGAIN))
    assert out.stdout.splitlines() == [expected] * 3
