"""Inputs the native readers once cut or refused without need: MP3 files of two rates joined
(every path raises where the second rate starts), WAV data chunks that state 0 bytes (read to
the end of the file), bytes after a WAV's data chunk (not audio), and RIFF files the WAV
reader cannot take (read by FFmpeg)."""
import io
import pathlib
import struct

import numpy as np
import pytest
import soundfile as sf

from tavrin import _audio as A

from load_fixtures import ffmpeg, ffmpeg_decode, tone_pcm


def lavfi(path, expr, sr, secs, *args):
    ffmpeg("-f", "lavfi", "-i", f"aevalsrc={expr}:s={sr}:d={secs}", *args, path)
    return open(path, "rb").read()


DATA = pathlib.Path(__file__).parent / "data"
STEREO = "0.3*sin(2*PI*50*t)|0.3*sin(2*PI*70*t)"
MONO = "0.3*sin(2*PI*90*t)"
ID3V1 = b"TAG" + bytes(125)

# name: (first part (rate, layout, seconds), second part, what lies between, the second
# with the ID3v2 tag the ffmpeg command writes)
JOINS = {
    "44.1k then 48k": ((44100, STEREO, 3), (48000, STEREO, 2), b"", True),
    "48k then 32k, mono": ((48000, MONO, 2), (32000, MONO, 1), b"", False),
    "an ID3v1 tag between": ((44100, STEREO, 2.5), (48000, STEREO, 1), ID3V1, False),
    "48k then 44.1k": ((48000, STEREO, 2), (44100, STEREO, 1), b"", False),
    "MPEG-2 then MPEG-1": ((22050, STEREO, 3), (44100, STEREO, 1), b"", False),
}


@pytest.fixture(scope="module")
def joins(tmp_path_factory):
    d = tmp_path_factory.mktemp("joins")
    out = {}
    for k, (name, (a, b, between, tagged)) in enumerate(JOINS.items()):
        plain = ("-id3v2_version", "0")
        first = lavfi(d / f"a{k}.mp3", a[1], a[0], a[2], "-c:a", "libmp3lame", *plain)
        second = lavfi(d / f"b{k}.mp3", b[1], b[0], b[2], "-c:a", "libmp3lame",
                       *(() if tagged else plain))
        assert second.startswith(b"ID3") == tagged
        path = d / f"ab{k}.mp3"
        path.write_bytes(first + between + second)
        alone = np.atleast_2d(A.load(str(d / f"a{k}.mp3"))[0])
        out[name] = (str(path), alone, a[0], b[0])
    return out


