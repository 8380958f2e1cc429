"""save / save_bytes / AudioWriter: exact WAV bytes for every subtype, read-back through
soundfile and ffprobe, FFmpeg containers by file name and in memory (the same bytes either
way), refusals, and the AudioWriter state machine with its input-rate resampling and its
lock."""
import io
import os
import struct
import subprocess
import threading

import numpy as np
import pytest
import soundfile as sf

from tavrin import _audio as A

from load_fixtures import ffmpeg_decode

SR = 44100


def tone(frames, ch, sr=SR, amp=0.5):
    t = np.arange(frames) / sr
    return np.stack([amp * np.sin(2 * np.pi * 330.0 * (c + 1) * t) for c in range(ch)]
                    ).astype(np.float32)


def wav_header(ch, sr, bits, tag, data):
    return (b"RIFF" + struct.pack("<I", 36 + data + (data & 1)) + b"WAVEfmt "
            + struct.pack("<IHHIIHH", 16, tag, ch, sr, sr * ch * bits // 8, ch * bits // 8, bits)
            + b"data" + struct.pack("<I", data))


def expected_samples(x, subtype):
    """The stored sample bytes of interleaved float32 x, by the writer's rules in numpy: the
    nearest code on the readers' scale 2^-(bits-1), clipped to the type's range."""
    x = np.asarray(x, np.float32)
    if subtype == "FLOAT":
        return x.astype("<f4").tobytes()
    bits = {"": 16, "PCM_16": 16, "PCM_24": 24, "PCM_32": 32}[subtype]
    top = 2.0 ** (bits - 1)
    s = np.clip(np.round(x.astype(np.float64) * top), -top, top - 1)
    if bits == 16:
        return s.astype("<i2").tobytes()
    s = s.astype("<i4")
    if bits == 32:
        return s.tobytes()
    return s.view(np.uint8).reshape(-1, 4)[:, :3].tobytes()


SUBTYPES = [("", 16, 1), ("PCM_16", 16, 1), ("PCM_24", 24, 1), ("PCM_32", 32, 1), ("FLOAT", 32, 3)]


@pytest.mark.parametrize("subtype,bits,tag", SUBTYPES)
@pytest.mark.parametrize("ch,frames", [(1, 7), (2, 5), (3, 0)])
def test_wav_exact_bytes(tmp_path, subtype, bits, tag, ch, frames):
    rng = np.random.default_rng(frames + ch)
    x = (rng.standard_normal((ch, frames)) * 0.8).astype(np.float32)
    if frames:  # full scale and clipping
        x[0, :4] = [1.0, -1.0, 1.7, -1.7][:min(4, frames)]
    inter = x.T.reshape(-1)
    data = len(inter) * bits // 8
    want = wav_header(ch, SR, bits, tag, data) + expected_samples(inter, subtype)
    if data % 2:
        want += b"\x00"
    got = A.save_bytes(x if ch > 1 else x[0], SR, "wav", subtype)
    assert got == want
    p = tmp_path / "x.wav"
    A.save(str(p), x, SR, "wav", subtype)
    assert p.read_bytes() == want


@pytest.mark.parametrize("subtype,sf_sub", [("PCM_16", "PCM_16"), ("PCM_24", "PCM_24"),
                                            ("PCM_32", "PCM_32"), ("FLOAT", "FLOAT")])
def test_wav_read_back_by_soundfile_and_ffprobe(tmp_path, subtype, sf_sub):
    x = tone(4411, 2)
    p = str(tmp_path / "t.wav")
    A.save(p, x, SR, "wav", subtype)
    info = sf.info(p)
    assert (info.subtype, info.channels, info.samplerate, info.frames) == (sf_sub, 2, SR, 4411)
    y, _ = sf.read(p, dtype="float64")
    tol = {"PCM_16": 2 / 32768, "PCM_24": 2 / 8388608, "PCM_32": 1e-7, "FLOAT": 0}[subtype]
    assert np.abs(y.T - x).max() <= tol + 1e-9
    probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries",
                            "stream=sample_rate,channels", "-of", "csv=p=0", p],
                           check=True, capture_output=True, text=True).stdout.strip()
    assert probe.split(",")[:2] == [str(SR), "2"]
    np.testing.assert_allclose(ffmpeg_decode(p), x.T, atol=tol + 1e-7)


