"""Loading speed of tavrin._audio against soundfile, librosa, pedalboard and soundfile + python-soxr,
measured in one run.

Builds (once, cached in $TAVRIN_BENCH_DIR or the temp folder) a corpus with the ffmpeg command:
300 s of 44.1 kHz stereo as WAV 16/24/float, FLAC, MP3, AAC (M4A) and Opus, and short WAV and
MP3 clips. Prints one table per area, in milliseconds (best of a few runs): tavrin at one
thread and at all cores (each in a child process, since the thread count is read at import),
each peer, and each peer's time over tavrin's (above 1: tavrin is faster). Two memory-copy
references at one thread: "cp new" copies an array of the result's size into a new array (fresh
pages, which the kernel clears), "cp re" into an array allocated once (warm pages); the first
is the floor for a loader that writes a new result, the second for one that reuses memory. The
MP3 table adds tavrin's thread scaling. A table shows the peers that have a case in it; peers
that are not installed, or cannot read a format, are skipped.

TAVRIN_BENCH_QUICK=1 keeps the cases the speed goals name (about 45 s).

Then windows and seeks near the end of 15-minute Matroska, AC-3 and WMA files (positions();
`--positions` runs only these).

Last, what a FLAC's description, a 1 s window and a stream's open + seek + 1 s read cost from
a cold page cache: bytes read from storage and milliseconds, each call in a fresh process after
the file's pages are dropped (cold(); `--cold` runs only these). A 20-minute file (5 minutes in
quick mode), and a 10-minute one behind an ID3v2 tag and one written to a pipe (total 0). Then
the same for 60-minute Ogg Vorbis and Opus files (20 minutes in quick mode), with a stream's
open alone, and the seek and the window at 90 %.
"""
import glob
import json
import os
import subprocess
import sys
import tempfile

import numpy as np

import timing
from timing import QUICK

SR = 44100
SECONDS = 300
CLIPS = 200
RUNS = 3 if QUICK else 5
# Cheap cases run again until this many seconds have passed (at most MAX_RUNS times): on a
# shared machine the best of more runs is the closer one to an idle machine.
BUDGET = 0.4 if QUICK else 1.0
MAX_RUNS = 30


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", *map(str, args)], check=True)


def build_corpus(d):
    os.makedirs(d, exist_ok=True)
    src = os.path.join(d, "wav16.wav")
    if not os.path.exists(src):
        # Pink noise under two tones per channel: compresses like music, not like silence.
        ffmpeg("-f", "lavfi", "-i", f"anoisesrc=d={SECONDS}:c=pink:r={SR}:a=0.15:seed=1",
               "-f", "lavfi", "-i", f"anoisesrc=d={SECONDS}:c=pink:r={SR}:a=0.15:seed=2",
               "-f", "lavfi", "-i", f"aevalsrc=0.2*sin(2*PI*440*t)|0.2*sin(2*PI*554*t):s={SR}:d={SECONDS}",
               "-filter_complex", "[0][1]amerge=inputs=2[n];[n][2]amix=inputs=2:normalize=0",
               "-c:a", "pcm_s16le", src)
    files = {"wav16": src}
    for name, args, ext in [("wav24", ["-c:a", "pcm_s24le"], "wav"),
                            ("wavf32", ["-c:a", "pcm_f32le"], "wav"),
                            ("flac", ["-c:a", "flac"], "flac"),
                            ("mp3", ["-c:a", "libmp3lame", "-b:a", "192k"], "mp3"),
                            ("m4a", ["-c:a", "aac", "-b:a", "192k"], "m4a"),
                            ("opus", ["-c:a", "libopus", "-b:a", "128k"], "opus")]:
        path = os.path.join(d, f"{name}.{ext}")
        if not os.path.exists(path):
            ffmpeg("-i", src, *args, path)
        files[name] = path
    for ext, args in [("wav", ["-c:a", "pcm_s16le"]), ("mp3", ["-c:a", "libmp3lame"])]:
        cdir = os.path.join(d, f"clips_{ext}")
        if len(glob.glob(os.path.join(cdir, f"*.{ext}"))) < CLIPS:
            os.makedirs(cdir, exist_ok=True)
            ffmpeg("-i", src, "-t", CLIPS, *args, "-f", "segment", "-segment_time", 1,
                   os.path.join(cdir, f"c%04d.{ext}"))
        files[f"clips_{ext}"] = sorted(glob.glob(os.path.join(cdir, f"*.{ext}")))[:CLIPS]
    return files