@pytest.mark.parametrize("name", list(JOINS))
def test_mp3_of_two_rates_joined_raises_where_the_second_starts(joins, name):
    """No rate is played at another and nothing is cut without a word: every decode that
    reaches the second file raises, naming where it starts (the first file's length); before
    it, windows and seeks give the first file's frames."""
    path, alone, sr, to = joins[name]
    data = open(path, "rb").read()
    n = alone.shape[1]
    native = f"tavrin/dr: mp3 {path} changes from {sr} to {to} Hz at frame {n}"
    libav = f"tavrin/libav: mp3 changes from {sr} to {to} Hz"
    s = A.AudioStream(path)
    got = []
    calls = {
        "load": (lambda: A.load(path), native),
        "serial": (lambda: A.load(path, serial=True), native),
        "threads=8": (lambda: A.load(path, threads=8), native),
        "int16": (lambda: A.load(path, dtype="int16"), native),
        "resampled": (lambda: A.load(path, sr=16000), native),
        "window across": (lambda: A.load(path, offset=n / sr - 0.5, duration=1.0), native),
        "window int16 across": (lambda: A.load(path, offset=n / sr - 0.5, duration=1.0,
                                               dtype="int16"), native),
        "window after": (lambda: A.load(path, offset=n / sr + 0.2, duration=0.3), native),
        "window to the end": (lambda: A.load(path, offset=0.5), native),
        "load_bytes": (lambda: A.load_bytes(data), native.replace(path, "buffer")),
        "load_bytes window": (lambda: A.load_bytes(data, offset=n / sr - 0.1, duration=0.5),
                              native.replace(path, "buffer")),
        "stream": (lambda: [got.append(s.read(4096)) for _ in range(10**4)], native),
        "info": (lambda: A.info(path), native),
        "info_bytes": (lambda: A.info_bytes(data), "tavrin: cannot read buffer info"),
        "libav": (lambda: A.load(path, backend="libav"), libav),
        "load_overlapped": (lambda: A.load_overlapped(path, sr), libav),
    }
    wrong = {}
    for key, (call, msg) in calls.items():
        try:
            r = call()
        except RuntimeError as e:
            if str(e) != msg:
                wrong[key] = str(e)
            continue
        wrong[key] = f"returned {getattr(r, 'shape', r)}"
    assert not wrong, wrong
    ch = alone.shape[0]
    np.testing.assert_array_equal(np.atleast_2d(np.concatenate(got, axis=-1)),
                                  alone[:, : len(got) * 4096])
    # Windows and seeks: the slice, to the 1e-6 of any MP3 window after a seek.
    a, m = sr // 2, sr
    for y in (A.load(path, offset=0.5, duration=1.0)[0],
              A.load(path, offset=0.5, duration=1.0, serial=True)[0],
              A.load_bytes(data, offset=0.5, duration=1.0)[0]):
        np.testing.assert_allclose(np.atleast_2d(y), alone[:, a: a + m], atol=1e-6, rtol=0)
    # The window that ends where the second file starts reaches no frame of it.
    y = A.load(path, offset=(n - 1000) / sr, duration=1000 / sr)[0]
    np.testing.assert_allclose(np.atleast_2d(y), alone[:, -1000:], atol=1e-6, rtol=0)
    s = A.AudioStream(path)
    assert s.seek(n - 3000)
    np.testing.assert_allclose(np.atleast_2d(s.read(3000)), alone[:, -3000:], atol=1e-6, rtol=0)
    with pytest.raises(RuntimeError, match="changes from"):
        s.read(1)
    assert (s.channels, s.samplerate) == (ch, sr)


def wav_bytes(subtype, ch, seed):
    x = tone_pcm(8000, ch, 8000, amp=0.5, seed=seed).astype(np.float32) / 32768
    buf = io.BytesIO()
    sf.write(buf, x, 8000, subtype=subtype, format="WAV")
    return bytearray(buf.getvalue())


def set_data_size(b, size):
    at = bytes(b).find(b"data") + 4
    c = bytearray(b)
    c[at: at + 4] = struct.pack("<I", size)
    return c, at + 4


# subtype, channels, bytes after the samples
DATA_0 = [("PCM_16", 2, b""), ("PCM_16", 1, b"\x05"), ("PCM_24", 1, b"\x01\x02"),
          ("PCM_24", 2, b""), ("FLOAT", 2, b"\x07\x07\x07"), ("FLOAT", 1, b""),
          ("ULAW", 2, b"\x01"), ("PCM_U8", 1, b""),
          # a chunk after the samples is read as samples, as the ffmpeg command reads it
          ("PCM_16", 2, b"LIST" + struct.pack("<I", 8) + b"INFOabcd")]


@pytest.mark.parametrize("subtype,ch,tail", DATA_0,
                         ids=[f"{s}-{c}ch-{len(t)}" for s, c, t in DATA_0])
