"""What writers store for samples they cannot keep as they are: NaN and infinity are refused
before anything is written (no encoder may abort the interpreter), values past full scale
clip to the end codes of integer formats."""
import io
import subprocess
import sys

import numpy as np
import pytest
import soundfile as sf

from tavrin import _audio as A

from load_fixtures import ffmpeg_decode

SR = 44100
NON_FINITE_MSG = r"^tavrin: cannot write a non-finite sample \(NaN or infinity\)$"


def noise(ch, frames, seed=0, amp=0.2):
    return (np.random.default_rng(seed).standard_normal((ch, frames)) * amp).astype(np.float32)


def run_child(code):
    """Runs code in a fresh interpreter: an encoder that aborts must not take the tests with it."""
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)


@pytest.mark.parametrize("value", [np.nan, np.inf, -np.inf])
@pytest.mark.parametrize("name,subtype", [("a.wav", "PCM_16"), ("a.wav", "FLOAT"),
                                          ("a.flac", ""), ("a.aiff", ""), ("a.m4a", ""),
                                          ("a.ogg", "")])
def test_non_finite_refused_before_anything_is_written(tmp_path, name, subtype, value):
    x = noise(2, 5000)
    x[1, 4321] = value
    container = name.split(".")[1]
    with pytest.raises(RuntimeError, match=NON_FINITE_MSG):
        A.save_bytes(x, SR, container, subtype)
    p = tmp_path / name
    with pytest.raises(RuntimeError, match=NON_FINITE_MSG):
        A.save(str(p), x, SR, container, subtype)
    assert not p.exists()
    # A refused block leaves the writer as it was: the file holds the other blocks only.
    w = A.AudioWriter(str(p), SR, 2, container, subtype)
    w.write(x[:, :1000])
    with pytest.raises(RuntimeError, match=NON_FINITE_MSG):
        w.write(x)
    w.write(x[:, :1000])
    w.close()
    y = ffmpeg_decode(p)
    assert y.shape[1] == 2 and abs(y.shape[0] - 2000) < 3000
    if container in ("wav", "flac", "aiff"):
        assert y.shape[0] == 2000
        tol = 0 if subtype == "FLOAT" else 2 / 32768
        np.testing.assert_allclose(y.T, np.concatenate([x[:, :1000]] * 2, axis=1), atol=tol)


@pytest.mark.parametrize("value", ["float('nan')", "float('inf')", "1e30", "-1e9"])
def test_mp3_encoder_never_aborts(value):
    """LAME asserts on NaN, infinity and samples past about 6e4: refused or clipped first."""
    code = f"""
import numpy as np
from tavrin import _audio as A
x = np.full((2, 20000), 0.1, np.float32)
x[0, 5000] = {value}
for br in (0, 8000):
    try:
        b = A.save_bytes(x, 44100, "mp3", bitrate=br)
    except RuntimeError as e:
        print("refused:", e)
    else:
        y, sr = A.load_bytes(b)
        print("written", y.shape[0], sr, bool(np.isfinite(y).all()))
"""
    r = run_child(code)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert len(lines) == 2
    for line in lines:
        if value.startswith("float"):
            assert line == "refused: tavrin: cannot write a non-finite sample (NaN or infinity)"
        else:
            assert line == "written 2 44100 True"


OUT_OF_RANGE = np.array([1e5, -1e5, 1e30, -1e30, 65536.0, -65536.0, 1.0, -1.0, 1.5, -7.0,
                         0.25, 3.0e38, -3.0e38], np.float32)


@pytest.mark.parametrize("name", ["a.flac", "a.aiff", "a.caf", "a.au", "a.w64"])
def test_integer_formats_clip_to_the_end_codes(tmp_path, name):
    """Past full scale is the nearest code, never a wrapped or sign-flipped one."""
    p = tmp_path / name
    A.save(str(p), OUT_OF_RANGE, SR, "wav" if name.endswith(".wav") else "ffmpeg")
    got = sf.read(str(p), dtype="int16")[0][:OUT_OF_RANGE.size]
    want = np.clip(np.round(OUT_OF_RANGE.astype(np.float64) * 32768), -32768, 32767)
    np.testing.assert_array_equal(got, want.astype(np.int16))


