"""The feature store (``zentrova batch -o OUT.zarr``) and the readers: every
input read back (through open_features and through plain zarr-python) bit
for bit equal to the one-file function; float16 and its overflow; a writer
killed with SIGKILL mid-run and the rerun; a second run refused while one
writes; resuming after an input changed;
damaged stores; lazy arrays and windows; WindowDataset in forked processes;
the folder of .npy files read through the same Mapping."""

import json
import multiprocessing
import re
import signal
import sys
import time
from pathlib import Path

import numpy as np
import pytest

import zentrova
from zentrova._corpus import store as store_module
from batch_corpus import BROKEN, GOOD, SLOW, batch, expected, options, read_manifest, statuses, write_audio
from child_process import running
from child_process import stop as stop_child
from conftest import DOCS, assert_same_bits, python_blocks

soundfile = pytest.importorskip("soundfile")
zarr = pytest.importorskip("zarr")


def zarr_python_read(store):
    """Every input's features read with zarr-python alone, as the guide shows: {name: array}."""
    root = zarr.open_group(store, mode="r")
    index = root[root.attrs["zentrova"]["index"]]
    offsets = index["name_offsets"][:]
    text = index["name_bytes"][:].tobytes()
    parts = index.attrs["zentrova"]["parts"]
    read = {}
    for i, (part, first, n_frames, _sr) in enumerate(index["entries"][:]):
        name = text[offsets[i]:offsets[i + 1]].decode("utf-8", "surrogateescape")
        read[name] = root["parts"][parts[part]][..., first:first + n_frames]
    return read


def leftovers(store):
    """Staging files or folders anywhere in the store."""
    return [str(path) for path in Path(store).rglob("*") if path.name.startswith(".zentrova-")]


def committed_parts(store):
    parts = Path(store) / "parts"
    return sorted(p.name for p in parts.iterdir() if p.name[:1].isdigit()) if parts.exists() else []


def wait_for_a_part(process, store):
    """Until the run in ``process`` has committed a part of ``store``."""
    deadline = time.monotonic() + 120
    while not committed_parts(store):
        assert process.poll() is None and time.monotonic() < deadline, "the run ended before a part"
        time.sleep(0.01)


# (--feature, --dtype, the feature's parameters)
CASES = {
    "cqt": ("cqt", "float32", {"hop_length": 256, "n_bins": 60}),
    "cqt-float16": ("cqt", "float16", {}),
    "complex": ("cqt-complex", "float32", {"n_bins": 48}),
    "hcqt-float16": ("hcqt", "float16", {"harmonics": [0.5, 1.0, 2.0], "n_bins": 36}),
    "chroma": ("chroma", "float32", {}),
}