def test_wav_data_chunk_stating_0_bytes_is_read_to_the_end(tmp_path, subtype, ch, tail):
    """What a recorder leaves when it stops before rewriting its header: read to the end of
    the file in whole frames, on every path, as a stated 0xFFFFFFFF is read."""
    b = wav_bytes(subtype, ch, seed=len(tail))
    zero, _ = set_data_size(b, 0)
    full, _ = set_data_size(b, 0xFFFFFFFF)
    path, twin = tmp_path / "z.wav", tmp_path / "f.wav"
    path.write_bytes(bytes(zero) + tail)
    twin.write_bytes(bytes(full) + tail)
    path, data = str(path), bytes(zero) + tail
    frames = ffmpeg_decode(path).shape[0]
    assert frames == ffmpeg_decode(str(twin)).shape[0] > 8000 - 1
    ref = np.atleast_2d(A.load(str(twin))[0])
    assert ref.shape == (ch, frames)
    if subtype != "PCM_U8":  # (soundfile maps 8-bit samples otherwise)
        np.testing.assert_array_equal(ref, np.atleast_2d(sf.read(str(twin), dtype="float32",
                                                                  always_2d=True)[0].T))
        np.testing.assert_allclose(ref, ffmpeg_decode(path).T, atol=1e-6)
    s = A.AudioStream(path)
    for y in (A.load(path)[0], A.load(path, serial=True)[0], A.load_bytes(data)[0],
              s.read(2 * frames), A.load(path, dtype="int16")[0] / 32768.0):
        y = np.atleast_2d(y)
        assert y.shape == ref.shape
        np.testing.assert_allclose(y, ref, atol=1.5 / 32768 if y.dtype == np.float64 else 0)
    for info in (A.info(path), A.info_bytes(data)):
        assert (info["frames"], info["channels"]) == (frames, ch)
    a, m = 3001, 2500
    for y in (A.load(path, offset=a / 8000, duration=m / 8000)[0],
              A.load_bytes(data, offset=a / 8000, duration=m / 8000)[0]):
        np.testing.assert_array_equal(np.atleast_2d(y), ref[:, a: a + m])
    assert s.seek(a)
    np.testing.assert_array_equal(np.atleast_2d(s.read(m)), ref[:, a: a + m])


@pytest.mark.parametrize("subtype", ["PCM_16", "FLOAT"])
def test_wav_data_chunk_of_0_bytes_with_nothing_after_it_is_empty(tmp_path, subtype):
    b = wav_bytes(subtype, 2, seed=1)
    zero, end = set_data_size(b, 0)
    path = tmp_path / "e.wav"
    path.write_bytes(bytes(zero[:end]))
    data = path.read_bytes()
    for y, sr in (A.load(str(path)), A.load_bytes(data), A.load(str(path), dtype="int16")):
        assert (y.shape, sr) == ((2, 0), 8000)
    assert A.info(str(path))["frames"] == A.info_bytes(data)["frames"] == 0
    assert A.AudioStream(str(path)).read(100).shape == (2, 0)


@pytest.fixture(scope="module")
def riffs(tmp_path_factory):
    d = tmp_path_factory.mktemp("riffs")
    out = {}
    for name, args in (("pcm.avi", ("-c:a", "pcm_s16le")), ("mp3.avi", ("-c:a", "libmp3lame")),
                       ("flac.wav", ("-c:a", "flac", "-f", "wav")),
                       ("flac.w64", ("-c:a", "flac", "-f", "w64"))):
        lavfi(d / name, STEREO, 44100, 2, *args)
        out[name] = str(d / name)
    return out


