"""Property-based hostile input for the _zentrova entry points.

Run in a child process by test_hostile_input.py, so that a crash ends the
child and not the test run.  Before each call the arguments are written to the
log named by ZENTROVA_HOSTILE_LOG and flushed, so the parent can name the call
that crashed.
"""

import math
import os
import sys

import numpy as np
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import _zentrova

ALLOWED = (TypeError, ValueError, MemoryError)

floats = st.one_of(
    st.sampled_from([0.0, -0.0, -1.0, math.nan, math.inf, -math.inf, 5e-324, 1e-300, 1e300, 1.7e308,
                     8000.0, 22050.0, 44100.0, 96000.0, 1.0, 1e6]),
    st.floats(allow_nan=True, allow_infinity=True),
    st.integers(-(2**40), 2**40),
)
# fmin also near and above half of the common sample rates.
fmins = st.one_of(floats, st.sampled_from([11025.0, 20000.0, 22050.0, 30000.0, 1e5]))
ints = st.one_of(
    st.sampled_from([0, 1, 2, 3, 7, 12, 24, 36, 60, 64, 511, 512, 2**20, 2**31 - 1, -1, -(2**31)]),
    st.integers(-(2**31), 2**31 - 1),
)
bins = st.one_of(ints, st.integers(2, 2**20))
junk = st.sampled_from([None, "512", b"x", [1, 2], 3.5, object(), 2**31, -(2**31) - 1, 2**70])


def arrays():
    sample = st.sampled_from([0.0, 1.0, -1.0, 1e30, -1e-30, math.nan, math.inf, -math.inf, 0.5])
    dtype = st.sampled_from(["<f4", ">f4", "<f8", ">f8", "i2", "u1", "?", "c8", "f2", "O"])
    shape = st.sampled_from([(), (0,), (1,), (7,), (513,), (3000,), (2, 700), (0, 5), (3, 1, 400)])

    @st.composite
    def build(draw):
        s = draw(shape)
        size = int(np.prod(s))
        values = draw(st.lists(sample, min_size=min(size, 8), max_size=min(size, 8))) or [0.0]
        data = np.resize(np.array(values, np.float64), size).reshape(s)
        with np.errstate(all="ignore"):
            arr = data.astype(draw(dtype))
        if arr.ndim == 1 and arr.size > 2 and draw(st.booleans()):
            arr = arr[::2]  # not contiguous
        if arr.ndim >= 2 and draw(st.booleans()):
            arr = np.asfortranarray(arr)
        return arr

    return build()


signals = st.one_of(arrays(), junk, st.lists(st.floats(), max_size=50), st.text(max_size=5))


def expected_rows(name, args):
    return args[4] if name != "chroma_cqt" else args[5]


def log(line):
    path = os.environ.get("ZENTROVA_HOSTILE_LOG")
    if path:
        with open(path, "a") as f:
            f.write(line + "\n")
            f.flush()
            os.fsync(f.fileno())


def describe(value):
    if isinstance(value, np.ndarray):
        return f"array(shape={value.shape}, dtype={value.dtype}, strides={value.strides}, head={value.ravel()[:4].tolist()})"
    return repr(value)


def call(name, args):
    log(f"{name}({', '.join(describe(a) for a in args)})")
    try:
        out = getattr(_zentrova, name)(*args)
    except ALLOWED:
        return
    assert isinstance(out, np.ndarray) and out.ndim == 2
    assert out.dtype == (np.complex64 if name == "cqt_complex" else np.float32)
    assert out.shape[0] == expected_rows(name, args) and out.shape[1] >= 1
    assert out.flags.c_contiguous


cqt_args = st.tuples(signals, floats, st.one_of(ints, junk), fmins, st.one_of(bins, junk), st.one_of(ints, junk))
chroma_args = st.tuples(signals, floats, st.one_of(ints, junk), st.one_of(ints, junk), st.one_of(ints, junk),
                        st.one_of(ints, junk), fmins)


def run(max_examples):
    @settings(max_examples=max_examples, deadline=None, database=None, derandomize=True,
              suppress_health_check=list(HealthCheck))
    @given(name=st.sampled_from(["cqt_magnitude", "cqt_complex"]), args=cqt_args)
    def transform(name, args):
        call(name, args)

    @settings(max_examples=max_examples, deadline=None, database=None, derandomize=True,
              suppress_health_check=list(HealthCheck))
    @given(args=chroma_args)
    def chroma(args):
        call("chroma_cqt", args)

    transform()
    chroma()


if __name__ == "__main__":
    run(int(sys.argv[1]))