class TestStore:
    @pytest.mark.parametrize("case", list(CASES))
    def test_every_input_reads_back_bit_for_bit_through_the_package_and_plain_zarr(self, corpus, tmp_path, case):
        feature, dtype, parameters = CASES[case]
        store = tmp_path / "features.zarr"
        summary = zentrova.extract(corpus, store, feature=feature.replace("-", "_"), dtype=dtype, jobs=2,
                                   progress=False, **parameters)
        assert (summary.done, summary.failed) == (len(GOOD), len(BROKEN))
        features = zentrova.open_features(store)
        through_zarr = zarr_python_read(store)
        assert sorted(features) == sorted(through_zarr) == sorted(GOOD)
        for name in GOOD:
            want = expected(corpus / name, feature, None, parameters)
            if dtype == "float16":
                want = want.astype(np.float16)
            assert_same_bits(np.asarray(features[name]), want)
            assert_same_bits(through_zarr[name], want)
            assert features[name].shape == want.shape and features[name].dtype == want.dtype
        rows = {row["input"]: row for row in read_manifest(store)}
        assert {rows[str(corpus / name)]["output"] for name in GOOD} == set(GOOD)
        assert {rows[str(corpus / name)]["status"] for name in BROKEN} == {"failed"}
        assert json.loads((store / "extraction.json").read_text())["dtype"] == (
            "complex64" if feature.endswith("complex") else dtype)
        assert leftovers(store) == []

    def test_a_job_of_many_parts_commits_each_beside_the_next_and_keeps_every_input(self, corpus, tmp_path,
                                                                                     monkeypatch):

        # One job of every input, each input a part of its own: its commits run beside the next computations.
        monkeypatch.setattr(store_module, "PART_BYTES", 1)
        monkeypatch.setattr(store_module, "JOBS_PER_WRITER", 1)
        store = tmp_path / "features.zarr"
        summary = zentrova.extract(corpus, store, feature="cqt", jobs=1, progress=False)
        assert (summary.done, summary.failed) == (len(GOOD), len(BROKEN))
        assert len(committed_parts(store)) == len(GOOD)
        features = zentrova.open_features(store)
        assert sorted(features) == sorted(GOOD)
        for name in GOOD:
            assert_same_bits(np.asarray(features[name]), expected(corpus / name, "cqt", None, {}))
        assert leftovers(store) == []

    @pytest.mark.parametrize("where", ["writing", "committing"])
    def test_a_part_that_cannot_be_written_fails_its_inputs_alone(self, corpus, tmp_path, monkeypatch, where):
        from zentrova._corpus import shards

        monkeypatch.setattr(store_module, "PART_BYTES", 1)  # every input a part of its own
        monkeypatch.setattr(store_module, "JOBS_PER_WRITER", 1)
        real = shards.ShardWriter.append if where == "writing" else store_module._fsync_tree
        calls = []

        def full_disk_once(*arguments):
            calls.append(1)
            if len(calls) == 2:
                raise OSError(28, "No space left on device")
            return real(*arguments)

        if where == "writing":
            monkeypatch.setattr(shards.ShardWriter, "append", full_disk_once)
        else:
            monkeypatch.setattr(store_module, "_fsync_tree", full_disk_once)
        store = tmp_path / "features.zarr"
        summary = zentrova.extract(corpus, store, feature="cqt", jobs=1, progress=False)
        assert (summary.done, summary.failed) == (len(GOOD) - 1, len(BROKEN) + 1)
        (lost,) = [row for row in read_manifest(store) if "cannot write the part" in row["error"]]
        assert "No space left on device" in lost["error"]
        features = zentrova.open_features(store)
        assert len(features) == len(GOOD) - 1 == len(committed_parts(store))
        for name in features:
            assert_same_bits(np.asarray(features[name]), expected(corpus / name, "cqt", None, {}))
        assert leftovers(store) == []

    def test_the_folder_form_reads_through_the_same_mapping(self, corpus, tmp_path):
        for out in ("f.zarr", "npy"):
            zentrova.extract(corpus, tmp_path / out, feature="cqt", jobs=2, progress=False)
        store, folder = zentrova.open_features(tmp_path / "f.zarr"), zentrova.open_features(tmp_path / "npy")
        assert sorted(store) == sorted(folder)
        for name in store:
            assert_same_bits(np.asarray(store[name]), np.asarray(folder[name]))
            assert_same_bits(store.window(name, 30, 64), folder.window(name, 30, 64))
        for one in (store, folder):
            position = {name: i for i, name in enumerate(one.index.names)}
            assert [int(one.index.n_frames[position[name]]) for name in sorted(one)] == [
                one[name].shape[-1] for name in sorted(one)]

    def test_format_zarr_makes_a_store_of_any_name_and_float16_of_a_complex_feature_is_refused(self, corpus,
                                                                                               tmp_path):
        done = batch(corpus / "a mono.wav", "-o", tmp_path / "plain", "--format", "zarr", "--quiet", cwd=tmp_path)
        assert done.returncode == 0, done.stderr
        assert list(zentrova.open_features(tmp_path / "plain")) == ["a mono.wav"]
        refused = batch(corpus, "-o", tmp_path / "c.zarr", "--feature", "cqt-complex", "--dtype", "float16",
                        cwd=tmp_path)
        assert refused.returncode == 2 and len(refused.stderr.splitlines()) == 1
        assert "complex" in refused.stderr and not (tmp_path / "c.zarr").exists()

    def test_a_value_past_float16_is_a_failed_row_naming_it_and_no_inf_is_stored(self, tmp_path):
        corpus = tmp_path / "loud"
        write_audio(corpus / "quiet.wav", [60], 1.0, 22050, 1)
        soundfile.write(corpus / "silent.wav", np.zeros(22050), 22050)  # a part of zeros alone
        loud = 2e6 * np.sin(2 * np.pi * 440 * np.arange(22050) / 22050)
        soundfile.write(corpus / "loud.wav", loud, 22050, subtype="FLOAT")
        store = tmp_path / "half.zarr"
        summary = zentrova.extract(corpus, store, feature="cqt", dtype="float16", progress=False)
        assert (summary.done, summary.failed) == (2, 1)
        row = {Path(row["input"]).name: row for row in read_manifest(store)}["loud.wav"]
        largest = float(np.abs(expected(corpus / "loud.wav", "cqt")).max())
        assert row["status"] == "failed" and f"{largest:.6g}" in row["error"] and "65504" in row["error"]
        features = zentrova.open_features(store)
        assert list(features) == ["quiet.wav", "silent.wav"] and np.isfinite(np.asarray(features["quiet.wav"])).all()
        assert_same_bits(np.asarray(features["silent.wav"]), expected(corpus / "silent.wav", "cqt").astype(np.float16))