@pytest.mark.parametrize("name", ["pcm.avi", "mp3.avi", "flac.wav", "flac.w64"])
def test_riff_the_wav_reader_cannot_take_is_read_by_ffmpeg(riffs, name):
    """AVI is a RIFF of another form, so FFmpeg's everywhere; a WAV of an encoding the WAV
    reader does not take (FLAC) gives way to FFmpeg wherever the WAV reader refuses it,
    except in a strict load_bytes, which keeps refusing it."""
    path = riffs[name]
    data = open(path, "rb").read()
    ref = ffmpeg_decode(path).T
    fmt = "other" if name.endswith("avi") else "wav"
    ys = {"load": A.load(path)[0], "serial": A.load(path, serial=True)[0],
          "int16": A.load(path, dtype="int16")[0] / 32768.0,
          "load_bytes lenient": A.load_bytes(data, strict=False)[0],
          "stream": A.AudioStream(path).read(10**6)}
    if fmt == "other":
        ys["load_bytes"] = A.load_bytes(data)[0]
    else:
        with pytest.raises(RuntimeError, match="^tavrin/dr: cannot decode wav buffer$"):
            A.load_bytes(data)
    for key, y in ys.items():
        assert y.shape == ref.shape, key
        np.testing.assert_allclose(y, ref, atol=1.5 / 32768 if key == "int16" else 0,
                                   err_msg=key)
    for info in (A.info(path), A.info_bytes(data)):
        assert (info["channels"], info["samplerate"], info["format"]) == (2, 44100, fmt)
    y = A.load(path, offset=0.5, duration=0.75)[0]
    np.testing.assert_array_equal(y, ref[:, 22050: 22050 + 33075])


def list_chunk():
    body = b"INFO" + b"INAM" + struct.pack("<I", 6) + b"title\0"
    return b"LIST" + struct.pack("<I", len(body)) + body


# what follows the data chunk
TRAILERS = {"the file again": None, "a second data chunk": b"data" + struct.pack("<I", 4000),
            "RIFF and junk": b"RIFF", "junk": b"", "a LIST chunk": list_chunk()}
CODECS = ["pcm_s16le", "pcm_s24le", "pcm_f32le", "adpcm_ima_wav", "adpcm_ms", "pcm_mulaw"]


@pytest.mark.parametrize("trailer", list(TRAILERS))
@pytest.mark.parametrize("codec", CODECS)
@pytest.mark.parametrize("container", ["wav", "w64"])
def test_bytes_after_the_data_chunk_are_not_audio(tmp_path, container, codec, trailer):
    """A WAV or Wave64 followed by a copy of itself, a second data chunk, junk or a LIST
    chunk: every path, windows and seeks included, gives the file alone (soundfile's decode
    of it; of a Wave64, whose float samples soundfile reads as integers, the ffmpeg
    command's)."""
    sr = 22050
    alone = lavfi(tmp_path / f"a.{container}", STEREO.replace("50", "210").replace("70", "331"),
                  sr, 2, "-c:a", codec)
    junk = np.random.default_rng(len(trailer)).integers(0, 256, 4000, np.uint8).tobytes()
    tail = TRAILERS[trailer]
    data = alone + (alone if tail is None else tail + junk)
    path = str(tmp_path / f"t.{container}")
    open(path, "wb").write(data)
    first = tmp_path / f"a.{container}"
    ref = (ffmpeg_decode(first).T if (container, codec) == ("w64", "pcm_f32le") else
           sf.read(str(first), dtype="float32", always_2d=True)[0].T)
    n = ref.shape[1]
    s = A.AudioStream(path)
    for label, y in [("load", A.load(path)[0]), ("serial", A.load(path, serial=True)[0]),
                     ("bytes", A.load_bytes(data)[0]), ("stream", s.read(2 * n)),
                     ("int16", A.load(path, dtype="int16")[0] / 32768.0)]:
        assert y.shape == ref.shape, label
        np.testing.assert_allclose(y, ref, atol=1.5 / 32768 if label == "int16" else 0,
                                   err_msg=label)
    assert A.info(path)["frames"] == A.info_bytes(data)["frames"] == n
    for off, dur in [(0.25, 0.3), (0.5, 0.3), (1.0, -1.0), (1.9, 0.5)]:
        a = int(np.floor(off * sr + 0.5))
        w = ref[:, a: a + int(np.floor(dur * sr + 0.5))] if dur >= 0 else ref[:, a:]
        for label, y in [("window", A.load(path, offset=off, duration=dur)[0]),
                         ("bytes", A.load_bytes(data, offset=off, duration=dur)[0])]:
            np.testing.assert_array_equal(y, w, err_msg=f"{label} at {off}")
        assert s.seek(a)
        np.testing.assert_array_equal(s.read(w.shape[1]), w, err_msg=f"seek to {a}")


