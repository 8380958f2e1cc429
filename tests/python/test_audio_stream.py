"""AudioStream and load_overlapped: block-by-block equality with load for every format, mono
mixing, seeking, resampling against python-soxr's streaming resampler, the read_into checks,
None results, the read-ahead thread's lifetime, two threads on one stream, flush modes, pipes
read once from their start, absurd output rates."""
import os
import subprocess
import threading
import time

import numpy as np
import pytest
import soundfile as sf
import soxr

from tavrin import _audio as A

from load_fixtures import (ORIGIN_FILES, VORBIS_CASES, encode, ffmpeg, ffmpeg_decode,
                           origin_tol, run_consumer, sweep_pcm, tone_pcm, write_wav16)

SR = 44100
FRAMES = 50000


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    d = tmp_path_factory.mktemp("stream")
    wav = write_wav16(d / "s.wav", tone_pcm(FRAMES, 2, SR), SR)
    f = {"wav": wav, "mono_wav": write_wav16(d / "m.wav", tone_pcm(FRAMES, 1, SR, seed=3), SR)}
    f["six"] = write_wav16(d / "six.wav", tone_pcm(9000, 6, SR, seed=4), SR)
    f["flac"] = encode(wav, d / "s.flac", "-c:a", "flac")
    f["mp3"] = encode(wav, d / "s.mp3", "-c:a", "libmp3lame")
    f["ogg"] = encode(wav, d / "s.ogg", "-c:a", "libvorbis")
    f["opus"] = encode(wav, d / "s.opus", "-c:a", "libopus")
    f["m4a"] = encode(wav, d / "s.m4a", "-c:a", "aac", "-aac_pns", "0")
    # Written to a pipe, so the encoder cannot go back to put the length in the header.
    f["flac_pipe"] = str(d / "pipe.flac")
    with open(f["flac_pipe"], "wb") as out:
        subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-i", wav, "-c:a", "flac",
                        "-f", "flac", "pipe:1"], stdout=out, check=True)
    f["dir"] = d
    return f


def read_blocks(s, block=4096):
    out = []
    while True:
        b = s.read(block)
        expect = (block,) if s.channels == 1 else (s.channels, block)
        if b.shape[-1] == 0:
            return np.concatenate(out, axis=-1) if out else b
        assert b.shape[:-1] == expect[:-1] and b.dtype == np.float32
        out.append(b)


@pytest.mark.parametrize("fmt", ["wav", "mono_wav", "flac", "mp3", "ogg", "m4a", "six"])
@pytest.mark.parametrize("mono", [False, True])
def test_stream_equals_load(files, fmt, mono):
    y, sr = A.load(files[fmt], mono=mono)
    s = A.AudioStream(files[fmt], mono=mono)
    assert s.samplerate == sr
    assert s.channels == (1 if y.ndim == 1 else y.shape[0])
    z = read_blocks(s)
    assert z.shape == y.shape
    np.testing.assert_allclose(z, y, atol=1e-6)
    assert s.read(10).shape[-1] == 0
    assert s.read_into(np.zeros((10, s.channels) if s.channels > 1 else 10, np.float32)) == 0


@pytest.mark.parametrize("fmt", ["wav", "flac", "mp3", "m4a"])
def test_seek_then_read_equals_slice(files, fmt):
    y, _ = A.load(files[fmt])
    s = A.AudioStream(files[fmt])
    assert s.seek(-1) is False
    for start in (30011, 7, 0):
        assert s.seek(start) is True
        np.testing.assert_allclose(s.read(3000), y[:, start:start + 3000], atol=1e-6)