def best_ms(fn, runs=RUNS):
    return timing.best_ms(fn, runs, MAX_RUNS, BUDGET)


# ---- our side: run in a child process per thread count ----------------------------------------

def our_cases(files):
    """name -> call, for the child processes."""
    from tavrin import _audio
    load = _audio.load
    c = {}
    for fmt in ["wav16", "wav24", "wavf32", "flac", "mp3", "m4a", "opus"]:
        c[f"{fmt} float32"] = lambda p=files[fmt]: load(p)
    for fmt in ["wav16", "flac", "mp3"]:
        c[f"{fmt} int16"] = lambda p=files[fmt]: load(p, dtype="int16")
    for fmt in ["wav16", "wavf32", "flac", "mp3", "m4a"]:
        c[f"{fmt} 5 s @150 s"] = lambda p=files[fmt]: load(p, offset=150, duration=5)
    for fmt in ["wav16", "flac", "mp3", "m4a"]:
        c[f"{fmt} 22.05k mono"] = lambda p=files[fmt]: load(p, sr=22050, mono=True)
    for ext in ["wav", "mp3"]:
        c[f"{ext} clips"] = lambda cl=files[f"clips_{ext}"]: [load(p) for p in cl]
    return c


def child(names, corpus_dir):
    files = build_corpus(corpus_dir)
    cases = our_cases(files)
    print(json.dumps({n: best_ms(cases[n]) for n in names}))