def test_ctrl_c_while_a_part_jobs_rows_are_recorded_loses_none_and_repeats_none(monkeypatch):
    from zentrova._corpus import runners
    from zentrova._corpus.job import OK, FileOutcome

    rows = [FileOutcome(f"take{i}.wav", f"take{i}.wav", OK) for i in range(4)]
    monkeypatch.setattr(runners, "perform", lambda job, stop, threads: list(rows))
    recorded, interrupted = [], []

    def record(outcome):
        if len(recorded) == 2 and not interrupted:  # Ctrl-C between two rows of the finished job
            interrupted.append(True)
            raise KeyboardInterrupt
        recorded.append(outcome)

    with pytest.raises(KeyboardInterrupt):
        runners.thread_runner(1)(["a part job"], record)
    assert recorded == rows


@pytest.mark.parametrize("value", [65504.0, float(np.nextafter(np.float32(65520), np.float32(0))), 65520.0, -65520.0,
                                   float(np.nextafter(np.float32(-65520), np.float32(0))), 2e6, 0.0])
def test_float16_refuses_exactly_the_values_that_round_to_infinity(value):
    from zentrova._corpus.job import stored

    features = np.full((3, 5), 1.5, np.float32)
    features[1, 3] = value
    with np.errstate(over="ignore"):
        overflows = bool(np.isinf(np.float32(value).astype(np.float16)))
    if overflows:
        with pytest.raises(ValueError, match=re.escape(f"{abs(np.float32(value)):.6g}")):
            stored(features, "float16")
    else:
        assert_same_bits(stored(features, "float16"), features.astype(np.float16))