def pcm_file(path, subtype, ch=2, frames=48000, sr=48000, seed=3):
    """A PCM file written by soundfile holding random codes, the two end codes among them;
    returns the codes as int32 on the 32-bit scale soundfile reads them at."""
    bits = 16 if subtype == "PCM_16" else 24
    top = 2 ** (bits - 1)
    codes = np.random.default_rng(seed).integers(-top, top, (frames, ch))
    codes[:2, 0] = [top - 1, -top]
    sf.write(str(path), codes.astype(np.int32) << (32 - bits), sr, subtype=subtype)
    return sf.read(str(path), dtype="int32")[0]


ROUND_TRIPS = [(f"b.{ext}", st) for ext in ("wav", "flac", "aiff", "caf", "au", "w64")
               for st in ("PCM_16", "PCM_24")]


@pytest.mark.parametrize("name,subtype", ROUND_TRIPS)
def test_save_of_load_keeps_every_code(tmp_path, name, subtype):
    """Written at the scale the reader reads at, every code comes back, generation after
    generation (soundfile reads both files)."""
    src = tmp_path / f"a_{subtype}.wav"
    want = pcm_file(src, subtype)
    y, sr = A.load(str(src))
    out = tmp_path / name
    for _ in range(2):
        A.save(str(out), y, sr, "wav" if name.endswith(".wav") else "ffmpeg", subtype)
        np.testing.assert_array_equal(sf.read(str(out), dtype="int32")[0], want)
        y, sr = A.load(str(out))


@pytest.mark.parametrize("subtype,top", [("PCM_16", 32767), ("PCM_24", 8388607),
                                         ("PCM_32", 2147483647)])
def test_wav_full_scale_and_halfway_values(subtype, top):
    bits = {"PCM_16": 16, "PCM_24": 24, "PCM_32": 32}[subtype]
    step = 2.0 ** (1 - bits)
    x = np.array([1.0, -1.0, 0.5 * step, 1.5 * step, -2.5 * step, 1 - step], np.float32)
    b = A.save_bytes(x, SR, "wav", subtype)
    got = sf.read(io.BytesIO(b), dtype="int32")[0] >> (32 - bits)
    want = np.clip(np.round(x.astype(np.float64) / step), -top - 1, top)
    np.testing.assert_array_equal(got, want)


NOT_FLOAT = [np.array([[1000, -1000]], np.int16), np.array([1, 0, 1], np.int32),
             np.array([True, False]), np.array([0.5 + 0.5j, -0.25j], np.complex64),
             [1, 2, 3], ["a", "b"]]


@pytest.mark.parametrize("data", NOT_FLOAT, ids=lambda d: str(np.asarray(d).dtype))
def test_non_float_data_refused(tmp_path, data):
    """Cast, int16 from load(dtype="int16") was written at full scale and complex lost its
    imaginary part: refused by every writing entry, with nothing written."""
    p = tmp_path / "x.wav"
    msg = r"^tavrin: data must be floating-point samples, not "
    with pytest.raises(TypeError, match=msg):
        A.save(str(p), data, SR, "wav")
    assert not p.exists()
    with pytest.raises(TypeError, match=msg):
        A.save_bytes(data, SR, "flac")
    w = A.AudioWriter(str(p), SR, 1, "wav")
    with pytest.raises(TypeError, match=msg):
        w.write(data)
    w.close()
    assert sf.info(str(p)).frames == 0
    with pytest.raises(RuntimeError, match=r"^tavrin: writer is closed$"):
        w.write(data)


@pytest.mark.parametrize("dtype", [np.float16, np.float32, np.float64, np.longdouble])
def test_float_data_of_any_width_converts(dtype):
    x = noise(2, 1000, amp=0.25)
    want = A.save_bytes(x, SR, "wav", "FLOAT")
    got = A.save_bytes(x.astype(dtype), SR, "wav", "FLOAT")
    if dtype == np.float16:
        want = A.save_bytes(x.astype(np.float16).astype(np.float32), SR, "wav", "FLOAT")
    assert got == want
    assert A.save_bytes(x.tolist(), SR, "wav", "FLOAT") == A.save_bytes(x, SR, "wav", "FLOAT")