@pytest.fixture(scope="module")
def seek_files(tmp_path_factory):
    """6 s through FFmpeg: a tone on the left and noise on the right, so that no block of
    another place passes for the one asked for; AAC gets two tones, since its noise
    substitution is not repeated after a seek."""
    d = tmp_path_factory.mktemp("seeks")
    n = 6 * SR
    t = np.arange(n) / SR
    noise = 0.25 * np.random.default_rng(5).standard_normal(n)
    pcm = lambda l, r: np.round(np.clip(np.stack([l, r], 1), -1, 1) * 32767).astype(np.int16)
    mixed = write_wav16(d / "mixed.wav", pcm(0.5 * np.sin(2 * np.pi * 440 * t), noise), SR)
    tones = write_wav16(d / "tones.wav", pcm(0.5 * np.sin(2 * np.pi * 440 * t),
                                             0.4 * np.sin(2 * np.pi * 1234.5 * t)), SR)
    return {"vorbis": encode(mixed, d / "s.ogg", "-c:a", "libvorbis"),
            "opus": encode(mixed, d / "s.opus", "-c:a", "libopus"),
            "flac_ogg": encode(mixed, d / "s.oga", "-c:a", "flac", "-f", "ogg"),
            "aac": encode(tones, d / "s.m4a", "-c:a", "aac"),
            "ima4_aiff": encode(mixed, d / "s.aiff", "-c:a", "adpcm_ima_qt")}


def assert_seeks_read_slices(s, ref, starts, tol, block=300):
    """Each seek of s to a start reads `block` frames of ref from there; at the very end, the
    last frames, then nothing."""
    n = ref.shape[1]
    for k in map(int, starts):
        assert s.seek(k) is True, k
        np.testing.assert_allclose(np.atleast_2d(s.read(block)), ref[:, k:k + block], atol=tol,
                                   err_msg=str(k))
    assert s.seek(n - 5) is True
    np.testing.assert_allclose(np.atleast_2d(s.read(100)), ref[:, n - 5:], atol=tol)


# Decodes after a seek that are not bit-exact, measured at about 3000 positions of these
# files: AAC where the encoder substituted noise, by up to 8.4e-3 in the last 1000 frames and
# 2.3e-3 elsewhere; Opus, which converges after its pre-roll, by up to 1.8e-4. A block one
# frame off differs by 0.03 (Opus) and 0.07 (AAC).
SEEK_TOL = {"aac": 2e-2, "opus": 1e-3}


@pytest.mark.parametrize("fmt", ["vorbis", "opus", "flac_ogg", "aac", "ima4_aiff"])
def test_ffmpeg_seeks_land_on_the_frame(seek_files, fmt):
    """After a read and earlier seeks, forwards and backwards in random order, two thirds of
    them in the last 64k frames, every seek reads the slice of the ffmpeg command's decode.
    (Ogg's index once put a page's start at a later packet's time: reads came from up to
    31744 frames earlier near the end of Vorbis, anywhere in FLAC-in-Ogg. IMA4 in AIFF came
    down early by a drift growing with the position, and with the predictor of another
    block, which FFmpeg's decoder carries over.)"""
    ref = ffmpeg_decode(seek_files[fmt]).T
    n = ref.shape[1]
    rng = np.random.default_rng(11)
    starts = np.concatenate([rng.integers(n - 65536, n - 300, 40), rng.integers(0, n - 300, 20)])
    rng.shuffle(starts)
    tol = SEEK_TOL.get(fmt, 1e-6)
    s = A.AudioStream(seek_files[fmt])
    assert s.read(1000).shape == (2, 1000)
    assert_seeks_read_slices(s, ref, starts, tol)