class TestResume:
    SLOW_OPTIONS = ["--feature", "cqt", *options(SLOW), "--jobs", "1"]

    def test_a_writer_killed_mid_run_keeps_its_committed_parts_and_the_rerun_equals_a_clean_run(self, slow_corpus,
                                                                                              tmp_path):
        store = tmp_path / "killed.zarr"
        command = [sys.executable, "-m", "zentrova", "batch", str(slow_corpus), "-o", str(store), *self.SLOW_OPTIONS]
        with running(command, text=True) as process:
            wait_for_a_part(process, store)
            stop_child(process, timeout=60, sent=signal.SIGKILL)
        assert process.returncode == -signal.SIGKILL
        kept = committed_parts(store)
        per_part = 24 // store_module.JOBS_PER_WRITER  # one writer: a part per job
        assert 1 <= len(kept) < store_module.JOBS_PER_WRITER  # killed with parts still to write
        # What a write killed while staging leaves, and the rerun must sweep.
        (store / "parts" / ".zentrova-0123456789ab.part" / "c").mkdir(parents=True)
        (store / "parts" / ".zentrova-0123456789ab.part" / "zarr.json").write_text("{")

        rerun = batch(slow_corpus, "-o", store, *self.SLOW_OPTIONS, "--quiet", cwd=tmp_path)
        assert rerun.returncode == 0, rerun.stderr
        assert set(kept) <= set(committed_parts(store)) and leftovers(store) == []
        after = statuses(store)
        assert list(after.values()).count("skipped") == per_part * len(kept) and len(after) == 24
        clean = tmp_path / "clean.zarr"
        assert batch(slow_corpus, "-o", clean, *self.SLOW_OPTIONS, "--quiet", cwd=tmp_path).returncode == 0
        resumed, whole = zentrova.open_features(store), zentrova.open_features(clean)
        assert sorted(resumed) == sorted(whole) and len(whole) == 24
        for name in whole:
            assert np.asarray(resumed[name]).tobytes() == np.asarray(whole[name]).tobytes()
        assert_same_bits(np.asarray(whole["part1/take08.flac"]),
                         expected(slow_corpus / "part1/take08.flac", "cqt", None, SLOW))

    def test_a_second_run_on_a_store_being_written_is_refused_and_leaves_the_first_alone(self, slow_corpus,
                                                                                       tmp_path):
        store = tmp_path / "busy.zarr"
        command = [sys.executable, "-m", "zentrova", "batch", str(slow_corpus), "-o", str(store), *self.SLOW_OPTIONS,
                   "--quiet"]
        with running(command, text=True) as process:
            wait_for_a_part(process, store)
            # Held still, so that it is sure to be under way while the second run starts.
            process.send_signal(signal.SIGSTOP)
            try:
                second = batch(slow_corpus, "-o", store, *self.SLOW_OPTIONS, "--overwrite", cwd=tmp_path)
            finally:
                process.send_signal(signal.SIGCONT)
            _, stderr = process.communicate(timeout=600)
        assert second.returncode == 2 and second.stdout == ""
        assert re.fullmatch(r"zentrova: .*busy\.zarr is being written by another extraction; wait for it to end\n",
                            second.stderr)
        assert process.returncode == 0, stderr
        assert set(statuses(store).values()) == {"ok"} and len(zentrova.open_features(store)) == 24
        assert leftovers(store) == []

    def test_ctrl_c_indexes_what_was_committed_and_leaves_nothing_aside(self, slow_corpus, tmp_path):
        store = tmp_path / "stopped.zarr"
        command = [sys.executable, "-m", "zentrova", "batch", str(slow_corpus), "-o", str(store), *self.SLOW_OPTIONS]
        with running(command, text=True) as process:
            wait_for_a_part(process, store)
            _, stderr, _ = stop_child(process, timeout=60, sent=signal.SIGINT)
        assert process.returncode == 130 and "interrupted" in stderr
        done = {Path(row["input"]).relative_to(slow_corpus).as_posix() for row in read_manifest(store)
                if row["status"] == "ok"}
        features = zentrova.open_features(store)
        assert 6 <= len(done) < 24 and sorted(features) == sorted(done)
        for name in features:
            assert_same_bits(np.asarray(features[name]), expected(slow_corpus / name, "cqt", None, SLOW))
        assert leftovers(store) == []

    def test_an_input_changed_after_a_run_is_recomputed_and_only_it(self, tmp_path):
        corpus = tmp_path / "corpus"
        for index in range(5):
            write_audio(corpus / f"take{index}.wav", [50 + index], 1.0, 22050, 1)
        store = tmp_path / "s.zarr"
        assert batch(corpus, "-o", store, "--jobs", "2", "--quiet", cwd=tmp_path).returncode == 0
        first = zentrova.open_features(store)
        before = {name: np.asarray(first[name]) for name in first}
        write_audio(corpus / "take3.wav", [70, 74], 1.3, 22050, 1)  # other notes, other length
        rerun = batch(corpus, "-o", store, "--jobs", "2", "--quiet", cwd=tmp_path)
        assert rerun.returncode == 0, rerun.stderr
        assert {Path(k).name: v for k, v in statuses(store).items()} == {
            **{f"take{i}.wav": "skipped" for i in range(5)}, "take3.wav": "ok"}
        again = zentrova.open_features(store)
        assert_same_bits(np.asarray(again["take3.wav"]), expected(corpus / "take3.wav"))
        for name in set(before) - {"take3.wav"}:
            assert_same_bits(np.asarray(again[name]), before[name])
        assert leftovers(store) == []

    def test_overwrite_recomputes_every_input_and_other_settings_are_refused(self, corpus, tmp_path):
        store = tmp_path / "s.zarr"
        assert batch(corpus / "a mono.wav", "-o", store, "--quiet", cwd=tmp_path).returncode == 0
        refused = batch(corpus / "a mono.wav", "-o", store, "--dtype", "float16", cwd=tmp_path)
        assert refused.returncode == 2 and "dtype" in refused.stderr
        again = batch(corpus / "a mono.wav", "-o", store, "--dtype", "float16", "--overwrite", "--quiet",
                      cwd=tmp_path)
        assert again.returncode == 0, again.stderr
        assert zentrova.open_features(store)["a mono.wav"].dtype == np.float16
        assert len(committed_parts(store)) == 1


