"""Audio fixtures for the loader tests: tones written with the `wave` module and files encoded
by the ffmpeg command, plus independent decodes (ffmpeg, soundfile) to compare against."""
import os
import subprocess
import sys
import wave

import numpy as np


def tone_pcm(frames, channels, sr, amp=0.6, seed=0):
    """int16 (frames, channels): a distinct sine per channel plus a little noise."""
    rng = np.random.default_rng(seed)
    t = np.arange(frames) / sr
    cols = [amp * np.sin(2 * np.pi * (220.0 * (c + 1) + 3.0 * c) * t) for c in range(channels)]
    x = np.stack(cols, 1) + 0.01 * rng.standard_normal((frames, channels))
    return np.clip(np.round(x * 32767), -32768, 32767).astype(np.int16)


def write_wav16(path, pcm, sr):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(pcm.shape[1])
        w.setsampwidth(2)
        w.setframerate(sr)
        w.writeframes(pcm.astype("<i2").tobytes())
    return str(path)


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", *map(str, args)], check=True)


def encode(src, dst, *codec_args):
    ffmpeg("-i", src, *codec_args, dst)
    return str(dst)


def ffmpeg_decode(path, stream=None, channels=None):
    """(frames, channels) float32 decoded by the ffmpeg command at the source rate; mixed by
    FFmpeg to `channels` when given (one channel to two at 1/sqrt(2) each, two to one as
    (L + R)/sqrt(2))."""
    if channels:
        ch = channels
    else:
        info = subprocess.run(
            ["ffprobe", "-v", "error", "-select_streams", f"a:{stream or 0}", "-show_entries",
             "stream=channels", "-of", "csv=p=0", str(path)], check=True, capture_output=True,
            text=True).stdout.split()
        ch = int(info[0])
    cmd = ["ffmpeg", "-nostdin", "-loglevel", "error", "-i", str(path)]
    if stream is not None:
        cmd += ["-map", f"0:a:{stream}"]
    if channels:
        cmd += ["-ac", str(channels)]
    raw = subprocess.run(cmd + ["-f", "f32le", "-c:a", "pcm_f32le", "-"], check=True,
                         capture_output=True).stdout
    return np.frombuffer(raw, dtype="<f4").reshape(-1, ch)


# Ogg Vorbis (frames, channels, rate, encoder) of chirps, which Vorbis packs small: streams
# that fit in one Ogg page (up to a second from the ffmpeg command, a few from libsndfile),
# one shorter than a block, streams of several pages; no length is a multiple of a block.
VORBIS_CASES = [(44100, 1, 44100, "ffmpeg"), (33333, 2, 48000, "ffmpeg"),
                (300, 1, 44100, "ffmpeg"), (30001, 2, 48000, "soundfile"),
                (700, 2, 22050, "soundfile"), (100003, 1, 48000, "soundfile"),
                (150001, 2, 44100, "ffmpeg"), (250007, 2, 44100, "soundfile")]


def vorbis_files(d):
    """{case: (path, (channels, frames) float32 decoded by soundfile)} for VORBIS_CASES."""
    import soundfile as sf
    out = {}
    for n, ch, sr, enc in VORBIS_CASES:
        t = np.arange(n)[:, None] / sr
        f0 = 440.0 + 110.0 * np.arange(ch)  # a rising tone a channel: no two places alike
        pcm = np.round(16000 * np.sin(2 * np.pi * (f0 + 200.0 * t) * t))
        pcm = pcm.astype(np.int16)
        path = str(d / f"{enc}_{n}_{ch}_{sr}.ogg")
        if enc == "ffmpeg":
            encode(write_wav16(d / f"{n}_{ch}_{sr}.wav", pcm, sr), path, "-c:a", "libvorbis")
        else:
            sf.write(path, pcm, sr, format="OGG", subtype="VORBIS")
        out[(n, ch, sr, enc)] = (path, sf.read(path, dtype="float32", always_2d=True)[0].T)
    return out


def file_size(path):
    return os.path.getsize(path)


CONSUMER = """
import sys, threading
import numpy as np
from tavrin import _audio as A
src, path, runs, feed_fifo = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4] == "fifo"
data = open(src, "rb").read()

def feed():
    try:
        with open(path, "wb") as w:
            w.write(data)
    except BrokenPipeError:
        pass

def consume():  # returns holding nothing open, so the next writer waits for the next open
{body}

for _ in range(runs):
    if feed_fifo:
        writer = threading.Thread(target=feed, daemon=True)
        writer.start()
    consume()
    if feed_fifo:
        writer.join()
print("ok")
"""


def run_consumer(tmp_path, src, body, source="fifo", runs=5):
    """Runs `body` (statements indented by four spaces, with `path` and `data`, the bytes of
    `src`, in scope) in a subprocess, `runs` times. `path` is a FIFO that a thread feeds with
    the bytes ("fifo"), /dev/stdin holding them once ("stdin"), or src itself ("file"). A
    consumer that opens the FIFO a second time finds its writer gone and waits for ever: the
    timeout fails the test."""
    path, stdin = str(src), None
    if source == "fifo":
        path = str(tmp_path / "pipe")
        os.mkfifo(path)
    elif source == "stdin":
        path, runs = "/dev/stdin", 1
        stdin = open(src, "rb").read()
    code = CONSUMER.replace("{body}", body)
    out = subprocess.run([sys.executable, "-c", code, str(src), path, str(runs), source],
                         input=stdin, capture_output=True, timeout=60)
    assert out.returncode == 0 and out.stdout.split() == [b"ok"], out.stderr.decode()[-2000:]
