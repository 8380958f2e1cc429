"""IMA and MS ADPCM in WAV with bytes after the data chunk (a copy of the file, junk holding a
"data" id, a LIST chunk, an odd chunk's pad byte) or a data chunk whose length lies, or with a
block that cannot be decoded: every path gives one answer, the file's own samples as if nothing
followed them, and every window on every path is the slice of that path's whole decode. The
WAV reader and FFmpeg are different decoders (their IMA steps round apart): each path is held to
the decode of the same decoder, and to the other's within their rounding. A Wave64 with junk
after its data is read by FFmpeg on every path too."""
import io
import pathlib
import struct
import subprocess
import sys

import numpy as np
import pytest

from tavrin import _audio as A

from load_fixtures import encode, read_all, tone_pcm, write_wav16

DATA = pathlib.Path(__file__).parent / "data"
SR = 22050
# libsndfile's IMA decoder and FFmpeg's round their steps apart.
DECODERS_APART = 2e-3


def chunks(b):
    """{id: (offset of the body, stated length)} of a RIFF's top-level chunks (first of each)."""
    out, p = {}, 12
    while p + 8 <= len(b):
        cid, size = b[p:p + 4], struct.unpack("<I", b[p + 4:p + 8])[0]
        out.setdefault(cid, (p + 8, size))
        p += 8 + size + (size & 1)
    return out


def block_frames(b):
    """Frames a block of the WAV b holds, as its format states them."""
    at, _ = chunks(b)[b"fmt "]
    return struct.unpack("<H", b[at + 18:at + 20])[0]


def with_data(b, body):
    """The WAV b with its data chunk's body replaced (nothing after it)."""
    at, _ = chunks(b)[b"data"]
    return b[:at - 4] + struct.pack("<I", len(body)) + body


def variants(b, codec):
    """name -> (bytes, the same file with nothing after its data and a true length)."""
    at, size = chunks(b)[b"data"]
    body = b[at:at + size]
    align = struct.unpack("<H", b[32:34])[0]
    rng = np.random.default_rng(len(b))
    junk = bytes(rng.integers(0, 256, 3000, dtype=np.uint8))
    junk = junk[:700] + b"data" + struct.pack("<I", 1600) + junk[708:]
    info = b"LIST" + struct.pack("<I", 22) + b"INFOISFT" + struct.pack("<I", 9) + b"tavrin x\0\0"
    odd = body[:5 * align + 77]  # an odd length: a cut block, then the pad byte
    short = body[:7 * align + 300]
    out = {
        "copy": (b + b, b),
        "junk": (b + junk, b),
        "list": (b + info, b),
        "odd_pad_then_list": (with_data(b, odd) + b"\0" + info, with_data(b, odd)),
        # the rest of the samples lie after the chunk as it states itself
        "data_too_short": (b[:at - 4] + struct.pack("<I", len(short)) + body, with_data(b, short)),
        "data_too_long": (b[:at - 4] + struct.pack("<I", size + 5000) + body, b),
    }
    # A block whose first channel's step index no decoder takes (IMA) or whose predictor has
    # no coefficients (MS): silence of its block's length on FFmpeg's paths.
    bad = bytearray(b)
    bad[at + 3 * align + (2 if codec == "adpcm_ima_wav" else 0)] = 0x7F
    out["damaged_block_then_junk"] = (bytes(bad) + junk, bytes(bad))
    return out


