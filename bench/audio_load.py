"""Loading speed of tavrin._audio against soundfile, librosa and pedalboard, measured in one run.

Builds (once, cached in $TAVRIN_BENCH_DIR or the temp folder) a corpus with the ffmpeg command:
10 minutes of 44.1 kHz stereo as WAV 16/24/float, FLAC, MP3, AAC (M4A) and Opus, and 1000 short
WAV and MP3 clips. Cases: full decode to float32, a 5 s window at 300 s, int16, and decode +
resample to 22.05 kHz mono. Prints milliseconds (best of a few runs) and each peer's time over
tavrin's (above 1: tavrin is faster). Peers that are not installed, or cannot read a format,
are skipped. The thread count follows TAVRIN_NUM_THREADS (run with 2 for the 2-core figures).
"""
import glob
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

from tavrin import _audio

try:
    import soundfile as sf
except ImportError:
    sf = None
try:
    import librosa
except ImportError:
    librosa = None
try:
    import pedalboard
except ImportError:
    pedalboard = None

SR = 44100
SECONDS = 600
CLIPS = 1000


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
            ffmpeg("-i", src, "-t", CLIPS * SECONDS / CLIPS, *args, "-f", "segment",
                   "-segment_time", SECONDS / CLIPS, os.path.join(cdir, f"c%04d.{ext}"))
        files[f"clips_{ext}"] = sorted(glob.glob(os.path.join(cdir, f"*.{ext}")))[:CLIPS]
    return files


def best_ms(fn, runs):
    best = float("inf")
    for _ in range(runs):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best * 1e3


# Each case: our call and the peers' calls; a peer value of None means "not applicable".
def pb_read(path, offset=None, frames=None, sr=None, mono=False):
    with pedalboard.io.AudioFile(path) as f:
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


def cases(files):
    out = []
    for fmt in ["wav16", "wav24", "wavf32", "flac", "mp3", "m4a", "opus"]:
        p = files[fmt]
        out.append((f"{fmt} full", lambda p=p: _audio.load(p), {
            "soundfile": sf and (lambda p=p: sf.read(p, dtype="float32")),
            "librosa": librosa and (lambda p=p: librosa.load(p, sr=None, mono=False)),
            "pedalboard": pedalboard and (lambda p=p: pb_read(p)),
        }))
    for fmt in ["wav16", "wavf32", "flac", "mp3", "m4a"]:
        p = files[fmt]
        out.append((f"{fmt} 5 s @300 s", lambda p=p: _audio.load(p, offset=300, duration=5), {
            "soundfile": sf and (lambda p=p: sf_window(p, 300, 5)),
            "librosa": librosa and (lambda p=p: librosa.load(p, sr=None, mono=False,
                                                             offset=300, duration=5)),
            "pedalboard": pedalboard and (lambda p=p: pb_read(p, 300, 5 * SR)),
        }))
    for fmt in ["wav16", "flac", "mp3"]:
        p = files[fmt]
        out.append((f"{fmt} int16", lambda p=p: _audio.load(p, dtype="int16"), {
            "soundfile": sf and (lambda p=p: sf.read(p, dtype="int16")),
        }))
    for fmt in ["wav16", "flac", "mp3", "m4a"]:
        p = files[fmt]
        out.append((f"{fmt} -> 22.05k mono", lambda p=p: _audio.load(p, sr=22050, mono=True), {
            "librosa": librosa and (lambda p=p: librosa.load(p, sr=22050, mono=True)),
            "pedalboard": pedalboard and (lambda p=p: pb_read(p, sr=22050, mono=True)),
        }))
    for ext in ["wav", "mp3"]:
        clips = files[f"clips_{ext}"]
        out.append((f"{len(clips)} {ext} clips", lambda c=clips: [_audio.load(p) for p in c], {
            "soundfile": sf and (lambda c=clips: [sf.read(p, dtype="float32") for p in c]),
            "librosa": librosa and (lambda c=clips: [librosa.load(p, sr=None, mono=False)
                                                     for p in c]),
            "pedalboard": pedalboard and (lambda c=clips: [pb_read(p) for p in c]),
        }))
    return out


def main():
    d = os.environ.get("TAVRIN_BENCH_DIR", os.path.join(tempfile.gettempdir(), "tavrin_audio_bench"))
    print(f"corpus in {d} (built on first run)")
    files = build_corpus(d)
    peers = ["soundfile", "librosa", "pedalboard"]
    present = {"soundfile": sf, "librosa": librosa, "pedalboard": pedalboard}
    print("threads: TAVRIN_NUM_THREADS=" + os.environ.get("TAVRIN_NUM_THREADS", "(unset)"),
          "| peers:", ", ".join(p for p in peers if present[p]) or "none",
          "| skipped:", ", ".join(p for p in peers if not present[p]) or "none")
    head = f"{'case':<22}{'tavrin ms':>10}" + "".join(f"{p + ' ms':>15}{'x':>6}" for p in peers)
    print(head)
    print("-" * len(head))
    for name, ours, theirs in cases(files):
        runs = 3
        ours()  # warm the page cache and the pools
        t_ours = best_ms(ours, runs)
        row = f"{name:<22}{t_ours:>10.1f}"
        for p in peers:
            fn = theirs.get(p)
            if not fn:
                row += f"{'-':>15}{'':>6}"
                continue
            try:
                fn()
                t = best_ms(fn, runs)
                row += f"{t:>15.1f}{t / t_ours:>6.2f}"
            except Exception:  # a peer that cannot read this format
                row += f"{'n/a':>15}{'':>6}"
        print(row, flush=True)
    # Windowed MP3 time should not depend on where the window starts.
    times = [best_ms(lambda o=o: _audio.load(files["mp3"], offset=o, duration=5), 3)
             for o in (10, 150, 300, 590)]
    print("mp3 5 s window at 10/150/300/590 s: " + " / ".join(f"{t:.1f}" for t in times) + " ms")


if __name__ == "__main__":
    sys.exit(main())