def ours_at(threads, names, corpus_dir):
    env = dict(os.environ, TAVRIN_NUM_THREADS=str(threads))
    out = subprocess.run([sys.executable, __file__, "--child", corpus_dir, *names], env=env,
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


# ---- peers, in this process ----------------------------------------------------------------

def peers_present():
    mods = {}
    for name in ["soundfile", "librosa", "pedalboard", "soxr"]:
        try:
            mods[name] = __import__(name)
        except ImportError:
            mods[name] = None
    if mods["pedalboard"]:
        import pedalboard.io  # noqa: F401
    return mods


def peer_cases(files, m):
    sf, librosa, pb, soxr = m["soundfile"], m["librosa"], m["pedalboard"], m["soxr"]

    def pb_read(path, offset=None, frames=None, sr=None, mono=False):
        with pb.io.AudioFile(path) as f:
            if sr:
                f = f.resampled_to(sr)
            if offset:
                f.seek(int(offset * f.samplerate))
            y = f.read(frames if frames else f.frames)
        return y.mean(0) if mono else y

    def sf_window(path, offset, dur):
        with sf.SoundFile(path) as f:
            f.seek(int(offset * f.samplerate))
            return f.read(int(dur * f.samplerate), dtype="float32")

    c = {}
    for fmt in ["wav16", "wav24", "wavf32", "flac", "mp3", "m4a", "opus"]:
        p = files[fmt]
        c[f"{fmt} float32"] = {
            "soundfile": sf and (lambda p=p: sf.read(p, dtype="float32")),
            "librosa": librosa and (lambda p=p: librosa.load(p, sr=None, mono=False)),
            "pedalboard": pb and (lambda p=p: pb_read(p)),
        }
    for fmt in ["wav16", "flac", "mp3"]:
        c[f"{fmt} int16"] = {"soundfile": sf and (lambda p=files[fmt]: sf.read(p, dtype="int16"))}
    for fmt in ["wav16", "wavf32", "flac", "mp3", "m4a"]:
        p = files[fmt]
        c[f"{fmt} 5 s @150 s"] = {
            "soundfile": sf and (lambda p=p: sf_window(p, 150, 5)),
            "librosa": librosa and (lambda p=p: librosa.load(p, sr=None, mono=False, offset=150,
                                                             duration=5)),
            "pedalboard": pb and (lambda p=p: pb_read(p, 150, 5 * SR)),
        }
    for fmt in ["wav16", "flac", "mp3", "m4a"]:
        p = files[fmt]
        c[f"{fmt} 22.05k mono"] = {
            "librosa": librosa and (lambda p=p: librosa.load(p, sr=22050, mono=True)),
            "pedalboard": pb and (lambda p=p: pb_read(p, sr=22050, mono=True)),
            # soundfile decodes, python-soxr resamples at its default (HQ) quality
            "soxr": sf and soxr and (lambda p=p: soxr.resample(
                sf.read(p, dtype="float32")[0].mean(1), SR, 22050)),
        }
    for ext in ["wav", "mp3"]:
        cl = files[f"clips_{ext}"]
        c[f"{ext} clips"] = {
            "soundfile": sf and (lambda cl=cl: [sf.read(p, dtype="float32") for p in cl]),
            "librosa": librosa and (lambda cl=cl: [librosa.load(p, sr=None, mono=False)
                                                   for p in cl]),
            "pedalboard": pb and (lambda cl=cl: [pb_read(p) for p in cl]),
        }
    return c


def copy_ms(size):
    """(into a new array, into a warm one) of `size` = (bytes, count): count arrays of that many
    bytes copied from a warm one."""
    nbytes, count = size
    src = np.ones(max(nbytes, 1), np.uint8)
    dst = np.empty_like(src)

    def fresh():
        for _ in range(count):
            src.copy()

    def reused():
        for _ in range(count):
            np.copyto(dst, src)
    return best_ms(fresh), best_ms(reused)


# Areas: title, cases, result bytes per case (for the copy references: bytes, or (bytes, count)
# for cases that load count results).
FULL = 300 * SR * 2
WIN = 5 * SR * 2 * 4
MONO22 = 300 * 22050 * 4
AREAS = [
    ("MP3 load, 300 s stereo", ["mp3 float32", "mp3 int16"], [FULL * 4, FULL * 2]),
    ("WAV16 and FLAC to int16 and float32", ["wav16 int16", "wav16 float32", "flac int16",
                                             "flac float32"],
     [FULL * 2, FULL * 4, FULL * 2, FULL * 4]),
    ("other formats, full decode to float32", ["wav24 float32", "wavf32 float32", "m4a float32",
                                               "opus float32"], [FULL * 4] * 4),
    ("5 s windows at 150 s", ["wav16 5 s @150 s", "wavf32 5 s @150 s", "flac 5 s @150 s",
                              "mp3 5 s @150 s", "m4a 5 s @150 s"], [WIN] * 5),
    ("decode + resample to 22.05 kHz mono", ["wav16 22.05k mono", "flac 22.05k mono",
                                             "mp3 22.05k mono", "m4a 22.05k mono"], [MONO22] * 4),
    (f"{CLIPS} clips of 1 s", ["wav clips", "mp3 clips"], [(SR * 2 * 4, CLIPS)] * 2),
]
QUICK_AREAS = 2  # the first areas are the ones the speed goals name


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--child":
        return child(sys.argv[3:], sys.argv[2])
    d = os.environ.get("TAVRIN_BENCH_DIR", os.path.join(tempfile.gettempdir(), "tavrin_audio_bench_300"))
    if sys.argv[1:] == ["--positions"]:
        return positions(d)
    if sys.argv[1:] == ["--cold"]:
        cold(d)
        return cold_ogg(d)
    print(f"corpus in {d} (built on first run){' | quick mode' if QUICK else ''}")
    files = build_corpus(d)
    mods = peers_present()
    names = ["soundfile", "librosa", "pedalboard", "soxr"]
    peers = [p for p in names if mods[p]] if not QUICK else [p for p in ["soundfile", "pedalboard"]
                                                            if mods[p]]
    print("peers:", ", ".join(peers) or "none", "| skipped:",
          ", ".join(p for p in names if p not in peers) or "none")
    cores = os.cpu_count() or 1
    areas = AREAS[:QUICK_AREAS] if QUICK else AREAS
    wanted = [n for _, cs, _ in areas for n in cs]
    ours = {1: ours_at(1, wanted, d), cores: ours_at(cores, wanted, d)}
    theirs = peer_cases(files, mods)
    print(f"times in ms, best of {RUNS} to {MAX_RUNS} runs; x = peer / tavrin at 1 thread and at "
          f"{cores} threads")
    for title, cs, sizes in areas:
        print(f"\n== {title}")
        cols = [p for p in peers if any(theirs.get(n, {}).get(p) for n in cs)]
        head = (f"{'case':<20}{'cp new':>7}{'cp re':>7}{'1 thr':>8}{f'{cores} thr':>8}" +
                "".join(f"{p:>12}{'x1':>6}{f'x{cores}':>6}" for p in cols))
        print(head)
        print("-" * len(head))
        for name, size in zip(cs, sizes):
            t1, tn = ours[1][name], ours[cores][name]
            fresh, reused = copy_ms(size if isinstance(size, tuple) else (size, 1))
            row = f"{name:<20}{fresh:>7.1f}{reused:>7.1f}{t1:>8.1f}{tn:>8.1f}"
            for p in cols:
                fn = theirs.get(name, {}).get(p)
                if not fn:
                    row += f"{'-':>12}{'':>12}"
                    continue
                try:
                    t = best_ms(fn)
                    row += f"{t:>12.1f}{t / t1:>6.2f}{t / tn:>6.2f}"
                except Exception:  # a peer that cannot read this format
                    row += f"{'n/a':>12}{'':>12}"
            print(row, flush=True)
        if title.startswith("MP3"):
            counts = [n for n in (2, 4) if n < cores]
            scale = {n: ours_at(n, ["mp3 float32"], d)["mp3 float32"] for n in counts}
            scale[1], scale[cores] = ours[1]["mp3 float32"], ours[cores]["mp3 float32"]
            print("mp3 float32 thread scaling (ms, efficiency = t1 / (n * tn)): " + ", ".join(
                f"{n}: {scale[n]:.1f} ({scale[1] / (n * scale[n]):.0%})" for n in sorted(scale)))
    print("\nsoxr: soundfile's decode, then python-soxr at its default quality. The machine may "
          "be shared: thread scaling is only as good as the idle cores.")
    positions(d)
    cold(d)
    cold_ogg(d)


# ---- windows and seeks near the end of long files whose times are not sample-exact ----------

LONG = 900  # seconds
LONG_FILES = [("opus.webm", ["-c:a", "libopus"]), ("opus.mka", ["-c:a", "libopus"]),
              ("vorbis.mka", ["-c:a", "libvorbis"]), ("flac.mka", ["-c:a", "flac"]),
              ("aac.mka", ["-c:a", "aac"]), ("ac3.ac3", ["-c:a", "ac3"]),
              ("wma.wma", ["-c:a", "wmav2"])]


def positions(d):
    """A 1 s window 10 s before the end of a 15-minute file, and a fresh AudioStream's seek
    there plus a 1 s read, against a full decode of the file (the goal: at most a tenth) and
    the ffmpeg command's `-ss` decode of that second. AC-3 (noise filled from one generator
    run from the start) and WMA (packets not counted) are decoded from the start."""
    from tavrin import _audio
    os.makedirs(d, exist_ok=True)
    src = os.path.join(d, f"long_{LONG}.wav")
    if not os.path.exists(src):
        ffmpeg("-f", "lavfi", "-i", f"anoisesrc=d={LONG}:c=pink:r={SR}:a=0.15:seed=3",
               "-f", "lavfi", "-i", f"aevalsrc=0.2*sin(2*PI*440*t)|0.2*sin(2*PI*554*t):s={SR}:d={LONG}",
               "-filter_complex", "[0][1]amix=inputs=2:normalize=0", "-ac", "2",
               "-c:a", "pcm_s16le", src)
    at = LONG - 10
    print(f"\n== 1 s at {at} s of {LONG} s: full decode, window, fresh stream seek + read, "
          "ffmpeg -ss (ms; x = part of the full decode)")
    print(f"{'file':<12}{'full':>9}{'window':>9}{'x':>7}{'seek':>9}{'x':>7}{'ffmpeg':>9}")
    for name, args in LONG_FILES:
        path = os.path.join(d, f"long_{name}")
        if not os.path.exists(path):
            ffmpeg("-i", src, *args, path)

        def seek_read(p=path):
            s = _audio.AudioStream(p)
            k = at * s.samplerate
            assert s.seek(k)
            s.read(s.samplerate)

        full = timing.best_ms(lambda p=path: _audio.load(p), 2)
        win = best_ms(lambda p=path: _audio.load(p, offset=at, duration=1.0))
        seek = best_ms(seek_read)
        cmd = best_ms(lambda p=path: subprocess.run(
            ["ffmpeg", "-nostdin", "-loglevel", "error", "-ss", str(at), "-i", p, "-t", "1",
             "-f", "f32le", "-"], check=True, capture_output=True))
        print(f"{name:<12}{full:>9.1f}{win:>9.1f}{win / full:>7.3f}{seek:>9.1f}{seek / full:>7.3f}"
              f"{cmd:>9.1f}", flush=True)


# ---- FLAC from a cold page cache --------------------------------------------------------

# Run in a fresh process: drops the file's pages, then reports the bytes read from storage
# (/proc/self/io read_bytes) and the time of one call.
# Drops the pages of `path`; read_bytes() is what this process has read from storage.
DROP_PAGES = """
import os
fd = os.open(path, os.O_RDONLY)
os.fsync(fd)
os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
os.close(fd)
def read_bytes():
    with open("/proc/self/io") as f:
        return int(next(l for l in f if l.startswith("read_bytes")).split()[1])
"""
COLD_CHILD = """
import json, os, sys, time
import numpy  # imported by the first array a call returns: not part of its time
from tavrin import _audio as A
path, what, at = sys.argv[1], sys.argv[2], float(sys.argv[3])
""" + DROP_PAGES + """
def stream():
    s = A.AudioStream(path)
    assert s.seek(int(s.samplerate * at))
    s.read(s.samplerate)
    return s.length
calls = {"info": lambda: A.info(path)["frames"],
         "window": lambda: A.load(path, offset=at, duration=1)[0].shape[-1],
         "stream": stream, "open": lambda: A.AudioStream(path).length}
b0, t0 = read_bytes(), time.perf_counter()
r = calls[what]()
t1, b1 = time.perf_counter(), read_bytes()
print(json.dumps([b1 - b0, (t1 - t0) * 1e3, r]))
"""


def cold_call(path, what, at=100):
    out = subprocess.run([sys.executable, "-c", COLD_CHILD, path, what, str(at)], check=True,
                         capture_output=True, text=True)
    return json.loads(out.stdout)


def cold(d):
    """Bytes read and milliseconds of info, a 1 s window at 100 s and a stream's open + seek
    to 100 s + 1 s read, each in a fresh process from a cold page cache; the goal for a
    well-formed FLAC is at most 2 MB for info and 16 MB for the others, whatever its length.
    The last column is the call's answer (frames; the stream's length)."""
    os.makedirs(d, exist_ok=True)
    minutes = 5 if QUICK else 20
    src = os.path.join(d, f"cold_{minutes}.wav")
    long = os.path.join(d, f"cold_{minutes}.flac")
    if not os.path.exists(long):
        ffmpeg("-f", "lavfi", "-i", f"anoisesrc=d={minutes * 60}:c=pink:r={SR}:a=0.3:seed=4",
               "-ac", "2", "-c:a", "pcm_s16le", src)
        ffmpeg("-i", src, "-c:a", "flac", long)
        os.remove(src)
    ten = os.path.join(d, "cold_10.flac")
    tagged, piped = os.path.join(d, "cold_10_id3.flac"), os.path.join(d, "cold_10_pipe.flac")
    if not os.path.exists(piped):
        ffmpeg("-f", "lavfi", "-i", f"anoisesrc=d=600:c=pink:r={SR}:a=0.3:seed=5", "-ac", "2",
               "-c:a", "flac", ten)
        data = open(ten, "rb").read()
        # An ID3v2.4 tag of one text frame in front, as a tagger that writes ID3 to FLAC does.
        body = b"\x03x"
        frame = b"TIT2" + len(body).to_bytes(4, "big") + b"\0\0" + body
        size = len(frame)
        head = b"ID3\x04\0\0" + bytes([(size >> 21) & 127, (size >> 14) & 127,
                                          (size >> 7) & 127, size & 127])
        open(tagged, "wb").write(head + frame + data)
        with open(piped, "wb") as f:
            subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-i", ten, "-c:a", "flac",
                            "-f", "flac", "-"], stdout=f, check=True)
    print(f"\n== FLAC from a cold page cache: MB read from storage, ms (fresh process each)")
    print(f"{'file':<22}{'call':<8}{'MB':>9}{'ms':>9}{'answer':>14}")
    for label, path in [(f"{minutes} min ffmpeg", long), ("10 min ID3v2 front", tagged),
                        ("10 min total 0", piped)]:
        for what in ("info", "window", "stream"):
            b, ms, r = cold_call(path, what)
            print(f"{label:<22}{what:<8}{b / 1e6:>9.2f}{ms:>9.1f}{r:>14}", flush=True)
            label = ""


