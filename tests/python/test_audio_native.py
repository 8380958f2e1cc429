"""The native WAV / FLAC / MP3 decoders seen through `load` and `load_bytes`: every WAV
container and encoding against soundfile or the raw bytes, FLAC at 16 and 24 bits, parallel
decodes against serial ones at the split threshold, MP3 counts and windows, and hostile input
in a subprocess."""
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import soundfile as sf

from tavrin import _audio as A

from load_fixtures import encode, ffmpeg, ffmpeg_decode

SR = 44100


def noise(frames, channels, seed=0, amp=0.9):
    rng = np.random.default_rng(seed)
    return (amp * (2 * rng.random((frames, channels)) - 1)).astype(np.float64)


def as_frames(a):
    """(frames, channels) view of a load result."""
    return a.reshape(-1, 1) if a.ndim == 1 else a.T


# --- WAV: every container and encoding ------------------------------------------------------

@pytest.mark.parametrize("fmt,sub", [
    ("WAV", "PCM_16"), ("WAV", "PCM_24"), ("WAV", "PCM_32"), ("WAV", "FLOAT"), ("WAV", "DOUBLE"),
    ("WAV", "ALAW"), ("WAV", "ULAW"), ("WAVEX", "PCM_24"), ("RF64", "PCM_16"), ("W64", "FLOAT"),
])
def test_wav_encodings_match_soundfile(tmp_path, fmt, sub):
    path = str(tmp_path / f"a_{fmt}_{sub}.wav")
    sf.write(path, noise(3001, 3, seed=len(sub)), 22050, format=fmt, subtype=sub)
    ref, sr = sf.read(path, dtype="float32", always_2d=True)
    x, got_sr = A.load(path)
    assert got_sr == sr == 22050
    np.testing.assert_array_equal(as_frames(x), ref)
    y, _ = A.load_bytes(open(path, "rb").read())
    np.testing.assert_array_equal(as_frames(y), ref)
    assert A.info(path)["frames"] == 3001


@pytest.mark.parametrize("sub", ["PCM_16", "PCM_24", "FLOAT"])
def test_big_endian_wav_matches_soundfile(tmp_path, sub):
    """RIFX files go to the WAV decoder, whose samples are byte-swapped as stored."""
    path = str(tmp_path / f"rifx_{sub}.wav")
    sf.write(path, noise(3001, 2, seed=4), 8000, subtype=sub, endian="BIG")
    assert open(path, "rb").read(4) == b"RIFX"
    ref = sf.read(path, dtype="float32")[0]
    for y, sr in (A.load(path), A.load_bytes(open(path, "rb").read())):
        assert sr == 8000
        np.testing.assert_array_equal(y.T, ref)
    if sub == "PCM_16":
        i16, _ = A.load(path, dtype="int16")
        np.testing.assert_array_equal(i16.T, sf.read(path, dtype="int16")[0])
    assert A.info(path)["format"] == "wav"


def test_wav_u8_maps_both_full_scales(tmp_path):
    """8-bit samples x decode as x * (2/255) - 1, read here from the raw bytes."""
    raw = np.arange(256, dtype=np.uint8).repeat(2)
    path = str(tmp_path / "u8.wav")
    sf.write(path, np.zeros((1, 2)), 8000, subtype="PCM_U8")
    head = open(path, "rb").read()[:44]
    body = head[:40] + len(raw).to_bytes(4, "little") + raw.tobytes()
    body = body[:4] + (len(body) - 8).to_bytes(4, "little") + body[8:]
    open(path, "wb").write(body)
    x, _ = A.load(path)
    want = (raw * (2 / 255) - 1).astype(np.float32)
    np.testing.assert_array_equal(as_frames(x).ravel(), want)
    assert x[0, 0] == -1 and x[0, -1] == 1


# --- parallel against serial at the split threshold -----------------------------------------

@pytest.fixture(scope="module")
def threshold_files(tmp_path_factory):
    d = tmp_path_factory.mktemp("native_threshold")
    x = noise(131072 + 2000, 2, seed=5)
    wav24 = str(d / "s24.wav")
    sf.write(wav24, x, SR, subtype="PCM_24")
    flac24 = encode(wav24, d / "s24.flac", "-c:a", "flac", "-sample_fmt", "s32")
    wavf = str(d / "f32.wav")  # read in place from the file
    sf.write(wavf, x, SR, subtype="FLOAT")
    wav16 = str(d / "s16.wav")
    sf.write(wav16, x, SR, subtype="PCM_16")
    flac16 = encode(wav16, d / "s16.flac", "-c:a", "flac", "-sample_fmt", "s16")
    return {"wav": wav24, "flac": flac24, "ref": sf.read(wav24, dtype="float32")[0],
            "wavf": wavf, "ref_wavf": sf.read(wavf, dtype="float32")[0], "flac16": flac16}


