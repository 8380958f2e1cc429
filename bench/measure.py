"""Speed of tavrin._audio's measurements, sample kernels and tag access against their peers,
measured in one run: `loudness` and `loudness_range` of 48 kHz stereo against pyloudnorm;
`peak_rms`, `downmix` and `to_float32` against numpy and against a numpy copy of the same
input bytes (the memory-bandwidth bound); `tags` and `cover` of 1000 small files (MP3, FLAC,
Ogg Vorbis, Opus, M4A, each tagged and given a cover by mutagen) against mutagen.

Columns: milliseconds (best of a few runs) and peer time / tavrin time (above 1: tavrin is
faster); kernels also show tavrin time / copy time (1.0 = as fast as moving the bytes). The
kernels run at all cores and, in a child process with TAVRIN_NUM_THREADS=1, at one thread.
TAVRIN_BENCH_QUICK=1 shortens the signals (1 min instead of 10) and the runs.
"""
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

import timing
from timing import QUICK

from tavrin import _audio

try:
    import pyloudnorm
except ImportError:
    pyloudnorm = None
try:
    import mutagen
    from mutagen.flac import Picture
    from mutagen.id3 import APIC, TIT2, TPE1, TALB
    from mutagen.mp4 import MP4Cover
except ImportError:
    mutagen = None

SR = 48000
SECONDS = 60 if QUICK else 600
RUNS = 3 if QUICK else 5
FILES = 1000


def best_ms(fn, runs=RUNS):
    return timing.best_ms(fn, runs)


