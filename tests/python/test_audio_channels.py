"""Channels through FFmpeg: every channel of every layout read back in the decoder's order on
every entry point, equal to the ffmpeg command's decode (no -ac), and written so that a file
saved from (channels, frames) loads back with the same channels in the same order.

Each channel carries its own tone below 120 Hz (encoders low-pass a channel declared LFE),
so the loudest FFT bin names the channel that was read."""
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
