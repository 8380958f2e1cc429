"""A window of m/sr seconds at a/sr holds m frames, the slice [a, a + m) of the whole decode,
on every path and through every decoder. sr * (m/sr) falls below m in floating point for
about one m in ten (15/44100 gives 14.999...): a duration truncated to frames lost one."""
import numpy as np
import pytest

from tavrin import _audio as A

from load_fixtures import ffmpeg

# name: (file name, rate, encoder arguments, tolerance of a window against the slice)
CODECS = {
    "wav": ("s.wav", 44100, ["-c:a", "pcm_s16le"], 0),
    "wav_8k": ("s8.wav", 8000, ["-c:a", "pcm_s16le"], 0),
    "flac": ("s.flac", 44100, ["-c:a", "flac"], 0),
    "mp3": ("s.mp3", 44100, ["-c:a", "libmp3lame"], 1e-6),
    "mp3_22k": ("s22.mp3", 22050, ["-c:a", "libmp3lame"], 1e-6),
    "aac_m4a": ("s.m4a", 44100, ["-c:a", "aac", "-aac_pns", "0"], 1e-6),
    "ac3": ("s.ac3", 48000, ["-c:a", "ac3"], 1e-6),
    "vorbis": ("s.ogg", 44100, ["-c:a", "libvorbis"], 1e-6),
    "opus": ("s.opus", 48000, ["-c:a", "libopus"], 1e-4),
    "pcm_caf": ("s.caf", 22050, ["-c:a", "pcm_s16le"], 0),
    "flac_mka": ("s.mka", 44100, ["-c:a", "flac"], 0),
}


def frames_short_of(sr, count):
    """m below 5000 for which trunc(sr * (m / sr)) is m - 1."""
    return [m for m in range(1, 5000) if int(sr * (m / sr)) != m][:count]


@pytest.fixture(scope="module")
def encoded(tmp_path_factory):
    d = tmp_path_factory.mktemp("window_frames")
    out = {}
    for key, (name, sr, args, _) in CODECS.items():
        ffmpeg("-f", "lavfi", "-i", f"aevalsrc=0.4*sin(2*PI*(300+40*t)*t)+0.01*(random(0)-0.5)|"
               f"0.3*sin(2*PI*517*t):s={sr}:d=3", *args, d / name)
        out[key] = str(d / name)
    return out


@pytest.mark.parametrize("key", list(CODECS))
def test_a_window_of_m_over_sr_seconds_holds_m_frames(encoded, key):
    path = encoded[key]
    sr, tol = CODECS[key][1], CODECS[key][3]
    data = open(path, "rb").read()
    full, rate = A.load(path)
    assert rate == sr
    n = full.shape[1]
    ms = frames_short_of(sr, 4) + [1, 2048]
    starts = [1, 1000, n // 3, n // 2 + 7, n - 5000]
    wrong = []
    for a, m in zip(starts * 2, ms + ms[::-1]):
        want = full[:, a:a + m]
        calls = {"load": lambda: A.load(path, offset=a / sr, duration=m / sr)[0],
                 "serial": lambda: A.load(path, offset=a / sr, duration=m / sr, serial=True)[0],
                 "int16": lambda: A.load(path, offset=a / sr, duration=m / sr,
                                         dtype="int16")[0] / 32768.0,
                 "load_bytes": lambda: A.load_bytes(data, offset=a / sr, duration=m / sr)[0],
                 "libav": lambda: A.load(path, offset=a / sr, duration=m / sr,
                                         backend="libav")[0]}
        for how, f in calls.items():
            y = np.atleast_2d(f())
            t = max(tol, 1.5 / 32768) if how == "int16" else tol
            if y.shape != (2, m):
                wrong.append((how, a, m, y.shape[1]))
            elif how != "libav" and np.abs(y - want).max() > max(t, 1e-7):
                # (the libav backend of WAV, FLAC and MP3 is its own decode: length only)
                wrong.append((how, a, m, float(np.abs(y - want).max())))
    assert not wrong, wrong