def test_save_shapes_and_errors(tmp_path):
    assert A.save_bytes(np.zeros((2, 0), np.float32), SR, "wav") == wav_header(2, SR, 16, 1, 0)
    with pytest.raises(RuntimeError, match=r"^tavrin: expected a 1-D or 2-D array$"):
        A.save(str(tmp_path / "a.wav"), np.zeros((1, 2, 3), np.float32), SR, "wav")
    with pytest.raises(RuntimeError, match=r"^tavrin/wav-write: unknown subtype 'pcm_16' "):
        A.save_bytes(np.zeros(4, np.float32), SR, "wav", "pcm_16")
    with pytest.raises(RuntimeError, match=r"^tavrin/wav-write: bad parameters$"):
        A.save_bytes(np.zeros((0, 4), np.float32), SR, "wav")
    with pytest.raises(RuntimeError, match=r"^tavrin/wav-write: bad parameters$"):
        A.save_bytes(np.zeros(4, np.float32), 0, "wav")
    # Float64 input is converted; the container word is ignored for files.
    p = tmp_path / "x.mp3"
    A.save(str(p), tone(1000, 1).astype(np.float64)[0], SR, "wav")
    assert p.read_bytes()[:4] == b"RIFF"
    with pytest.raises(RuntimeError,
                       match=r"^tavrin/libav-write: cannot infer output format from '.*out\.xyz'$"):
        A.save(str(tmp_path / "out.xyz"), tone(100, 1), SR, "flac")


# File name -> (rate written, codec ffprobe reports, lossless)
CONTAINERS = [("a.wav", SR, "pcm_s16le", True), ("a.flac", SR, "flac", True),
              ("a.mp3", SR, "mp3", False), ("a.ogg", SR, None, False),
              ("a.opus", 48000, "opus", False), ("a.m4a", SR, "aac", False)]


@pytest.mark.parametrize("name,sr,codec,lossless", CONTAINERS)
def test_ffmpeg_containers_by_file_name(tmp_path, name, sr, codec, lossless):
    x = tone(sr // 2, 2, sr)
    p = str(tmp_path / name)
    A.save(p, x, sr, "ignored")  # "wav" only when the container word says so
    probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries",
                            "stream=codec_name,sample_rate,channels", "-of", "csv=p=0", p],
                           check=True, capture_output=True, text=True).stdout.strip().split(",")
    if codec:
        assert probe[0] == codec
    assert probe[1:3] == [str(sr), "2"]
    y = ffmpeg_decode(p)
    if lossless:
        np.testing.assert_allclose(y[:x.shape[1]], x.T, atol=2 / 32768)
    else:
        # Lossy: same length within an encoder frame or two, and the tone's energy is there.
        assert abs(y.shape[0] - x.shape[1]) < 3000
        assert 0.3 < np.sqrt(np.mean(y[4000:8000] ** 2)) / np.sqrt(np.mean(x[:, 4000:8000] ** 2)) < 1.3


@pytest.mark.parametrize("container,magic", [("flac", b"fLaC"), ("mp3", None), ("ogg", b"OggS"),
                                             ("aac", b"\xff\xf1"), ("wav", b"RIFF")])
