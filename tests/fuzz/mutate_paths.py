"""Mutates the fuzz_agree seeds and holds the entry points that libFuzzer does not reach
(loads by path at several thread counts and serially, int16, AudioStream and its seeks, a pipe,
load_overlapped, the FFmpeg backend) to one answer: each whole decode equal to the one its
family must give, each window and seek the slice of its path's whole decode. Every input
that breaks this is kept in OUT_DIR with a note of what disagreed.

The families: the load by path (native decoder for WAV, FLAC and MP3), its thread counts,
serial and int16 decodes, load_bytes(strict=False) and AudioStream give one answer (where
the load stands by a native refusal, load_bytes gives FFmpeg's answer); the paths that go
through FFmpeg whatever the format (a pipe, load_overlapped, the FFmpeg backend) give one
answer among themselves, and the load's where the load is FFmpeg's too.

Usage: mutate_paths.py SEEDS_DIR OUT_DIR SECONDS [RANDOM_SEED]"""
import hashlib
import os
import random
import sys
import tempfile
import threading
import time

import numpy as np

from tavrin import _audio as A

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from test_one_answer import read_all  # noqa: E402  (the cross-path table's stream reader)

CONTROL = 5  # the control bytes of the fuzz_agree seeds


def load_pipe(data):
    """load of the read end of a pipe that a thread fills with the bytes."""
    r, w = os.pipe()

    def feed():
        try:
            for i in range(0, len(data), 65536):
                os.write(w, data[i:i + 65536])
        except OSError:  # the reader stopped early
            pass
        finally:
            os.close(w)
    t = threading.Thread(target=feed)
    t.start()
    try:
        return A.load(f"/proc/self/fd/{r}")[0]
    finally:
        t.join()
        os.close(r)