def signal(seconds):
    """Stereo pink-ish noise with a level that changes every few seconds, (2, frames)."""
    rng = np.random.default_rng(0)
    n = seconds * SR
    x = rng.standard_normal((2, n)).astype(np.float32)
    x[:, 1:] += 0.9 * x[:, :-1]
    env = np.repeat(10 ** (rng.uniform(-30, 0, n // (4 * SR) + 1) / 20), 4 * SR)[:n]
    return np.ascontiguousarray(0.05 * x * env.astype(np.float32))


# --- kernels ---------------------------------------------------------------------------------

def kernel_cases(seconds):
    x = signal(seconds)
    inter = np.ascontiguousarray(x.T)  # (frames, 2)
    i16 = np.round(inter * 32767).astype(np.int16)
    flat = x.ravel()
    scale = np.float32(1 / 32768)
    return [
        ("peak_rms f32", lambda: _audio.peak_rms(flat),
         lambda: (np.abs(flat).max(), np.sqrt(np.vdot(flat, flat) / flat.size)),
         lambda: flat.copy()),
        ("downmix f32 stereo", lambda: _audio.downmix(inter),
         lambda: (inter[:, 0] + inter[:, 1]) * np.float32(0.5),
         lambda: flat.copy()),
        ("downmix i16 stereo", lambda: _audio.downmix(i16),
         lambda: (i16[:, 0].astype(np.float32) + i16[:, 1]) * np.float32(1 / 65536),
         lambda: i16.copy()),
        ("to_float32", lambda: _audio.to_float32(i16),
         lambda: np.multiply(i16, scale, dtype=np.float32),
         lambda: i16.copy()),
    ]


def run_kernels(seconds):
    rows = {}
    for name, ours, numpy_fn, copy_fn in kernel_cases(seconds):
        rows[name] = (best_ms(ours), best_ms(numpy_fn), best_ms(copy_fn))
    return rows


def kernels_one_thread(seconds):
    env = dict(os.environ, TAVRIN_NUM_THREADS="1")
    out = subprocess.run([sys.executable, __file__, "--kernels-json", str(seconds)], env=env,
                         capture_output=True, text=True, check=True).stdout
    return json.loads(out)


# --- loudness --------------------------------------------------------------------------------

def loudness_rows(seconds):
    x = signal(seconds)
    ref = x.T.astype(np.float64)
    rows = []
    for name, ours, peer in [
        ("loudness", lambda: _audio.loudness(x, SR),
         pyloudnorm and (lambda: pyloudnorm.Meter(SR).integrated_loudness(ref))),
        ("loudness_range", lambda: _audio.loudness_range(x, SR),
         pyloudnorm and (lambda: pyloudnorm.Meter(SR).loudness_range(ref))),
    ]:
        t = best_ms(ours, 3)
        p = None
        if peer:
            t0 = time.perf_counter()
            peer()  # pyloudnorm takes seconds here: one timed run
            p = (time.perf_counter() - t0) * 1e3
        rows.append((f"{name} {seconds} s stereo", t, p))
    return rows


# --- tags ------------------------------------------------------------------------------------

CODECS = {"mp3": "libmp3lame", "flac": "flac", "ogg": "libvorbis", "opus": "libopus",
          "m4a": "aac"}
JPEG = b"\xff\xd8\xff\xe0" + bytes(range(256)) * 47  # a 12 kB "image"


def flac_picture():
    p = Picture()
    p.type, p.mime, p.desc, p.data = 3, "image/jpeg", "front", JPEG
    return p


def tag_with_mutagen(ext, path):
    f = mutagen.File(path)
    if ext == "mp3":
        if f.tags is None:
            f.add_tags()
        f.tags.add(TPE1(encoding=3, text=["Artist"]))
        f.tags.add(TIT2(encoding=3, text=["A title"]))
        f.tags.add(TALB(encoding=3, text=["An album"]))
        f.tags.add(APIC(encoding=3, mime="image/jpeg", type=3, desc="front", data=JPEG))
    elif ext == "m4a":
        f["\xa9ART"], f["\xa9nam"], f["\xa9alb"] = ["Artist"], ["A title"], ["An album"]
        f["covr"] = [MP4Cover(JPEG, imageformat=MP4Cover.FORMAT_JPEG)]
    else:
        f["artist"], f["title"], f["album"] = ["Artist"], ["A title"], ["An album"]
        if ext == "flac":
            f.add_picture(flac_picture())
        else:
            f["metadata_block_picture"] = [base64.b64encode(flac_picture().write()).decode()]
    f.save()


def build_tag_corpus(d):
    files = []
    for ext, codec in CODECS.items():
        src = os.path.join(d, f"src.{ext}")
        subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi",
                        "-i", "sine=f=440:d=0.5:r=44100", "-c:a", codec, src], check=True)
        tag_with_mutagen(ext, src)
        for k in range(FILES // len(CODECS)):
            p = os.path.join(d, f"c{k:04d}.{ext}")
            shutil.copy(src, p)
            files.append(p)
    return files


def mutagen_tags(path):
    f = mutagen.File(path)
    return {k: v for k, v in f.tags.items()} if f.tags is not None else {}


def mutagen_cover(path):
    f = mutagen.File(path)
    if hasattr(f, "pictures"):  # FLAC
        return f.pictures[0].data if f.pictures else None
    tags = f.tags
    if tags is None:
        return None
    if hasattr(tags, "getall"):  # ID3
        pics = tags.getall("APIC")
        return pics[0].data if pics else None
    if "covr" in tags:
        return bytes(tags["covr"][0])
    blocks = tags.get("metadata_block_picture")
    return Picture(base64.b64decode(blocks[0])).data if blocks else None


def tag_rows(files):
    assert _audio.cover(files[0])[0] == JPEG
    rows = [("tags", lambda: [_audio.tags(p) for p in files],
             lambda: [mutagen_tags(p) for p in files]),
            ("cover", lambda: [_audio.cover(p) for p in files],
             lambda: [mutagen_cover(p) for p in files])]
    return [(f"{name} of {len(files)} files", best_ms(ours, 3), best_ms(peer, 3))
            for name, ours, peer in rows]


def ratio(a, b):
    return f"{a / b:>8.2f}" if a and b else f"{'-':>8}"


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--kernels-json":
        print(json.dumps(run_kernels(int(sys.argv[2]))))
        return 0
    print(f"{'quick' if QUICK else 'full'} mode; peers: pyloudnorm "
          f"{'yes' if pyloudnorm else 'missing'}, mutagen {'yes' if mutagen else 'missing'}; "
          f"{os.cpu_count()} hardware threads")

    print(f"\nkernels over {SECONDS} s of 48 kHz stereo "
          f"(ratio numpy/tavrin; tavrin/copy: 1.0 is the bandwidth bound)")
    head = (f"{'case':<22}{'threads':>8}{'tavrin ms':>11}{'numpy ms':>10}{'x':>8}"
            f"{'copy ms':>9}{'/copy':>8}")
    print(head)
    print("-" * len(head))
    one = kernels_one_thread(SECONDS)
    allc = run_kernels(SECONDS)
    for name in allc:
        for label, (t, n, c) in (("1", one[name]), ("all", allc[name])):
            print(f"{name:<22}{label:>8}{t:>11.1f}{n:>10.1f}{ratio(n, t)}{c:>9.1f}"
                  f"{t / c:>8.2f}", flush=True)

    print("\nloudness (ratio pyloudnorm/tavrin; loudness runs on the calling thread)")
    head = f"{'case':<34}{'tavrin ms':>11}{'pyloudnorm ms':>15}{'x':>8}"
    print(head)
    print("-" * len(head))
    for name, t, p in loudness_rows(SECONDS):
        print(f"{name:<34}{t:>11.1f}{(f'{p:.1f}' if p else '-'):>15}{ratio(p, t)}", flush=True)

    if mutagen is None:
        print("\ntags: skipped (mutagen tags the corpus)")
        return 0
    print("\ntags (ratio mutagen/tavrin; files in the page cache)")
    head = f"{'case':<34}{'tavrin ms':>11}{'mutagen ms':>15}{'x':>8}"
    print(head)
    print("-" * len(head))
    with tempfile.TemporaryDirectory() as d:
        for name, t, p in tag_rows(build_tag_corpus(d)):
            print(f"{name:<34}{t:>11.1f}{(f'{p:.1f}' if p else '-'):>15}{ratio(p, t)}",
                  flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