if __name__ == "__main__":
    sys.exit(main())


# ---- Ogg from a cold page cache ---------------------------------------------------------

# Measured on the development machine (a virtual disk that reads ahead 8 MB), MB read and ms;
# before: a chain was told by reading every page header of the input; after: by its first
# pages, one page past each of 16 places and its last pages.
#   60 min Vorbis -q:a 3 pink noise (33.8 MB)  info       open       seek+read   window
#     before                                   33.84/21   33.84/10   33.84/12    33.84/16
#     after                                     1.41/5     1.41/4     1.53/6      9.02/11
#   60 min Opus 96 kb/s pink noise (28.7 MB)
#     before                                   28.75/9    28.75/9    28.75/12    28.75/20
#     after                                     1.41/4     1.41/4     1.53/8      8.99/11
# (A window by `load` maps the file, and the kernel reads ahead around the mapping's first
# page: most of its 9 MB.)


def cold_ogg(d):
    """Bytes read and milliseconds of info, a stream's open, its open + seek to 90 % + 1 s
    read and a 1 s window at 90 % of long Ogg Vorbis and Opus files, each in a fresh process
    from a cold page cache; the goal is at most 2 MB for info and the open, and 16 MB for the
    seek and the window, whatever the length."""
    os.makedirs(d, exist_ok=True)
    minutes = 20 if QUICK else 60
    files = [(f"{minutes} min Vorbis q3", f"cold_{minutes}.ogg", 44100,
              ["-c:a", "libvorbis", "-q:a", "3"]),
             (f"{minutes} min Opus 96k", f"cold_{minutes}.opus", 48000,
              ["-c:a", "libopus", "-b:a", "96k"])]
    print(f"\n== Ogg from a cold page cache: MB read from storage, ms (fresh process each)")
    print(f"{'file':<22}{'call':<8}{'MB':>9}{'ms':>9}{'answer':>14}")
    for label, name, rate, codec in files:
        path = os.path.join(d, name)
        if not os.path.exists(path):
            ffmpeg("-f", "lavfi", "-i", f"anoisesrc=d={minutes * 60}:c=pink:r={rate}:a=0.3:seed=4",
                   "-ac", "2", *codec, path)
        for what in ("info", "open", "stream", "window"):
            b, ms, r = cold_call(path, what, minutes * 60 * 0.9)
            print(f"{label:<22}{what:<8}{b / 1e6:>9.2f}{ms:>9.1f}{r:>14}", flush=True)
            label = ""