@pytest.mark.parametrize("key", ["wav", "flac", "wavf"])
@pytest.mark.parametrize("frames", [131071, 131072])
def test_parallel_equals_serial_bit_for_bit(threshold_files, key, frames):
    path, ref = threshold_files[key], threshold_files.get("ref_" + key, threshold_files["ref"])
    offset, duration = 1000 / SR, frames / SR
    par, _ = A.load(path, offset=offset, duration=duration)
    ser, _ = A.load(path, offset=offset, duration=duration, serial=True)
    assert par.shape == (2, frames)
    np.testing.assert_array_equal(par, ser)
    np.testing.assert_array_equal(par.T, ref[1000:1000 + frames])


@pytest.mark.parametrize("key", ["wav", "flac", "flac16", "wavf"])
@pytest.mark.parametrize("offset,frames", [(0, -1), (1000, 131072)])
def test_int16_equals_rounded_float(threshold_files, key, offset, frames):
    """int16 decodes straight from the decoders, split or serial, equal the float result
    rounded: round(v * 32768), clamped; their mono mix is the int16 channels' mean, truncated."""
    path = threshold_files[key]
    kw = dict(offset=offset / SR, duration=frames / SR if frames > 0 else -1)
    f, _ = A.load(path, **kw)
    want = np.clip(np.rint(f.astype(np.float64) * 32768), -32768, 32767).astype(np.int16)
    for serial in (False, True):
        i16, _ = A.load(path, dtype="int16", serial=serial, **kw)
        assert i16.dtype == np.int16 and i16.flags.c_contiguous
        np.testing.assert_array_equal(i16, want)
    m, _ = A.load(path, dtype="int16", mono=True, **kw)
    mix = (want.astype(np.float32).sum(0) * np.float32(0.5)).astype(np.int16)
    np.testing.assert_array_equal(m, mix)


# --- 16-bit and float WAV read in place from the stored bytes ----------------------------------

def stored_wav(path, frames, channels, sub, seed, cut=0):
    """A WAV whose data chunk loses its last `cut` bytes (the header still claims them), and
    the (frames, channels) samples present, parsed from the raw bytes with numpy."""
    sf.write(path, noise(frames, channels, seed=seed), 22050, subtype=sub)
    b = open(path, "rb").read()
    b = b[:len(b) - cut] if cut else b
    open(path, "wb").write(b)
    at = b.index(b"data") + 8
    dt = np.dtype("<i2") if sub == "PCM_16" else np.dtype("<f4")
    whole = (len(b) - at) // (dt.itemsize * channels)
    return np.frombuffer(b[at:at + whole * dt.itemsize * channels], dt).reshape(whole, channels)


@pytest.mark.parametrize("channels", [1, 2, 3])
@pytest.mark.parametrize("cut", [0, 7])
def test_stored_wav_windows_exact_against_raw_bytes(tmp_path, channels, cut):
    """int16 results (packed over the runtime pool past 65536 frames), float results from
    files and buffers and channel-major planar results, full and windowed, equal the stored
    samples; a data chunk cut short gives the whole frames present."""
    frames = 140000
    for sub in ("PCM_16", "FLOAT"):
        path = str(tmp_path / f"{sub}_{channels}_{cut}.wav")
        raw = stored_wav(path, frames, channels, sub, seed=channels, cut=cut)
        as_float = raw / np.float32(32768) if sub == "PCM_16" else raw
        buf = open(path, "rb").read()
        for offset, duration in [(0, -1), (0.5, 2.0), (6.0, 10.0), (100.0, 1.0)]:
            start = min(int(np.floor(22050 * offset + 0.5)), len(raw))
            want = raw[start:] if duration < 0 else raw[start:start + int(round(22050 * duration))]
            want_f = as_float[start:start + len(want)]
            for y, _ in (A.load(path, offset=offset, duration=duration),
                         A.load_bytes(buf, offset=offset, duration=duration)):
                np.testing.assert_array_equal(as_frames(y), want_f)
            if sub == "PCM_16":
                p, _ = A.load_wav_planar(path, offset, duration)
                assert p.flags.c_contiguous
                np.testing.assert_array_equal(as_frames(p), want_f)
                i16, _ = A.load(path, offset=offset, duration=duration, dtype="int16")
                assert i16.dtype == np.int16 and i16.flags.c_contiguous
                np.testing.assert_array_equal(as_frames(i16), want)
                m, _ = A.load(path, offset=offset, duration=duration, dtype="int16", mono=True)
                mix = (want.astype(np.float32).sum(1) * np.float32(1 / channels)).astype(np.int16)
                np.testing.assert_array_equal(m, mix if channels > 1 else want[:, 0])