def mutate(rng, data, seeds):
    """The bytes with one to three edits: bits flipped, noise written, a span deleted or
    repeated, the end cut, another seed or the input itself joined after it, junk before."""
    b = bytearray(data)
    for _ in range(rng.randint(1, 3)):
        kind = rng.randrange(7)
        n = len(b)
        if n < 16:
            break
        at = rng.randrange(n)
        span = rng.randint(1, max(1, min(n - at, rng.choice([4, 64, 1024, 8192]))))
        if kind == 0:  # flip bits
            for i in range(at, min(n, at + rng.randint(1, 4))):
                b[i] ^= 1 << rng.randrange(8)
        elif kind == 1:  # overwrite with noise
            b[at:at + span] = rng.randbytes(span)
        elif kind == 2:  # delete
            del b[at:at + span]
        elif kind == 3:  # repeat a span in place
            b[at:at] = b[at:at + span]
        elif kind == 4:  # cut the end
            del b[rng.randrange(n // 2, n):]
        elif kind == 5:  # join another file, or this one
            other = rng.choice(seeds)
            b += other if rng.random() < 0.5 else bytes(b)
        else:  # junk in front
            b[0:0] = rng.randbytes(rng.randint(1, 3000))
    return bytes(b[:200000])


def same(x, y, tol):
    """What differs between two results (tol relative to the larger of 1 and x's peak)."""
    if x.shape != y.shape:
        return f"{y.shape} against {x.shape}"
    if x.size and not np.allclose(x, y, rtol=0, atol=tol * max(1.0, float(np.abs(x).max())),
                                  equal_nan=True):
        return f"differs by {np.nanmax(np.abs(x - y)):.3g}"
    return None


def attempt(f):
    """f()'s result as (channels, frames), or the error it raised."""
    try:
        return np.atleast_2d(f())
    except RuntimeError as e:
        return e


def refuse(what):
    raise RuntimeError(what)


def overlapped(path, sr):
    """load_overlapped's samples; it gives None for an input that FFmpeg cannot open."""
    r = A.load_overlapped(path, sr) if sr else None
    return r[0] if r is not None else refuse("FFmpeg cannot open it")


def shape(r):
    return str(r) if isinstance(r, Exception) else str(r.shape)


def check(path, data):
    """Problems of one input, [] when every path agrees."""
    try:
        info = A.info(path)
    except RuntimeError:
        info = None
    sr = info["samplerate"] if info else 0
    got = {k: attempt(f) for k, f in {
        "load": lambda: A.load(path)[0],
        "load threads=1": lambda: A.load(path, threads=1)[0],
        "load threads=8": lambda: A.load(path, threads=8)[0],
        "load serial": lambda: A.load(path, serial=True)[0],
        "load int16": lambda: A.load(path, dtype="int16")[0] / 32768.0,
        # (a strict load_bytes is the native decoder in memory: fuzz_agree holds it to the
        # native decoder by path)
        "load_bytes": lambda: A.load_bytes(data, strict=False)[0],
        "AudioStream": lambda: read_all(A.AudioStream(path)),
        "libav": lambda: A.load(path, backend="libav")[0],
        "pipe": lambda: load_pipe(data),
        "load_overlapped": lambda: overlapped(path, sr),
    }.items()}
    # FFmpeg serves the load of every format but the native decoders' (WAV, FLAC, MP3), whose
    # refusals name them ("tavrin/dr: ...").
    refused = str(got["load"]).startswith("tavrin/dr")
    native = info["format"] in ("wav", "flac", "mp3") if info else refused
    problems = []
    for key, y in got.items():
        base = "libav" if native and key in ("pipe", "load_overlapped") else "load"
        # load_bytes gives way to FFmpeg where the load stands by the native refusal
        if key == "load_bytes" and refused and not isinstance(y, Exception):
            base = "libav"
        if key == base or (native and key == "libav"):
            continue
        x = got[base]
        if isinstance(x, Exception) != isinstance(y, Exception):
            problems.append(f"{key}: {shape(y)} where {base} gives {shape(x)}")
        elif not isinstance(y, Exception):
            if "int16" in key:  # rounded and clamped to int16's range
                x = np.nan_to_num(np.clip(x, -1.0, 32767 / 32768), nan=0.0)
            p = same(x, y, 1.5 / 32768 if "int16" in key else 1e-6)
            if p:
                problems.append(f"{key}: {p} from {base}")
    ref = got["load"]
    if isinstance(ref, Exception) or ref.shape[1] == 0 or sr <= 0:
        return problems
    n = ref.shape[1]
    rng = random.Random(len(data))
    for b, m in [(rng.randrange(n), rng.randrange(1, n + 1)), (rng.randrange(n), -1)]:
        want = ref[:, b:b + m] if m >= 0 else ref[:, b:]
        off, dur = b / sr, (m / sr if m >= 0 else -1.0)

        def seek():
            s = A.AudioStream(path)
            return s.read(want.shape[1]) if s.seek(b) else refuse("seek refused")
        for key, f in {"window": lambda: A.load(path, offset=off, duration=dur)[0],
                       "window serial": lambda: A.load(path, offset=off, duration=dur,
                                                       serial=True)[0],
                       "window load_bytes": lambda: A.load_bytes(data, offset=off, duration=dur,
                                                                 strict=False)[0],
                       "seek": seek}.items():
            y = attempt(f)
            if isinstance(y, Exception):
                problems.append(f"{key} at {b}+{m}: {y}")
            elif want.shape[1] or y.size:
                p = same(want, y, 1e-6 if native else 1e-3)
                if p:
                    problems.append(f"{key} at {b}+{m}: {p} from the slice")
    return problems


def main(seeds_dir, out_dir, seconds, seed=0):
    rng = random.Random(seed)
    seeds = []
    for name in sorted(os.listdir(seeds_dir)):
        with open(os.path.join(seeds_dir, name), "rb") as f:
            body = f.read()[CONTROL:]
        if 0 < len(body) <= 65536 and body not in seeds:
            seeds.append(body)
    os.makedirs(out_dir, exist_ok=True)
    end, runs, kept = time.monotonic() + seconds, 0, 0
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "input")
        while time.monotonic() < end:
            data = mutate(rng, rng.choice(seeds), seeds)
            with open(path, "wb") as f:
                f.write(data)
            problems = check(path, data)
            runs += 1
            if problems:
                name = hashlib.sha1(data).hexdigest()[:16]
                with open(os.path.join(out_dir, name), "wb") as f:
                    f.write(data)
                with open(os.path.join(out_dir, name + ".txt"), "w") as f:
                    f.write("\n".join(problems) + "\n")
                kept += 1
                print(f"mutate_paths: kept {name}: {problems[0]}", flush=True)
    print(f"mutate_paths: {runs} inputs, {kept} kept in {out_dir}")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4]) if len(sys.argv) > 4 else 0)