# File name, subtype -> codec and bits per sample the file holds (ffprobe).
HELD = [("a.flac", "PCM_24", "flac", 24), ("a.flac", "PCM_16", "flac", 16),
        ("a.aiff", "FLOAT", "pcm_f32be", 32), ("a.aiff", "PCM_24", "pcm_s24be", 24),
        ("a.caf", "PCM_32", "pcm_s32be", 32), ("a.au", "FLOAT", "pcm_f32be", 32),
        ("a.w64", "PCM_24", "pcm_s24le", 24), ("a.w64", "FLOAT", "pcm_f32le", 32)]


@pytest.mark.parametrize("name,subtype,codec,bits", HELD)
def test_subtype_held_by_ffmpeg_outputs(tmp_path, name, subtype, codec, bits):
    x = noise(2, 4800)
    x[0, :3] = [1.0, -1.0, 1.5]
    p = tmp_path / name
    A.save(str(p), x, SR, "ffmpeg", subtype)
    probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries",
                            "stream=codec_name,bits_per_raw_sample,bits_per_sample",
                            "-of", "default=nw=1", str(p)],
                           check=True, capture_output=True, text=True).stdout
    fields = dict(line.split("=") for line in probe.split())
    assert fields["codec_name"] == codec
    assert str(bits) in (fields["bits_per_raw_sample"], fields["bits_per_sample"])
    if subtype == "FLOAT":
        # (libsndfile reads float W64, an extensible format header, as integers.)
        np.testing.assert_array_equal(ffmpeg_decode(p).T, x)
    else:
        top = 2.0 ** (bits - 1)
        want = np.clip(np.round(x.T.astype(np.float64) * top), -top, top - 1)
        np.testing.assert_array_equal(sf.read(str(p), dtype="int32")[0] >> (32 - bits), want)
    muxer = {"a.flac": "flac", "a.aiff": "aiff", "a.caf": "caf", "a.au": "au", "a.w64": "w64"}
    assert A.save_bytes(x, SR, muxer[name], subtype) == p.read_bytes()


# No subtype: the encoder's own sample format (ffprobe's name), never 8 bits where it takes
# more (TTA lists 8-bit samples first).
DEFAULT_FORMATS = [("a.tta", "tta", "s16"), ("a.flac", "flac", "s16"), ("a.wv", "wv", "fltp")]


@pytest.mark.parametrize("name,muxer,fmt", DEFAULT_FORMATS)
def test_default_sample_format_keeps_16_bits(tmp_path, name, muxer, fmt):
    x = noise(2, 4800)
    x[0, :2] = [1.0, -1.0]
    p = tmp_path / name
    A.save(str(p), x, SR, "ffmpeg")
    probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=sample_fmt",
                            "-of", "csv=p=0", str(p)],
                           check=True, capture_output=True, text=True).stdout.strip()
    assert probe == fmt
    y = ffmpeg_decode(p).T.astype(np.float64)
    if fmt == "fltp":
        np.testing.assert_array_equal(y, x)
    else:  # the nearest 16-bit code
        want = np.clip(np.round(x.astype(np.float64) * 32768), -32768, 32767) / 32768
        np.testing.assert_array_equal(y, want)
    assert A.save_bytes(x, SR, muxer) == p.read_bytes()


REFUSED = [("a.flac", "FLOAT", r"cannot be written by flac$"),
           ("a.flac", "PCM_32", r"cannot be written by flac$"),
           ("a.mp3", "PCM_16", r"cannot be written by libmp3lame \(only PCM and lossless codecs "
                               r"keep a sample format\)$"),
           ("a.m4a", "PCM_24", r"cannot be written by aac "),
           ("a.ogg", "FLOAT", r"cannot be written by libvorbis "),
           ("a.aiff", "bogus", r"^tavrin/libav-write: unknown subtype 'bogus' "
                               r"\(PCM_16\|PCM_24\|PCM_32\|FLOAT\)$"),
           ("a.flac", "pcm_24", r"unknown subtype 'pcm_24'")]


