"""Audio fixtures for the loader tests: tones written with the `wave` module and files encoded
by the ffmpeg command, plus independent decodes (ffmpeg, soundfile) to compare against."""
import os
import subprocess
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


def ffmpeg_decode(path, stream=None):
    """(frames, channels) float32 decoded by the ffmpeg command at the source rate."""
    info = subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", f"a:{stream or 0}", "-show_entries",
         "stream=channels", "-of", "csv=p=0", str(path)], check=True, capture_output=True,
        text=True).stdout.split()
    ch = int(info[0])
    cmd = ["ffmpeg", "-nostdin", "-loglevel", "error", "-i", str(path)]
    if stream is not None:
        cmd += ["-map", f"0:a:{stream}"]
    raw = subprocess.run(cmd + ["-f", "f32le", "-c:a", "pcm_f32le", "-"], check=True,
                         capture_output=True).stdout
    return np.frombuffer(raw, dtype="<f4").reshape(-1, ch)


def file_size(path):
    return os.path.getsize(path)