@pytest.fixture(scope="module")
def small_store(tmp_path_factory):
    """A store of five inputs in several parts, and the one-file CQTs it must hold."""
    folder = tmp_path_factory.mktemp("small")
    corpus = folder / "corpus"
    for index in range(5):
        write_audio(corpus / f"t{index}.wav", [48 + 3 * index], 0.6 + 0.35 * index, 22050, 1)
    store = folder / "small.zarr"
    summary = zentrova.extract(corpus, store, feature="cqt", n_bins=48, progress=False, jobs=2)
    assert summary.failed == 0 and len(committed_parts(store)) > 1
    return store, {f"t{index}.wav": expected(corpus / f"t{index}.wav", "cqt", None, {"n_bins": 48})
                   for index in range(5)}


# What a forked child inherits from the test: the dataset and the Mapping, already used by the parent.
_INHERITED = {}


def _descriptors(features):
    return {descriptor for reader in features._parts if reader is not None for descriptor in reader._files.values()}


def _read_inherited(items):
    """In a forked child: the windows through the inherited dataset and Mapping, and the descriptors each used."""
    dataset, features = _INHERITED["dataset"], _INHERITED["features"]
    windows = [dataset[item] for item in items]
    for item in items:
        position, start = dataset._where(item)
        assert_same_bits(features.window(position, start, dataset.n_frames).astype(dataset.dtype),
                         windows[items.index(item)])
    return windows, _descriptors(dataset.features) | _descriptors(features)