@pytest.mark.parametrize("sub,fmt", [("PCM_16", "s16"), ("PCM_24", "s32")])
def test_flac_exact_from_file_and_memory(tmp_path, sub, fmt):
    wav = str(tmp_path / "src.wav")
    sf.write(wav, noise(40000, 2, seed=9), 48000, subtype=sub)
    flac = encode(wav, tmp_path / "a.flac", "-c:a", "flac", "-sample_fmt", fmt)
    ref = sf.read(wav, dtype="float32")[0]
    x, sr = A.load(flac)
    assert sr == 48000
    np.testing.assert_array_equal(x.T, ref)
    y, _ = A.load_bytes(open(flac, "rb").read(), offset=0.5, duration=0.25)
    np.testing.assert_array_equal(y.T, ref[24000:36000])


# --- MP3 ------------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def mp3s(tmp_path_factory):
    d = tmp_path_factory.mktemp("native_mp3")
    t = np.arange(SR * 14) / SR
    x = np.stack([0.4 * np.sin(2 * np.pi * 330 * t) * np.sin(2 * np.pi * 0.5 * t),
                  0.3 * np.sin(2 * np.pi * 523 * t)], 1)
    wav = str(d / "src.wav")
    sf.write(wav, x, SR, subtype="PCM_16")
    return {"cbr": encode(wav, d / "cbr.mp3", "-c:a", "libmp3lame", "-b:a", "128k"),
            "vbr": encode(wav, d / "vbr.mp3", "-c:a", "libmp3lame", "-q:a", "5")}


@pytest.mark.parametrize("key", ["cbr", "vbr"])
def test_mp3_counts_samples_and_windows(mp3s, key):
    path = mp3s[key]
    ref = ffmpeg_decode(path)
    full, sr = A.load(path)
    assert sr == SR and full.shape == (2, len(ref))  # LAME-tagged: exact count
    np.testing.assert_allclose(full.T, ref, rtol=0, atol=1e-4)
    serial, _ = A.load(path, serial=True)
    np.testing.assert_allclose(full, serial, rtol=0, atol=1e-6)
    assert A.info(path)["frames"] == len(ref)
    # Windows (split over the pool past 524287 frames) equal slices of the full decode; the
    # duration is truncated to frames, the start rounded.
    for offset, duration in [(0.3, 0.5), (2.00001, 0.00003), (1.0, 12.5), (13.0, 5.0)]:
        w, _ = A.load(path, offset=offset, duration=duration)
        start = int(np.floor(SR * offset + 0.5))
        n = min(int(SR * duration), len(ref) - start)
        assert w.shape == (2, n)
        np.testing.assert_allclose(w, full[:, start:start + n], rtol=0, atol=1e-6)
    m, _ = A.load_bytes(open(path, "rb").read(), offset=0.3, duration=0.5)
    np.testing.assert_allclose(m, full[:, 13230:13230 + 22050], rtol=0, atol=1e-6)


# --- compressed WAV: the data chunk alone ----------------------------------------------------

JPEG = b"\xff\xd8\xff\xe0" + bytes(range(256)) * 40 + b"\xff\xd9"