@pytest.mark.parametrize("name,subtype,msg", REFUSED)
def test_subtype_refused_where_not_held(tmp_path, name, subtype, msg):
    p = tmp_path / name
    with pytest.raises(RuntimeError, match=msg):
        A.save(str(p), noise(1, 1000), SR, "ffmpeg", subtype)
    with pytest.raises(RuntimeError, match=msg):
        A.save_bytes(noise(1, 1000), SR, name.split(".")[1].replace("m4a", "ipod"), subtype)
    with pytest.raises(RuntimeError, match=msg):
        A.AudioWriter(str(p), SR, 1, "ffmpeg", subtype)
    assert not p.exists()


@pytest.mark.parametrize("name", ["a.w64", "a.wav", "a.aiff"])
def test_float_output_loads_back_unchanged_on_every_path(tmp_path, name):
    x = noise(2, 30000, seed=4, amp=0.6)
    x[0, :3] = [1.0, -1.0, 1.5]
    p = str(tmp_path / name)
    A.save(p, x, SR, "wav" if name.endswith(".wav") else "ffmpeg", "FLOAT")
    data = open(p, "rb").read()
    s = A.AudioStream(p)
    got = {"load": A.load(p)[0], "serial": A.load(p, serial=True)[0],
           "load_bytes": A.load_bytes(data)[0], "libav": A.load(p, backend="libav")[0],
           "stream": np.concatenate([s.read(7000) for _ in range(5)], axis=1)}
    for k, y in got.items():
        np.testing.assert_array_equal(y, x, err_msg=k)
    b = 12345
    np.testing.assert_array_equal(A.load(p, offset=b / SR, duration=0.1)[0], x[:, b:b + 4410])
    assert s.seek(b)
    np.testing.assert_array_equal(s.read(100), x[:, b:b + 100])
    for i in (A.info(p), A.info_bytes(data)):
        assert (i["channels"], i["samplerate"], i["frames"]) == (2, SR, 30000)


W64_DATA_GUID = bytes.fromhex("64617461f3acd3118cd100c04f8edb8a")


@pytest.mark.parametrize("how", ["save", "save_bytes", "writer"])
@pytest.mark.parametrize("subtype,width", [("PCM_16", 2), ("PCM_24", 3), ("FLOAT", 4)])
@pytest.mark.parametrize("ch", [1, 2])
def test_w64_states_the_frames_written(tmp_path, how, subtype, width, ch):
    """Whatever alignment the samples leave, the data chunk states their size alone, and
    soundfile, the ffmpeg command and load read back exactly the frames written."""
    p = tmp_path / "m.w64"
    for n in (1, 2, 3, 5, 7, 48001):
        x = np.full((ch, n), 0.25, np.float32)
        x[:, ::2] = -0.5  # exact at every depth
        if how == "save":
            A.save(str(p), x, SR, "w64", subtype)
        elif how == "save_bytes":
            p.write_bytes(A.save_bytes(x, SR, "w64", subtype))
        else:
            w = A.AudioWriter(str(p), SR, ch, "w64", subtype)
            w.write(x)
            w.close()
        data = p.read_bytes()
        at = data.index(W64_DATA_GUID)
        size = int.from_bytes(data[at + 16:at + 24], "little")
        assert size == 24 + n * ch * width, n
        assert int.from_bytes(data[16:24], "little") == len(data) == at + size
        assert sf.info(str(p)).frames == n
        if subtype != "FLOAT":  # libsndfile takes W64's extensible float format for integers
            np.testing.assert_array_equal(sf.read(str(p), dtype="float32", always_2d=True)[0].T,
                                          x)
        np.testing.assert_array_equal(ffmpeg_decode(p).T, x)
        y, sr = A.load(str(p))
        np.testing.assert_array_equal(y.reshape(ch, -1), x)
        assert A.info(str(p))["frames"] == n
