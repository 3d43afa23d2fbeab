"""Benchmark of the feature store (`zentrova batch -o OUT.zarr`) beside the folder of .npy files: `make bench`
runs it.

A synthetic corpus of --inputs WAV files (mono, 22050 Hz, each long enough for
--frames frames of hop 512: chords with harmonics and a little noise) is
written to a temporary folder, and its CQT (84 bins) extracted, by turns,
best of --rounds, into a folder of .npy files, a float32 store and a float16
store, on this machine's cores. Then, on those outputs (page cache warm):

  files      files in the store's parts per 1 000 inputs (target: at most 1), and the fixed few beside them;
  writing    store / folder wall time, float32 and float16 (target: at most 1.1);
  size       float16 store / float32 store, bytes on disk (target: at most 0.55);
  windows    random 64-frame windows, median and 99th percentile (targets: 100 us, 500 us), through
             Features.window, WindowDataset.__getitem__, zarr-python and tensorstore on the same store
             (the reading paths the package could have used instead of its reader of the shard index;
             tensorstore where installed: make bench installs bench/requirements.txt), and np.load of a
             window of a .npy (memory-mapped), by turns;
  sequential every input read in storage order, MB/s of decoded float32 on one core (target: 500);
  opening    open_features on a store whose index lists --open-inputs inputs (default 1 000 000) in
             parts of 1 000, the index built synthetically (target: at most 1 s), and a lookup by name
             (a binary search of the index's order of names).

The issue's size is 10 000 inputs of about 1 000 frames; on a small shared
machine pass fewer (--inputs 300) and read the figures per input.
"""

import argparse
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import zentrova
from zentrova._corpus.job import OK, FileOutcome
from zentrova._corpus.store import prepare_store, write_index

SR = 22050
HOP = 512
WINDOW = 64
CHORDS = [(48, 60, 64, 67), (45, 57, 60, 64), (41, 53, 57, 60), (43, 55, 59, 62)]


def write_corpus(folder, inputs, frames):
    import soundfile

    seconds = (frames - 1) * HOP / SR
    t = np.arange(int(seconds * SR)) / SR
    rng = np.random.default_rng(0)
    # A few detuned takes of each chord, made once (the sines are most of the corpus's making); every input is
    # one of them, started at a point of its own, with noise of its own.
    takes = []
    for chord in CHORDS:
        for _ in range(4):
            tone = np.zeros_like(t)
            for note in chord:
                f0 = 440.0 * 2.0 ** ((note - 69 + rng.normal(0, 0.05)) / 12)
                for harmonic in range(1, 4):
                    tone += np.sin(2 * np.pi * harmonic * f0 * t) / harmonic
            takes.append((0.1 * tone).astype(np.float32))
    for index in range(inputs):
        take = np.roll(takes[index % len(takes)], int(rng.integers(t.size)))
        take += (0.003 * rng.standard_normal(t.size)).astype(np.float32)
        soundfile.write(folder / f"take{index:05}.wav", take, SR, subtype="PCM_16")


def extract(corpus, out, **options):
    shutil.rmtree(out, ignore_errors=True)
    started = time.perf_counter()
    summary = zentrova.extract(corpus, out, feature="cqt", progress=False, **options)
    assert summary.failed == 0, summary
    return time.perf_counter() - started


def bytes_below(folder):
    return sum(path.stat().st_size for path in Path(folder).rglob("*") if path.is_file())


def files_below(folder):
    return sum(1 for path in Path(folder).rglob("*") if path.is_file())


def percentiles(seconds):
    values = np.array(seconds) * 1e6
    return np.median(values), np.percentile(values, 99)


def window_readers(store, folder):
    features = zentrova.open_features(store)
    dataset = zentrova.WindowDataset(store, WINDOW, hop=1)
    import zarr

    root = zarr.open_group(store, mode="r")
    index = root[root.attrs["zentrova"]["index"]]
    parts = index.attrs["zentrova"]["parts"]
    entries = index["entries"][:]
    arrays = {}

    def through_zarr(position, start):
        part, first = int(entries[position, 0]), int(entries[position, 1])
        if part not in arrays:
            arrays[part] = root["parts"][parts[part]]
        return arrays[part][:, first + start:first + start + WINDOW]

    names = features.index.names
    files = [os.path.join(folder, name + ".npy") for name in names]

    def through_npy(position, start):
        return np.array(np.load(files[position], mmap_mode="r")[:, start:start + WINDOW])

    def through_window(position, start):
        return features.window(position, start, WINDOW)

    readers = {"Features.window": through_window}
    readers["WindowDataset[i]"] = lambda position, start: dataset[int(dataset._first[position]) + start]
    readers["zarr-python"] = through_zarr
    through_tensorstore = tensorstore_reader(store, entries, parts)
    if through_tensorstore is not None:
        readers["tensorstore"] = through_tensorstore
    readers[".npy (np.load, mmap)"] = through_npy
    return readers, features


def tensorstore_reader(store, entries, parts):
    """Windows read through tensorstore's zarr3 driver (make bench installs it), or None without it."""
    try:
        import tensorstore
    except ImportError:
        print("windows    (tensorstore is not installed: its reader is not measured)")
        return None
    arrays = {}

    def through_tensorstore(position, start):
        part, first = int(entries[position, 0]), int(entries[position, 1])
        if part not in arrays:
            opened = {"driver": "zarr3", "kvstore": {"driver": "file", "path": os.path.join(store, "parts", parts[part])}}
            arrays[part] = tensorstore.open(opened, read=True).result()
        return arrays[part][:, first + start:first + start + WINDOW].read().result()

    return through_tensorstore