def test_adpcm_whose_blocks_cannot_hold_their_frames_is_refused():
    """An MS ADPCM WAV whose channel count was edited from 2 to 3: its 1024-byte blocks cannot
    hold the 1012 frames per block its format states. No reader can place its frames (the
    FFmpeg decoder guesses other blocks), so every native path refuses it."""
    path = str(DATA / "msadpcm-fmt-channels-3.wav")
    data = open(path, "rb").read()
    calls = {"load": lambda: A.load(path), "serial": lambda: A.load(path, serial=True),
             "int16": lambda: A.load(path, dtype="int16"), "info": lambda: A.info(path),
             "window": lambda: A.load(path, offset=1.0, duration=0.3)}
    for key, call in calls.items():
        with pytest.raises(RuntimeError, match="^tavrin/dr: cannot open wav "):
            call()
    with pytest.raises(RuntimeError, match="^tavrin/stream: cannot open "):
        A.AudioStream(path)
    with pytest.raises(RuntimeError, match="^tavrin/dr: cannot decode wav buffer$"):
        A.load_bytes(data)
    with pytest.raises(RuntimeError):
        A.info_bytes(data)


def chunk_claiming_more(data, container, where, more=10**6):
    """The file with one chunk claiming `more` bytes more than it holds: the data chunk itself
    ("data") or a chunk appended after it ("after")."""
    b = bytearray(data)
    if container == "w64":
        guid = bytes.fromhex("64617461f3acd3118cd100c04f8edb8a")
        if where == "data":
            at = b.index(guid) + 16
            b[at:at + 8] = struct.pack("<Q", struct.unpack("<Q", b[at:at + 8])[0] + more)
        else:
            b += bytes.fromhex("6a756e6bf3acd3118cd100c04f8edb8a") + struct.pack("<Q", more)
            b += bytes(40)
    else:
        if where == "data":
            at = b.index(b"data") + 4
            b[at:at + 4] = struct.pack("<I", struct.unpack("<I", b[at:at + 4])[0] + more)
        else:
            b += b"junk" + struct.pack("<I", more) + bytes(40)
    return bytes(b)


# (2**62 bytes lie past what most file systems let a file seek to.)
@pytest.mark.parametrize("where,more", [("data", 10**6), ("after", 10**6), ("after", 2**62)])
@pytest.mark.parametrize("container,codec", [("wav", "flac"), ("w64", "flac"), ("wav", "libmp3lame"),
                                             ("w64", "pcm_s16le"), ("wav", "pcm_s24le")])
def test_ffmpeg_reads_a_buffer_as_it_reads_the_file(tmp_path, container, codec, where, more):
    """A chunk that claims more bytes than the file holds: FFmpeg's reader skips past the end
    of a file and finds the end there, whatever the file system lets a file seek to; a buffer
    is read alike, to the samples the ffmpeg command decodes from the intact file."""
    if container == "wav" and more >= 2**32:
        pytest.skip("a RIFF chunk states at most 4 GB")
    intact = tmp_path / f"intact.{container}"
    data = chunk_claiming_more(lavfi(intact, STEREO, 44100, 1, "-c:a", codec), container, where,
                               more)
    path = tmp_path / f"x.{container}"
    path.write_bytes(data)
    ref = ffmpeg_decode(intact).T
    ys = {"libav": A.load(str(path), backend="libav")[0],
          "libav from memory": A.load_bytes(data, stream=-1)[0]}
    for key, y in ys.items():
        assert y.shape == ref.shape, key
        np.testing.assert_allclose(y, ref, atol=0, err_msg=key)