def ffmpeg_windows_agree(path, whole, sr, problems, what):
    """FFmpeg's windows (the libav backend) against the slice of its whole decode."""
    n = whole.shape[1]
    for b, dur in ((1, 0.05), (1017, 0.1), (n // 3, 0.25), (n // 2, -1.0), (n - 1500, -1.0),
                   (n - 7, 0.5)):
        y = np.atleast_2d(A.load(path, backend="libav", offset=b / sr, duration=dur)[0])
        want = whole[:, b:b + int(np.floor(dur * sr + 0.5))] if dur >= 0 else whole[:, b:]
        if y.shape != want.shape or (want.size and np.abs(y - want).max() > 0):
            problems.append(f"{what}: libav window at {b} gives {y.shape}, "
                            f"the slice {want.shape}")


def native_windows_agree(path, data, whole, sr, problems, what):
    n = whole.shape[1]
    s = A.AudioStream(path)
    for b, dur in ((1, 0.05), (1017, 0.1), (n // 3, 0.25), (n - 1500, -1.0)):
        want = whole[:, b:b + int(np.floor(dur * sr + 0.5))] if dur >= 0 else whole[:, b:]
        for key, f in (("load", lambda: A.load(path, offset=b / sr, duration=dur)[0]),
                       ("load_bytes", lambda: A.load_bytes(data, offset=b / sr,
                                                           duration=dur)[0]),
                       ("seek", lambda: s.read(want.shape[1]) if s.seek(b) else None)):
            y = f()
            y = np.zeros((0, 0)) if y is None else np.atleast_2d(y)
            if y.shape != want.shape or (want.size and np.abs(y - want).max() > 0):
                problems.append(f"{what}: {key} window at {b} gives {y.shape}, "
                                f"the slice {want.shape}")


def load_piped(data):
    """load of /dev/stdin on a pipe holding the bytes (FFmpeg reads it once)."""
    code = ("import sys, numpy as np\nfrom tavrin import _audio as A\n"
            "y, sr = A.load('/dev/stdin')\nnp.save(sys.stdout.buffer, np.atleast_2d(y))\n")
    out = subprocess.run([sys.executable, "-c", code], input=data, capture_output=True,
                         timeout=120)
    if out.returncode:
        raise RuntimeError(out.stderr.decode(errors="replace").strip().splitlines()[-1])
    return np.load(io.BytesIO(out.stdout))


@pytest.fixture(scope="module")
def sources(tmp_path_factory):
    d = tmp_path_factory.mktemp("adpcm_after_data")
    out = {}
    for ch in (1, 2):
        src = write_wav16(d / f"src{ch}.wav", tone_pcm(int(2.2 * SR), ch, SR, seed=ch), SR)
        for codec in ("adpcm_ima_wav", "adpcm_ms"):
            out[codec, ch] = open(encode(src, d / f"{codec}{ch}.wav", "-c:a", codec), "rb").read()
    return out


CASES = [(codec, ch, kind) for codec in ("adpcm_ima_wav", "adpcm_ms") for ch in (1, 2)
         for kind in ("copy", "junk", "list", "odd_pad_then_list", "data_too_short",
                      "data_too_long", "damaged_block_then_junk")]


@pytest.mark.parametrize("codec,ch,kind", CASES)
def test_what_follows_the_data_chunk_is_no_audio_on_any_path(sources, tmp_path, codec, ch, kind):
    data, alone = variants(sources[codec, ch], codec)[kind]
    path, alone_path = tmp_path / "x.wav", tmp_path / "alone.wav"
    path.write_bytes(data)
    alone_path.write_bytes(alone)
    path, alone_path = str(path), str(alone_path)
    problems = []

    native = np.atleast_2d(A.load(alone_path)[0])
    ff = np.atleast_2d(A.load(alone_path, backend="libav")[0])
    apart = np.abs(ff - native) if ff.shape == native.shape else None
    if kind.startswith("damaged") and apart is not None:
        # (The WAV reader decodes the damaged block as it can; FFmpeg refuses it.)
        per_block = block_frames(alone)
        hole = slice(3 * per_block, 4 * per_block)
        if np.abs(ff[:, hole]).max() > 0:
            problems.append("FFmpeg's damaged block is not silence")
        apart[:, hole] = 0
    if apart is None or apart.max() > DECODERS_APART:
        problems.append(f"FFmpeg gives {ff.shape} of the file alone, the WAV reader "
                        f"{native.shape}")
    info = A.info(path)
    if (info["frames"], info["channels"]) != (native.shape[1], ch):
        problems.append(f"info says {info}, the file alone {native.shape}")

    # The WAV reader's paths give its decode of the file alone; FFmpeg's give FFmpeg's.
    calls = {"load": (lambda: A.load(path)[0], native),
             "load_bytes": (lambda: A.load_bytes(data)[0], native),
             "load_bytes lenient": (lambda: A.load_bytes(data, strict=False)[0], native),
             "AudioStream": (lambda: read_all(A.AudioStream(path)), native),
             "libav": (lambda: A.load(path, backend="libav")[0], ff),
             "load_overlapped": (lambda: A.load_overlapped(path, SR)[0], ff),
             "pipe": (lambda: load_piped(data), ff)}
    for key, (f, want) in calls.items():
        y = np.atleast_2d(f())
        if y.shape != want.shape or np.abs(y - want).max() > 0:
            problems.append(f"{key} gives {y.shape}, the file alone {want.shape}")

    native_windows_agree(path, data, native, SR, problems, "WAV reader")
    ffmpeg_windows_agree(path, ff, SR, problems, "FFmpeg")
    assert not problems, "\n".join(problems)


def test_an_ms_adpcm_format_that_contradicts_itself_is_refused_on_every_path(tmp_path):
    # Three channels stated, but blocks of a stereo stream's size: no decoder places its
    # frames (FFmpeg's would read other blocks' bytes into them).
    path = str(DATA / "msadpcm-fmt-channels-3.wav")
    data = open(path, "rb").read()
    calls = {"load": lambda: A.load(path), "libav": lambda: A.load(path, backend="libav"),
             "load_overlapped": lambda: A.load_overlapped(path, 44100),
             "load_bytes": lambda: A.load_bytes(data),
             "load_bytes lenient": lambda: A.load_bytes(data, strict=False),
             "AudioStream": lambda: A.AudioStream(path), "pipe": lambda: load_piped(data),
             "info": lambda: A.info(path)}
    quiet = []
    for key, f in calls.items():
        try:
            r = f()
        except RuntimeError as e:
            assert "cannot" in str(e), (key, str(e))
            continue
        quiet.append((key, getattr(r, "shape", r)))
    assert not quiet, f"these did not raise: {quiet}"


@pytest.mark.parametrize("seed", range(2, 6))
def test_a_wave64_with_junk_after_its_data_is_read_by_ffmpeg_on_every_path(tmp_path, seed):
    # FFmpeg's Wave64 reader looks for chunks past the data by path and in memory, where junk
    # failed its open; from a pipe it stops at the data.
    src = write_wav16(tmp_path / "src.wav", tone_pcm(SR // 2, 2, SR, seed=seed), SR)
    alone = open(encode(src, tmp_path / "alone.w64", "-c:a", "pcm_s16le"), "rb").read()
    junk = bytes(np.random.default_rng(seed).integers(0, 256, 3000, dtype=np.uint8))
    path = tmp_path / "x.w64"
    path.write_bytes(alone + junk)
    want = np.atleast_2d(A.load(str(tmp_path / "alone.w64"))[0])
    ys = {"load": lambda: A.load(str(path))[0],
          "libav": lambda: A.load(str(path), backend="libav")[0],
          "libav from memory": lambda: A.load_bytes(alone + junk, stream=-1)[0],
          "load_overlapped": lambda: A.load_overlapped(str(path), SR)[0],
          "pipe": lambda: load_piped(alone + junk)}
    for key, f in ys.items():
        y = np.atleast_2d(f())
        assert y.shape == want.shape and np.abs(y - want).max() == 0, key


@pytest.mark.parametrize("codec,ch", [("adpcm_ima_wav", 1), ("adpcm_ms", 2)])
def test_a_wav_holding_less_than_a_block_is_empty_on_every_path(sources, tmp_path, codec, ch):
    b = sources[codec, ch]
    at, _ = chunks(b)[b"data"]
    data = b[:at + 300]  # the data chunk still states all its blocks
    path = tmp_path / "x.wav"
    path.write_bytes(data)
    path = str(path)
    calls = {"load": lambda: A.load(path)[0], "load_bytes": lambda: A.load_bytes(data)[0],
             "AudioStream": lambda: read_all(A.AudioStream(path)),
             "libav": lambda: A.load(path, backend="libav")[0],
             "load_overlapped": lambda: A.load_overlapped(path, SR)[0],
             "pipe": lambda: load_piped(data)}
    for key, f in calls.items():
        assert np.atleast_2d(f()).shape == (ch, 0), key