class TestReading:
    KEYS = [np.s_[:], np.s_[..., 5:40], np.s_[3, :], np.s_[10:20, 7], np.s_[:, ::-3], np.s_[-5:, -30:-2:4],
            np.s_[..., [0, 17, 3, 3]], np.s_[::2, 100:120], np.s_[..., 200:], np.s_[:, -1], np.s_[..., 33:33]]

    @pytest.mark.parametrize("key", KEYS, ids=range(len(KEYS)))
    def test_lazy_arrays_index_as_numpy_does(self, small_store, key):
        store, wanted = small_store
        features = zentrova.open_features(store)
        for name, want in wanted.items():
            assert_same_bits(features[name][key], want[key])

    def test_windows_pad_or_refuse_and_the_index_and_order_are_the_storage_s(self, small_store):
        store, wanted = small_store
        features = zentrova.open_features(store)
        assert list(features) == features.index.names == sorted(wanted)  # stored in the order of the inputs
        assert list(features.index.n_frames) == [wanted[name].shape[-1] for name in features]
        assert set(features.index.sr) == {22050} and np.isnan(features.index.tuning).all()
        name = "t0.wav"
        n = wanted[name].shape[-1]
        window = features.window(name, n - 10, 64)
        assert_same_bits(window[:, :10], wanted[name][:, -10:])
        assert not window[:, 10:].any() and window.shape == (48, 64)
        with pytest.raises(IndexError, match="past the end"):
            features.window(name, n - 10, 64, pad=False)
        assert_same_bits(features.window(name, 0, n, pad=False), wanted[name])
        with pytest.raises(KeyError):
            features["missing.wav"]

    def test_window_dataset_items_are_the_windows_and_forked_workers_read_the_same(self, small_store):
        store, wanted = small_store
        dataset = zentrova.WindowDataset(store, 16, hop=8, dtype=np.float64)
        expected_items = [(name, start) for name in sorted(wanted)
                          for start in range(0, wanted[name].shape[-1] - 16 + 1, 8)]
        assert len(dataset) == len(expected_items)
        for item, (name, start) in enumerate(expected_items):
            assert dataset.locate(item) == (name, start)
            assert_same_bits(dataset[item], wanted[name][:, start:start + 16].astype(np.float64))
        # Files opened in this process before the fork: the children must open their own.
        features = zentrova.open_features(store)
        items = list(range(len(dataset)))
        in_process = [dataset[item] for item in items]
        for item in items:
            features.window(*dataset._where(item), 16)
        parents = _descriptors(dataset.features) | _descriptors(features)
        assert parents
        _INHERITED.update(dataset=dataset, features=features)
        try:
            with multiprocessing.get_context("fork").Pool(2) as pool:
                shares = [items[0::2], items[1::2]]
                forked = pool.map(_read_inherited, shares)
        finally:
            _INHERITED.clear()
        for share, (windows, descriptors) in zip(shares, forked):
            assert descriptors and not descriptors & parents
            for item, window in zip(share, windows):
                assert_same_bits(window, in_process[item])
        padded = zentrova.WindowDataset(store, 64, pad=True)
        assert len(padded) == sum(-(-want.shape[-1] // 64) for want in wanted.values())
        assert padded[-1].shape == (48, 64)


class TestDamage:
    def damaged_copy(self, small_store, tmp_path):
        import shutil

        store, _ = small_store
        copy = tmp_path / "copy.zarr"
        shutil.copytree(store, copy)
        return copy

    def test_a_deleted_part_is_named_when_opened(self, small_store, tmp_path):
        import shutil

        copy = self.damaged_copy(small_store, tmp_path)
        victim = committed_parts(copy)[1]
        shutil.rmtree(copy / "parts" / victim)
        with pytest.raises(zentrova.DamagedStoreError, match=f"missing: .*parts/{victim}"):
            zentrova.open_features(copy)

    def test_a_deleted_shard_is_named_when_read(self, small_store, tmp_path):
        copy = self.damaged_copy(small_store, tmp_path)
        victim = copy / "parts" / committed_parts(copy)[0] / "c" / "0" / "0"
        victim.unlink()
        features = zentrova.open_features(copy)
        with pytest.raises(zentrova.DamagedStoreError, match=f"missing: {re.escape(str(victim))}"):
            for name in features:
                np.asarray(features[name])

    def test_a_rerun_recomputes_the_inputs_of_a_part_that_lost_its_shard(self, small_store, tmp_path):
        store, wanted = small_store
        copy = self.damaged_copy(small_store, tmp_path)
        victim = committed_parts(copy)[0]
        before = zentrova.open_features(copy)
        lost = {name for name in before if before._part(before.position(name)).folder.endswith(victim)}
        (copy / "parts" / victim / "c" / "0" / "0").unlink()
        summary = zentrova.extract(store.parent / "corpus", copy, feature="cqt", n_bins=48, progress=False, jobs=2)
        assert (summary.done, summary.skipped) == (len(lost), len(wanted) - len(lost)) and lost
        healed = zentrova.open_features(copy)
        for name, want in wanted.items():
            assert_same_bits(np.asarray(healed[name]), want)

    @pytest.mark.parametrize("what", ["index", "shard", "chunk"])
    def test_a_truncated_or_overwritten_file_is_named_and_no_wrong_features_are_read(self, small_store, tmp_path,
                                                                                    what):
        copy = self.damaged_copy(small_store, tmp_path)
        if what == "index":
            index = json.loads((copy / "zarr.json").read_text())["attributes"]["zentrova"]["index"]
            victim = copy / index / "entries" / "c" / "0" / "0"
        else:
            victim = copy / "parts" / committed_parts(copy)[0] / "c" / "0" / "0"
        content = victim.read_bytes()
        # A chunk's first bytes overwritten, the file's size kept: its compressed frame no longer decodes.
        victim.write_bytes(b"\0" * 8 + content[8:] if what == "chunk" else content[:len(content) // 2])
        with pytest.raises(zentrova.DamagedStoreError, match=re.escape(str(victim))):
            features = zentrova.open_features(copy)
            for name in features:
                np.asarray(features[name])


@pytest.mark.parametrize("shape, dtype", [((84, 1000), np.float32), ((3, 36, 700), np.float16), ((12, 128), np.float32),
                                          ((5, 1), np.float16)])
def test_the_shard_writer_writes_the_bytes_zarr_python_writes(tmp_path, shape, dtype):
    from zentrova._corpus import store
    from zentrova._corpus.shards import ShardWriter, shard_path

    data = (np.random.default_rng(5).standard_normal(shape) * 0.01).astype(dtype)
    data[..., 128:256] = 0  # a chunk of the fill value only, which is written too
    arrays = {}
    for writer in ("zarr", "ours"):
        arrays[writer] = zarr.create_array(
            store=tmp_path / writer, shape=shape, dtype=dtype, chunks=(*shape[:-1], store.CHUNK_FRAMES),
            shards=(*shape[:-1], store._shard_frames(shape[-1])), fill_value=0, zarr_format=3, config=store._EVERY_CHUNK,
            compressors=zarr.codecs.ZstdCodec(level=store.ZSTD_LEVEL))
    arrays["zarr"][...] = data
    # Ours as a part's inputs come: pieces that end inside chunks, on their edges, and of one frame.
    writer = ShardWriter(shard_path(str(tmp_path / "ours"), len(shape)), store.CHUNK_FRAMES, store.ZSTD_LEVEL)
    for piece in np.split(data, [cut for cut in (1, 2, 130, 256, 600) if cut < shape[-1]], axis=-1):
        writer.append(piece)
    writer.finish()
    assert [p.relative_to(tmp_path / "ours") for p in sorted((tmp_path / "ours").rglob("*"))] == [
        p.relative_to(tmp_path / "zarr") for p in sorted((tmp_path / "zarr").rglob("*"))]
    assert Path(shard_path(str(tmp_path / "ours"), len(shape))).read_bytes() == Path(
        shard_path(str(tmp_path / "zarr"), len(shape))).read_bytes()
    assert_same_bits(zarr.open_array(tmp_path / "ours", mode="r")[...], data)


def test_the_guide_reads_a_store_with_zarr_python_alone(corpus, tmp_path, monkeypatch):
    page = (DOCS / "guide/storage.rst").read_text(encoding="utf-8")
    command = re.search(r"\n    (zentrova batch .*)\n", page)[1].split()
    (snippet,) = [block for block in python_blocks("guide/storage.rst") if "import zarr" in block]
    (tmp_path / "recordings").symlink_to(corpus, target_is_directory=True)
    assert batch(*command[2:], "--quiet", cwd=tmp_path).returncode == 1
    monkeypatch.chdir(tmp_path)
    read = {}
    snippet = snippet.replace("    x = ", "    read[name] = x = ")  # keep every input's, not only the last
    exec(snippet, {"read": read})
    assert sorted(read) == sorted(GOOD)
    for name, x in read.items():
        assert_same_bits(x, expected(corpus / name, "cqt", 22050).astype(np.float16))