# MPEG audio (stereo past the split threshold, and mono), ADPCM, GSM (an odd number of
# blocks: a data chunk of odd length) and G.711, with the largest difference allowed from
# ffmpeg's decode.
@pytest.mark.parametrize("codec,ch,sr,secs,tol", [
    ("libmp3lame", 2, 44100, 3, 1e-4), ("libmp3lame", 1, 22050, 2, 1e-4),
    ("adpcm_ima_wav", 2, 22050, 1, 1e-3), ("adpcm_ms", 1, 22050, 1, 0),
    ("libgsm_ms", 1, 8000, 3, 0), ("pcm_alaw", 2, 8000, 1, 0), ("pcm_mulaw", 1, 8000, 1, 0),
])
@pytest.mark.parametrize("write", ["tags", "cover"])
def test_compressed_wav_decodes_its_data_chunk_alone(tmp_path, codec, ch, sr, secs, tol, write):
    """A tag chunk written after the data chunk changes no frame on any path: the length is
    ffmpeg's, before and after the write."""
    path = str(tmp_path / "a.wav")
    ffmpeg("-f", "lavfi", "-i", f"sine=f=440:d={secs}:sample_rate={sr}", "-ac", ch,
           "-c:a", codec, path)
    ref = ffmpeg_decode(path)
    n = len(ref)
    before, _ = A.load(path)
    if write == "tags":
        A.write_tags(path, {"title": "T", "comment": "x" * 3000})
    else:
        A.write_cover(path, JPEG)
    assert ffmpeg_decode(path).shape == ref.shape
    data = open(path, "rb").read()
    assert A.info(path)["frames"] == n and A.info_bytes(data)["frames"] == n
    y, got_sr = A.load(path)
    assert got_sr == sr and as_frames(y).shape == (n, ch)
    np.testing.assert_allclose(as_frames(y), ref, rtol=0, atol=tol)
    np.testing.assert_array_equal(y, before)
    np.testing.assert_array_equal(A.load(path, serial=True)[0], y)
    np.testing.assert_array_equal(A.load_bytes(data)[0], y)
    want = np.clip(np.rint(y.astype(np.float64) * 32768), -32768, 32767).astype(np.int16)
    np.testing.assert_array_equal(A.load(path, dtype="int16")[0], want)
    s = A.AudioStream(path)
    assert s.length == n
    np.testing.assert_array_equal(s.read(n + 1000), y)
    # Windows, from the file and from memory, and one running past the end.
    start, count = int(sr * 0.25 + 0.5), int(sr * 0.5 + 0.5)
    for w in (A.load(path, offset=0.25, duration=0.5)[0],
              A.load_bytes(data, offset=0.25, duration=0.5)[0]):
        np.testing.assert_allclose(w, y[..., start:start + count], rtol=0, atol=1e-6)
    tail = A.load(path, offset=(n - 100) / sr, duration=1.0)[0]
    np.testing.assert_allclose(tail, y[..., n - 100:], rtol=0, atol=1e-6)
    for at in (n - 100, start):
        assert s.seek(at) is True
        np.testing.assert_allclose(s.read(count), y[..., at:at + count], rtol=0, atol=1e-6)


def set_fact(data, frames):
    """The bytes of a WAV whose `fact` chunk states `frames`."""
    at = data.index(b"fact") + 8
    return data[:at] + int(frames).to_bytes(4, "little") + data[at + 4:]


# The `fact` count against the data chunk (n frames of whole blocks, as ffmpeg counts them
# and soundfile decodes them; libsndfile decodes one GSM block more from an odd-length data
# chunk): it may trim the last block's padding, but a count short of the data by more than
# one block is wrong and the data chunk holds. soundfile states half the frames of stereo IMA
# ADPCM (`right`: whether the count it writes is the frames it was given). block: frames per
# block.
@pytest.mark.parametrize("sub,ch,sr,block,right", [
    ("IMA_ADPCM", 2, 44100, 2041, False), ("MS_ADPCM", 2, 22050, 2036, True),
    ("GSM610", 1, 8000, 320, True),
])
@pytest.mark.parametrize("fact,want", [
    (None, None),  # as soundfile wrote it
    (lambda n, b: 0, lambda n, b: n),
    (lambda n, b: 1000, lambda n, b: n),
    (lambda n, b: n - b - 1, lambda n, b: n),
    (lambda n, b: n - 100, lambda n, b: n - 100),
    (lambda n, b: n - b, lambda n, b: n - b),
])
def test_fact_count_trims_at_most_the_last_block(tmp_path, sub, ch, sr, block, right, fact,
                                                  want):
    path = str(tmp_path / "a.wav")
    sf.write(path, noise(3 * sr, ch, seed=ch, amp=0.5), sr, subtype=sub)
    n = len(ffmpeg_decode(path))
    ref, _ = sf.read(path, dtype="float32", always_2d=True)
    assert len(ref) >= n and n % block == 0
    data = open(path, "rb").read()
    if fact is not None:
        data = set_fact(data, fact(n, block))
        open(path, "wb").write(data)
    k = want(n, block) if want else 3 * sr if right else n
    x, got_sr = A.load(path)
    assert got_sr == sr and as_frames(x).shape == (k, ch)
    np.testing.assert_allclose(as_frames(x), ref[:k], rtol=0, atol=1e-6)
    assert A.info(path)["frames"] == k and A.info_bytes(data)["frames"] == k
    np.testing.assert_array_equal(A.load_bytes(data)[0], x)
    s = A.AudioStream(path)
    assert s.length == k
    np.testing.assert_array_equal(s.read(n + 10), x)
    start = sr // 2
    w, _ = A.load(path, offset=0.5, duration=2.0)
    np.testing.assert_array_equal(w, x[..., start:start + 2 * sr])