def measure_windows(store, folder, count, rounds):
    readers, features = window_readers(store, folder)
    rng = np.random.default_rng(1)
    lengths = features.index.n_frames
    picks = [(int(p), int(rng.integers(0, lengths[p] - WINDOW + 1)))
             for p in rng.integers(0, len(lengths), count)]
    reference = {name: [read(p, s) for p, s in picks[:20]] for name, read in readers.items()}
    for name, got in reference.items():  # every reader gives the same windows
        for a, b in zip(got, reference["Features.window"]):
            assert np.array_equal(a, b), name
    timings = {name: [] for name in readers}
    for _ in range(rounds):
        for name, read in readers.items():  # by turns
            for position, start in picks:
                began = time.perf_counter()
                read(position, start)
                timings[name].append(time.perf_counter() - began)
    return {name: percentiles(values) for name, values in timings.items()}


def measure_sequential(store, rounds):
    best = float("inf")
    total = 0
    for _ in range(rounds):
        features = zentrova.open_features(store)
        began = time.perf_counter()
        total = 0
        for name in features:
            total += np.asarray(features[name], dtype=np.float32).nbytes
        best = min(best, time.perf_counter() - began)
    return total / best / 1e6


def synthetic_index(folder, inputs, per_part=1000):
    """A store whose index lists `inputs` inputs in parts of `per_part`, each part an empty folder with a
    zarr.json (opening checks that every listed part is there)."""
    prepare_store(str(folder), clear=True)
    part_count = -(-inputs // per_part)
    for number in range(part_count):
        part = folder / "parts" / f"{number + 1:06d}"
        part.mkdir()
        (part / "zarr.json").write_text("{}")
    outcomes = [FileOutcome(f"/corpus/artist{i // 1000:04d}/take{i:07d}.flac",
                            f"artist{i // 1000:04d}/take{i:07d}.flac", OK, sr=SR, n_frames=1000,
                            part=f"{i // per_part + 1:06d}", first_frame=(i % per_part) * 1000)
                for i in range(inputs)]
    write_index(str(folder), outcomes)


def measure_open(folder, inputs, rounds):
    opening, lookup = float("inf"), float("inf")
    for _ in range(rounds):
        began = time.perf_counter()
        features = zentrova.open_features(folder)
        middle = time.perf_counter()
        features[f"artist{inputs // 2 // 1000:04d}/take{inputs // 2:07d}.flac"]
        done = time.perf_counter()
        opening, lookup = min(opening, middle - began), min(lookup, done - middle)
    return opening, lookup, len(features)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--inputs", type=int, default=10_000)
    parser.add_argument("--frames", type=int, default=1000)
    parser.add_argument("--open-inputs", type=int, default=1_000_000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--windows", type=int, default=2000)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="zentrova-store-bench-") as temporary:
        top = Path(temporary)
        corpus = top / "corpus"
        corpus.mkdir()
        print(f"corpus: {args.inputs} inputs x {args.frames} frames x 84 bins (CQT), WAV at {SR} Hz", flush=True)
        write_corpus(corpus, args.inputs, args.frames)
        outs = {"npy": top / "npy", "float32": top / "f32.zarr", "float16": top / "f16.zarr"}
        options = {"npy": {}, "float32": {}, "float16": {"dtype": "float16"}}
        best = {name: float("inf") for name in outs}
        for _ in range(args.rounds):
            for name, out in outs.items():  # by turns
                best[name] = min(best[name], extract(corpus, out, **options[name]))
        # The parts' own files: the parts group's zarr.json is one of the store's fixed few.
        files = files_below(outs["float32"])
        in_parts = sum(files_below(part) for part in (outs["float32"] / "parts").iterdir() if part.is_dir())
        print(f"files      {files} in the float32 store: {in_parts} in its parts, {1000 * in_parts / args.inputs:.2f}"
              f" per 1000 inputs (target <= 1), and {files - in_parts} of the store's own whatever its size (root,"
              f" index, manifest); the folder: {files_below(outs['npy'])}")
        for name in ("float32", "float16"):
            print(f"writing    {name} store {best[name]:.2f} s, .npy folder {best['npy']:.2f} s: "
                  f"{best[name] / best['npy']:.2f}x (target <= 1.1)")
        f32, f16 = bytes_below(outs["float32"] / "parts"), bytes_below(outs["float16"] / "parts")
        print(f"size       float16 {f16 / 1e6:.1f} MB / float32 {f32 / 1e6:.1f} MB = {f16 / f32:.2f} "
              f"(target <= 0.55); .npy folder {bytes_below(outs['npy']) / 1e6:.1f} MB")
        for name, (median, p99) in measure_windows(outs["float32"], outs["npy"], args.windows,
                                                   args.rounds).items():
            print(f"windows    {name:22s} median {median:7.1f} us, p99 {p99:7.1f} us (targets 100, 500)")
        print(f"sequential {measure_sequential(outs['float32'], args.rounds):.0f} MB/s of decoded float32 on "
              f"one core (target >= 500); float16 store {measure_sequential(outs['float16'], args.rounds):.0f}"
              " MB/s (as float32)")
        synthetic = top / "million.zarr"
        began = time.perf_counter()
        synthetic_index(synthetic, args.open_inputs)
        built = time.perf_counter() - began
        opening, lookup, count = measure_open(synthetic, args.open_inputs, args.rounds)
        print(f"opening    {count} inputs: open_features {opening:.3f} s (target <= 1), a lookup by name "
              f"{lookup * 1e6:.0f} us (index built in {built:.1f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
