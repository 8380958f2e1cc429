"""Every message of the loaders, FFmpeg decoding and resampling in one table, and malformed,
truncated and random inputs, decoded in a child process that must never crash."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from tavrin import _audio as A

from load_fixtures import encode, ffmpeg, flac32_side, tone_pcm, write_wav16


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    d = tmp_path_factory.mktemp("err_files")
    f = {"dir": d}
    f["wav"] = write_wav16(d / "ok.wav", tone_pcm(8000, 2, 8000), 8000)
    f["riff_junk"] = str(d / "junk.wav")
    open(f["riff_junk"], "wb").write(b"RIFF" + os.urandom(60))
    f["flac_junk"] = str(d / "junk.flac")
    open(f["flac_junk"], "wb").write(b"fLaC" + os.urandom(60))
    f["mp3_junk"] = str(d / "junk.mp3")  # an MPEG frame header, then noise
    noise = np.random.default_rng(5).integers(0, 256, 300).astype(np.uint8).tobytes()
    open(f["mp3_junk"], "wb").write(b"\xff\xfb\x90\x64" + noise)
    f["png"] = str(d / "image.png")
    ffmpeg("-f", "lavfi", "-i", "color=c=red:s=8x8:d=0.1", "-frames:v", "1", f["png"])
    return f


def raises(call, exc, msg):
    with pytest.raises(exc) as e:
        call()
    assert str(e.value) == msg


def table(f):
    wav_bytes = open(f["wav"], "rb").read()
    x = np.zeros((100, 2), np.float32)
    rj, fj, mj = f["riff_junk"], f["flac_junk"], f["mp3_junk"]
    return [
        ("dtype", lambda: A.load(f["wav"], dtype="Float32"), RuntimeError,
         "tavrin: dtype must be 'float32' or 'int16'"),
        ("dtype before file", lambda: A.load("/nonexistent", dtype="float64"), RuntimeError,
         "tavrin: dtype must be 'float32' or 'int16'"),
        ("dtype bytes", lambda: A.load_bytes(wav_bytes, dtype="int32"), RuntimeError,
         "tavrin: dtype must be 'float32' or 'int16'"),
        ("empty bytes", lambda: A.load_bytes(b""), RuntimeError, "tavrin: empty buffer"),
        ("3 bytes", lambda: A.load_bytes(b"RIF"), RuntimeError, "tavrin: empty buffer"),
        ("1 int16", lambda: A.info_bytes(np.zeros(1, np.int16)), RuntimeError,
         "tavrin: empty buffer"),
        ("empty array", lambda: A.info_bytes(np.zeros(0, np.uint8)), RuntimeError,
         "tavrin: empty buffer"),
        ("2 int16 are 4 bytes", lambda: A.info_bytes(np.zeros(2, np.int16)), RuntimeError,
         "tavrin/libav: cannot open memory buffer"),
        ("reversed view", lambda: A.load_bytes(np.frombuffer(wav_bytes, np.uint8)[::-1]),
         RuntimeError, "tavrin/libav: cannot open memory buffer"),
        ("buffer info", lambda: A.info_bytes(b"RIFF" + bytes(40)), RuntimeError,
         "tavrin: cannot read buffer info"),
        ("recipe load", lambda: A.load(f["wav"], sr=4000, res_type="fast"), RuntimeError,
         "tavrin: unknown res_type 'fast' (soxr_qq|lq|mq|hq|vhq)"),
        ("recipe bytes", lambda: A.load_bytes(wav_bytes, sr=4000, res_type="HQ"), RuntimeError,
         "tavrin: unknown res_type 'HQ' (soxr_qq|lq|mq|hq|vhq)"),
        ("recipe resample", lambda: A.resample(x, 8000, 8000, "fast"), RuntimeError,
         "tavrin: unknown res_type 'fast' (soxr_qq|lq|mq|hq|vhq)"),
        ("rates", lambda: A.resample(x, 0, 8000), RuntimeError,
         "tavrin: resample rates must be at least 1 (got 0 and 8000)"),
        ("rates neg", lambda: A.resample(x, 8000, -5), RuntimeError,
         "tavrin: resample rates must be at least 1 (got 8000 and -5)"),
        ("rank", lambda: A.resample(np.zeros((2, 2, 2), np.float32), 1, 2), RuntimeError,
         "tavrin: expected a 1-D or 2-D array"),
        ("rank 0", lambda: A.resample(np.float32(1), 1, 2), RuntimeError,
         "tavrin: expected a 1-D or 2-D array"),
        ("no channels", lambda: A.resample(np.zeros((5, 0), np.float32), 1, 2), RuntimeError,
         "tavrin: resample needs at least one channel"),
        # channel counts past int would be narrowed into other, smaller ones
        ("channels past int, resample",
         lambda: A.resample(np.zeros((0, 2**32 + 1), np.float32), 8000, 16000), ValueError,
         "tavrin: 4294967297 channels are too many"),
        ("channels past int, save", lambda: A.save_bytes(np.zeros((2**32 + 2, 0), np.float32),
                                                         8000, "wav"), ValueError,
         "tavrin: 4294967298 channels are too many"),
        ("wav open", lambda: A.load(rj), RuntimeError, f"tavrin/dr: cannot open wav {rj}"),
        ("wav info", lambda: A.info(rj), RuntimeError, f"tavrin/dr: cannot open wav {rj}"),
        ("wav int16", lambda: A.load(rj, dtype="int16"), RuntimeError,
         f"tavrin/dr: cannot open wav {rj}"),
        ("flac open", lambda: A.load(fj), RuntimeError, f"tavrin/dr: cannot open flac {fj}"),
        ("flac info", lambda: A.info(fj), RuntimeError, f"tavrin/dr: cannot open flac {fj}"),
        ("mp3 open (FFmpeg fails too)", lambda: A.load(mj), RuntimeError,
         f"tavrin/dr: cannot open mp3 {mj}"),
        ("mp3 info", lambda: A.info(mj), RuntimeError, f"tavrin/dr: cannot open mp3 {mj}"),
        ("wav buffer", lambda: A.load_bytes(b"RIFF" + bytes(40)), RuntimeError,
         "tavrin/dr: cannot decode wav buffer"),
        ("flac buffer", lambda: A.load_bytes(b"fLaC" + bytes(40)), RuntimeError,
         "tavrin/dr: cannot decode flac buffer"),
        ("mp3 buffer", lambda: A.load_bytes(open(mj, "rb").read()), RuntimeError,
         "tavrin/dr: cannot decode mp3 buffer"),
        ("libav open", lambda: A.load("/nonexistent/a.ogg"), RuntimeError,
         "tavrin/libav: cannot open /nonexistent/a.ogg"),
        ("libav info open", lambda: A.info("/nonexistent/a.wav"), RuntimeError,
         "tavrin/libav: cannot open /nonexistent/a.wav"),
        ("libav memory", lambda: A.load_bytes(b"\x00\x01\x02\x03" * 64), RuntimeError,
         "tavrin/libav: cannot open memory buffer"),
        ("libav memory info", lambda: A.info_bytes(b"\x00\x01\x02\x03" * 64), RuntimeError,
         "tavrin/libav: cannot open memory buffer"),
        ("libav stream", lambda: A.load(f["wav"], stream=2), RuntimeError,
         "tavrin/libav: no audio stream 2"),
        ("libav stream info", lambda: A.info(f["wav"], stream=1), RuntimeError,
         "tavrin/libav: no audio stream 1"),
        ("libav no audio", lambda: A.load(f["png"], stream=-1), RuntimeError,
         "tavrin/libav: no audio stream -1"),
        ("libav no audio bytes", lambda: A.load_bytes(open(f["png"], "rb").read()),
         RuntimeError, "tavrin/libav: no audio stream 0"),
    ]


def test_messages(files):
    for name, call, exc, msg in table(files):
        try:
            raises(call, exc, msg)
        except AssertionError as e:
            raise AssertionError(f"{name}: {e}") from None


@pytest.mark.parametrize("call", [
    lambda p: A.load(p, sr=1.5),
    lambda p: A.load(p, threads=2 ** 40),
    lambda p: A.load_bytes(12345),
    lambda p: A.info(p, stream="0"),
    lambda p: A.resample([1.0, 2.0], 8000.0, 16000),
])
def test_type_errors(files, call):
    with pytest.raises(TypeError):
        call(files["wav"])


def test_unknown_recipe_without_resampling_is_accepted(files):
    y, sr = A.load(files["wav"], res_type="fast")
    assert sr == 8000 and y.shape == (2, 8000)


# --- inputs from which nothing can be decoded ----------------------------------------------

def free_format_mp3(dst):
    """An MP3 whose frame headers give no bitrate (free format): a CBR encode with the
    bitrate index of every header cleared, so each frame's size is only found from the next
    sync word."""
    ffmpeg("-f", "lavfi", "-i", "sine=f=440:r=44100:d=1", "-c:a", "libmp3lame", "-b:a", "128k",
           "-write_xing", "0", "-id3v2_version", "0", dst)
    b = bytearray(open(dst, "rb").read())
    kbps = [0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320]
    i = 0
    while i < len(b):
        assert b[i] == 0xFF and b[i + 1] & 0xE0 == 0xE0, i
        rate = {0: 44100, 1: 48000, 2: 32000}[(b[i + 2] >> 2) & 3]
        size = 144000 * kbps[b[i + 2] >> 4] // rate + ((b[i + 2] >> 1) & 1)
        b[i + 2] &= 0x0F
        i += size
    return bytes(b)


@pytest.fixture(scope="module")
def undecodable(files):
    """Inputs that FFmpeg opens (a .bit name chooses its G.729 demuxer whatever the bytes,
    a .flac name its FLAC demuxer even for an empty file) but from which no audio comes."""
    d = files["dir"]
    m4a = open(encode(files["wav"], d / "aac.m4a", "-c:a", "aac"), "rb").read()
    at, end = m4a.index(b"mdat") + 4, m4a.index(b"moov") - 4  # the AAC payload
    # With the sample tables in front of the audio: cut inside the first packet, or a sample
    # size table whose box says it holds nothing.
    tone = write_wav16(d / "tone.wav", tone_pcm(SR, 2, SR), SR)
    front = {c: open(encode(tone, d / f"{c}_front.m4a", "-c:a", c, "-movflags", "+faststart"),
                     "rb").read() for c in ("alac", "aac")}

    def cut(b):
        return b[: b.index(b"mdat") + 200]

    def no_sizes(b):
        i = b.index(b"stsz")
        return b[: i - 4] + (8).to_bytes(4, "big") + b[i:]
    inputs = {
        "noise.bit": np.random.default_rng(11).integers(0, 256, 5000, np.uint8).tobytes(),
        "text.bit": b"a text file, not audio\n" * 100,
        "free_format.bit": free_format_mp3(d / "cbr.mp3"),
        "empty.flac": b"",
        "one_byte.flac": b"\x00",
        "zeroed_aac.m4a": m4a[:at] + bytes(end - at) + m4a[end:],
        "cut_alac.m4a": cut(front["alac"]),
        "cut_aac.m4a": cut(front["aac"]),
        "no_sizes_alac.m4a": no_sizes(front["alac"]),
        "no_sizes_aac.m4a": no_sizes(front["aac"]),
        "five_bytes.bit": b"\x00\x01\x02\x03\x04",
    }
    for name, data in inputs.items():
        open(d / name, "wb").write(data)
    return {name: (str(d / name), data) for name, data in inputs.items()}


SR = 44100
NOTHING = "tavrin/libav: no audio decoded from {}"
NOTHING_MEM = NOTHING.format("memory buffer")
OPEN_MEM = "tavrin/libav: cannot open memory buffer"
EMPTY = "tavrin: empty buffer"


# name: message of load (every route), of load_bytes strict and not strict
UNDECODABLE = [
    ("noise.bit", NOTHING, OPEN_MEM, OPEN_MEM),
    ("text.bit", NOTHING, OPEN_MEM, OPEN_MEM),
    # sniffed as MP3: the MP3 decoder's error stands when FFmpeg reads nothing either
    ("free_format.bit", "tavrin/dr: cannot open mp3 {}", "tavrin/dr: cannot decode mp3 buffer",
     OPEN_MEM),
    ("empty.flac", NOTHING, EMPTY, EMPTY),
    ("one_byte.flac", NOTHING, EMPTY, EMPTY),
    ("zeroed_aac.m4a", NOTHING, NOTHING_MEM, NOTHING_MEM),
    ("cut_alac.m4a", NOTHING, NOTHING_MEM, NOTHING_MEM),
    ("cut_aac.m4a", NOTHING, NOTHING_MEM, NOTHING_MEM),
    ("no_sizes_alac.m4a", NOTHING, NOTHING_MEM, NOTHING_MEM),
    ("no_sizes_aac.m4a", NOTHING, NOTHING_MEM, NOTHING_MEM),
    ("five_bytes.bit", NOTHING, OPEN_MEM, OPEN_MEM),
]


@pytest.mark.parametrize("name,by_path,strict,lenient", UNDECODABLE,
                         ids=[c[0] for c in UNDECODABLE])
def test_nothing_decoded_is_an_error_on_every_path(undecodable, name, by_path, strict, lenient):
    p, data = undecodable[name]
    for kw in [{}, {"offset": 0.25, "duration": 0.5, "dtype": "int16"}, {"sr": 16000}]:
        raises(lambda: A.load(p, **kw), RuntimeError, by_path.format(p))
        raises(lambda: A.load(p, backend="libav", **kw), RuntimeError, NOTHING.format(p))
    raises(lambda: A.load_bytes(data), RuntimeError, strict)
    raises(lambda: A.load_bytes(data, strict=False), RuntimeError, lenient)
    raises(lambda: A.AudioStream(p), RuntimeError, f"tavrin/stream: cannot open {p}")
    # Read ahead through FFmpeg, and described by info, as load reads it (info would name
    # the stated length of a file that no reader opens).
    raises(lambda: A.load_overlapped(p, 0), RuntimeError, NOTHING.format(p))
    raises(lambda: A.info(p), RuntimeError, by_path.format(p))


def test_flac_that_only_the_native_decoder_reads(tmp_path):
    """32-bit FLAC with a 33-bit side channel: decoded natively (exactly the values written);
    through FFmpeg, which refuses every frame, an error rather than an empty result."""
    pairs = [(2 ** 30, -2 ** 30), (-2 ** 31, 2 ** 31 - 1), (12345678, -7654321), (0, 5)] * 5
    p = str(tmp_path / "deep.flac")
    open(p, "wb").write(flac32_side(pairs, SR))
    want = np.repeat(np.array(pairs, np.float64).T / 2 ** 31, 576, axis=1).astype(np.float32)
    np.testing.assert_array_equal(A.load(p)[0], want)
    assert A.info(p)["frames"] == want.shape[1]
    raises(lambda: A.load(p, backend="libav"), RuntimeError, NOTHING.format(p))
    raises(lambda: A.load_overlapped(p, 0), RuntimeError, NOTHING.format(p))


def test_what_opens_and_decodes_is_described_and_read(undecodable, files):
    """The same files whole, and windows past their end: no error, as before."""
    d = files["dir"]
    for name in ("alac_front.m4a", "aac_front.m4a"):
        p = str(d / name)
        y, sr = A.load(p)
        assert (y.shape[0], sr) == (2, SR) and y.shape[1] >= SR
        assert A.info(p)["frames"] >= SR
        assert A.load_overlapped(p, 0)[0].shape == y.shape
        assert A.load(p, offset=10.0)[0].shape == (2, 0)


CHILD = textwrap.dedent(r"""
    import os, resource, sys
    import numpy as np
    from tavrin import _audio as A

    seeds = sys.argv[1:]
    rng = np.random.default_rng(7)
    d = os.environ["FUZZ_DIR"]
    inputs = []
    for s in seeds:
        data = open(s, "rb").read()
        for cut in (4, 12, 44, 45, 100, len(data) // 3, len(data) - 1):
            inputs.append(data[:cut])
        for _ in range(4):
            b = np.frombuffer(data, np.uint8).copy()
            b[rng.integers(0, len(b), 16)] = rng.integers(0, 256, 16)
            inputs.append(b.tobytes())
    for magic in (b"RIFF", b"RF64", b"riff", b"fLaC", b"OggS", b"ID3\x04", b"\xff\xfb\x90\x64",
                  b"\x00\x00\x00\x18ftypM4A ", b""):
        for n in (0, 8, 300):
            inputs.append(magic + rng.integers(0, 256, n).astype(np.uint8).tobytes())
    # A 100-byte WAV whose header claims 4 GB of 24-bit data, and an RF64 claiming more.
    hdr = (b"RIFF\xff\xff\xff\xffWAVEfmt \x10\x00\x00\x00\x01\x00\x02\x00\x44\xac\x00\x00"
           b"\x98\x09\x04\x00\x06\x00\x18\x00data\xf0\xff\xff\xff")
    inputs.append(hdr + bytes(100 - len(hdr)))
    inputs.append(b"RF64" + hdr[4:] + bytes(56))

    windows = [(0.0, -1.0), (0.5, 0.1), (float("nan"), float("inf")), (1e300, 1e300),
               (-1e300, 1e-9)]
    calls = [
        lambda p, b, o, t: A.load(p, offset=o, duration=t),
        lambda p, b, o, t: A.load(p, offset=o, duration=t, dtype="int16", mono=True),
        lambda p, b, o, t: A.load(p, offset=o, duration=t, backend="libav", sr=8000),
        lambda p, b, o, t: A.info(p),
        lambda p, b, o, t: A.load_wav_planar(p, o, t),
        lambda p, b, o, t: A.load_bytes(b, offset=o, duration=t, strict=False),
        lambda p, b, o, t: A.load_bytes(b, offset=o, duration=t, stream=-1),
        lambda p, b, o, t: A.info_bytes(b),
    ]
    ok = failed = 0
    for i, data in enumerate(inputs):
        p = os.path.join(d, f"in{i}")
        open(p, "wb").write(data)
        for o, t in windows:
            for c in calls:
                try:
                    r = c(p, data, o, t)
                    ok += 1
                except (RuntimeError, ValueError, MemoryError):
                    failed += 1
    peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(ok, failed, round(peak_mb))
""")


def test_malformed_inputs_never_crash(files, tmp_path):
    d = files["dir"]
    seeds = [files["wav"],
             encode(files["wav"], d / "s.flac", "-c:a", "flac"),
             encode(files["wav"], d / "s.mp3", "-c:a", "libmp3lame"),
             encode(files["wav"], d / "s.ogg", "-c:a", "libvorbis"),
             encode(files["wav"], d / "s.m4a", "-c:a", "aac"),
             encode(files["wav"], d / "s24.wav", "-c:a", "pcm_s24le"),
             encode(files["wav"], d / "ima.wav", "-c:a", "adpcm_ima_wav")]
    env = dict(os.environ, FUZZ_DIR=str(tmp_path))
    r = subprocess.run([sys.executable, "-c", CHILD, *seeds], capture_output=True, text=True,
                       env=env, timeout=600)
    assert r.returncode == 0, r.stderr[-2000:]
    ok, failed, peak_mb = map(int, r.stdout.split())
    assert ok > 0 and failed > 0
    # headers claiming gigabytes never turn into allocations of that size
    assert peak_mb < 400, peak_mb
