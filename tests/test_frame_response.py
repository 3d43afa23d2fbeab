"""Frame responses of one octave: centred frames, their spectra times the sparse rows, and the worker threads."""

import math
import os
import subprocess
import sys

import numpy as np
import pytest

import reference_cqt as ref
from child_process import preload_env
from conftest import import_testing_module, preload_library, skip_under_sanitizer
from filter_oracle import SINGLE_EPS, bank_rows, dense_bank, octave_bandwidth
from vector_paths import assert_same_bits, on_every_path

zt = import_testing_module()


def octave(lowest, n_rows, bins_per_octave):
    return ref.frequency_grid(lowest, n_rows, bins_per_octave), np.full(n_rows, octave_bandwidth(bins_per_octave))


def respond(signal, hop, freqs, alphas, octave_sr, top_sr=None, sparsity=0.01):
    top_sr = octave_sr if top_sr is None else top_sr
    real, imag = zt.frame_response(np.asarray(signal, np.float32), hop, freqs, alphas, octave_sr, top_sr, 1.0, sparsity)
    assert real.dtype == np.float32 and imag.dtype == np.float32
    return real.astype(np.float64) + 1j * imag.astype(np.float64)


def centred_frames(signal, hop, n_fft):
    """Frame t holds samples t*hop - n_fft/2 ... t*hop + n_fft/2 - 1, zeros outside the signal."""
    n_frames = len(signal) // hop + 1
    half = n_fft // 2
    padded = np.zeros(half + max(len(signal), (n_frames - 1) * hop + n_fft), np.float64)
    padded[half : half + len(signal)] = signal
    starts = np.arange(n_frames) * hop
    return padded[starts[:, None] + np.arange(n_fft)]


def make_signal(kind, length, rng):
    if kind == "noise":
        return rng.standard_normal(length).astype(np.float32)
    if kind == "chirp":
        t = np.arange(length)
        return np.sin(2 * np.pi * (0.01 + 0.2 * t / max(length, 1)) * t).astype(np.float32)
    if kind == "impulse":
        signal = np.zeros(length, np.float32)
        signal[0] = 1.0
        return signal
    raise ValueError(kind)


# (signal kind, length, hop, octave (lowest, n_rows, bins per octave), octave_sr, top_sr)
RESPONSE_CASES = {
    "noise, 12/oct": ("noise", 3000, 128, (500.0, 12, 12), 8000.0, 8000.0),
    "chirp, 24/oct, odd hop, halved": ("chirp", 5000, 333, (1000.0, 24, 24), 11025.0, 22050.0),
    "shorter than a frame": ("noise", 100, 7, (500.0, 12, 12), 8000.0, 8000.0),
    "impulse, smallest bank": ("impulse", 200, 16, (5000.0, 3, 3), 16000.0, 16000.0),
    "length equal to hop": ("noise", 300, 300, (700.0, 6, 12), 8000.0, 8000.0),
    "shorter than hop": ("noise", 299, 300, (700.0, 6, 12), 8000.0, 8000.0),
}


