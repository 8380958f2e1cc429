"""Channels through FFmpeg: every channel of every layout read back in the decoder's order on
every entry point, equal to the ffmpeg command's decode (no -ac), and written so that a file
saved from (channels, frames) loads back with the same channels in the same order.

Each channel carries its own tone below 120 Hz (encoders low-pass a channel declared LFE),
so the loudest FFT bin names the channel that was read."""
import subprocess
import sys

import numpy as np
import pytest
import soundfile as sf

from tavrin import _audio as A

from load_fixtures import ffmpeg, ffmpeg_decode

SR = 48000


def freqs(ch):
    return [30 + 10 * c for c in range(ch)]


def tone_expr(ch):
    return "|".join(f"0.3*sin(2*PI*{f}*t)" for f in freqs(ch))


def peak_freqs(y, sr):
    """The loudest whole-Hz bin of each channel of (channels, frames), over its first second."""
    return [int(f) for f in np.argmax(np.abs(np.fft.rfft(y[:, :sr], n=sr, axis=-1)), axis=-1)]


def make_layout_file(path, layout, ch, codec_args):
    """One second of per-channel tones in `layout` (a layout name, or a channelmap 'map=...'
    option string); layout None writes raw samples whose order no one named."""
    if layout is None:
        raw = str(path) + ".raw"
        ffmpeg("-f", "lavfi", "-i", f"aevalsrc={tone_expr(ch)}:s={SR}:d=1", "-f", "s16le", raw)
        ffmpeg("-guess_layout_max", "0", "-f", "s16le", "-ar", SR, "-ac", ch, "-i", raw,
               *codec_args, path)
    else:
        opt = layout if layout.startswith("map=") else f"channel_layout={layout}"
        ffmpeg("-f", "lavfi", "-i", f"aevalsrc={tone_expr(ch)}:s={SR}:d=1",
               "-af", f"channelmap={opt}", *codec_args, path)
    return str(path)


# (file name, layout, channels, encoder arguments)
READ_CASES = [
    ("c3.ogg", "3.0", 3, ["-c:a", "libvorbis"]),
    ("c3.opus", "3.0", 3, ["-c:a", "libopus"]),
    ("c3.m4a", "3.0", 3, ["-c:a", "aac"]),
    ("c3.mka", "3.0", 3, ["-c:a", "flac"]),
    ("quad.ogg", "quad", 4, ["-c:a", "libvorbis"]),
    ("quad.m4a", "quad", 4, ["-c:a", "aac"]),
    ("quad.opus", "quad", 4, ["-c:a", "libopus"]),
    ("c4.mka", "4.0", 4, ["-c:a", "flac"]),
    ("c4.flac", "4.0", 4, ["-c:a", "flac"]),
    ("wide.caf", "7.1(wide)", 8, ["-c:a", "pcm_s16le"]),
    ("wide.aiff", "7.1(wide)", 8, []),
    ("wide.m4a", "7.1(wide)", 8, ["-c:a", "aac"]),
    ("wide.wv", "7.1(wide)", 8, []),
    ("back.m4a", "6.1(back)", 7, ["-c:a", "aac"]),
    ("back.tta", "6.1(back)", 7, []),
    ("flfc.caf", "map=FL-FL|FR-FC:channel_layout=FL+FC", 2, []),
    ("unnamed5.mka", None, 5, ["-c:a", "pcm_s16le"]),
    ("unnamed3.aiff", None, 3, []),
    ("unnamed6.mka", None, 6, ["-c:a", "libvorbis"]),
    ("unnamed12.mka", None, 12, ["-c:a", "pcm_s16le"]),
]


@pytest.fixture(scope="module")
def layout_files(tmp_path_factory):
    d = tmp_path_factory.mktemp("layouts")
    return {name: make_layout_file(d / name, lay, ch, args) for name, lay, ch, args in READ_CASES}


def entry_points(path):
    """Every way in, each giving (channels, frames) float32."""
    data = open(path, "rb").read()
    s = A.AudioStream(path)
    out = {"load": A.load(path)[0], "libav": A.load(path, backend="libav")[0],
           "load_bytes": A.load_bytes(data)[0], "overlapped": A.load_overlapped(path, 0)[0],
           "stream": s.read(10 * SR)}
    assert s.channels == out["load"].shape[0]
    return out