@pytest.mark.parametrize("case", VORBIS_CASES, ids=lambda c: "_".join(map(str, c)))
def test_vorbis_stream_reads_and_seeks_to_its_last_frame(vorbis, case):
    """An Ogg Vorbis stream is as long as it says and reads soundfile's decode, whole and
    after seeks into its last block and back; at its end a seek holds and reads nothing.
    (A stream of one Ogg page lost its last 128 frames or kept the encoder's padding, and
    read from 128 frames early after a seek.)"""
    path, ref = vorbis[case]
    n = case[0]
    s = A.AudioStream(path)
    assert s.length == n
    np.testing.assert_allclose(np.atleast_2d(read_blocks(s)), ref, atol=1e-4)
    starts = [k for k in (n - 1, n - 100, n - 700, 0, n // 2, n - 2000, 1) if k >= 0]
    assert_seeks_read_slices(s, ref, starts, 1e-4, block=1000)
    assert s.seek(n) is True and s.read(10).shape[-1] == 0
    assert s.seek(n + 1) is False


@pytest.mark.parametrize("name", ORIGIN_FILES)
def test_seeks_count_from_the_first_decoded_frame(origins, name):
    """A fresh stream's first seek and every later one (after reads and seeks, forwards and
    back, at the start and in the last 2000 frames) reads the slice of load. (After any seek
    but a fresh stream's first, Opus in Matroska read from 312 frames early, as its decoder
    kept the codec delay; the cut FLAC-in-Ogg stream read from 1200 early, the 3GP whose first
    frame does not decode from 1024.)"""
    f = origins[name]
    full, sr = A.load(f)
    n = full.shape[1]
    tol = origin_tol(name)
    rng = np.random.default_rng(3)
    starts = np.concatenate([rng.integers(0, n - 300, 12), rng.integers(n - 2000, n - 300, 8),
                             [0, 7, 1250]])
    rng.shuffle(starts)
    fresh = A.AudioStream(f)
    assert fresh.seek(int(starts[0])) is True
    np.testing.assert_allclose(fresh.read(300), full[:, starts[0]:starts[0] + 300], atol=tol)
    s = A.AudioStream(f)
    np.testing.assert_array_equal(s.read(1000), full[:, :1000])
    assert_seeks_read_slices(s, full, starts, tol)


# A cut made with `ffmpeg -ss 3.3 -c copy`: codec, length asked, frames of the ffmpeg command's
# decode that come before the cut (dated before 0; one Vorbis page has no such dates), frames.
CUT_OGG = [("libvorbis", 5.0, 9658, 220742), ("libvorbis", 0.3, 0, 13894),
           ("libopus", 5.0, 0, 255048), ("flac", 5.0, 7290, 223110)]


@pytest.mark.parametrize("codec,seconds,skip,frames", CUT_OGG)
def test_cut_ogg_reads_alike_from_every_entry(tmp_path, codec, seconds, skip, frames):
    """A stream cut from a longer one keeps packets from before the cut: load, a stream read
    from its start, a pipe and a stream over a pipe give the same frames, the ffmpeg command's
    decode from the cut on, as many as soundfile counts. (A fresh stream read the 9658 frames
    before a Vorbis cut as well; one page of Vorbis through a pipe gave 22528 frames, not
    13894.)"""
    src = encode(write_wav16(tmp_path / "src.wav", tone_pcm(12 * SR, 2, SR), SR),
                 tmp_path / "src.ogg", "-c:a", codec)
    cut = str(tmp_path / "cut.ogg")
    ffmpeg("-ss", 3.3, "-i", src, "-c", "copy", "-t", seconds, cut)
    full, _ = A.load(cut)
    assert full.shape == (2, frames)
    np.testing.assert_array_equal(full, ffmpeg_decode(cut).T[:, skip:skip + frames])
    if codec == "libvorbis":
        assert sf.info(cut).frames == frames
    s = A.AudioStream(cut)
    assert s.length == frames
    np.testing.assert_array_equal(read_blocks(s, 3000), full)
    for body in ("y, _ = A.load(path)", "y = A.AudioStream(path).read(10**6)"):
        run_consumer(tmp_path, cut, f"""
    {body}
    ref, _ = A.load_bytes(data)
    assert y.shape == ref.shape and np.array_equal(y, ref), y.shape
""", runs=1)
        os.remove(tmp_path / "pipe")


@pytest.mark.parametrize("name,codec,tol", [
    ("speex.ogg", ["-c:a", "libspeex", "-ar", "16000", "-ac", "1"], 0.0),
    ("opus.caf", ["-c:a", "libopus"], 1e-3),
    ("opus.mka", ["-c:a", "libopus", "-b:a", "96k"], 1e-4)])
def test_windows_and_seeks_are_slices_of_the_full_decode(tmp_path, name, codec, tol):
    """Windows, and seeks repeated on one stream, read the slice of load. (Speex after a seek
    stayed off by up to 0.47, and by a different amount at each seek to one frame; Opus in
    CAF, which states no pre-roll, was off by up to 5.6e-3 in a window's first 50 ms; Opus in
    Matroska, sought 280 ms ahead, by 3e-4.)"""
    wav = write_wav16(tmp_path / "sweep.wav", sweep_pcm(6 * 48000, 48000), 48000)
    f = encode(wav, tmp_path / name, *codec)
    full, sr = A.load(f)
    full = np.atleast_2d(full)
    for t in np.arange(0.5, 5.0, 0.37):
        w, _ = A.load(f, offset=float(t), duration=0.2)
        k = round(t * sr)
        np.testing.assert_allclose(np.atleast_2d(w), full[:, k:k + round(0.2 * sr)], atol=tol,
                                   rtol=0, err_msg=str(t))
    s = A.AudioStream(f)
    for k in [round(1.24 * sr), round(3.46 * sr)] * 3:
        assert s.seek(k) is True
        np.testing.assert_allclose(np.atleast_2d(s.read(2000)), full[:, k:k + 2000], atol=tol,
                                   rtol=0, err_msg=str(k))


# Matroska times in milliseconds, at 44.1 kHz: packet starts (1024 Vorbis and AAC frames,
# 4608 FLAC frames) fall between them. Opus is decoded at 48 kHz.
MKV_ARGS = {"opus.webm": ["-c:a", "libopus"], "vorbis.mka": ["-c:a", "libvorbis"],
            "flac.mka": ["-c:a", "flac"], "aac.mka": ["-c:a", "aac", "-aac_pns", "0"],
            "wma.wma": ["-c:a", "wmav2"]}


@pytest.mark.parametrize("name", MKV_ARGS)
def test_matroska_windows_and_seeks_are_slices_of_the_full_decode(tmp_path, name):
    """Streams whose times are not sample-exact are positioned through the container's index
    and a count of the samples in their packets: windows (by path, from memory, with decoder
    threads) and seeks (fresh, after reads, backwards, near the end and near the start) read
    the slice of the full decode. WMA packets are not counted: decoded from the start."""
    wav = write_wav16(tmp_path / "src.wav", tone_pcm(12 * SR, 2, SR), SR)
    f = encode(wav, tmp_path / name, *MKV_ARGS[name])
    data = open(f, "rb").read()
    full, sr = A.load(f)
    n = full.shape[1]
    tol = origin_tol(name)
    for off in [11.0, (n - 3000) / sr, 6.789, 0.25, 0.31, 1.0, 3.333]:
        k = round(off * sr)
        for how, (w, _) in [("path", A.load(f, offset=off, duration=0.5)),
                            ("bytes", A.load_bytes(data, offset=off, duration=0.5)),
                            ("threads", A.load(f, offset=off, duration=0.5, threads=2))]:
            np.testing.assert_allclose(w, full[:, k:k + int(0.5 * sr)], atol=tol, rtol=0,
                                       err_msg=f"{how} {off}")
    fresh = A.AudioStream(f)
    assert fresh.seek(n - 5000) is True
    np.testing.assert_allclose(fresh.read(2000), full[:, n - 5000:n - 3000], atol=tol, rtol=0)
    assert_seeks_read_slices(fresh, full, [n // 2, 100, n - 20000, 20000, 3 * n // 4, 9000], tol)


@pytest.mark.parametrize("fmt", ["wav", "flac", "flac_pipe", "mp3", "ogg", "opus", "m4a"])
@pytest.mark.parametrize("sr,mono", [(0, False), (22050, True), (48000, False)])
@pytest.mark.parametrize("before", [0, 1000])
def test_seek_past_the_end_reads_on_where_it_stood(files, fmt, sr, mono, before):
    """A seek past the end fails and the stream reads on from where it stood, resampler and
    all: the rest equals that of a stream that never tried (the FFmpeg reader refuses a frame
    past an Ogg stream's length without moving, and elsewhere goes back to where it stood,
    also before anything was read; FLAC without a length in its header tries before it
    knows)."""
    ref = A.AudioStream(files[fmt], sr=sr, mono=mono)
    head = ref.read(before) if before else None
    rest = read_blocks(ref)
    s = A.AudioStream(files[fmt], sr=sr, mono=mono)
    assert (s.length == -1) == (fmt == "flac_pipe")
    if before:
        np.testing.assert_array_equal(s.read(before), head)
    for frame in (before + rest.shape[-1] + 50, 10**12):
        assert s.seek(frame) is False
    np.testing.assert_array_equal(read_blocks(s), rest)


@pytest.mark.parametrize("fmt,mono", [("wav", False), ("flac", True), ("mp3", False)])
@pytest.mark.parametrize("out_sr", [22050, 48000])
def test_resampled_stream_against_soxr_stream(files, fmt, mono, out_sr):
    y, _ = A.load(files[fmt], mono=mono)
    x = np.ascontiguousarray(y.T if y.ndim == 2 else y)
    ch = 1 if x.ndim == 1 else x.shape[1]
    rs = soxr.ResampleStream(SR, out_sr, ch, dtype="float32", quality="HQ")
    ref = np.concatenate([rs.resample_chunk(x[i:i + 8192]) for i in range(0, len(x), 8192)]
                         + [rs.resample_chunk(x[:0], last=True)])
    s = A.AudioStream(files[fmt], sr=out_sr, mono=mono)
    assert s.samplerate == out_sr and s.length == int(len(x) * out_sr / SR)
    z = read_blocks(s, 3000)
    z = z.T if z.ndim == 2 else z
    assert z.shape == ref.shape
    np.testing.assert_allclose(z, ref, atol=1e-5)
    # Seeking restarts the resampler: the same output again from the start.
    assert s.seek(0)
    np.testing.assert_allclose(read_blocks(s, 5000).T if ch > 1 else read_blocks(s, 5000),
                               z, atol=1e-6)


def test_read_shapes_and_read_into_checks(files):
    s = A.AudioStream(files["wav"])
    assert s.read(0).shape == (2, 0)
    assert A.AudioStream(files["mono_wav"]).read(0).shape == (0,)
    with pytest.raises(ValueError):
        s.read(-1)
    cases = [
        (np.zeros((8, 2)), "read_into: buffer must be float32"),
        (np.zeros(8, np.float32), "read_into: 1-D buffer on a 2-channel stream; pass (frames, channels)"),
        (np.zeros((8, 3), np.float32), "read_into: buffer must be (frames, 2) interleaved for this stream"),
        (np.zeros((2, 8), np.float32).T, "read_into: buffer must be C-contiguous"),
        (np.zeros((2, 8, 2), np.float32), "read_into: expected a 1-D or 2-D buffer"),
    ]
    for buf, msg in cases:
        with pytest.raises(ValueError) as e:
            s.read_into(buf)
        assert str(e.value) == msg
    m = A.AudioStream(files["mono_wav"])
    with pytest.raises(ValueError, match="^read_into: buffer must be contiguous$"):
        m.read_into(np.zeros(16, np.float32)[::2])
    with pytest.raises(BufferError):
        m.read_into(bytes(64))
    # read_into fills (frames, channels) and leaves the rest as it was.
    y, _ = A.load(files["wav"])
    buf = np.full((FRAMES + 10, 2), 7.0, np.float32)
    assert s.read_into(buf) == FRAMES
    np.testing.assert_allclose(buf[:FRAMES].T, y, atol=1e-6)
    assert (buf[FRAMES:] == 7).all()


def test_stream_open_errors(files):
    with pytest.raises(RuntimeError, match=r"^tavrin: unknown res_type 'fast' "):
        A.AudioStream(files["wav"], res_type="fast")
    missing = str(files["dir"] / "missing.wav")
    with pytest.raises(RuntimeError, match=f"^tavrin/stream: cannot open {missing}$"):
        A.AudioStream(missing)


# A pipe is decoded by FFmpeg; its bytes in memory by the native decoders, which give the
# same WAV and FLAC samples and MP3 samples within this much.
PIPE_ATOL = {"wav": 0.0, "flac": 0.0, "mp3": 1e-5}


@pytest.mark.parametrize("fmt", ["wav", "flac", "mp3"])
@pytest.mark.parametrize("source", ["fifo", "stdin"])
def test_stream_reads_a_pipe_once_from_its_start(files, tmp_path, fmt, source):
    run_consumer(tmp_path, files[fmt], f"""
    s = A.AudioStream(path)
    y = np.concatenate([s.read(5000), s.read(1 << 24)], axis=-1)
    ref = A.load_bytes(data)[0]
    assert y.shape == ref.shape, (y.shape, ref.shape)
    assert np.abs(y - ref).max() <= {PIPE_ATOL[fmt]}
    assert s.length == -1 and s.seek(0) is False
""", source)


def test_long_read_is_sized_by_content(files):
    s = A.AudioStream(files["flac"])
    y = s.read(1 << 40)  # far more than any header could justify allocating
    assert y.shape == (2, FRAMES)


def test_two_threads_seek_and_read_one_stream(files):
    y, _ = A.load(files["flac"])
    s = A.AudioStream(files["flac"])
    bad = []
    # Reads of 256 frames and seeks to 0 keep every block at a multiple of 256.
    starts = {y[:, o].tobytes(): o for o in range(0, y.shape[1], 256)}

    def reader():
        for _ in range(300):
            b = np.ascontiguousarray(s.read(256))
            if not b.shape[1]:
                continue
            o = starts.get(b[:, 0].tobytes())
            if o is None or not np.array_equal(b, y[:, o:o + b.shape[1]]):
                bad.append(1)

    def seeker():
        for _ in range(300):
            s.seek(0)

    ts = [threading.Thread(target=reader), threading.Thread(target=seeker)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    assert not bad


# --- load_overlapped -----------------------------------------------------------------------

def thread_count(settle_to=None):
    """Tasks of this process. With settle_to, waits up to 2 s for the count to fall to it: a
    joined thread can stay listed for a moment after the join returns, a leaked one stays."""
    deadline = time.monotonic() + 2.0
    while True:
        n = len(os.listdir("/proc/self/task"))
        if settle_to is None or n <= settle_to or time.monotonic() > deadline:
            return n
        time.sleep(0.01)


@pytest.mark.parametrize("fmt", ["wav", "flac", "mp3", "m4a"])
@pytest.mark.parametrize("sr,mono", [(0, False), (SR, False), (22050, False), (16000, True)])
def test_overlapped_equals_load(files, fmt, sr, mono):
    before = thread_count()
    got = A.load_overlapped(files[fmt], sr, mono=mono)
    assert thread_count(settle_to=before) == before
    ref = A.load(files[fmt], sr=sr, mono=mono, backend="libav")
    assert got[1] == ref[1] == (sr or SR)
    assert got[0].shape == ref[0].shape
    np.testing.assert_allclose(got[0], ref[0], atol=1e-5)


def test_overlapped_none_and_errors(files):
    assert A.load_overlapped(str(files["dir"] / "missing.mp3"), 0) is None
    junk = files["dir"] / "junk.bin"
    junk.write_bytes(b"not audio at all" * 100)
    assert A.load_overlapped(str(junk), 0) is None
    assert A.load_overlapped(files["wav"], 0, stream=1) is None
    with pytest.raises(RuntimeError, match=r"^tavrin: unknown res_type 'fast' "):
        A.load_overlapped(files["wav"], 0, res_type="fast")


@pytest.mark.parametrize("fmt", ["wav", "flac", "mp3"])
def test_overlapped_reads_a_pipe_once(files, tmp_path, fmt):
    run_consumer(tmp_path, files[fmt], f"""
    y, sr = A.load_overlapped(path, 0)
    ref, ref_sr = A.load_bytes(data)
    assert sr == ref_sr and y.shape == ref.shape, (y.shape, ref.shape)
    assert np.abs(y - ref).max() <= {PIPE_ATOL[fmt]}
""")


@pytest.mark.parametrize("channels", [1, 2])
@pytest.mark.parametrize("source", ["file", "fifo"])
def test_overlapped_absurd_rate_fails_at_once(tmp_path, channels, source):
    """A rate no memory can serve raises MemoryError before the result grows, for a file of
    known length and for a pipe of unknown length alike, as load does."""
    wav = write_wav16(tmp_path / "six.wav", tone_pcm(6 * SR, channels, SR), SR)
    run_consumer(tmp_path, wav, """
    import resource, time
    resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    t = time.perf_counter()
    try:
        A.load_overlapped(path, 2**31 - 1)
        raise SystemExit("no MemoryError")
    except MemoryError:
        pass
    took = time.perf_counter() - t
    grew_mb = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024
    assert took < 1.0 and grew_mb < 256, (took, grew_mb)
""", source, runs=1)


def test_streaming_resamplers_leave_flush_modes_alone(files):
    tiny = np.array([1e-38], np.float32)
    A.load_overlapped(files["wav"], 22050)
    s = A.AudioStream(files["wav"], sr=22050)
    s.read(10000)
    assert (tiny / np.float32(100))[0] != 0


@pytest.mark.parametrize("container", ["flac", "aac", "mp3"])
def test_id3_prefixed_streams_like_load(tmp_path, container):
    """An ID3 tag in front of FLAC or ADTS AAC: the stream opens what load opens."""
    tag = b"ID3\x04\x00\x00\x00\x00\x00\x05" + b"\x00" * 5
    x = (0.3 * np.sin(np.arange(SR) / 7)).astype(np.float32)
    p = tmp_path / f"t.{container}"
    p.write_bytes(tag + A.save_bytes(x, SR, container))
    y, _ = A.load(str(p))
    z = A.AudioStream(str(p)).read(1 << 22)
    assert z.shape == y.shape and abs(y.shape[0] - SR) < 3000
    np.testing.assert_allclose(z, y, atol=1e-6)


def open_descriptors_of(path):
    fds = "/proc/self/fd"
    return [n for n in os.listdir(fds) if os.path.realpath(os.path.join(fds, n)) == str(path)]


@pytest.mark.parametrize("fmt", ["wav", "mp3", "ogg"])
def test_stream_with_block_releases_the_stream(files, fmt, tmp_path):
    # A copy of its own: streams of the shared file that earlier tests left to the collector
    # may still hold it open.
    path = str(tmp_path / os.path.basename(files[fmt]))
    with open(files[fmt], "rb") as src, open(path, "wb") as dst:
        dst.write(src.read())
    path = os.path.realpath(path)
    with A.AudioStream(path) as s:
        assert open_descriptors_of(path)
        first = s.read(100)
    assert open_descriptors_of(path) == []
    np.testing.assert_array_equal(first, A.load(path)[0][:, :100])
    calls = [lambda: s.read(10), lambda: s.read_into(np.zeros((10, 2), np.float32)),
             lambda: s.seek(0), lambda: s.samplerate, lambda: s.channels, lambda: s.length]
    for call in calls:
        with pytest.raises(RuntimeError, match=r"^tavrin: stream is closed$"):
            call()
    # An exception leaving the block is not swallowed; the stream is released all the same.
    with pytest.raises(ValueError, match="^boom$"):
        with A.AudioStream(path) as s:
            s.read(10)
            raise ValueError("boom")
    assert open_descriptors_of(path) == []
    with pytest.raises(RuntimeError, match=r"^tavrin: stream is closed$"):
        s.read(10)