@pytest.mark.parametrize("case", RESPONSE_CASES.values(), ids=RESPONSE_CASES.keys())
def test_response_equals_centred_frames_times_filters_in_time_within_what_sparsity_drops(case):
    kind, length, hop, layout, octave_sr, top_sr = case
    rng = np.random.default_rng(length)
    signal = make_signal(kind, length, rng)
    freqs, alphas = octave(*layout)
    sparsity = 0.01
    got = respond(signal, hop, freqs, alphas, octave_sr, top_sr, sparsity)
    assert got.shape == (len(freqs), length // hop + 1)

    n_fft, spectra, filters = dense_bank(freqs, alphas, octave_sr, top_sr)
    half = n_fft // 2
    frames = centred_frames(signal, hop, n_fft)
    # Sum over all n_fft bins of the frame's and the filter's spectra: n_fft times the frame against the
    # filter reversed in time (circularly, t = 0 staying at n_fft/2).
    reversed_filters = filters[:, (-np.arange(n_fft)) % n_fft]
    want = n_fft * reversed_filters @ frames.T

    # The engine sums bins 0 .. n_fft/2 only, and drops at most `sparsity` of each row's magnitude.
    kept_total = np.abs(spectra[:, : half + 1]).sum(axis=1)
    negative = np.abs(spectra[:, half + 1 :]).sum(axis=1)
    frame_peak = np.abs(np.fft.rfft(frames, axis=1)).max(axis=1)
    frame_l1 = np.abs(frames).sum(axis=1)
    rounding = 8 * SINGLE_EPS * (math.log2(n_fft) + 2) * np.outer(kept_total, frame_l1)
    bound = np.outer(sparsity * kept_total + negative, frame_peak) + rounding
    assert np.all(np.abs(got - want) <= bound)
    # The bound is tight enough to mean something: far below the strongest responses.
    assert np.median(bound) < 0.1 * np.max(np.abs(want))


@pytest.mark.parametrize("case", RESPONSE_CASES.values(), ids=RESPONSE_CASES.keys())
def test_response_equals_the_sparse_product_of_the_frame_spectra_to_rounding(case):
    kind, length, hop, layout, octave_sr, top_sr = case
    signal = make_signal(kind, length, np.random.default_rng(length + 1))
    freqs, alphas = octave(*layout)
    got = respond(signal, hop, freqs, alphas, octave_sr, top_sr)
    bank = zt.build_filter_bank(freqs, alphas, octave_sr, top_sr, 1.0, 0.01)
    n_fft = bank["n_fft"]
    frames = centred_frames(signal, hop, n_fft)
    spectra = np.fft.rfft(frames, axis=1)
    frame_l1 = np.abs(frames).sum(axis=1)
    for r, (bins, values) in enumerate(bank_rows(bank)):
        weights = values.astype(np.complex128)
        want = spectra[:, bins] @ weights
        # Single-precision FFT (a few roundings per pass) and one rounding per product and per addition.
        tolerance = 4 * SINGLE_EPS * (math.log2(n_fft) + len(bins)) * frame_l1 * np.abs(weights).sum()
        assert np.all(np.abs(got[r] - want) <= tolerance)


@pytest.mark.parametrize("case", RESPONSE_CASES.values(), ids=RESPONSE_CASES.keys())
def test_each_value_adds_single_precision_products_in_stored_order(case):
    kind, length, hop, layout, octave_sr, top_sr = case
    signal = make_signal(kind, length, np.random.default_rng(length + 2))
    freqs, alphas = octave(*layout)
    got = respond(signal, hop, freqs, alphas, octave_sr, top_sr)
    bank = zt.build_filter_bank(freqs, alphas, octave_sr, top_sr, 1.0, 0.01)
    n_fft = bank["n_fft"]
    frames = centred_frames(signal, hop, n_fft).astype(np.float32)
    packed = np.array([zt.fft_forward(frame, 0) for frame in frames])
    # Unpack the real transform's layout: X[0] and X[n/2] real, then (re, im) pairs.
    spec_re = np.concatenate([packed[:, :1], packed[:, 2::2], packed[:, 1:2]], axis=1)
    spec_im = np.concatenate([np.zeros_like(packed[:, :1]), packed[:, 3::2], np.zeros_like(packed[:, :1])], axis=1)
    for r, (bins, values) in enumerate(bank_rows(bank)):
        sum_re = np.zeros(len(frames), np.float32)
        sum_im = np.zeros(len(frames), np.float32)
        for b, weight in zip(bins, values):
            re, im = spec_re[:, b], spec_im[:, b]
            sum_re = sum_re + (re * weight.real - im * weight.imag)
            sum_im = sum_im + (im * weight.real + re * weight.imag)
        np.testing.assert_array_equal(got[r].real.astype(np.float32), sum_re)
        np.testing.assert_array_equal(got[r].imag.astype(np.float32), sum_im)


@pytest.mark.parametrize("case", RESPONSE_CASES.values(), ids=RESPONSE_CASES.keys())
def test_every_path_gives_the_same_bits(monkeypatch, case):
    # Frame counts of 24, 16, 15, 13, 2 and 1: whole and partial groups of four and of eight frames.
    kind, length, hop, layout, octave_sr, top_sr = case
    signal = make_signal(kind, length, np.random.default_rng(length + 3))
    freqs, alphas = octave(*layout)

    def response():
        return zt.frame_response(signal, hop, freqs, alphas, octave_sr, top_sr, 1.0, 0.01)

    assert_same_bits(on_every_path(monkeypatch, response))


def test_first_frame_is_centred_on_sample_zero():
    freqs, alphas = octave(700.0, 6, 12)
    n_fft = zt.build_filter_bank(freqs, alphas, 8000.0, 8000.0, 1.0, 0.01)["n_fft"]
    hop = n_fft + 1
    got = respond(make_signal("impulse", 3 * hop, None), hop, freqs, alphas, 8000.0)
    _, spectra, filters = dense_bank(freqs, alphas, 8000.0, 8000.0)
    # Only frame 0 sees the impulse, at its centre, where every filter has phase 0: a real, positive response of
    # n_fft times the filter's centre sample.
    centre = n_fft * filters[:, n_fft // 2]
    assert np.all(centre.imag == 0) and np.all(centre.real > 0)
    drop = 0.01 * np.abs(spectra[:, : n_fft // 2 + 1]).sum(axis=1) + np.abs(spectra[:, n_fft // 2 + 1 :]).sum(axis=1)
    assert np.all(np.abs(got[:, 0] - centre.real) <= drop + 1e-5 * centre.real)
    assert not np.any(got[:, 1:])


@pytest.mark.parametrize(("length", "hop", "n_frames"), [(0, 5, 1), (4, 5, 1), (5, 5, 2), (6, 5, 2), (10, 5, 3)])
def test_frame_count_is_length_over_hop_plus_one(length, hop, n_frames):
    freqs, alphas = octave(3000.0, 2, 12)
    got = respond(np.ones(length, np.float32), hop, freqs, alphas, 16000.0)
    assert got.shape == (2, n_frames)
    if length == 0:
        assert not np.any(got)


# --- threads -------------------------------------------------------------------------------------------------------

CAP_24 = 24 * 512


@pytest.mark.parametrize(
    ("n_frames", "setting", "count"),
    [
        (1023, "24", 1),
        (1024, "24", 2),
        (1024, "2", 2),
        (1535, "24", 2),
        (1536, "24", 3),
        (1536, "3", 3),
        (CAP_24 - 1, "100", 23),
        (CAP_24, "100", 24),
        (10 * CAP_24, "100", 24),
        (CAP_24, "99999999999999999999", 24),
        (CAP_24, "1", 1),
        (CAP_24, "0", 1),
        (CAP_24, "-3", 1),
        (CAP_24, "threads", 1),
        (CAP_24, "", 1),
        (CAP_24, "7abc", 7),
        (CAP_24, " +5", 5),
    ],
)
def test_thread_count_rule(monkeypatch, n_frames, setting, count):
    monkeypatch.setenv("ZENTROVA_THREADS", setting)
    assert zt.thread_count(n_frames) == count


@pytest.mark.parametrize("n_frames", [1023, 1024, CAP_24])
def test_thread_count_without_the_variable_follows_the_hardware(monkeypatch, n_frames):
    monkeypatch.delenv("ZENTROVA_THREADS", raising=False)
    cap = min(n_frames // 512, 24)
    expected = 1 if n_frames < 1024 else min(max(os.cpu_count() or 0, 1), cap)
    assert zt.thread_count(n_frames) == expected


def test_the_variable_is_read_on_every_call(monkeypatch):
    for setting, count in [("3", 3), ("5", 5), ("1", 1), ("4", 4)]:
        monkeypatch.setenv("ZENTROVA_THREADS", setting)
        assert zt.thread_count(CAP_24) == count


@pytest.mark.threads
@pytest.mark.parametrize("settings", [("1", "2", "24")])
def test_frame_response_is_bit_identical_for_any_thread_count(monkeypatch, vector_path, settings):
    hop = 3
    signal = make_signal("noise", hop * (CAP_24 + 37), np.random.default_rng(24))
    freqs, alphas = octave(1000.0, 12, 12)
    results = []
    for setting in settings:
        monkeypatch.setenv("ZENTROVA_THREADS", setting)
        results.append(respond(signal, hop, freqs, alphas, 8000.0))
    assert results[0].shape[1] >= CAP_24
    for other in results[1:]:
        np.testing.assert_array_equal(other, results[0])


# --- failures on worker threads ------------------------------------------------------------------------------------
# A preloaded shim makes thread starts or worker allocations fail, in a child process of its own.

FAULT_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdlib.h>

extern void* __libc_malloc(size_t size);

static pthread_t main_thread;
static atomic_int starts;

__attribute__((constructor)) static void remember_main_thread(void) { main_thread = pthread_self(); }

/* FAULT_THREAD_STARTS=k: while set, thread starts after the first k fail. */
int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*run)(void*), void* arg) {
    static int (*real_create)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    if (!real_create) real_create = dlsym(RTLD_NEXT, "pthread_create");
    const char* limit = getenv("FAULT_THREAD_STARTS");
    if (limit && atomic_fetch_add(&starts, 1) >= atoi(limit)) return EAGAIN;
    return real_create(thread, attr, run, arg);
}

/* FAULT_WORKER_MALLOC set: blocks of 1 KiB or more cannot be had off the main thread. */
void* malloc(size_t size) {
    if (size >= 1024 && getenv("FAULT_WORKER_MALLOC") && !pthread_equal(pthread_self(), main_thread)) return NULL;
    return __libc_malloc(size);
}
"""

FAULT_SCRIPT = r"""
import os, sys
import numpy as np
import _zentrova_testing as zt

def threads_now():
    return len(os.listdir("/proc/self/task"))

freqs = 1000.0 * 2.0 ** (np.arange(12) / 12)
alphas = np.full(12, (2 ** (1 / 6) - 1) / (2 ** (1 / 6) + 1))
# Long enough that workers starting late still find chunks left to fail on.
signal = np.random.default_rng(1).standard_normal(3 * 65536).astype(np.float32)

def respond():
    return zt.frame_response(signal, 3, freqs, alphas, 8000.0, 8000.0, 1.0, 0.01)

os.environ["ZENTROVA_THREADS"] = "1"
want = respond()
baseline = threads_now()
os.environ["ZENTROVA_THREADS"] = "8"
os.environ[sys.argv[1]] = sys.argv[2]
try:
    respond()
    outcome = "no error"
except Exception as error:
    outcome = type(error).__name__
del os.environ[sys.argv[1]]
left = threads_now() - baseline
again = respond()
same = all(np.array_equal(a, b) for a, b in zip(again, want))
print(outcome, left, same)
"""


@pytest.fixture(scope="module")
def fault_shim(tmp_path_factory):
    return preload_library(FAULT_SHIM, tmp_path_factory, "fault_shim")


@pytest.mark.parametrize(
    ("fault", "setting", "error", "parked"),
    [
        ("FAULT_THREAD_STARTS", "0", "RuntimeError", 0),  # not one thread starts
        ("FAULT_THREAD_STARTS", "3", "RuntimeError", 3),  # three start and stay in the pool
        pytest.param(
            "FAULT_WORKER_MALLOC", "1", "MemoryError", 7,  # every thread but the caller fails
            marks=skip_under_sanitizer("a sanitizer's own allocator comes before the shim's malloc"),
        ),
    ],
)
def test_a_failure_on_a_worker_thread_is_raised_after_every_chunk_has_ended(fault_shim, fault, setting, error,
                                                                              parked):
    env = preload_env(fault_shim, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    done = subprocess.run([sys.executable, "-c", FAULT_SCRIPT, fault, setting], env=env, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    outcome, left, same = done.stdout.rsplit(maxsplit=2)
    assert outcome == error
    assert left == str(parked)  # nothing left running but the pool's workers, parked
    assert same == "True"  # and the next call works
