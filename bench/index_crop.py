"""What indexing a corpus and training on random crops cost: `info` (a file's length) and a
random 1 s window (`load(path, offset, duration)`), and a fresh `AudioStream`'s open + seek +
1 s read, per call, against soundfile and pedalboard, measured in one run.

Files: 300 s of stereo pink noise made with the ffmpeg command at 44.1 kHz (48 kHz for Opus),
as WAV, FLAC, MP3, Ogg Vorbis and Ogg Opus (cached in $TAVRIN_BENCH_DIR or the temp folder).
Warm: best of 5 rounds (3 in quick mode) of 50 calls (30 for windows and streams), ms per call;
tavrin at one thread and at the default, each in a child process since the thread count is read
at import; the window offsets are one fixed random sequence for every reader. Cold: bytes read
from storage and ms of one call in a fresh process after the file's pages are dropped.
"""
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

from audio_load import DROP_PAGES
from timing import QUICK

SR = 44100
SECONDS = 300
ROUNDS = 3 if QUICK else 5
CALLS = {"info": 50, "window": 30, "stream": 30}
FORMATS = [("WAV", "noise.wav", SR, ["-c:a", "pcm_s16le"]),
           ("FLAC", "noise.flac", SR, ["-c:a", "flac"]),
           ("MP3", "noise.mp3", SR, ["-c:a", "libmp3lame", "-b:a", "192k"]),
           ("Ogg Vorbis", "noise.ogg", SR, ["-c:a", "libvorbis"]),
           ("Ogg Opus", "noise.opus", 48000, ["-c:a", "libopus", "-b:a", "128k"])]
PEERS = ["soundfile", "pedalboard"]


def corpus(d):
    os.makedirs(d, exist_ok=True)
    files = {}
    for fmt, name, rate, codec in FORMATS:
        path = os.path.join(d, name)
        if not os.path.exists(path):
            subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                            f"anoisesrc=d={SECONDS}:c=pink:r={rate}:a=0.3:seed=7", "-ac", "2",
                            *codec, path], check=True)
        files[fmt] = path
    return files


def offsets(n):
    # Starts whole seconds away from the end, so every reader returns a full second.
    return np.random.default_rng(1).uniform(0, SECONDS - 2, n).tolist()


def per_call_ms(fn, what):
    """Best of ROUNDS rounds of CALLS[what] calls, in ms per call (one warm-up call). A call
    slower than 20 ms (pedalboard's MP3 windows, which decode from the start) gets rounds of 5
    calls, so that the run stays short."""
    t = time.perf_counter()
    fn(0.5)
    n = CALLS[what] if time.perf_counter() - t < 0.02 else 5
    at = offsets(n)
    best = float("inf")
    for _ in range(ROUNDS):
        t = time.perf_counter()
        for a in at:
            fn(a)
        best = min(best, (time.perf_counter() - t) / n)
    return best * 1e3


# ---- the readers' calls -------------------------------------------------------------------

def ours(path):
    from tavrin import _audio as A

    def stream(at):
        s = A.AudioStream(path)
        assert s.seek(int(at * s.samplerate))
        return s.read(s.samplerate)
    return {"info": lambda at: A.info(path)["frames"],
            "window": lambda at: A.load(path, offset=at, duration=1.0),
            "stream": stream}


def soundfile_calls(path):
    import soundfile as sf

    def window(at):
        with sf.SoundFile(path) as f:
            f.seek(int(at * f.samplerate))
            return f.read(f.samplerate, dtype="float32")
    return {"info": lambda at: sf.info(path).frames, "window": window, "stream": window}


def pedalboard_calls(path):
    from pedalboard.io import AudioFile

    def info(at):
        with AudioFile(path) as f:
            return f.frames

    def window(at):
        with AudioFile(path) as f:
            f.seek(int(at * f.samplerate))
            return f.read(int(f.samplerate))
    return {"info": info, "window": window, "stream": window}


READERS = {"tavrin": ours, "soundfile": soundfile_calls, "pedalboard": pedalboard_calls}


def supported(reader, path):
    try:
        READERS[reader](path)["window"](1.0)
        return True
    except Exception:  # a peer that cannot read this format
        return False


# ---- child processes ----------------------------------------------------------------------

def warm_child(reader, path):
    if not supported(reader, path):
        return None
    calls = READERS[reader](path)
    # A peer's stream is its window: measured once.
    return {w: per_call_ms(calls[w], w) if reader == "tavrin" or w != "stream" else None
            for w in CALLS}


def cold_child(reader, path, what):
    if not supported(reader, path):  # also imports the module and warms its code
        return None
    fn = READERS[reader](path)[what]
    at = offsets(1)[0]
    scope = {"path": path}
    exec(DROP_PAGES, scope)
    b0, t0 = scope["read_bytes"](), time.perf_counter()
    fn(at)
    t1, b1 = time.perf_counter(), scope["read_bytes"]()
    return [(b1 - b0) / 1e6, (t1 - t0) * 1e3]


def run_child(kind, reader, path, what="", threads=None):
    env = dict(os.environ)
    if threads:
        env["TAVRIN_NUM_THREADS"] = str(threads)
    else:
        env.pop("TAVRIN_NUM_THREADS", None)
    out = subprocess.run([sys.executable, __file__, "--child", kind, reader, path, what], env=env,
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        kind, reader, path, what = sys.argv[2:6]
        r = warm_child(reader, path) if kind == "warm" else cold_child(reader, path, what)
        print(json.dumps(r))
        return
    d = os.environ.get("TAVRIN_BENCH_DIR", os.path.join(tempfile.gettempdir(),
                                                        "tavrin_index_crop"))
    files = corpus(d)
    peers = []
    for p in PEERS:
        try:
            __import__(p)
            peers.append(p)
        except ImportError:
            pass
    print(f"corpus in {d}; peers: {', '.join(peers) or 'none'}")
    print(f"\n== warm page cache: ms per call, best of {ROUNDS} rounds of 50 info calls or 30 "
          "windows / streams at random offsets (default: TAVRIN_NUM_THREADS unset)")
    cols = ["1 thr", "default"] + peers
    head = f"{'format':<12}{'call':<8}" + "".join(f"{c:>12}" for c in cols)
    print(head)
    print("-" * len(head))
    for fmt, path in files.items():
        res = {"1 thr": run_child("warm", "tavrin", path, threads=1),
               "default": run_child("warm", "tavrin", path)}
        for p in peers:
            res[p] = run_child("warm", p, path)
        label = fmt
        for what in CALLS:
            cells = "".join(f"{res[c][what] or res[c]['window']:>12.3f}" if res[c]
                            else f"{'-':>12}" for c in cols)
            print(f"{label:<12}{what:<8}{cells}", flush=True)
            label = ""
    print("\n(peers: 'stream' is the same open + seek + read as their window)")
    print("\n== cold page cache: MB read from storage / ms of one call in a fresh process")
    cols = ["tavrin"] + peers
    head = f"{'format':<12}{'call':<8}" + "".join(f"{c:>16}" for c in cols)
    print(head)
    print("-" * len(head))
    for fmt, path in files.items():
        label = fmt
        for what in CALLS:
            cells = ""
            for c in cols:
                if c != "tavrin" and what == "stream":
                    cells += f"{'':>16}"
                    continue
                r = run_child("cold", c, path, what)
                cells += f"{r[0]:>8.2f}/{r[1]:<7.1f}" if r else f"{'-':>16}"
            print(f"{label:<12}{what:<8}{cells}", flush=True)
            label = ""


if __name__ == "__main__":
    sys.exit(main())
