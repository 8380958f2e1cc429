"""Writing, streaming and overlapped loading of tavrin._audio against soundfile and pedalboard,
measured in one run, at one thread and at all cores.

Cases: save / save_bytes of 44.1 kHz stereo as WAV 16/24/float and FLAC against soundfile's
write (and a memcpy of the same bytes for WAV); AudioStream in 4096-frame blocks against
soundfile.blocks (WAV, FLAC) and against pedalboard's AudioFile resampled to 48 kHz; and
load_overlapped against load with the same target rate on an MP3 and a FLAC file. Prints
milliseconds (best of a few runs) and peer time over tavrin time (above 1: tavrin is faster).
The signal is 5 minutes long; TAVRIN_BENCH_QUICK=1 uses 20 s. Peers that are
not installed are skipped with a note.
"""
import io
import os
import subprocess
import sys
import tempfile

import numpy as np

import timing
from timing import QUICK

SR = 44100
SECONDS = 20 if QUICK else 300
RUNS = 2 if QUICK else 3


def best_ms(fn, runs=RUNS):
    return timing.best_ms(fn, runs)


def corpus(d):
    """The signal (2, frames) float32 and WAV/FLAC/MP3 files of it, cached in d."""
    os.makedirs(d, exist_ok=True)
    rng = np.random.default_rng(1)
    n = SR * SECONDS
    t = np.arange(n) / SR
    # Smoothed noise under two tones: compresses like music, not like silence.
    noise = np.cumsum(rng.standard_normal((2, n)), axis=1)
    noise -= np.cumsum(noise, axis=1) / np.arange(1, n + 1)
    noise *= 0.05 / np.abs(noise).max()
    x = (noise + 0.2 * np.stack([np.sin(2 * np.pi * 440 * t), np.sin(2 * np.pi * 554 * t)])
         ).astype(np.float32)
    files = {"wav": os.path.join(d, f"s{SECONDS}.wav")}
    if not os.path.exists(files["wav"]):
        from tavrin import _audio
        _audio.save(files["wav"], x, SR, "wav")
    for name, args in [("flac", ["-c:a", "flac"]), ("mp3", ["-c:a", "libmp3lame", "-b:a", "192k"])]:
        files[name] = os.path.join(d, f"s{SECONDS}.{name}")
        if not os.path.exists(files[name]):
            subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", files["wav"],
                            *args, files[name]], check=True)
    return x, files


def run(label):
    from tavrin import _audio
    try:
        import soundfile as sf
    except ImportError:
        sf = None
    try:
        import pedalboard
        from pedalboard.io import AudioFile
    except ImportError:
        pedalboard = None
    d = os.environ.get("TAVRIN_BENCH_DIR", os.path.join(tempfile.gettempdir(), "tavrin_write_bench"))
    x, files = corpus(d)
    xt = np.ascontiguousarray(x.T)  # soundfile's layout
    out = os.path.join(d, "out")
    print(f"\n[{label}] {SECONDS} s of 44.1 kHz stereo; peers: "
          + ", ".join(n for n, m in [("soundfile", sf), ("pedalboard", pedalboard)] if m)
          + ("" if sf and pedalboard else " (missing peers skipped: "
             + ", ".join(n for n, m in [("soundfile", sf), ("pedalboard", pedalboard)] if not m) + ")"))
    head = f"{'case':<34}{'tavrin ms':>10}{'peer ms':>10}{'x':>7}   peer"
    print(head)
    print("-" * (len(head) + 20))

    def row(name, ours, peer, peer_name):
        t = best_ms(ours)
        if peer is None:
            print(f"{name:<34}{t:>10.1f}{'-':>10}{'':>7}   {peer_name}", flush=True)
            return t
        p = best_ms(peer)
        print(f"{name:<34}{t:>10.1f}{p:>10.1f}{p / t:>7.2f}   {peer_name}", flush=True)
        return t

    for sub, bps in [("PCM_16", 2), ("PCM_24", 3), ("FLOAT", 4)]:
        path = out + ".wav"
        row(f"save wav {sub}", lambda: _audio.save(path, x, SR, "wav", sub),
            sf and (lambda: sf.write(path, xt, SR, subtype=sub)), "soundfile.write")
        t = row(f"save_bytes wav {sub}", lambda: _audio.save_bytes(x, SR, "wav", sub),
                sf and (lambda: sf.write(io.BytesIO(), xt, SR, subtype=sub, format="WAV")),
                "soundfile.write(BytesIO)")
        # Floors: the output's bytes, and the float32 input's, copied into a new bytes object.
        for what, src in [("out", np.ones(x.size * bps, np.uint8)), ("in", x)]:
            m = best_ms(lambda src=src: src.tobytes())
            print(f"{'  memcpy of the ' + what + 'put bytes':<34}{m:>10.1f}{'':>10}{t / m:>7.2f}"
                  "   (tavrin / memcpy)")
    path = out + ".flac"
    row("save flac", lambda: _audio.save(path, x, SR, "flac"),
        sf and (lambda: sf.write(path, xt, SR, subtype="PCM_16")), "soundfile.write")
    row("save_bytes flac", lambda: _audio.save_bytes(x, SR, "flac"),
        sf and (lambda: sf.write(io.BytesIO(), xt, SR, subtype="PCM_16", format="FLAC")),
        "soundfile.write(BytesIO)")

    def ours_blocks(path, sr=0):
        s = _audio.AudioStream(path, sr=sr)
        buf = np.empty((4096, s.channels), np.float32)
        while s.read_into(buf):
            pass

    def ours_read(path, sr=0):
        s = _audio.AudioStream(path, sr=sr)
        while s.read(4096).shape[-1]:
            pass

    def pb_blocks(path, sr):
        with AudioFile(path) as f:
            with f.resampled_to(sr) as r:
                while r.tell() < r.frames:
                    r.read(4096)

    for fmt in ["wav", "flac"]:
        p = files[fmt]
        peer = sf and (lambda p=p: [None for _ in sf.blocks(p, blocksize=4096, dtype="float32")])
        row(f"stream {fmt} read_into 4096", lambda p=p: ours_blocks(p), peer, "soundfile.blocks")
        row(f"stream {fmt} read 4096", lambda p=p: ours_read(p), peer, "soundfile.blocks")
    for fmt in ["wav", "mp3"]:
        p = files[fmt]
        row(f"stream {fmt} -> 48 kHz, 4096", lambda p=p: ours_blocks(p, 48000),
            pedalboard and (lambda p=p: pb_blocks(p, 48000)), "pedalboard resampled_to")
    for fmt in ["mp3", "flac"]:
        p = files[fmt]
        row(f"load_overlapped {fmt} -> 22.05k", lambda p=p: _audio.load_overlapped(p, 22050),
            lambda p=p: _audio.load(p, sr=22050, backend="libav"), "load(sr, libav)")
        row(f"load_overlapped {fmt} -> 22.05k", lambda p=p: _audio.load_overlapped(p, 22050),
            lambda p=p: _audio.load(p, sr=22050), "load(sr)")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        run(sys.argv[2])
        return 0
    print(__doc__.strip().splitlines()[0])
    print(f"load average now: {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs")
    for label, threads in [("1 thread", "1"), ("all cores", "0")]:
        # numpy's OpenBLAS threads (no BLAS is used here) would otherwise spin beside ours.
        env = dict(os.environ, TAVRIN_NUM_THREADS=threads, OPENBLAS_NUM_THREADS="1")
        r = subprocess.run([sys.executable, __file__, "--child", label], env=env)
        if r.returncode:
            return r.returncode
    return 0


if __name__ == "__main__":
    sys.exit(main())