def test_ffmpeg_in_memory_loads_back(container, magic):
    x = tone(SR // 2, 2)
    b = A.save_bytes(x, SR, container)
    if magic:
        assert b[:len(magic)] == magic
    y, sr = A.load_bytes(b)
    assert sr == SR and y.shape[0] == 2
    assert abs(y.shape[1] - x.shape[1]) < 3000


def test_refusals():
    with pytest.raises(RuntimeError) as e:
        A.save_bytes(tone(1000, 2), SR, "opus")
    assert str(e.value) == (
        "tavrin/libav-write: libopus does not support 44100 Hz (supported: 48000, 24000, 16000, "
        "12000, 8000); resample first, e.g. tavrin.audio.resample(y, 44100, 48000)")
    with pytest.raises(RuntimeError, match=r"^tavrin/libav-write: cannot infer output format "
                                           r"from 'nosuch'$"):
        A.save_bytes(tone(10, 1), SR, "nosuch")
    # MP4 needs a seekable output: refused, or, where the muxer manages in memory, readable.
    try:
        b = A.save_bytes(tone(SR // 2, 1), SR, "mp4")
    except RuntimeError as err:
        assert str(err).startswith("tavrin/libav-write: ")
    else:
        assert A.load_bytes(b)[0].shape[0] > SR // 2 - 3000


def _ffmpeg_muxers():
    out = subprocess.run(["ffmpeg", "-hide_banner", "-muxers"], check=True, capture_output=True,
                         text=True).stdout
    return {n for line in out.splitlines() if line.split()[:1] == ["E"]
            for n in line.split()[1].split(",")}


MUXERS = _ffmpeg_muxers()

# Muxer -> (file extension that picks it, identical bytes). Ogg and Matroska stamp random
# serial numbers and ids, so only their length and decoded samples can match.
MEM_CONTAINERS = [
    ("aiff", "aiff", True), ("caf", "caf", True), ("asf", "wma", True), ("avi", "avi", True),
    ("flv", "flv", True), ("rm", "rm", True), ("wtv", "wtv", True), ("mp3", "mp3", True),
    ("flac", "flac", True), ("ogg", "ogg", False), ("opus", "opus", False),
    ("ipod", "m4a", True), ("mp4", "mp4", True), ("mov", "mov", True),
    ("matroska", "mka", False), ("w64", "w64", True), ("au", "au", True), ("adts", "aac", True),
    ("ac3", "ac3", True), ("wv", "wv", True), ("mpegts", "ts", True)]
PCM_LIKE = {"aiff", "caf", "w64", "au", "flac", "wv"}     # decode to the 16-bit input
SF_READS = {"aiff", "caf", "w64", "au", "flac", "ogg", "opus", "mp3"}


@pytest.mark.parametrize("muxer,ext,exact", [c for c in MEM_CONTAINERS if c[0] in MUXERS])
def test_save_bytes_equals_saved_file(tmp_path, muxer, ext, exact):
    """Muxers that seek back to patch a header give in memory the file they write to disk."""
    sr = 48000 if muxer == "opus" else SR
    x = tone(sr, 2, sr)
    p = tmp_path / f"f.{ext}"
    A.save(str(p), x, sr, muxer)
    b = A.save_bytes(x, sr, muxer)
    f = p.read_bytes()
    if exact:
        assert b == f
    assert len(b) == len(f)
    q = tmp_path / f"b.{ext}"
    q.write_bytes(b)
    y = ffmpeg_decode(q)
    np.testing.assert_array_equal(y, ffmpeg_decode(p))
    assert y.shape[0] >= sr - 2048
    if muxer in PCM_LIKE:
        assert y.shape[0] == sr
        np.testing.assert_allclose(y, x.T, atol=1.01 / 32767)
    # RIFF-sniffed AVI needs the FFmpeg fallback.
    ours, ref = A.load_bytes(b, strict=False), A.load_bytes(f, strict=False)
    assert ours[1] == ref[1] == sr
    np.testing.assert_array_equal(ours[0], ref[0])
    if muxer in SF_READS:
        np.testing.assert_array_equal(sf.read(io.BytesIO(b))[0], sf.read(str(p))[0])


# Muxers that open files (or other outputs) of their own, beside the one they are given.
OWN_OUTPUT = ["hls", "dash", "segment", "tee", "hds", "smoothstreaming", "webm_chunk", "null"]


@pytest.mark.parametrize("muxer", [m for m in OWN_OUTPUT if m in MUXERS])
def test_save_bytes_refuses_muxers_with_their_own_output(tmp_path, monkeypatch, muxer):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(RuntimeError, match=rf"^tavrin/libav-write: muxer '{muxer}' opens its "
                                           r"own output and cannot write to memory$"):
        A.save_bytes(tone(SR, 2), SR, muxer)
    assert os.listdir(tmp_path) == []


def test_aac_bytes_load_and_stream_back(tmp_path):
    p = tmp_path / "x.aac"
    p.write_bytes(A.save_bytes(tone(SR, 2), SR, "aac"))
    y, sr = A.load(str(p))
    s = A.AudioStream(str(p))
    blocks = [s.read(4096) for _ in range(20)]
    z = np.concatenate(blocks, axis=1)
    assert sr == SR and z.shape == y.shape
    np.testing.assert_allclose(z, y, atol=1e-6)


# --- AudioWriter -------------------------------------------------------------------------

def test_writer_state_machine(tmp_path):
    p = str(tmp_path / "w.wav")
    w = A.AudioWriter(p, SR, 2, "wav", "PCM_24")
    with pytest.raises(RuntimeError, match=r"^tavrin: block has 3 channels, writer expects 2$"):
        w.write(np.zeros((3, 10), np.float32))
    with pytest.raises(RuntimeError, match=r"^tavrin: block has 1 channels, writer expects 2$"):
        w.write(np.zeros(10, np.float32))
    x = tone(3000, 2)
    w.write(x[:, :1000])
    w.write(x[:, 1000:])
    w.close()
    w.close()
    with pytest.raises(RuntimeError, match=r"^tavrin: writer is closed$"):
        w.write(np.zeros((5, 5, 5), np.float32))  # the state is tested before the array
    y, _ = sf.read(p, dtype="float32")
    np.testing.assert_allclose(y.T, x, atol=2 / 8388608)
    assert open(p, "rb").read() == A.save_bytes(x, SR, "wav", "PCM_24")


def test_writer_destructor_finishes_file(tmp_path):
    p = str(tmp_path / "d.flac")
    w = A.AudioWriter(p, SR, 1, "flac")
    w.write(tone(5000, 1)[0])
    del w
    y, sr = sf.read(p, dtype="float32")
    assert sr == SR and y.shape == (5000,)


@pytest.mark.parametrize("name,container,kw", [("w.wav", "wav", {}), ("w.flac", "flac", {}),
                                               ("w.wav", "wav", {"in_sr": 48000})])
@pytest.mark.parametrize("existing", [False, True])
def test_writer_with_block(tmp_path, name, container, kw, existing):
    p = tmp_path / name
    if existing:
        p.write_bytes(b"an earlier file")
    x = tone(3000, 2)
    # An exception leaving the block drops the output and reaches the caller.
    with pytest.raises(ValueError, match="^boom$"):
        with A.AudioWriter(str(p), SR, 2, container, **kw) as w:
            w.write(x)
            raise ValueError("boom")
    assert os.listdir(tmp_path) == ([name] if existing else [])
    if existing:
        assert p.read_bytes() == b"an earlier file"
    with pytest.raises(RuntimeError, match=r"^tavrin: writer is closed$"):
        w.write(x)
    w.close()
    # Leaving it normally closes the writer and puts the file in place.
    with A.AudioWriter(str(p), SR, 2, container, **kw) as w:
        w.write(x)
    assert os.listdir(tmp_path) == [name]
    with pytest.raises(RuntimeError, match=r"^tavrin: writer is closed$"):
        w.write(x)
    y = ffmpeg_decode(p)
    if kw:
        want, _ = A.resample(np.ascontiguousarray(x.T), 48000, SR)
        assert y.shape == want.shape and np.abs(y - want).max() < 1e-3
    else:
        np.testing.assert_allclose(y, x.T, atol=1 / 32768)


def test_writer_res_type(tmp_path):
    # res_type is looked at only when a resampler is made.
    A.AudioWriter(str(tmp_path / "a.wav"), SR, 1, "wav", in_sr=SR, res_type="fast").close()
    p = tmp_path / "b.wav"
    with pytest.raises(RuntimeError, match=r"^tavrin: unknown res_type 'fast' "):
        A.AudioWriter(str(p), 48000, 1, "wav", in_sr=SR, res_type="fast")
    assert not p.exists()  # refused before anything was made


@pytest.mark.parametrize("container,subtype", [("wav", "FLOAT"), ("flac", "")])
def test_writer_in_sr_equals_resample_then_save(tmp_path, container, subtype):
    x = tone(30000, 2, amp=0.4)
    p = str(tmp_path / f"r.{container}")
    w = A.AudioWriter(p, 48000, 2, container, subtype, in_sr=SR)
    for b in range(0, 30000, 7001):
        w.write(x[:, b:b + 7001])
    w.close()
    ref, _ = A.resample(np.ascontiguousarray(x.T), SR, 48000)
    y, sr = sf.read(p, dtype="float32")
    assert sr == 48000 and y.shape == ref.shape
    np.testing.assert_allclose(y, ref, atol=1e-5 if subtype == "FLOAT" else 1e-4)


def test_writer_two_threads_write_and_close(tmp_path):
    """close from one thread while another writes: serialised, the file is whole."""
    x = tone(4096, 2)
    for rep in range(5):
        p = str(tmp_path / f"t{rep}.wav")
        w = A.AudioWriter(p, SR, 2, "wav", "FLOAT")
        errors, written = [], [0]

        def writer():
            for _ in range(200):
                try:
                    w.write(x)
                    written[0] += 1
                except RuntimeError as e:
                    errors.append(str(e))
                    return

        t = threading.Thread(target=writer)
        t.start()
        w.close()
        t.join()
        assert set(errors) <= {"tavrin: writer is closed"}
        y, _ = sf.read(p, dtype="float32")
        assert y.shape[0] == written[0] * 4096
        if written[0]:
            np.testing.assert_array_equal(y[-4096:].T, x)


def test_save_leaves_flush_modes_alone():
    tiny = np.array([1e-38], np.float32)
    assert (tiny / np.float32(100))[0] != 0
    A.resample(tone(20000, 1)[0], SR, 48000)
    A.save_bytes(tone(100, 1), 48000, "wav")
    w_bytes = A.save_bytes(tone(2000, 1), SR, "flac")
    assert w_bytes[:4] == b"fLaC"
    assert (tiny / np.float32(100))[0] != 0


# --- outputs of several files --------------------------------------------------------------

@pytest.mark.parametrize("how", ["save", "writer"])
@pytest.mark.parametrize("seconds", [3, 11, 25])
@pytest.mark.parametrize("name", ["x.m3u8", "x.mpd"])
def test_segmented_save_lists_every_segment(tmp_path, name, seconds, how):
    """A saved playlist is a finished recording: every segment is listed, and the whole
    audio loads back through it (the encoder's priming aside)."""
    x = tone(seconds * SR, 2)
    p = tmp_path / name
    if how == "save":
        A.save(str(p), x, SR, "ffmpeg")
    else:
        w = A.AudioWriter(str(p), SR, 2, "ffmpeg")
        for b in range(0, x.shape[1], SR):
            w.write(x[:, b:b + SR])
        w.close()
    y, sr = A.load(str(p))
    assert sr == SR and abs(y.shape[1] - x.shape[1]) < 0.05 * SR
    assert abs(len(ffmpeg_decode(p)) - x.shape[1]) < 0.05 * SR
    if name.endswith(".m3u8"):
        text = p.read_text()
        listed = [line for line in text.splitlines() if not line.startswith("#")]
        assert listed == sorted((f for f in os.listdir(tmp_path) if f.endswith(".ts")),
                                key=lambda f: int(f[1:-3]))
        assert "#EXT-X-ENDLIST" in text
