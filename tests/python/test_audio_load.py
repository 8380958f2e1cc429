"""load / load_bytes / info / info_bytes / load_wav_planar: routing, FFmpeg decoding against
the ffmpeg command and soundfile, windows, streams, packing and int16 exactness, pipes."""
import numpy as np
import pytest
import soundfile as sf

from tavrin import _audio as A

from load_fixtures import (ORIGIN_FILES, VORBIS_CASES, encode, ffmpeg, ffmpeg_decode, origin_tol,
                           run_consumer, tone_pcm, write_wav16)

SR = 44100
FRAMES = 66150  # 1.5 s


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    d = tmp_path_factory.mktemp("load_corpus")
    pcm = tone_pcm(FRAMES, 2, SR)
    wav = write_wav16(d / "s16.wav", pcm, SR)
    c = {"dir": d, "pcm": pcm, "wav": wav}
    c["mono_pcm"] = tone_pcm(SR // 2, 1, SR, seed=1)
    c["mono_wav"] = write_wav16(d / "mono.wav", c["mono_pcm"], SR)
    c["pcm8k"] = tone_pcm(4000, 1, 8000, seed=2)
    c["wav8k"] = write_wav16(d / "s16_8k.wav", c["pcm8k"], 8000)
    c["flac"] = encode(wav, d / "s16.flac", "-c:a", "flac")
    c["mp3"] = encode(wav, d / "s.mp3", "-c:a", "libmp3lame", "-b:a", "192k")
    c["mono_mp3"] = encode(c["mono_wav"], d / "mono.mp3", "-c:a", "libmp3lame")
    c["ogg"] = encode(wav, d / "s.ogg", "-c:a", "libvorbis")
    # without perceptual noise substitution, whose noise depends on the decode history
    c["m4a"] = encode(wav, d / "s.m4a", "-c:a", "aac", "-aac_pns", "0", "-b:a", "128k")
    c["opus"] = encode(wav, d / "s.opus", "-c:a", "libopus")
    c["oga"] = encode(wav, d / "s.oga", "-c:a", "flac", "-f", "ogg")
    c["adts"] = encode(wav, d / "s.aac", "-c:a", "aac", "-aac_pns", "0", "-f", "adts")
    for name, sub in [("s24", "pcm_s24le"), ("s32", "pcm_s32le"), ("f32", "pcm_f32le"),
                      ("u8", "pcm_u8")]:
        c[name] = encode(wav, d / f"{name}.wav", "-c:a", sub)
    # A video stream first, then a mono 440 Hz and a stereo 880 Hz audio stream.
    c["mkv"] = str(d / "streams.mkv")
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=32x32:rate=5:duration=1",
           "-f", "lavfi", "-i", "sine=f=440:d=1:sample_rate=22050",
           "-f", "lavfi", "-i", "sine=f=880:d=1:sample_rate=16000",
           "-map", "0:v", "-map", "1:a", "-map", "2:a", "-ac:a:1", "2",
           "-c:v", "ffv1", "-c:a", "flac", c["mkv"])
    # ID3v2 tags in front of AAC (ADTS) data, with and without zero padding after the tag.
    tag = b"ID3\x04\x00\x00\x00\x00\x00\x05" + b"\x00" * 5
    adts = open(c["adts"], "rb").read()
    for name, body in [("id3_adts", tag + adts), ("id3_pad_adts", tag + b"\x00" * 7 + adts)]:
        c[name] = str(d / f"{name}.aac")
        open(c[name], "wb").write(body)
    # AC-3 behind an ID3 tag, and behind a stray MPEG frame header (sniffed as MP3; the MP3
    # decoder cannot open it, FFmpeg can).
    ac3 = open(encode(wav, d / "s.ac3", "-c:a", "ac3"), "rb").read()
    for name, body in [("id3_ac3", tag + ac3), ("sync_ac3", b"\xff\xfb\x90\x64" + ac3)]:
        c[name] = str(d / f"{name}.mp3")
        open(c[name], "wb").write(body)
    return c


def capsule_owned(a):
    """True when the array's memory chain ends in a capsule (adopted decoder buffer)."""
    b = a
    while isinstance(b, np.ndarray):
        b = b.base
    return type(b).__name__ == "PyCapsule"


# --- routing -------------------------------------------------------------------------------

def test_route_int16_fast_path_wav_is_exact(corpus):
    y, sr = A.load(corpus["wav"], dtype="int16")
    assert sr == SR and y.dtype == np.int16 and y.shape == (2, FRAMES)
    assert y.flags.c_contiguous
    np.testing.assert_array_equal(y, corpus["pcm"].T)


def test_route_int16_fast_path_mp3_close_to_ffmpeg(corpus):
    y, sr = A.load(corpus["mp3"], dtype="int16")
    ref = ffmpeg_decode(corpus["mp3"])
    assert y.shape == (2, ref.shape[0]) and y.dtype == np.int16
    assert np.abs(y.T.astype(np.int32) - np.round(ref * 32768)).max() <= 4