def test_gsm_windows_and_seeks_are_slices_of_the_full_decode(tmp_path):
    """libsndfile cannot seek in GSM data: windows and seeks decode from the start."""
    path = str(tmp_path / "g.wav")
    ffmpeg("-f", "lavfi", "-i", "sine=f=440:r=8000:d=5", "-c:a", "libgsm_ms", path)
    data = open(path, "rb").read()
    x, _ = A.load(path)
    assert x.shape == (40000,) and len(ffmpeg_decode(path)) == 40000
    for w in (A.load(path, offset=1.0, duration=0.5)[0],
              A.load(path, offset=1.0, duration=0.5, serial=True)[0],
              A.load_bytes(data, offset=1.0, duration=0.5)[0]):
        np.testing.assert_array_equal(w, x[8000:12000])
    w16, sr16 = A.load(path, sr=16000, offset=1.0, duration=0.5)
    assert sr16 == 16000 and w16.shape == (8000,)
    full16, _ = A.load(path, sr=16000)
    np.testing.assert_allclose(w16[100:-100], full16[16100:23900], rtol=0, atol=1e-3)
    s = A.AudioStream(path)
    for at, count in [(0, 500), (30000, 700), (5, 100), (39990, 100), (12345, 2000)]:
        assert s.seek(at) is True
        np.testing.assert_array_equal(s.read(count), x[at:at + count])


# --- hostile input ----------------------------------------------------------------------------

def test_malformed_truncated_and_random_inputs_never_crash(tmp_path, mp3s, threshold_files):
    """Every call on broken input returns or raises RuntimeError; the process survives."""
    script = textwrap.dedent("""
        import os, sys
        import numpy as np
        from tavrin import _audio as A
        d, sources = sys.argv[1], sys.argv[2:]
        rng = np.random.default_rng(1)
        cases = []
        for src in sources:
            b = open(src, "rb").read()
            for cut in (8, 40, 100, 4096, len(b) // 3):
                cases.append(b[:cut])
            flipped = np.frombuffer(b[:200000], dtype=np.uint8).copy()
            idx = rng.integers(64, len(flipped), 300)
            flipped[idx] = rng.integers(0, 256, len(idx))
            cases.append(flipped.tobytes())
        for magic in (b"RIFF", b"RF64", b"riff", b"fLaC", b"ID3\\x03", b"\\xff\\xfb\\x90\\x64"):
            for n in (4, 44, 3000):
                cases.append(magic + rng.integers(0, 256, n, dtype=np.uint8).tobytes())
        # A WAV header claiming a 4 GB data chunk over 56 bytes of data.
        cases.append(b"RIFF\\xff\\xff\\xff\\xffWAVEfmt \\x10\\x00\\x00\\x00\\x01\\x00\\x02\\x00"
                     b"\\x44\\xac\\x00\\x00\\x10\\xb1\\x02\\x00\\x04\\x00\\x10\\x00data"
                     b"\\xf0\\xff\\xff\\xff" + bytes(56))
        calls = 0
        for i, b in enumerate(cases):
            p = os.path.join(d, f"case{i}")
            open(p, "wb").write(b)
            for f in (lambda: A.load(p), lambda: A.load(p, offset=0.01, duration=1.0),
                      lambda: A.load(p, dtype="int16"), lambda: A.info(p),
                      lambda: A.load_bytes(b), lambda: A.info_bytes(b),
                      lambda: A.load_wav_planar(p, 0.0, -1.0)):
                try:
                    r = f()
                    if isinstance(r, tuple) and r and hasattr(r[0], "size"):
                        assert r[0].size <= 50 * max(len(b), 1000), (i, r[0].shape)
                except RuntimeError:
                    pass
                calls += 1
        print("ok", calls)
    """)
    sources = [mp3s["vbr"], threshold_files["wav"], threshold_files["flac"]]
    r = subprocess.run([sys.executable, "-c", script, str(tmp_path), *sources],
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.startswith("ok")