@pytest.mark.parametrize("name,layout,ch,args", READ_CASES, ids=[c[0] for c in READ_CASES])
def test_every_channel_read_in_the_decoders_order(layout_files, name, layout, ch, args):
    path = layout_files[name]
    ref = ffmpeg_decode(path).T
    assert ref.shape[0] == ch
    # the oracle itself keeps each tone on its own channel
    assert peak_freqs(ref, SR) == freqs(ch)
    # The ffmpeg command (5.1) leaves out the end of an Ogg Vorbis stream that libvorbis
    # (soundfile) decodes; its length is checked against soundfile, its samples against ffmpeg.
    n = sf.info(path).frames if path.endswith(".ogg") else ref.shape[1]
    for entry, y in entry_points(path).items():
        assert y.shape == (ch, n), entry
        np.testing.assert_allclose(y[:, :ref.shape[1]], ref, atol=1e-6, err_msg=entry)
    assert A.info(path)["channels"] == ch
    # a window is the same slice of every channel (lossy decoders converge after the seek)
    w, _ = A.load(path, offset=0.25, duration=0.5)
    np.testing.assert_allclose(w, ref[:, SR // 4:SR // 4 + SR // 2], atol=1e-4)


def tones(ch, frames=SR):
    t = np.arange(frames) / SR
    return np.stack([0.3 * np.sin(2 * np.pi * f * t) for f in freqs(ch)]).astype(np.float32)


def own_tone_share(y, sr):
    """Per channel, the share of its first second's energy within 2 Hz of its own tone: near 1
    for a channel that kept its tone, low for one mixed with another or silent."""
    spec = np.abs(np.fft.rfft(y[:, :sr], n=sr, axis=-1)) ** 2
    own = [spec[c, f - 2:f + 3].sum() for c, f in enumerate(freqs(y.shape[0]))]
    return np.array(own) / np.maximum(spec.sum(-1), 1e-30)


# (muxer word, extension, lossless)
WRITE_FORMATS = [("ogg", "ogg", False), ("opus", "opus", False), ("ipod", "m4a", False),
                 ("matroska", "mka", False), ("flac", "flac", True), ("wv", "wv", True),
                 ("caf", "caf", True)]


@pytest.mark.parametrize("ch", range(2, 9))
@pytest.mark.parametrize("muxer,ext,lossless", WRITE_FORMATS, ids=[f[1] for f in WRITE_FORMATS])
def test_saved_channels_load_back_in_order(tmp_path, muxer, ext, lossless, ch):
    x = tones(ch)
    path, streamed = str(tmp_path / f"x.{ext}"), str(tmp_path / f"w.{ext}")
    A.save(path, x, SR, muxer)
    w = A.AudioWriter(streamed, SR, ch, muxer)
    w.write(x[:, :1000])
    w.write(x[:, 1000:])
    w.close()
    ref = ffmpeg_decode(path).T
    assert ref.shape[0] == ch and peak_freqs(ref, SR) == freqs(ch)
    loads = {"save": A.load(path)[0], "AudioWriter": A.load(streamed)[0],
             "save_bytes": A.load_bytes(A.save_bytes(x, SR, muxer))[0]}
    np.testing.assert_allclose(loads["save"][:, :ref.shape[1]], ref, atol=1e-6)
    for entry, y in loads.items():
        assert y.shape[0] == ch and y.shape[1] >= SR - 2048, entry
        assert peak_freqs(y, SR) == freqs(ch), entry
        assert own_tone_share(y, SR).min() > 0.9, entry
        if lossless:
            assert y.shape[1] == SR, entry
            np.testing.assert_allclose(y, x, atol=1.01 / 32767, err_msg=entry)


@pytest.mark.parametrize("muxer,ext", [("ipod", "m4a"), ("adts", "aac")])
def test_three_channels_keep_their_treble(tmp_path, muxer, ext):
    """Three channels are declared without an LFE, which AAC would low-pass to silence."""
    t = np.arange(SR) / SR
    x = np.stack([0.3 * np.sin(2 * np.pi * f * t) for f in (1000, 1100, 1200)]).astype(np.float32)
    path = str(tmp_path / f"x.{ext}")
    A.save(path, x, SR, muxer)
    y = A.load(path)[0]
    rms = np.sqrt(np.mean(y[:, 4096:SR - 4096] ** 2, axis=-1)) / np.sqrt(np.mean(x ** 2, axis=-1))
    assert y.shape[0] == 3 and rms.min() > 0.8 and rms.max() < 1.2, rms


WIDE_CHILD = """
import sys
import subprocess
import sys

import numpy as np
from tavrin import _audio as A
path, streamed, muxer, ch = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
t = np.arange(48000) / 48000
x = np.stack([0.3 * np.sin(2 * np.pi * (30 + 10 * c) * t) for c in range(ch)]).astype(np.float32)
def attempt(name, write):
    try:
        write()
        print(name, "written")
    except RuntimeError as e:
        print(name, e)
attempt("save", lambda: A.save(path, x, 48000, muxer))
attempt("save_bytes", lambda: A.save_bytes(x, 48000, muxer))
def stream():
    w = A.AudioWriter(streamed, 48000, ch, muxer)
    w.write(x[:, :700])
    w.write(x[:, 700:])
    w.close()
attempt("AudioWriter", stream)
"""


@pytest.mark.parametrize("ch", [9, 16])
@pytest.mark.parametrize("muxer,ext", [("ogg", "ogg"), ("matroska", "mka"), ("wv", "wv"),
                                       ("ipod", "m4a"), ("adts", "aac"), ("opus", "opus"),
                                       ("flac", "flac"), ("caf", "caf")])
def test_more_than_8_channels_are_written_or_refused(tmp_path, muxer, ext, ch):
    """Every entry point writes the count in order or refuses it with the writer's error; none
    brings the process down. A file the ffmpeg command cannot decode is refused by load too."""
    path, streamed = str(tmp_path / f"x.{ext}"), str(tmp_path / f"w.{ext}")
    run = subprocess.run([sys.executable, "-c", WIDE_CHILD, path, streamed, muxer, str(ch)],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr[-2000:]
    outcomes = dict(line.split(" ", 1) for line in run.stdout.splitlines())
    assert set(outcomes) == {"save", "save_bytes", "AudioWriter"}
    assert len(set(outcomes.values())) == 1, outcomes  # one answer on every entry point
    if outcomes["save"] != "written":
        assert outcomes["save"].startswith("tavrin/libav-write: ")
        return
    for p in (path, streamed):
        try:
            ref = ffmpeg_decode(p).T
        except subprocess.CalledProcessError:
            with pytest.raises(RuntimeError):
                A.load(p)
            continue
        y = A.load(p)[0]
        # (the ffmpeg command leaves out the end of an Ogg Vorbis stream, as above)
        assert y.shape[0] == ref.shape[0] == ch and y.shape[1] >= ref.shape[1]
        np.testing.assert_allclose(y[:, :ref.shape[1]], ref, atol=1e-6)
        assert peak_freqs(y, SR) == freqs(ch)


def test_more_channels_than_the_converter_takes_are_refused_by_count(tmp_path):
    """Past 64 channels (the ffmpeg command fails on these too) every path names the count."""
    x = (0.1 * np.random.default_rng(0).standard_normal((70, 4800))).astype(np.float32)
    path = str(tmp_path / "wide.ogg")
    sf.write(path, x.T, SR, format="OGG", subtype="VORBIS")
    assert sf.info(path).channels == 70
    msg = "70 channels: at most 64 can be converted"
    data = open(path, "rb").read()
    # the streaming reader and load_overlapped too: FFmpeg opens the input, so no None
    for load in [lambda: A.load(path), lambda: A.load_bytes(data), lambda: A.info(path),
                 lambda: A.AudioStream(path), lambda: A.load_overlapped(path, 0)]:
        with pytest.raises(RuntimeError, match=rf"^tavrin/libav: {msg}$"):
            load()
    for ext in ["ogg", "mka", "opus"]:
        with pytest.raises(RuntimeError, match=rf"^tavrin/libav-write: {msg}$"):
            A.save(str(tmp_path / f"x.{ext}"), x, SR, ext)
        with pytest.raises(RuntimeError, match=rf"^tavrin/libav-write: {msg}$"):
            A.save_bytes(x, SR, ext)