def test_route_mp3_window_decodes_into_plain_array(corpus):
    y, sr = A.load(corpus["mp3"], offset=0.5, duration=0.25)
    assert sr == SR and y.shape == (2, int(SR * 0.25))
    assert y.strides == (4, 8) and not capsule_owned(y)  # allocated before decoding
    ref = ffmpeg_decode(corpus["mp3"])[22050:22050 + y.shape[1]]
    assert np.abs(y.T - ref).max() < 1e-4
    # mono of a stereo file leaves the window path: a new 1-D mix, same samples
    m, _ = A.load(corpus["mp3"], offset=0.5, duration=0.25, mono=True)
    np.testing.assert_allclose(m, (y[0] + y[1]) * np.float32(0.5), atol=1e-6)
    # a duration beyond what the file can hold is sized by the stream, not by the request
    tail, _ = A.load(corpus["mp3"], offset=0.5)
    huge, _ = A.load(corpus["mp3"], offset=0.5, duration=1e12)
    assert huge.shape == tail.shape == (2, FRAMES - 22050)
    np.testing.assert_array_equal(huge, tail)
    # a mono file stays on it and comes back 1-D
    mm, _ = A.load(corpus["mono_mp3"], offset=0.1, duration=0.1, mono=True)
    assert mm.shape == (int(SR * 0.1),) and not capsule_owned(mm)


@pytest.mark.parametrize("key,backend", [("wav", "auto"), ("wav", "dr"), ("wav", "libav"),
                                         ("wav", "ffmpeg"), ("flac", "auto"),
                                         ("flac", "libav")])
def test_route_general_paths_exact_and_adopted(corpus, key, backend):
    y, sr = A.load(corpus[key], backend=backend)
    assert sr == SR and y.shape == (2, FRAMES) and y.strides == (4, 8)
    assert capsule_owned(y)
    np.testing.assert_array_equal(y, corpus["pcm"].T / np.float32(32768))


@pytest.mark.parametrize("key", ["ogg", "m4a", "opus", "adts", "id3_adts", "id3_pad_adts"])
def test_route_ffmpeg_matches_ffmpeg_command(corpus, key):
    y, sr = A.load(corpus[key])
    ref = ffmpeg_decode(corpus[key])
    assert y.shape == (2, ref.shape[0])
    assert np.abs(y.T - ref).max() < 1e-6
    fmt = {"ogg": "ogg", "opus": "ogg", "m4a": "mp4"}.get(key, "other")
    assert A.info(corpus[key])["format"] == fmt


@pytest.mark.parametrize("key,fmt", [("id3_ac3", "other"), ("sync_ac3", "mp3")])
def test_foreign_data_behind_mp3_signs_goes_to_ffmpeg(corpus, key, fmt):
    ref = ffmpeg_decode(corpus[key])
    assert A.info(corpus[key])["format"] == fmt
    y, sr = A.load(corpus[key])
    assert sr == SR and y.shape == (2, ref.shape[0])
    assert np.abs(y.T - ref).max() < 1e-6
    i16, _ = A.load(corpus[key], dtype="int16")
    np.testing.assert_array_equal(i16, np.clip(np.round(ref.T * 32768), -32768, 32767))
    # windows of data behind a tag are positioned by counting (raw AC-3 timestamps drift)
    w, _ = A.load(corpus[key] if key == "id3_ac3" else corpus["id3_ac3"], offset=0.5,
                  duration=0.25)
    assert np.abs(w.T - ref[22050:22050 + 11025]).max() < 1e-6


def test_window_rounding_asymmetry(corpus):
    """Every path starts a window at llround(rate * offset) and rounds its duration to
    llround(rate * duration) frames, halves away from zero (FFmpeg and MP3 windows truncated
    the duration, a frame short of m/sr seconds in about one window in ten)."""
    pcm = corpus["pcm8k"][:, 0] / np.float32(32768)
    off, dur = 2.5 / 8000, 100.6 / 8000
    dr, _ = A.load(corpus["wav8k"], offset=off, duration=dur)
    av, _ = A.load(corpus["wav8k"], offset=off, duration=dur, backend="libav")
    np.testing.assert_array_equal(dr, pcm[3:104])
    np.testing.assert_array_equal(av, pcm[3:104])
    mp3, _ = A.load(corpus["mp3"], offset=0.5, duration=1000.6 / SR)
    assert mp3.shape == (2, 1001)


@pytest.mark.parametrize("key", ["mp3", "mono_mp3"])
@pytest.mark.parametrize("dur", [0.12349, 1000.6 / SR, 0.3 + 0.7 / SR])
def test_mp3_window_length_is_one_whatever_the_dtype_or_entry_point(corpus, key, dur):
    """An MP3 window is llround(rate * duration) frames as float32 and as int16, by path (mapped,
    serial) and in memory, and its int16 samples are its float32 samples rounded."""
    path = corpus[key]
    data = open(path, "rb").read()
    n = round(SR * dur)
    ref, _ = A.load(path, offset=0.1, duration=dur)
    assert ref.shape[-1] == n
    for dtype in ("float32", "int16"):
        for y in (A.load(path, offset=0.1, duration=dur, dtype=dtype)[0],
                  A.load(path, offset=0.1, duration=dur, dtype=dtype, serial=True)[0],
                  A.load_bytes(data, offset=0.1, duration=dur, dtype=dtype)[0]):
            assert y.shape == ref.shape and y.dtype == np.dtype(dtype), dtype
            if dtype == "int16":
                want = np.clip(np.round(ref * 32768.0), -32768, 32767)
                assert np.abs(y.astype(np.int32) - want).max() <= 1


@pytest.mark.parametrize("key", ["ogg", "m4a", "opus", "mp3"])
def test_ffmpeg_windows_are_slices_of_the_full_decode(corpus, key):
    full, sr = A.load(corpus[key], backend="libav")
    for off, dur in [(0.5, 0.3), (1.0, -1.0), (0.0, 0.1)]:
        y, _ = A.load(corpus[key], offset=off, duration=dur, backend="libav")
        start = int(round(off * sr))
        n = round(sr * dur) if dur >= 0 else full.shape[1] - start
        assert y.shape == (2, n), (off, dur)
        assert np.abs(y - full[:, start:start + n]).max() < 1e-4, (off, dur)


@pytest.mark.parametrize("key,sr,tol", [("ogg", SR, 1e-6), ("oga", SR, 1e-6), ("m4a", SR, 1e-6),
                                         ("opus", 48000, 1e-3)])
def test_ffmpeg_windows_start_where_asked_across_the_file(corpus, key, sr, tol):
    """Windows at 40 offsets are the slices of the ffmpeg command's decode. (FLAC in Ogg
    started up to a page early where FFmpeg's index put a page's start at a later packet's
    time.) Opus promises convergence after its pre-roll, not equal bits."""
    ref = ffmpeg_decode(corpus[key]).T
    for start in np.linspace(500, ref.shape[1] - 300, 40).astype(int):
        y, _ = A.load(corpus[key], offset=start / sr, duration=256.5 / sr, backend="libav")
        assert y.shape == (2, 257), start
        np.testing.assert_allclose(y, ref[:, start:start + 257], atol=tol, err_msg=str(start))


@pytest.mark.parametrize("name", ORIGIN_FILES)
def test_ffmpeg_windows_count_from_the_first_decoded_frame(origins, name):
    """A window at x seconds is the slice of the full decode from frame round(x * sr), by path,
    from memory and with decoder threads. (Windows counted from the container's start time:
    Opus in Matroska started 336 frames early, Vorbis in Matroska 144, the cut FLAC-in-Ogg
    stream 1200 and the 3GP whose first frame does not decode 1024.)"""
    f = origins[name]
    full, sr = A.load(f)
    n = full.shape[1]
    data = open(f, "rb").read()
    for off, dur in [(0.0, 0.05), (5 / sr, 0.05), (1.3, 0.1), (2.51, -1.0), ((n - 700) / sr, 0.1)]:
        start = round(off * sr)
        ref = full[:, start:start + (round(sr * dur) if dur >= 0 else n)]
        for how, (y, _) in [("path", A.load(f, offset=off, duration=dur)),
                            ("bytes", A.load_bytes(data, offset=off, duration=dur)),
                            ("threads", A.load(f, offset=off, duration=dur, threads=2))]:
            assert y.shape == ref.shape, (how, off, dur)
            np.testing.assert_allclose(y, ref, atol=origin_tol(name), err_msg=f"{how} {off} {dur}")


@pytest.mark.parametrize("name", ["opus.ogg", "vorbis.ogg", "flac.ogg", "cut_opus.ogg",
                                  "cut_vorbis.ogg", "cut_flac.ogg", "opus.webm", "opus.mka",
                                  "flac.mka"])
def test_stated_lengths_are_the_decoded_lengths(origins, name):
    """Ogg states the decoded length (info, info_bytes, AudioStream.length), the 4 s encoded,
    also when its granules start past 0; Matroska, which gives no stream length, within its
    millisecond timestamps. (Opus's pre-skip was counted: 312 frames over in Ogg, 384 in
    Matroska. The cut Ogg streams stated 193200 for FLAC and Opus, 192128 for Vorbis.)"""
    f = origins[name]
    y, sr = A.load(f)
    n = y.shape[1]
    stated = {A.info(f)["frames"], A.info_bytes(open(f, "rb").read())["frames"]}
    if name.endswith(".ogg"):
        assert n == 4 * sr
        assert stated | {A.AudioStream(f).length} == {n}
    else:
        assert len(stated) == 1 and abs(stated.pop() - n) <= 0.002 * sr
        assert A.AudioStream(f).length == -1


def test_ffmpeg_negative_offset_decodes_untrimmed_from_start(corpus):
    full, sr = A.load(corpus["ogg"], backend="libav")
    y, _ = A.load(corpus["ogg"], offset=-1.0, duration=0.5, backend="libav")
    assert y.shape[1] >= int(sr * 0.5)
    # the stream's own start is not trimmed here, so compare against the ffmpeg command
    np.testing.assert_allclose(y, full[:, :y.shape[1]], atol=1e-6)


@pytest.mark.parametrize("case", VORBIS_CASES, ids=lambda c: "_".join(map(str, c)))
def test_vorbis_decodes_every_frame_its_last_granule_states(vorbis, case):
    """Whole and to the end, from a file and from memory, Ogg Vorbis is soundfile's decode,
    as long as info says. (A stream of one Ogg page lost its last 128 frames: FFmpeg counts
    its first packet, which decodes to nothing, in the page's timestamps and end trimming.)"""
    path, ref = vorbis[case]
    n, _, sr, _ = case
    data = open(path, "rb").read()
    assert ref.shape[1] == n and A.info(path)["frames"] == A.info_bytes(data)["frames"] == n
    for load in (lambda **kw: A.load(path, **kw), lambda **kw: A.load_bytes(data, **kw)):
        y, got_sr = load()
        assert got_sr == sr and np.atleast_2d(y).shape == ref.shape
        np.testing.assert_allclose(np.atleast_2d(y), ref, atol=1e-4)
        for k in sorted({n - 1, n - 100, n - 1000, n // 2, 1}):
            if k < 0:
                continue
            for dur in (-1.0, (n - k + 0.5) / sr):
                y, _ = load(offset=k / sr, duration=dur)
                assert np.atleast_2d(y).shape == (ref.shape[0], n - k), (k, dur)
                np.testing.assert_allclose(np.atleast_2d(y), ref[:, k:], atol=1e-4,
                                           err_msg=str((k, dur)))


@pytest.mark.parametrize("case", [(44100, 1, 44100, "ffmpeg"), (700, 2, 22050, "soundfile")])
def test_vorbis_pipe_of_one_page_decodes_every_frame(tmp_path, vorbis, case):
    """A pipe states no length; a stream of one page still ends where its granule says."""
    run_consumer(tmp_path, vorbis[case][0], f"""
    y, _ = A.load(path)
    ref, _ = A.load_bytes(data)
    assert y.shape[-1] == {case[0]} and np.array_equal(y, ref), y.shape
""", runs=2)


@pytest.mark.parametrize("offset,duration,frames", [
    (float("nan"), float("inf"), FRAMES), (1e300, 1.0, 0), (0.0, 1e300, FRAMES),
    (float("-inf"), float("nan"), FRAMES), (100.0, -1.0, 0)])
@pytest.mark.parametrize("backend", ["auto", "libav"])
def test_non_finite_and_huge_windows(corpus, offset, duration, frames, backend):
    y, sr = A.load(corpus["wav"], offset=offset, duration=duration, backend=backend)
    assert y.shape == (2, frames)
    z, _ = A.load_bytes(open(corpus["wav"], "rb").read(), offset=offset, duration=duration,
                        stream=0 if backend == "auto" else -1)
    assert z.shape == (2, frames)


# --- streams -------------------------------------------------------------------------------

def test_stream_selection(corpus):
    mkv = corpus["mkv"]
    a, sr_a = A.load(mkv)
    b, sr_b = A.load(mkv, stream=1)
    c, _ = A.load(mkv, stream=-1)
    assert (a.ndim, sr_a) == (1, 22050) and (b.shape[0], sr_b) == (2, 16000)
    np.testing.assert_array_equal(a, c)
    np.testing.assert_allclose(a, ffmpeg_decode(mkv, 0)[:, 0], atol=1e-6)
    np.testing.assert_allclose(b.T, ffmpeg_decode(mkv, 1), atol=1e-6)
    # Matroska's millisecond timestamps are not sample-exact: windows are counted instead
    w, _ = A.load(mkv, stream=1, offset=0.3, duration=0.2)
    np.testing.assert_array_equal(w, b[:, 4800:8000])
    data = open(mkv, "rb").read()
    bb, _ = A.load_bytes(data, stream=1)
    np.testing.assert_array_equal(bb, b)
    i = A.info(mkv, stream=1)
    assert (i["channels"], i["samplerate"], i["streams"], i["format"]) == (2, 16000, 2, "other")
    assert abs(i["frames"] - 16000) <= 16
    assert A.info_bytes(data)["samplerate"] == 22050
    # a WAV with stream 1 selects FFmpeg, which finds no second stream
    with pytest.raises(RuntimeError, match="^tavrin/libav: no audio stream 1$"):
        A.load(corpus["wav"], stream=1)


# --- packing -------------------------------------------------------------------------------

def test_packing_shapes_strides_and_owners(corpus):
    y, _ = A.load(corpus["wav"])
    assert y.shape == (2, FRAMES) and y.strides == (4, 8) and capsule_owned(y)
    m, _ = A.load(corpus["mono_wav"])
    assert m.shape == (SR // 2,) and m.strides == (4,) and capsule_owned(m)
    p, _ = A.load_wav_planar(corpus["wav"], 0.0, -1.0)
    assert p.shape == (2, FRAMES) and p.flags.c_contiguous and capsule_owned(p)
    np.testing.assert_array_equal(p, y)
    # the samples outlive every intermediate object
    v = A.load(corpus["wav"])[0][1, 10:20]
    np.testing.assert_array_equal(v, corpus["pcm"][10:20, 1] / np.float32(32768))


def test_mono_mixing_rules(tmp_path, corpus):
    y, _ = A.load(corpus["wav"])
    m, _ = A.load(corpus["wav"], mono=True)
    np.testing.assert_array_equal(m, (y[0] + y[1]) * np.float32(0.5))
    pcm3 = tone_pcm(1000, 3, 8000, seed=3)
    p3 = write_wav16(tmp_path / "three.wav", pcm3, 8000)
    y3, _ = A.load(p3)
    m3, _ = A.load(p3, mono=True)
    acc = (y3[0] + y3[1]) + y3[2]
    np.testing.assert_array_equal(m3, np.float32(1 / 3) * acc)
    # int16 mono truncates toward zero
    pcm = np.array([[3, 4], [-1, -2], [32767, 32767], [-32768, -32768]], np.int16)
    p = write_wav16(tmp_path / "mix.wav", pcm, 8000)
    for kw in [{}, {"backend": "libav"}]:
        mi, _ = A.load(p, dtype="int16", mono=True, **kw)
        np.testing.assert_array_equal(mi, [3, -1, 32767, -32768])
    # mono of a mono file is the file's one channel
    mm, _ = A.load(corpus["mono_wav"], mono=True)
    np.testing.assert_array_equal(mm, corpus["mono_pcm"][:, 0] / np.float32(32768))
    # resampled mono mixes before resampling: the same as mixing after, to float rounding
    r, _ = A.load(corpus["wav"], sr=16000)
    rm, _ = A.load(corpus["wav"], sr=16000, mono=True)
    np.testing.assert_allclose(rm, (r[0] + r[1]) * 0.5, atol=1e-6)
    ri, _ = A.load(corpus["wav"], sr=16000, mono=True, dtype="int16")
    np.testing.assert_allclose(ri, rm * 32768, atol=2)


@pytest.mark.parametrize("key,kw", [("wav", {}), ("wav", {"backend": "libav"}), ("flac", {}),
                                    ("flac", {"backend": "libav"}), ("wav", {"offset": 0.25})])
def test_int16_exact_for_16_bit_sources(corpus, key, kw):
    y, _ = A.load(corpus[key], dtype="int16", **kw)
    start = int(round(kw.get("offset", 0) * SR))
    np.testing.assert_array_equal(y, corpus["pcm"][start:].T)
    z, _ = A.load_bytes(open(corpus[key], "rb").read(), dtype="int16", **{
        k: v for k, v in kw.items() if k != "backend"})
    np.testing.assert_array_equal(z, corpus["pcm"][start:].T)


def test_int16_full_scale_and_silence(tmp_path):
    pcm = np.array([[0, -32768], [32767, 1], [-1, 0]], np.int16)
    p = write_wav16(tmp_path / "edges.wav", pcm, 8000)
    f = encode(p, tmp_path / "edges.flac", "-c:a", "flac")
    for path in (p, f):
        for backend in ("auto", "libav"):
            y, _ = A.load(path, dtype="int16", backend=backend)
            np.testing.assert_array_equal(y, pcm.T)


@pytest.mark.parametrize("name,sub", [("s24", "PCM_24"), ("s32", "PCM_32"), ("f32", "FLOAT"),
                                      ("u8", "PCM_U8")])
def test_ffmpeg_pcm_formats_match_soundfile(corpus, name, sub):
    ref, sr = sf.read(corpus[name], dtype="float32")
    assert sf.info(corpus[name]).subtype == sub
    y, ysr = A.load(corpus[name], backend="libav")
    assert ysr == sr
    np.testing.assert_array_equal(y, ref.T)


def test_load_bytes_matches_load_and_strict_switch(tmp_path, corpus):
    for key in ("wav", "flac", "ogg"):
        data = open(corpus[key], "rb").read()
        a, _ = A.load_bytes(data)
        b, _ = A.load(corpus[key])
        np.testing.assert_array_equal(a, b)
    # memoryview, bytearray, numpy uint8 and strided/reversed views are accepted
    data = open(corpus["wav"], "rb").read()
    ref, _ = A.load_bytes(data)
    u8 = np.frombuffer(data, np.uint8)
    for buf in (bytearray(data), memoryview(data), u8, np.repeat(u8, 2)[::2]):
        np.testing.assert_array_equal(A.load_bytes(buf)[0], ref)
    assert A.info_bytes(u8[::-1][::-1])["frames"] == FRAMES
    # a WAV encoding libsndfile refuses: strict raises, non-strict goes to FFmpeg
    yam = encode(corpus["wav"], tmp_path / "yamaha.wav", "-c:a", "adpcm_yamaha")
    raw = open(yam, "rb").read()
    with pytest.raises(RuntimeError, match="^tavrin/dr: cannot decode wav buffer$"):
        A.load_bytes(raw)
    y, sr = A.load_bytes(raw, strict=False)
    np.testing.assert_allclose(y.T, ffmpeg_decode(yam), atol=1e-6)


def test_resampled_loads_match_resample(corpus):
    y, _ = A.load(corpus["wav"])
    r, _ = A.resample(np.ascontiguousarray(y.T), SR, 22050)
    for key in ("wav", "flac"):
        z, sr = A.load(corpus[key], sr=22050)
        assert sr == 22050
        np.testing.assert_allclose(z, r.T, atol=1e-6)
    zb, _ = A.load_bytes(open(corpus["wav"], "rb").read(), sr=22050, mono=True)
    np.testing.assert_allclose(zb, (r[:, 0] + r[:, 1]) * 0.5, atol=1e-6)
    zm, _ = A.load(corpus["mp3"], sr=22050, serial=True)
    assert zm.shape[0] == 2 and abs(zm.shape[1] - FRAMES // 2) <= 2


@pytest.mark.parametrize("key", ["wav", "flac", "ogg", "m4a"])
def test_resampled_empty_window_has_the_asked_rate(corpus, key):
    data = open(corpus[key], "rb").read()
    for y, sr in [A.load(corpus[key], sr=16000, offset=100.0),
                  A.load(corpus[key], sr=16000, offset=0.5, duration=0.0, mono=True),
                  A.load_bytes(data, sr=16000, offset=100.0)]:
        assert sr == 16000 and y.shape[-1] == 0


def test_info_dicts(corpus):
    i = A.info(corpus["wav"])
    assert list(i) == ["frames", "samplerate", "channels", "streams", "format"]
    assert i == {"frames": FRAMES, "samplerate": SR, "channels": 2, "streams": 1, "format": "wav"}
    assert A.info_bytes(open(corpus["flac"], "rb").read()) == dict(i, format="flac")
    o = A.info(corpus["ogg"])
    assert (o["format"], o["streams"], o["channels"], o["samplerate"]) == ("ogg", 1, 2, SR)


# A pipe is decoded by FFmpeg; its bytes in memory by the native decoders, which give the
# same WAV and FLAC samples and MP3 samples within this much (one int16 step).
PIPE_ATOL = {"wav": 0, "flac": 0, "mp3": 1e-5}


@pytest.mark.parametrize("key", ["wav", "flac", "mp3"])
@pytest.mark.parametrize("kw", [{}, {"offset": 0.25, "duration": 0.5, "sr": 22050, "mono": True},
                                {"dtype": "int16"}], ids=["whole", "window", "int16"])
def test_load_reads_a_pipe_once_like_load_bytes(tmp_path, corpus, key, kw):
    atol = PIPE_ATOL[key] if "dtype" not in kw else int(PIPE_ATOL[key] > 0)
    run_consumer(tmp_path, corpus[key], f"""
    y, sr = A.load(path, **{kw!r})
    ref, ref_sr = A.load_bytes(data, **{kw!r})
    assert sr == ref_sr and y.shape == ref.shape and y.dtype == ref.dtype, (y.shape, ref.shape)
    assert np.abs(y.astype(np.float64) - ref).max() <= {atol}
""")


@pytest.mark.parametrize("key", ["wav", "flac", "mp3", "id3_adts"])
def test_info_reads_a_pipe_once(tmp_path, corpus, key):
    """Sniffed from the bytes it opened (an ID3 tag looked past), the rest read by FFmpeg."""
    run_consumer(tmp_path, corpus[key], """
    got, ref = A.info(path), A.info_bytes(data)
    assert ref["format"] in ("wav", "flac", "mp3", "other")
    for k in ("format", "samplerate", "channels", "streams"):
        assert got[k] == ref[k], (k, got, ref)
""")


def test_load_wav_planar_windows_and_refusals(corpus):
    p, sr = A.load_wav_planar(corpus["wav"], 0.5, 0.25)
    np.testing.assert_array_equal(p, corpus["pcm"][22050:22050 + 11025].T / np.float32(32768))
    assert A.load_wav_planar(corpus["s24"], 0.0, -1.0) is None
    assert A.load_wav_planar("/nonexistent/x.wav", 0.0, -1.0) is None
    m, _ = A.load_wav_planar(corpus["mono_wav"], 0.0, -1.0)
    assert m.shape == (SR // 2,)


def test_positional_arguments_in_table_order(corpus):
    y, sr = A.load(corpus["wav"], 22050, 0.5, 0.5, True, "float32", "soxr_hq", "auto", 0, 0,
                   False)
    assert sr == 22050 and y.shape == (11025,)


def test_utf8_paths(tmp_path, corpus):
    p = tmp_path / "tön ü €.wav"
    p.write_bytes(open(corpus["mono_wav"], "rb").read())
    for kw in [{}, {"backend": "libav"}, {"dtype": "int16"}]:
        y, sr = A.load(str(p), **kw)
        assert y.shape == (SR // 2,) and sr == SR
    assert A.info(str(p))["frames"] == SR // 2


# --- results over reused memory --------------------------------------------------------------
# Results of a megabyte and more live in cached blocks that later loads reuse: an array must
# keep its block, and a reused block must come back fully overwritten.

# 8.5 MB of int16 stereo: above the cached-block size and the size from which int16 rows and
# float conversions stream their stores; an odd length misaligns the second row.
LONG = 48 * SR + 5


@pytest.fixture(scope="module")
def long_files(tmp_path_factory):
    d = tmp_path_factory.mktemp("long")
    out = []
    for seed in range(2):
        pcm = tone_pcm(LONG, 2, SR, seed=seed + 10)
        wav = write_wav16(d / f"long{seed}.wav", pcm, SR)
        out.append({"pcm": pcm, "wav": wav, "flac": encode(wav, d / f"long{seed}.flac", "-c:a", "flac")})
    return out


def expected(pcm, dtype, mono):
    x = pcm.T if dtype == "int16" else pcm.T / np.float32(32768)
    if not mono:
        return x
    if dtype == "int16":
        return (np.float32(0.5) * pcm.astype(np.float32).sum(1)).astype(np.int16)
    return (x[0] + x[1]) * np.float32(0.5)


def load_long(f, key, dtype, mono):
    if key == "bytes":
        with open(f["wav"], "rb") as h:
            return A.load_bytes(h.read(), dtype=dtype, mono=mono)[0]
    return A.load(f[key], dtype=dtype, mono=mono)[0]


# int16 WAV: packed from the file mapping; float32 WAV: the decoder's buffer; FLAC int16: the
# int16 record; mono: a mix written into its own block (from the mapping for WAV int16, from
# the int16 record for FLAC); bytes: the in-memory decoder.
@pytest.mark.parametrize("key,dtype,mono", [("wav", "int16", False), ("wav", "float32", False),
                                            ("flac", "int16", False), ("flac", "float32", False),
                                            ("wav", "int16", True), ("wav", "float32", True),
                                            ("flac", "int16", True),
                                            ("bytes", "int16", False), ("bytes", "float32", False)])
def test_results_keep_their_memory_across_reuse(long_files, key, dtype, mono):
    a, b = long_files
    want_a, want_b = expected(a["pcm"], dtype, mono), expected(b["pcm"], dtype, mono)
    y = load_long(a, key, dtype, mono)
    assert y.dtype == dtype and y.shape == want_a.shape
    # float32 stereo is the transpose of the decoder's interleaved buffer, int16 is row-major
    assert y.flags.writeable and (y.flags.f_contiguous if dtype == "float32" else y.flags.c_contiguous)
    np.testing.assert_array_equal(y, want_a)
    view = y[..., 1000:5000]
    row = y[-1] if y.ndim == 2 else y[::2]
    del y  # the views alone hold the block now
    for _ in range(3):  # loads of the same size, which would take a freed block
        np.testing.assert_array_equal(load_long(b, key, dtype, mono), want_b)
    np.testing.assert_array_equal(view, want_a[..., 1000:5000])
    np.testing.assert_array_equal(row, want_a[-1] if want_a.ndim == 2 else want_a[::2])
    # A freed block that was written through comes back fully overwritten.
    z = load_long(a, key, dtype, mono)
    z[...] = 7
    del z, view, row
    np.testing.assert_array_equal(load_long(a, key, dtype, mono), want_a)


@pytest.mark.parametrize("dtype", ["int16", "float32"])
@pytest.mark.parametrize("key", ["wav", "flac"])
def test_zero_length_results(long_files, key, dtype):
    for kw in [{"duration": 0.0}, {"offset": 100.0}]:
        y, sr = A.load(long_files[0][key], dtype=dtype, **kw)
        assert sr == SR and y.shape == (2, 0) and y.dtype == dtype and y.flags.c_contiguous


# --- streams without audio -----------------------------------------------------------------

@pytest.fixture(scope="module")
def empty_streams(tmp_path_factory):
    """Streams that hold no audio and say so: saved or encoded from nothing, and one sample
    that the AAC decoder's delay swallows (the ffmpeg command decodes nothing from it either)."""
    d = tmp_path_factory.mktemp("empty")
    out = {}
    for ext in ("caf", "aiff", "au"):
        for ch in (1, 2):
            out[f"{ext}{ch}"] = str(d / f"empty{ch}.{ext}")
            A.save(out[f"{ext}{ch}"], np.zeros((ch, 0), np.float32), SR, ext)
    out["wma"] = str(d / "empty.wma")
    ffmpeg("-f", "lavfi", "-i", f"anullsrc=r={SR}:cl=stereo", "-t", "0", "-c:a", "wmav2",
           out["wma"])
    out["aac1"] = str(d / "one_sample.m4a")
    ffmpeg("-f", "lavfi", "-i", f"sine=r={SR},atrim=end_sample=1", "-c:a", "aac", out["aac1"])
    return out


@pytest.mark.parametrize("key", ["caf1", "caf2", "aiff1", "aiff2", "au1", "au2", "wma", "aac1"])
def test_empty_streams_load_empty_on_every_path(empty_streams, key):
    p = empty_streams[key]
    ref = ffmpeg_decode(p)
    ch = ref.shape[1]
    shape = (0,) if ch == 1 else (ch, 0)
    assert ref.shape[0] == 0
    data = open(p, "rb").read()
    for y, sr in [A.load(p), A.load(p, backend="libav"), A.load(p, offset=0.5, duration=1.0),
                  A.load_bytes(data), A.load_bytes(data, strict=False), A.load_overlapped(p, 0)]:
        assert sr == SR and y.shape == shape
    s = A.AudioStream(p)
    assert (s.channels, s.samplerate, s.read(100).shape) == (ch, SR, shape)


def test_ima4_aiff_windows_are_slices_of_the_full_decode(tmp_path):
    """FFmpeg's seek in IMA4-in-AIFF dates the blocks from a rounded bit rate (2 frames early
    at 10 s, 14 at 60 s) and its decoder carries the predictor over from the block before:
    windows from a seek came out early and off by up to 128 steps. They are the ffmpeg
    command's full decode, sliced, from the file and from memory."""
    src = str(tmp_path / "src.wav")
    t = np.arange(65 * SR) / SR
    noise = 0.2 * np.random.default_rng(3).standard_normal(len(t))
    sf.write(src, np.stack([0.5 * np.sin(2 * np.pi * 440 * t), noise], 1), SR, subtype="PCM_16")
    path = encode(src, tmp_path / "x.aiff", "-c:a", "adpcm_ima_qt")
    ref = ffmpeg_decode(path).T
    n = ref.shape[1]
    data = open(path, "rb").read()
    for offset, duration in [(0.5, 0.25), (10.0, 1.0), (60.0, 1.0), ((n - 100) / SR, 1.0)]:
        start, count = int(np.floor(offset * SR + 0.5)), int(duration * SR)
        want = ref[:, start:start + count]
        for w in (A.load(path, offset=offset, duration=duration)[0],
                  A.load_bytes(data, offset=offset, duration=duration)[0]):
            assert w.shape == want.shape, offset
            np.testing.assert_array_equal(w, want, err_msg=str(offset))


@pytest.mark.parametrize("key", ["ogg", "m4a", "opus"])
def test_ffmpeg_window_past_the_end_is_empty(corpus, key):
    data = open(corpus[key], "rb").read()
    for y, _ in [A.load(corpus[key], offset=100.0), A.load(corpus[key], offset=100.0, duration=1),
                 A.load_bytes(data, offset=100.0)]:
        assert y.shape == (2, 0)


# A pipe cannot seek: a window past the end is decoded and trimmed away.
@pytest.mark.parametrize("src,body", [
    ("ogg", "assert A.load(path, offset=100.0)[0].shape == (2, 0)"),
    ("caf2", "assert A.load(path)[0].shape == (2, 0)"),
    ("caf2", "s = A.AudioStream(path)\n    assert s.channels == 2 and s.read(9).shape == (2, 0)"),
], ids=["window past the end", "empty load", "empty stream"])
def test_pipe_past_the_end_or_empty_is_empty(tmp_path, corpus, empty_streams, src, body):
    run_consumer(tmp_path, corpus.get(src) or empty_streams[src], "    " + body, runs=2)
