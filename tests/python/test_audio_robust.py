"""Damaged, truncated and lying inputs: every loader path (parallel, serial, load_bytes, int16,
windows) gives the same samples, nothing is lost or shifted, header fields never size memory,
and opening a path never holds the interpreter lock."""
import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import soundfile as sf

from tavrin import _audio as A

from load_fixtures import (encode, ffmpeg, ffmpeg_decode, flac_audio_start, flac_header,
                           run_consumer, tone_pcm, write_wav16)

SR = 44100
FRAMES = 6 * SR  # long enough for the parallel decodes (at least 131072 frames)


@pytest.fixture(scope="module")
def src(tmp_path_factory):
    d = tmp_path_factory.mktemp("robust")
    pcm = tone_pcm(FRAMES, 2, SR, amp=0.4, seed=7)
    wav = write_wav16(d / "s.wav", pcm, SR)
    s = {"dir": d, "pcm": pcm, "wav": wav}
    s["flac"] = encode(wav, d / "s.flac", "-c:a", "flac")
    s["mp3"] = encode(wav, d / "s.mp3", "-c:a", "libmp3lame", "-b:a", "128k")
    # Written to a pipe, FLAC's stream information keeps a total of 0 (unknown).
    s["pipe_flac"] = str(d / "pipe.flac")
    with open(s["pipe_flac"], "wb") as out:
        subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-i", wav, "-f", "flac",
                        "-"], stdout=out, check=True)
    return s


def mutate(data, how):
    b = bytearray(data)
    if how == "intact":
        return bytes(b)
    if how == "flip":  # one byte in the middle of the audio
        b[len(b) // 2] ^= 0xFF
        return bytes(b)
    if how == "flip_early":
        b[len(b) // 5 + 11] ^= 0x5A
        return bytes(b)
    if how == "truncate":
        return bytes(b[: len(b) * 7 // 10])
    raise ValueError(how)


def to_i16(y):
    return np.clip(np.round(y * 32768.0), -32768, 32767).astype(np.int16)


CASES = [(fmt, how) for fmt in ("wav", "flac", "mp3", "pipe_flac")
         for how in ("intact", "flip", "flip_early", "truncate")]


@pytest.mark.parametrize("fmt,how", CASES)
def test_every_path_gives_the_same_samples(src, tmp_path, fmt, how):
    ext = "flac" if "flac" in fmt else fmt
    path = str(tmp_path / f"m.{ext}")
    data = mutate(open(src[fmt], "rb").read(), how)
    open(path, "wb").write(data)
    whole, sr = A.load(path)
    assert sr == SR and whole.ndim == 2 and whole.shape[0] == 2
    n = whole.shape[1]
    assert n > SR  # the damage never throws away what follows it
    np.testing.assert_array_equal(A.load(path, serial=True)[0], whole)
    np.testing.assert_array_equal(A.load_bytes(data)[0], whole)
    np.testing.assert_array_equal(A.load(path, dtype="int16")[0], to_i16(whole))
    for off, dur in [(1.0, 0.5), (n / SR - 0.75, 2.0), (2.5, -1.0)]:
        a = int(round(off * SR))
        want = whole[:, a: a + int(dur * SR)] if dur >= 0 else whole[:, a:]
        for y in (A.load(path, offset=off, duration=dur)[0],
                  A.load_bytes(data, offset=off, duration=dur)[0]):
            np.testing.assert_array_equal(y, want, err_msg=f"window {off} {dur}")
    if fmt != "mp3" and how in ("intact", "truncate"):
        # lossless and undamaged: exactly the stored samples, all of them when intact
        assert n == FRAMES if how == "intact" else n < FRAMES
        np.testing.assert_array_equal(whole[:, :n], src["pcm"][:n].T / np.float32(32768))
    # Resampled, the same audio goes through soxr whatever path decoded it.
    r1 = A.load(path, sr=22050)[0]
    r2 = A.load_bytes(data, sr=22050)[0]
    np.testing.assert_array_equal(r1, r2)


def test_flac_damaged_frame_is_silence_of_its_length(src, tmp_path):
    """FFmpeg decodes the damaged frame as it can; everything else is the same sample for
    sample, at the same place, and the damaged block is silence here."""
    data = mutate(open(src["flac"], "rb").read(), "flip")
    path = str(tmp_path / "d.flac")
    open(path, "wb").write(data)
    y = A.load(path)[0]
    ref = ffmpeg_decode(path).T
    assert y.shape == ref.shape == (2, FRAMES)
    bad = np.flatnonzero(np.any(y != ref, axis=0))
    assert 0 < bad.size and bad[-1] - bad[0] < 4608 * 2
    assert not np.any(y[:, bad])


@pytest.mark.parametrize("junk,name", [(3000, "j.flac"), (3000, "j.bin"), (70001, "j.flac"),
                                       (1, "j.bin")])
def test_flac_behind_junk_reads_alike_by_path_and_in_memory(src, tmp_path, junk, name):
    """Random bytes before a FLAC file: whatever the file's name, load, info, AudioStream and
    their in-memory forms read the stream behind them with its length (soundfile's decode of
    the clean file; the ffmpeg command's decode of a .flac file agrees)."""
    clean = open(src["flac"], "rb").read()
    data = np.random.default_rng(junk).integers(0, 256, junk, np.uint8).tobytes() + clean
    path = str(tmp_path / name)
    open(path, "wb").write(data)
    ref = sf.read(src["flac"], dtype="float32", always_2d=True)[0].T
    if name.endswith(".flac"):
        assert ffmpeg_decode(path).shape == ref.T.shape
    for i in (A.info(path), A.info_bytes(data)):
        assert (i["frames"], i["channels"], i["samplerate"]) == (ref.shape[1], 2, SR)
    for y in (A.load(path)[0], A.load_bytes(data)[0], A.load_bytes(data, strict=False)[0],
              A.AudioStream(path).read(ref.shape[1] + 100)):
        np.testing.assert_array_equal(y, ref)
    s = A.AudioStream(path)
    for off, dur in [(0.5, 1.0), (4.0, -1.0)]:
        b = int(round(off * SR))
        want = ref[:, b: b + int(dur * SR)] if dur >= 0 else ref[:, b:]
        assert s.seek(b)
        for y in (A.load(path, offset=off, duration=dur)[0],
                  A.load_bytes(data, offset=off, duration=dur)[0], s.read(want.shape[1])):
            np.testing.assert_array_equal(y, want, err_msg=f"window {off} {dur}")


@pytest.mark.parametrize("body", [
    "np.testing.assert_array_equal(A.load(path)[0], A.load_bytes(data)[0])",
    "assert A.info(path) == A.info_bytes(data)",
    "np.testing.assert_array_equal(A.AudioStream(path).read(10 ** 6), A.load_bytes(data)[0])"],
    ids=["load", "info", "stream"])
def test_flac_behind_junk_reads_alike_from_a_pipe(src, tmp_path, body):
    """The same stream from a pipe, which is read once: FFmpeg's probe gives up on the junk
    and the stream is read again from its marker out of the bytes the probe took."""
    path = str(tmp_path / "j.flac")
    junk = np.random.default_rng(5).integers(0, 256, 3000, np.uint8).tobytes()
    open(path, "wb").write(junk + open(src["flac"], "rb").read())
    run_consumer(tmp_path, path, "    " + body, runs=2)


@pytest.mark.parametrize("call", ["load", "serial", "bytes", "window", "int16"])
def test_flac_unknown_total_decodes_to_the_end(src, call):
    path = src["pipe_flac"]
    data = open(path, "rb").read()
    assert data[21] & 0x0F == 0 and data[22:26] == bytes(4)  # STREAMINFO states no length
    ref = src["pcm"].T / np.float32(32768)
    # The length is counted as for any length that is not proven.
    assert A.info(path)["frames"] == A.info_bytes(data)["frames"] == ref.shape[1]
    y = {"load": lambda: A.load(path)[0],
         "serial": lambda: A.load(path, serial=True)[0],
         "bytes": lambda: A.load_bytes(open(path, "rb").read())[0],
         "window": lambda: A.load(path, offset=2.0, duration=1.5)[0],
         "int16": lambda: A.load(path, dtype="int16")[0]}[call]()
    if call == "window":
        ref = ref[:, 2 * SR: 2 * SR + int(1.5 * SR)]
    if call == "int16":
        ref = src["pcm"].T
    np.testing.assert_array_equal(y, ref)


def test_flac_header_length_never_sizes_memory(src, tmp_path):
    """STREAMINFO claiming 2^36 - 1 frames for a 2-second file: info counts the frames the
    loaders decode, and they decode what is there within a few MB of what the audio needs."""
    small = encode(src["wav"], tmp_path / "two.flac", "-t", "2", "-c:a", "flac")
    b = bytearray(open(small, "rb").read())
    b[21] |= 0x0F
    b[22:26] = b"\xff" * 4
    path = str(tmp_path / "liar.flac")
    open(path, "wb").write(b)
    assert A.info(path)["frames"] == 2 * SR
    code = textwrap.dedent(f"""
        import resource, numpy as np
        from tavrin import _audio as A
        path = {path!r}
        data = open(path, "rb").read()
        base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        ys = [A.load(path)[0], A.load(path, serial=True)[0], A.load_bytes(data)[0],
              A.load(path, offset=0.5)[0], A.load(path, dtype="int16")[0]]
        grew = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - base
        print(grew // 1024, *[y.shape[1] for y in ys])
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=120, check=True).stdout.split()
    assert int(out[0]) < 64, f"peak grew by {out[0]} MB"
    assert [int(v) for v in out[1:]] == [2 * SR, 2 * SR, 2 * SR, int(1.5 * SR), 2 * SR]


@pytest.fixture(scope="module")
def mixed_flac(tmp_path_factory):
    """FLAC streams whose channel count is not their STREAMINFO's throughout: one file's
    frames joined behind another's (same rate, depth and block size; numbered from 0 again),
    or a count that STREAMINFO misstates. Each with the samples every path must give, in the
    first frame's channel count, and the frames that info reports."""
    d = tmp_path_factory.mktemp("mixed_flac")
    part = {}
    for ch, secs in [(1, 3), (2, 2), (6, 1)]:
        pcm = tone_pcm(secs * SR, ch, SR, amp=0.4, seed=10 + ch)
        wav = write_wav16(d / f"{ch}.wav", pcm, SR)
        part[ch] = (open(encode(wav, d / f"{ch}.flac", "-c:a", "flac"), "rb").read(),
                    pcm.T / np.float32(32768))

    def join(a, b, total):
        return flac_header(part[a][0], total=total) + part[b][0][flac_audio_start(part[b][0]):]

    mono, stereo = part[1][1], part[2][1]
    mix = (stereo[0] + stereo[1]) * np.float32(0.5)
    acc = np.zeros(SR, np.float32)
    for c in part[6][1]:  # in channel order, in float32, as the loaders mix to mono
        acc += c
    mix6 = np.float32(1) / np.float32(6) * acc
    n = 5 * SR
    return {
        "mono_then_stereo": (join(1, 2, n), np.concatenate([mono[0], mix])[None], n),
        "mono_then_six": (join(1, 6, 4 * SR), np.concatenate([mono[0], mix6])[None], 4 * SR),
        "mono_then_stereo_unknown_total": (join(1, 2, 0), np.concatenate([mono[0], mix])[None], n),
        "stereo_then_mono": (join(2, 1, n), np.concatenate([stereo, mono[[0, 0]]], axis=1), n),
        "mono_said_to_be_five": (flac_header(part[1][0], channels=5), mono, 3 * SR),
        "stereo_then_six": (join(2, 6, 3 * SR), stereo, None),
    }


@pytest.mark.parametrize("case", ["mono_then_stereo", "mono_then_stereo_unknown_total",
                                  "mono_then_six", "stereo_then_mono", "mono_said_to_be_five"])
def test_flac_frames_take_the_first_frames_channel_count(mixed_flac, tmp_path, case):
    """Every frame is decoded, as FFmpeg decodes them (its downmix differs), in the first
    frame's channel count: a mono frame on every channel, a multichannel frame of a mono
    stream as the mean of its channels ((L + R) * 0.5 for stereo). The same on every path, in
    every window and after every seek; info reports the first frame's channel count."""
    data, ref, frames = mixed_flac[case]
    path = str(tmp_path / "m.flac")
    open(path, "wb").write(data)
    ch, n = ref.shape
    want = ref[0] if ch == 1 else ref
    assert ffmpeg_decode(path).shape[0] == n
    np.testing.assert_array_equal(ffmpeg_decode(path)[: 2 * SR, 0], ref[0, : 2 * SR])
    for y in (A.load(path)[0], A.load(path, serial=True)[0], A.load_bytes(data)[0]):
        np.testing.assert_array_equal(y, want)
    np.testing.assert_array_equal(A.load(path, dtype="int16")[0], to_i16(want))
    for off, dur in [(1.0, 1.5), (2.9, 0.3), (3.5, -1.0), (6.0, 1.0)]:
        a = int(round(off * SR))
        w = want[..., a: a + int(dur * SR)] if dur >= 0 else want[..., a:]
        for y in (A.load(path, offset=off, duration=dur)[0],
                  A.load_bytes(data, offset=off, duration=dur)[0]):
            np.testing.assert_array_equal(y, w, err_msg=f"window {off} {dur}")
        np.testing.assert_array_equal(A.load(path, offset=off, duration=dur, dtype="int16")[0],
                                      to_i16(w))
    for info in (A.info(path), A.info_bytes(data)):
        assert (info["channels"], info["frames"]) == (ch, frames)
    s = A.AudioStream(path)
    blocks = [s.read(50000) for _ in range(6)]
    np.testing.assert_array_equal(np.concatenate(blocks, axis=-1), want)
    for at in (50000, 3 * SR - 100, 3 * SR + 30000, 10):
        assert s.seek(at) == (at < n)
        np.testing.assert_array_equal(s.read(8000), want[..., at: at + 8000], err_msg=f"{at}")


def change_calls(path, data, stream, got, window, sr):
    """The decodes of a FLAC whose frames change format, by name; the stream's blocks are
    collected in `got` until it raises."""
    return {"load": lambda: A.load(path), "serial": lambda: A.load(path, serial=True),
            "int16": lambda: A.load(path, dtype="int16"), "bytes": lambda: A.load_bytes(data),
            "window": lambda: A.load(path, offset=window[0], duration=window[1]),
            "stream": lambda: [got.append(stream.read(4096)) for _ in range(200)],
            "info": lambda: A.info(path), "info_bytes": lambda: A.info_bytes(data),
            "libav": lambda: A.load(path, backend="libav"),
            "overlapped": lambda: A.load_overlapped(path, sr)}


@pytest.mark.parametrize("call", ["load", "serial", "int16", "bytes", "window", "stream", "info",
                                  "info_bytes"])
def test_flac_change_between_multichannel_counts_names_the_frame(mixed_flac, tmp_path, call):
    """Stereo frames followed by 6-channel ones: no rule maps one layout onto the other, so
    every decode that reaches the change raises, naming where it is; before it, the stereo
    frames as stored."""
    data, stereo, _ = mixed_flac["stereo_then_six"]
    path = str(tmp_path / "m.flac")
    open(path, "wb").write(data)
    assert ffmpeg_decode(path).shape[0] == 3 * SR
    where = "flac buffer" if call in ("bytes", "info_bytes") else f"flac {path}"
    s = A.AudioStream(path)
    got = []
    with pytest.raises(RuntimeError) as e:
        change_calls(path, data, s, got, (1.5, 1.0), SR)[call]()
    assert str(e.value) == f"tavrin/dr: {where} changes from 2 to 6 channels at frame {2 * SR}"
    if got:
        np.testing.assert_array_equal(np.concatenate(got, axis=1), stereo[:, : len(got) * 4096])
    np.testing.assert_array_equal(A.load(path, offset=0.5, duration=1.5)[0],
                                  stereo[:, SR // 2: 2 * SR])
    assert s.seek(SR) and s.read(SR).shape == (2, SR)


@pytest.mark.parametrize("total", [12_000_000, 0])
def test_flac_without_a_decodable_frame_is_an_error(src, tmp_path, total):
    """A good STREAMINFO (declaring 12 million frames, or an unknown length) followed by bytes
    that hold no FLAC frame: FFmpeg decodes nothing and soundfile refuses it; every path
    raises instead of returning no samples. An empty stream written by save stays empty."""
    good = open(src["flac"], "rb").read()
    junk = np.random.default_rng(3).integers(0, 256, 300_000, np.uint8).tobytes()
    data = flac_header(good[: flac_audio_start(good)], total=total) + junk
    path = str(tmp_path / "junk.flac")
    open(path, "wb").write(data)
    assert ffmpeg_decode(path).size == 0
    with pytest.raises(Exception):
        sf.read(path)
    bad = f"tavrin/dr: no audio frame could be decoded from flac {path}"
    for call, msg in [(lambda: A.load(path), bad), (lambda: A.load(path, serial=True), bad),
                      (lambda: A.load(path, dtype="int16"), bad),
                      (lambda: A.load(path, offset=1.0, duration=0.5), bad),
                      (lambda: A.info(path), bad),
                      (lambda: A.load_bytes(data), "tavrin/dr: cannot decode flac buffer"),
                      (lambda: A.info_bytes(data), "tavrin: cannot read buffer info"),
                      (lambda: A.AudioStream(path), f"tavrin/stream: cannot open {path}")]:
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == msg
    empty = str(tmp_path / "empty.flac")
    A.save(empty, np.zeros((2, 0), np.float32), SR, "flac")
    for y in (A.load(empty)[0], A.load_bytes(open(empty, "rb").read())[0],
              A.AudioStream(empty).read(100), A.load(src["flac"], offset=100.0)[0]):
        assert y.shape == (2, 0)
    assert A.info(empty)["frames"] == 0


@pytest.mark.parametrize("call", [lambda p: A.load(p), lambda p: A.info(p),
                                  lambda p: A.load_wav_planar(p, 0.0, -1.0),
                                  lambda p: A.load(p, dtype="int16"),
                                  lambda p: A.load_overlapped(p, 16000),
                                  lambda p: A.AudioStream(p),
                                  lambda p: A.tags(p), lambda p: A.cover(p),
                                  lambda p: A.write_tags(p, {"title": "x"}),
                                  lambda p: A.write_cover(p, b"\x89PNG", "image/png", ""),
                                  lambda p: A.save(p, np.zeros((1, 8), np.float32), 8000, "wav"),
                                  lambda p: A.AudioWriter(p, 8000, 1, "wav")])
def test_embedded_null_byte_in_path(src, call):
    with pytest.raises(ValueError, match="^embedded null byte$"):
        call(src["wav"] + "\0b.ogg")


@pytest.mark.parametrize("call", ["load", "info", "AudioStream", "AudioWriter"])
def test_fifo_without_writer_does_not_stop_other_threads(tmp_path, call):
    fifo = str(tmp_path / "pipe.wav")
    os.mkfifo(fifo)
    code = textwrap.dedent(f"""
        import os, threading, time
        from tavrin import _audio as A
        args = (8000, 1, "wav") if {call!r} == "AudioWriter" else ()
        t = threading.Thread(target=lambda: A.{call}({fifo!r}, *args), daemon=True)
        t.start()
        time.sleep(0.3)
        print("alive", sum(range(1000)), flush=True)
        os._exit(0)  # the reader stays blocked in open(); nothing else is
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=30)
    assert out.stdout.split() == ["alive", "499500"]


def set_tag_frames(data, frames):
    b = bytearray(data)
    at = max(b.find(b"Info", 0, 200), b.find(b"Xing", 0, 200))
    assert at > 0 and b[at + 7] & 1
    b[at + 8: at + 12] = frames.to_bytes(4, "big")
    return bytes(b)


@pytest.mark.parametrize("how", ["intact", "truncate", "tag_one_frame", "tag_too_many"])
def test_mp3_tag_is_a_hint(src, tmp_path, how):
    """The whole decode holds every frame of the stream, as FFmpeg's does; info agrees with it;
    every path and every window gives the same samples."""
    data = open(src["mp3"], "rb").read()
    if how == "truncate":
        data = mutate(data, how)
    elif how.startswith("tag"):
        data = set_tag_frames(data, 1 if how == "tag_one_frame" else 10 ** 6)
    path = str(tmp_path / "t.mp3")
    open(path, "wb").write(data)
    ref = ffmpeg_decode(path).T
    whole = A.load(path)[0]
    assert whole.shape == ref.shape
    assert np.abs(whole - ref).max() < 1e-4
    n = whole.shape[1]
    assert A.info(path)["frames"] == A.info_bytes(data)["frames"] == n
    np.testing.assert_array_equal(A.load(path, serial=True)[0], whole)
    np.testing.assert_array_equal(A.load_bytes(data)[0], whole)
    np.testing.assert_array_equal(A.load(path, dtype="int16")[0], to_i16(whole))
    for off, dur in [(0.0, 1.0), (1.25, 0.5), (n / SR - 0.5, 1.0), (3.0, -1.0)]:
        a = int(round(off * SR))
        want = whole[:, a: a + int(dur * SR)] if dur >= 0 else whole[:, a:]
        for y in (A.load(path, offset=off, duration=dur)[0],
                  A.load_bytes(data, offset=off, duration=dur)[0],
                  A.load(path, offset=off, duration=dur, serial=True)[0]):
            np.testing.assert_array_equal(y, want, err_msg=f"window {off} {dur}")
        np.testing.assert_array_equal(A.load(path, offset=off, duration=dur, dtype="int16")[0],
                                      to_i16(want))


def syncsafe(n):
    return bytes((n >> s) & 0x7F for s in (21, 14, 7, 0))


@pytest.mark.parametrize("size", ["length", "to_the_end", "past_the_end", "largest"])
def test_mp3_id3_tag_claiming_the_whole_file_hides_no_audio(src, tmp_path, size):
    """An ID3v2 tag whose size (bytes 6-9) reaches the end of the file or beyond lies: the
    stream behind it is decoded on every path, by path and in memory, as the file with the
    true size is (FFmpeg decodes it too, but misses the Info frame and keeps the encoder delay
    and padding)."""
    good = open(src["mp3"], "rb").read()
    assert good[:3] == b"ID3"
    claim = {"length": len(good), "to_the_end": len(good) - 10,
             "past_the_end": len(good) + 5000, "largest": (1 << 28) - 1}[size]
    data = good[:6] + syncsafe(claim) + good[10:]
    path = str(tmp_path / "lying_id3.mp3")
    open(path, "wb").write(data)
    whole = A.load(path)[0]
    ref = ffmpeg_decode(src["mp3"]).T
    assert whole.shape == ref.shape and np.abs(whole - ref).max() < 1e-4
    np.testing.assert_array_equal(whole, A.load(src["mp3"])[0])
    assert_every_path_agrees(path, data, whole, SR, [(0.3, 0.5), (2.0, -1.0)])


def test_mp3_header_before_foreign_data_is_not_decoded_as_mp3(src, tmp_path):
    """A stray MPEG frame header in front of AC-3 goes to FFmpeg on every path, windows
    included; in front of junk it is an error, not noise."""
    ac3 = open(encode(src["wav"], tmp_path / "s.ac3", "-c:a", "ac3"), "rb").read()
    path = str(tmp_path / "sync_ac3.mp3")
    open(path, "wb").write(b"\xff\xfb\x90\x64" + ac3)
    whole = A.load(path)[0]
    np.testing.assert_allclose(whole, ffmpeg_decode(path).T, atol=1e-6)
    for off in (0.5, 3.0):
        w = A.load(path, offset=off, duration=0.25)[0]
        a = int(off * SR)
        # FFmpeg positions raw AC-3 windows by its timestamps, within one AC-3 frame
        errs = [np.abs(w - whole[:, a + lag: a + lag + w.shape[1]]).max()
                for lag in range(-1536, 1537)]
        assert w.shape == (2, SR // 4) and min(errs) < 1e-6
    junk = str(tmp_path / "junk.mp3")
    body = b"\xff\xfb\x90\x64" + np.random.default_rng(3).integers(0, 256, 5000, np.uint8).tobytes()
    open(junk, "wb").write(body)
    for call, msg in [(lambda: A.load(junk, offset=0.01, duration=0.02),
                       f"tavrin/dr: cannot open mp3 {junk}"),
                      (lambda: A.load_bytes(body, offset=0.01, duration=0.02),
                       "tavrin/dr: cannot decode mp3 buffer")]:
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == msg



@pytest.fixture(scope="module")
def noise_mp3s(tmp_path_factory):
    """Noise, so that every frame is full: stereo MPEG-1 written by save, and a longer mono
    MPEG-2 file at a high bit rate (2 MB in 100 s) for a megabyte of damage."""
    d = tmp_path_factory.mktemp("noise_mp3")
    rng = np.random.default_rng(11)
    out = {}
    for name, secs in [("six", 6), ("twelve", 12)]:
        out[name] = str(d / f"{name}.mp3")
        A.save(out[name], (0.3 * rng.standard_normal((2, secs * SR))).astype(np.float32), SR,
               "mp3")
    out["long"] = str(d / "long.mp3")
    ffmpeg("-f", "lavfi", "-i", "anoisesrc=r=16000:a=0.3:d=100:seed=5", "-c:a", "libmp3lame",
           "-b:a", "160k", out["long"])
    return out


@pytest.mark.parametrize("name,at,length,in_header", [
    ("six", 0.25, 4096, False), ("twelve", 0.5, 65536, False), ("long", 0.3, 1 << 20, False),
    ("long", 0.6, 4096, True)])
def test_mp3_damage_of_any_length_is_stepped_over(noise_mp3s, tmp_path, name, at, length,
                                                  in_header):
    """Random bytes over a run of frames: every path goes on to the end, keeps at least what
    FFmpeg keeps, and agrees with the others; away from the damage the samples are the
    undamaged file's, shifted by whole frames. The damage may start inside a frame header,
    leaving it valid but claiming two channels in a mono stream."""
    clean = noise_mp3s[name]
    data = bytearray(open(clean, "rb").read())
    a = int(len(data) * at)
    if in_header:  # the last byte of an MPEG-2 layer III header (mono: mode bits 11)
        a = data.index(b"\xff\xf3", a) + 3
        assert data[a] >> 6 == 3 and data[a - 3 + 720: a - 1 + 720] == b"\xff\xf3"  # 720-byte frames
    data[a: a + length] = np.random.default_rng(length).integers(0, 256, length, np.uint8).tobytes()
    if in_header:
        data[a] &= 0x3F
    data = bytes(data)
    path = str(tmp_path / "damaged.mp3")
    open(path, "wb").write(data)
    ref = ffmpeg_decode(clean).T
    ff = ffmpeg_decode(path).T
    whole, sr = A.load(path)
    whole = np.atleast_2d(whole)
    n = whole.shape[1]
    spf = 1152 if sr == SR else 576
    assert ff.shape[1] <= n < ref.shape[1] - length // 1000

    # Up to the frame the damage starts in, the undamaged decode (FFmpeg goes as far).
    bad = np.any(np.abs(whole[:, : ff.shape[1]] - ref[:, : ff.shape[1]]) > 1e-4, axis=0)
    d0 = int(np.argmax(bad))
    ff_d0 = int(np.argmax(np.any(np.abs(ff - ref[:, : ff.shape[1]]) > 1e-4, axis=0)))
    assert d0 >= ff_d0 - spf
    # After it, the undamaged decode again, whole frames later, but for a few frames at the
    # seam (the bit reservoir) and the end (the tag's padding is not trimmed from a file
    # that lost frames).
    probe = whole[:, n - 4 * spf: n - 2 * spf]
    shifts = [s for s in range(0, ref.shape[1] - n + 2 * spf, spf)
              if np.abs(ref[:, n - 4 * spf + s: n - 2 * spf + s] - probe).max() < 1e-4]
    assert len(shifts) == 1
    s = shifts[0]
    assert s <= ref.shape[1] - ff.shape[1] + spf  # no frame lost that FFmpeg keeps
    e = min(n, ref.shape[1] - s) - spf
    np.testing.assert_allclose(whole[:, d0 + 6 * spf: e], ref[:, d0 + 6 * spf + s: e + s],
                               atol=1e-4, rtol=0)

    # Every path gives the whole decode; windows across the damage, behind it and to the end
    # are its slices.
    assert_every_path_agrees(path, data, whole, sr, [
        ((d0 - sr // 4) / sr, 1.0), ((d0 + sr) / sr, 0.5), ((d0 + sr // 2) / sr, -1.0)])


def tag_frames(data):
    """The frame count that the Xing/Info frame at the start states."""
    at = max(data.find(b"Info", 0, 200), data.find(b"Xing", 0, 200))
    assert at > 0 and data[at + 7] & 1
    return int.from_bytes(data[at + 8: at + 12], "big")


def assert_every_path_agrees(path, data, whole, sr, windows):
    """info, serial, load_bytes, int16 and AudioStream give the whole decode; windows of load
    (the mapped window path), load_bytes, serial, int16 and AudioStream seeks are its slices
    (to 1e-6: libmpg123 rounds one-channel output a little differently after a seek)."""
    n = whole.shape[1]
    for i in (A.info(path), A.info_bytes(data)):
        assert (i["frames"], i["channels"], i["samplerate"]) == (n, whole.shape[0], sr)
    for y in (A.load(path, serial=True)[0], A.load_bytes(data)[0],
              A.AudioStream(path).read(n + 1000)):
        np.testing.assert_array_equal(np.atleast_2d(y), whole)
    np.testing.assert_array_equal(np.atleast_2d(A.load(path, dtype="int16")[0]), to_i16(whole))
    s = A.AudioStream(path)
    for off, dur in windows:
        b = int(round(off * sr))
        want = whole[:, b: b + int(dur * sr)] if dur >= 0 else whole[:, b:]
        assert s.seek(b)
        for y in (A.load(path, offset=off, duration=dur)[0],
                  A.load_bytes(data, offset=off, duration=dur)[0],
                  A.load(path, offset=off, duration=dur, serial=True)[0],
                  s.read(want.shape[1])):
            np.testing.assert_allclose(np.atleast_2d(y), want, atol=1e-6, rtol=0,
                                       err_msg=f"window {off} {dur}")
        y = np.atleast_2d(A.load(path, offset=off, duration=dur, dtype="int16")[0])
        assert y.shape == want.shape
        assert np.abs(y.astype(np.int32) - to_i16(want)).max() <= 1


def assert_mode_reference(y, path, runs):
    """y agrees with FFmpeg's decode, where `runs` gives the frames and channel count of each
    stretch of one mode. FFmpeg's own channel mixes scale by 1/sqrt(2), so each stretch comes
    from the decode in its own channel count: two mixed as (L + R) * 0.5, one copied to both.
    Where the channel count changes libmpg123 clears its synthesis filter, FFmpeg carries it
    on: the first 15 * 32 samples after such a change may differ by what the filter held."""
    ff = {c: ffmpeg_decode(path, channels=c).T for c in (1, 2)}
    ref, at, last = [], 0, runs[0][1]
    loose = np.zeros(y.shape[1], bool)
    for frames, ch in runs:
        r = ff[ch][:, at: at + frames]
        ref.append(r if ch == y.shape[0] else r.mean(0, keepdims=True) if ch == 2
                   else np.repeat(r, 2, 0))
        loose[at: at + 480] = ch != last
        at, last = at + frames, ch
    assert at == ff[1].shape[1] == ff[2].shape[1] == y.shape[1]
    ref = np.concatenate(ref, 1)
    np.testing.assert_allclose(y[:, ~loose], ref[:, ~loose], atol=1e-5, rtol=0)
    np.testing.assert_allclose(y[:, loose], ref[:, loose], atol=1e-3, rtol=0)


@pytest.fixture(scope="module")
def saved_mono_stereo(tmp_path_factory):
    """Two seconds of a mono and of a stereo tone saved as MP3: an ID3v2 tag, a LAME Info
    frame, then the audio frames."""
    d = tmp_path_factory.mktemp("mp3_saved_modes")
    t = np.arange(2 * SR) / SR
    out = {}
    for name, x in [("mono", 0.5 * np.sin(2 * np.pi * 440 * t)),
                    ("stereo", np.stack([0.4 * np.sin(2 * np.pi * 330 * t),
                                         0.3 * np.sin(2 * np.pi * 550 * t + 1)]))]:
        A.save(str(d / f"{name}.mp3"), x.astype(np.float32), SR, "mp3")
        out[name] = open(d / f"{name}.mp3", "rb").read()
    return out


@pytest.mark.parametrize("first,second", [("mono", "stereo"), ("stereo", "mono")])
def test_mp3_files_of_two_channel_modes_joined_decode_to_the_end(saved_mono_stereo, tmp_path,
                                                                  first, second):
    """A mono and a stereo MP3 joined byte for byte are one stream whose channel mode changes:
    it decodes to its end in the first file's channel count, on every path. Its length is
    that of two files of one mode joined: the delay (576 + 529) trimmed from the start, the
    first file's padding kept (its tag's count is not the stream's), and the second file's
    Info frame left out as the tag it is (it once came out as 1152 frames of silence, which
    put the second file 26 ms late): FFmpeg's decode, frame for frame."""
    a, b = saved_mono_stereo[first], saved_mono_stereo[second]
    path, same = str(tmp_path / "joined.mp3"), str(tmp_path / "same.mp3")
    open(path, "wb").write(a + b)
    open(same, "wb").write(a + a)
    whole, sr = A.load(path)
    whole = np.atleast_2d(whole)
    ch = 1 if first == "mono" else 2
    n = whole.shape[1]
    assert sr == SR and whole.shape[0] == ch and n == A.info(same)["frames"]
    end = tag_frames(a) * 1152 - 576 - 529  # the first file's last frame
    assert_mode_reference(whole, path, [(end, ch), (n - end, 3 - ch)])
    assert_every_path_agrees(path, a + b, whole, sr,
                             [(0.5, 1.0), (1.9, 0.5), (2.05, -1.0), (3.5, 1.0)])


def cbr_frames(data, kbps):
    """Where the frames of a tagless constant-bit-rate MPEG-1 layer III stream start."""
    at, out = 0, []
    while at < len(data):
        assert data[at: at + 2] == b"\xff\xfb"
        out.append(at)
        at += 144 * kbps * 1000 // SR + (data[at + 2] >> 1 & 1)
    assert at == len(data)
    return out


@pytest.fixture(scope="module")
def mode_parts(tmp_path_factory):
    """Tagless 128 kbit/s MP3 parts, one channel mode each: mono (about ten frames), stereo with
    its second half rewritten as dual channel (which decodes the same), joint stereo, mono."""
    d = tmp_path_factory.mktemp("mp3_mode_parts")
    plain = ["-c:a", "libmp3lame", "-b:a", "128k", "-write_xing", "0", "-id3v2_version", "0"]
    parts = {}
    for name, src, args in [
            ("mono", "sine=f=440:r=44100:d=0.25", ["-ac", "1"]),
            ("stereo", "aevalsrc=0.4*sin(2*PI*330*t)|0.3*sin(2*PI*550*t):s=44100:d=1.5",
             ["-joint_stereo", "0"]),
            ("joint", "aevalsrc=0.3*sin(2*PI*660*t)|0.4*sin(2*PI*220*t):s=44100:d=1",
             ["-joint_stereo", "1"]),
            ("mono2", "sine=f=220:r=44100:d=0.5", ["-ac", "1"])]:
        out = d / f"{name}.mp3"
        ffmpeg("-f", "lavfi", "-i", src, *args, *plain, out)
        parts[name] = bytearray(open(out, "rb").read())
    at = cbr_frames(parts["stereo"], 128)
    for p in at[len(at) // 2:]:
        parts["stereo"][p + 3] = parts["stereo"][p + 3] & 0x3F | 0x80
    return {k: bytes(v) for k, v in parts.items()}


@pytest.mark.parametrize("order", [("mono", "stereo", "joint", "mono2"),
                                   ("stereo", "mono", "joint", "mono2")])
def test_mp3_whose_channel_mode_changes_decodes_to_the_end(mode_parts, tmp_path, order):
    """A stream that goes from mono to stereo, dual channel, joint stereo and back (as some
    conformance streams do) decodes every frame, as FFmpeg does, in the channel count of its
    first frame, on every path: frame for frame FFmpeg's samples, two channels mixed as
    (L + R) * 0.5 or one copied to both."""
    data = b"".join(mode_parts[k] for k in order)
    path = str(tmp_path / "modes.mp3")
    open(path, "wb").write(data)
    whole, sr = A.load(path)
    whole = np.atleast_2d(whole)
    ch = 1 if order[0] == "mono" else 2
    assert sr == SR and whole.shape[0] == ch
    assert_mode_reference(whole, path, [(len(cbr_frames(mode_parts[k], 128)) * 1152,
                                         1 if k.startswith("mono") else 2) for k in order])
    assert_every_path_agrees(path, data, whole, sr,
                             [(0.1, 0.5), (1.5, 0.6), (2.7, -1.0), (1.0, 1.0)])


def cut_before_frame(data, sync, frames, keep):
    """The bytes before frame `keep` (frame 0: the Info frame) of an MP3 of `frames` frames,
    found by their sync words."""
    at = [m.start() for m in re.finditer(re.escape(sync), data)]
    assert len(at) == frames
    return data[: at[keep]]


@pytest.mark.parametrize("name,sr,ch,keep,want", [
    # save of one sample writes the Info frame and three frames; cut after the first one:
    # at 8000 Hz (576 samples a frame) it holds only the encoder and decoder delay (576 +
    # 529); the tag's 47 samples lay in the frames cut away. FFmpeg cannot open it either.
    ("cut.mp3", 8000, 2, 2, None),
    ("cut.bin", 8000, 1, 2, None),
    # at 44100 Hz (1152 a frame), 1152 - 576 - 529 = 47 samples survive the delay
    ("short.mp3", SR, 2, 2, 47),
    # save of no samples: one Info frame whose tag states no frames
    ("empty.mp3", SR, 2, None, 0),
    ("empty.bin", 8000, 1, None, 0),
])
def test_mp3_with_no_audio_fails_and_of_no_frames_is_empty_on_every_path(tmp_path, name, sr, ch,
                                                                         keep, want):
    """An MP3 from which nothing can be decoded raises the same error by path and in memory,
    whatever its name; one whose tag states no frames is empty on every path."""
    path = str(tmp_path / name)
    saved = str(tmp_path / "saved.mp3")
    A.save(saved, np.full((ch, 0 if keep is None else 1), 0.1, np.float32), sr, "mp3")
    data = open(saved, "rb").read()
    if keep is None:
        assert tag_frames(data) == 0
    else:
        data = cut_before_frame(data, b"\xff\xe3" if sr == 8000 else b"\xff\xfb",
                                4 if sr == 8000 else 3, keep)
    open(path, "wb").write(data)
    calls = [("load", lambda: A.load(path)[0]),
             ("serial", lambda: A.load(path, serial=True)[0]),
             ("window", lambda: A.load(path, offset=0.0, duration=1.0)[0]),
             ("int16", lambda: A.load(path, dtype="int16")[0]),
             ("bytes", lambda: A.load_bytes(data)[0]),
             ("stream", lambda: A.AudioStream(path).read(10000))]
    if want is None:
        opened = f"tavrin/dr: cannot open mp3 {path}"
        msgs = [opened] * 4 + ["tavrin/dr: cannot decode mp3 buffer",
                               f"tavrin/stream: cannot open {path}", opened,
                               "tavrin: cannot read buffer info"]
        calls += [("info", lambda: A.info(path)), ("info_bytes", lambda: A.info_bytes(data))]
        for (what, call), msg in zip(calls, msgs, strict=True):
            with pytest.raises(RuntimeError) as e:
                call()
            assert str(e.value) == msg, what
        return
    assert A.info(path)["frames"] == A.info_bytes(data)["frames"] == want
    whole = A.load(path)[0]
    assert whole.shape == ((ch, want) if ch > 1 else (want,))
    for what, call in calls[1:]:
        y = call()
        np.testing.assert_array_equal(y, to_i16(whole) if what == "int16" else whole, what)


def damaged_wav(path, patch, rf64=False, ds64=None):
    """A short ffmpeg WAV (RF64 when asked) with `patch` written over its INFO list from the
    list type on (a bare damaged INFO chunk added instead when None), and its ds64 chunk
    declaring `ds64` bytes when given."""
    ffmpeg("-f", "lavfi", "-i", "sine=d=0.1", "-c:a", "pcm_s16le",
           *(["-rf64", "always"] if rf64 else []), "-f", "wav", path)
    b = bytearray(open(path, "rb").read())
    assert b[:4] == (b"RF64" if rf64 else b"RIFF")
    if patch is None:  # a bare INFO chunk (no LIST) holding a sub-chunk of length -8
        at = b.find(b"data")
        b[at:at] = b"INFO\x10\x00\x00\x00zzzz\xf8\xff\xff\xff" + bytes(8)
        b[4:8] = (len(b) - 8).to_bytes(4, "little")
        open(path, "wb").write(b)
        return
    if ds64 is not None:
        assert b[12:20] == b"ds64\x1c\x00\x00\x00"
        b[16:20] = ds64.to_bytes(4, "little")
    at = b.find(b"LIST")
    assert at > 0 and b[at + 8: at + 12] == b"INFO"
    b[at + 8: at + 8 + len(patch)] = patch
    open(path, "wb").write(b)


# LIST type, then the first sub-chunk's id and length as they replace the INFO list's; the
# container (RIFF or RF64); the length the RF64 ds64 chunk declares (libsndfile reads its 28
# bytes and goes on from there whatever it declares).
@pytest.mark.parametrize("patch, rf64, ds64", [
    (b"WNFO\xf8\xff\xff\xff", False, None),  # unknown type, binary sub-chunk id
    (b"adtlzzzz\xf8\xff\xff\xff", False, None),  # a type libsndfile parses, a length of -8
    (b"INFOIKEY\xf8\xff\xff\xff", False, None),
    (b"INFOsmpl\x00\x00\x00\x00smpl\xf0\xff\xff\xff", False, None),  # back to the first
    (b"INFOIKEY\xf8\xff\xff\xff", True, None),
    (b"INFOIKEY\xf8\xff\xff\xff", True, 60),
    (None, False, None),  # a bare INFO chunk, parsed like an INFO list
    # a text sub-chunk of length 0xffffffff, whose even padding wraps to 0 in libsndfile: the
    # next sub-chunk is read right after its length
    (b"INFOIENG\xff\xff\xff\xffIKEY\xf8\xff\xff\xff", False, None),
    (b"INFOIENG\xff\xff\xff\xffIKEY\xf8\xff\xff\xff", True, 42),
    # a sub-chunk that starts inside the list and whose length lies past the list's end: its
    # header is read all the same
    (b"INFOIENG\xff\xff\xff\xffIKEY\x00\x00\x00\x00IKEY\xf8\xff\xff\xff", False, None),
    (b"INFOIENG\xff\xff\xff\xffIKEY\x00\x00\x00\x00IKEY\xf8\xff\xff\xff", True, None),
])
def test_wav_with_damaged_list_chunk_fails_instead_of_hanging(tmp_path, patch, rf64, ds64):
    """Damaged LIST chunks (a binary sub-chunk id in a list of unknown type, a sub-chunk length
    of 2 GiB or more, which libsndfile takes as a jump backwards) send libsndfile's header
    parser into an endless loop; the loaders refuse them instead."""
    wav = str(tmp_path / "list.wav")
    damaged_wav(wav, patch, rf64, ds64)
    code = textwrap.dedent(f"""
        from tavrin import _audio as A
        data = open({wav!r}, "rb").read()
        for call in (lambda: A.load_bytes(data), lambda: A.load({wav!r}),
                     lambda: A.info({wav!r}), lambda: A.load({wav!r}, dtype="int16")):
            try:
                call()
                print("loaded")
            except RuntimeError as e:
                print(str(e).split(":")[0])
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=60)
    assert out.stdout.split() == ["tavrin/dr"] * 4


# Damaged lengths libsndfile survives: in a text chunk it bounds itself, in a list of a type
# it skips whole, and in an RF64 ds64 chunk it reads its fixed 28 bytes.
@pytest.mark.parametrize("patch, rf64, ds64", [
    (b"INFOISFT\xf8\xff\xff\xff", False, None),
    (b"INFOISFT\xff\xff\xff\xff", True, 42),  # the text after it read as the next sub-chunk
    (b"WNFOsmpl\x00\x00\x00\x00smpl\xf0\xff\xff\xff", False, None),
    (b"INFO", True, 60),
])
def test_wav_with_damaged_lengths_libsndfile_survives_still_loads(tmp_path, patch, rf64, ds64):
    plain, wav = str(tmp_path / "plain.wav"), str(tmp_path / "isft.wav")
    damaged_wav(plain, b"INFO")
    ref, _ = A.load(plain)
    damaged_wav(wav, patch, rf64, ds64)
    np.testing.assert_array_equal(A.load(wav)[0], ref)


# MP3 encodings whose bit reservoir reaches far back: VBR and low-rate MPEG-2 frames hold a few
# bytes of main data each, so 255 bytes of reservoir span up to dozens of frames; MPEG-1 and
# MPEG-2.5 for comparison. (name, rate, channels, encoder arguments)
RESERVOIR_MP3S = [
    ("q7_22050_mono", 22050, 1, ["-q:a", "7"]),
    ("q7_16000_mono", 16000, 1, ["-q:a", "7"]),
    ("q4_24000_stereo", 24000, 2, ["-q:a", "4"]),
    ("q9_24000_stereo", 24000, 2, ["-q:a", "9"]),
    ("cbr8_16000_mono", 16000, 1, ["-b:a", "8k"]),
    ("cbr8_24000_stereo", 24000, 2, ["-b:a", "8k"]),
    ("abr24_22050_stereo", 22050, 2, ["-abr", "1", "-b:a", "24k"]),
    ("q9_44100_stereo", 44100, 2, ["-q:a", "9"]),
    ("cbr32_32000_mono", 32000, 1, ["-b:a", "32k"]),
    ("q7_11025_mono", 11025, 1, ["-q:a", "7"]),
    ("cbr8_8000_stereo", 8000, 2, ["-b:a", "8k"]),
]


@pytest.fixture(scope="module")
def reservoir_mp3s(tmp_path_factory):
    """RESERVOIR_MP3S of 8 s of gliding tones that fall silent now and then (where the encoder
    writes its smallest frames and fills the reservoir)."""
    d = tmp_path_factory.mktemp("reservoir_mp3")
    out = {}
    for name, sr, ch, args in RESERVOIR_MP3S:
        tone = "(0.4*sin(2*PI*(110*t+40*t*t))+0.1*sin(2*PI*337*t))*gt(mod(t\\,1.7)\\,0.4)"
        other = "0.3*sin(2*PI*(520*t-20*t*t))*gt(mod(t\\,1.3)\\,0.3)"
        expr = tone if ch == 1 else f"{tone}|{other}"
        out[name] = str(d / f"{name}.mp3")
        ffmpeg("-f", "lavfi", "-i", f"aevalsrc={expr}:s={sr}:d=8", "-c:a", "libmp3lame", *args,
               out[name])
    return out


@pytest.mark.parametrize("name,sr,ch", [c[:3] for c in RESERVOIR_MP3S])
def test_mp3_windows_and_seeks_refill_the_whole_bit_reservoir(reservoir_mp3s, name, sr, ch):
    """Windows of load and load_bytes and AudioStream seeks at random places are slices of the
    whole decode, however far back the frames' bit reservoir reaches."""
    path = reservoir_mp3s[name]
    data = open(path, "rb").read()
    whole, got_sr = A.load(path)
    whole = np.atleast_2d(whole)
    n = whole.shape[1]
    assert (got_sr, whole.shape[0]) == (sr, ch)
    assert n == ffmpeg_decode(path).shape[0]
    rng = np.random.default_rng(sr + ch)
    s = A.AudioStream(path)
    for b, count in zip(rng.integers(1, n - 4000, 30), rng.integers(1, 4000, 30)):
        b, count = int(b), int(count)
        want = whole[:, b: b + count]
        assert s.seek(b)
        ys = {"load": A.load(path, offset=b / sr, duration=count / sr)[0],
              "bytes": A.load_bytes(data, offset=b / sr, duration=count / sr)[0],
              "stream": s.read(count)}
        for what, y in ys.items():
            np.testing.assert_allclose(np.atleast_2d(y), want, atol=1e-6, rtol=0,
                                       err_msg=f"{what} at {b}")
    assert_every_path_agrees(path, data, whole, sr, [(0.913, 1.0), (3.3137, -1.0)])


def test_long_mp3_window_split_over_threads_refills_the_bit_reservoir(tmp_path):
    """A window long enough to be decoded in slices by several threads (each slice seeks) of a
    VBR MPEG-2 file is the slice of the whole decode."""
    path = str(tmp_path / "long_lsf.mp3")
    expr = "(0.4*sin(2*PI*(110*t+4*t*t))+0.1*sin(2*PI*337*t))*gt(mod(t\\,1.1)\\,0.3)"
    ffmpeg("-f", "lavfi", "-i", f"aevalsrc={expr}:s=22050:d=40", "-c:a", "libmp3lame", "-q:a",
           "7", path)
    whole, sr = A.load(path)
    for off, dur in [(1.3, 31.0), (2.71, -1.0)]:
        b = int(round(off * sr))
        want = whole[b: b + int(dur * sr)] if dur >= 0 else whole[b:]
        assert want.shape[0] >= 524288
        for y in (A.load(path, offset=off, duration=dur)[0],
                  A.load_bytes(open(path, "rb").read(), offset=off, duration=dur)[0]):
            np.testing.assert_allclose(y, want, atol=1e-6, rtol=0, err_msg=f"window {off}")


def stream_all(s, block=20000):
    parts = [np.atleast_2d(s.read(block))]
    while parts[-1].shape[1]:
        parts.append(np.atleast_2d(s.read(block)))
    return np.concatenate(parts, 1)


def pipe_load(path, **kw):
    """load of /dev/stdin holding the file's bytes, in a child process."""
    code = ("import sys, numpy as np\nfrom tavrin import _audio as A\n"
            f"y, sr = A.load('/dev/stdin', **{kw!r})\nnp.save(sys.stdout.buffer, np.atleast_2d(y))\n")
    with open(path, "rb") as f:
        out = subprocess.run([sys.executable, "-c", code], stdin=f, capture_output=True,
                             check=True, timeout=120)
    import io
    return np.load(io.BytesIO(out.stdout))


def ogg_link(path, freq, secs, sr, ch, codec="libvorbis"):
    ffmpeg("-f", "lavfi", "-i", f"aevalsrc=0.2*sin(2*PI*{freq}*t):s={sr}:d={secs}", "-ac", ch,
           "-c:a", codec, "-f", "ogg", path)
    return open(path, "rb").read()


# Two links joined; the second may change the channel count or the rate. Every path keeps the
# first link's format (a later link is mixed or resampled to it, as the ffmpeg command does,
# down to the resampler's delay that follows the last frame).
@pytest.mark.parametrize("second", [(44100, 1), (44100, 2), (48000, 1), (22050, 1)])
def test_ogg_chain_every_link_in_order_on_every_path(tmp_path, second):
    sr2, ch2 = second
    p = tmp_path / "chain.ogg"
    p.write_bytes(ogg_link(tmp_path / "a.ogg", 440, 1, 44100, 1) +
                  ogg_link(tmp_path / "b.ogg", 660, 0.5, sr2, ch2))
    path, data = str(p), p.read_bytes()
    ref, sr = A.load(path)
    ref = np.atleast_2d(ref)
    assert sr == 44100 and ref.shape[0] == 1
    ff = ffmpeg_decode(path).T
    assert ref.shape == ff.shape and np.abs(ref - ff).max() < 1e-6
    assert A.info(path)["frames"] == 0 and A.info_bytes(data)["frames"] == 0  # not stated
    s = A.AudioStream(path)
    assert s.length == -1
    whole = {"threads=1": A.load(path, threads=1)[0], "threads=8": A.load(path, threads=8)[0],
             "serial": A.load(path, serial=True)[0], "load_bytes": A.load_bytes(data)[0],
             "AudioStream": stream_all(s), "pipe": pipe_load(path)}
    for key, y in whole.items():
        y = np.atleast_2d(y)
        assert y.shape == ref.shape and np.abs(y - ref).max() < 1e-6, key
    # A window across the links, and seeks on either side of the join, are slices.
    b, n = int(0.8 * sr), int(0.5 * sr)
    want = ref[:, b:b + n]
    for key, y in {"load": A.load(path, offset=0.8, duration=0.5)[0],
                   "load_bytes": A.load_bytes(data, offset=0.8, duration=0.5)[0],
                   "pipe": pipe_load(path, offset=0.8, duration=0.5)}.items():
        y = np.atleast_2d(y)
        assert y.shape == want.shape and np.abs(y - want).max() < 1e-6, key
    s = A.AudioStream(path)
    for at in (50000, 100, b):
        assert s.seek(at)
        y = np.atleast_2d(s.read(n))
        assert y.shape == ref[:, at:at + n].shape and np.abs(y - ref[:, at:at + n]).max() < 1e-6


# A link resampled in the middle of a chain: what the resampler holds after its last frame
# goes out before the next link, on every path. (The ffmpeg command drops it where its filter
# is rebuilt for the next link; everything else is its decode.)
def test_ogg_chain_resampled_link_loses_nothing_at_the_join(tmp_path):
    a = ogg_link(tmp_path / "a.ogg", 440, 1, 44100, 1)
    p = tmp_path / "chain.ogg"
    p.write_bytes(a + ogg_link(tmp_path / "b.ogg", 660, 0.5, 22050, 1) + a)
    path, data = str(p), p.read_bytes()
    ref = np.atleast_2d(A.load(path)[0])
    ff = ffmpeg_decode(path).T
    held = ref.shape[1] - ff.shape[1]
    assert 0 < held <= 64
    join = int(np.nonzero(ref[0, :ff.shape[1]] != ff[0])[0][0])
    assert abs(join - int(1.5 * 44100)) < 2048  # where the second link ends
    assert np.abs(ref[:, :join] - ff[:, :join]).max() < 1e-6
    assert np.abs(ref[:, join + held:] - ff[:, join:]).max() < 1e-6
    # The held samples carry the tone on up to the join.
    assert np.abs(ref[0, join - held:join]).max() > 0.01 and np.abs(ref[0, join:join + held]).max() > 0.01
    whole = {"serial": A.load(path, serial=True)[0], "load_bytes": A.load_bytes(data)[0],
             "AudioStream": stream_all(A.AudioStream(path)), "pipe": pipe_load(path),
             "window": A.load(path, offset=(join - 1000) / 44100, duration=2000 / 44100)[0]}
    for key, y in whole.items():
        want = ref[:, join - 1000:join + 1000] if key == "window" else ref
        y = np.atleast_2d(y)
        assert y.shape == want.shape and np.abs(y - want).max() < 1e-6, key
    s = A.AudioStream(path)
    assert s.seek(join - 10)
    assert np.abs(np.atleast_2d(s.read(100)) - ref[:, join - 10:join + 90]).max() < 1e-6


# A long input is not read through to tell a chain: its first pages, the first page past each
# of several places and its last pages are. A second link shows there by a serial number that
# the first link did not begin, or by granule positions that start again (a link that shares
# its stream's serial number, the file joined with itself).
@pytest.mark.parametrize("join", ["new_serial", "self_after_stray_byte", "short_same_serial",
                                  "single"])
def test_ogg_chain_told_in_a_long_file(tmp_path, join):
    import ogg_pages
    ffmpeg("-f", "lavfi", "-i", "anoisesrc=d=150:c=pink:r=44100:a=0.2:seed=1", "-ac", "2",
           "-c:a", "libvorbis", "-q:a", "4", tmp_path / "long.ogg")
    long = (tmp_path / "long.ogg").read_bytes()
    assert len(long) > 1 << 20  # past what is read page by page
    short = ogg_link(tmp_path / "s.ogg", 660, 0.5, 44100, 2)
    serial = ogg_pages.read_pages(long)[0][2]
    data = {"new_serial": long + short, "self_after_stray_byte": long + b"\0" + long,
            "short_same_serial": long + ogg_pages.with_serial(short, serial),
            "single": long}[join]
    p = tmp_path / "j.ogg"
    p.write_bytes(data)
    path = str(p)
    ref = np.atleast_2d(A.load(path)[0])
    ff = ffmpeg_decode(path).T
    assert ref.shape == ff.shape and np.abs(ref - ff).max() < 1e-6
    n = ref.shape[1]
    if join == "single":
        assert A.info(path)["frames"] == n and A.AudioStream(path).length == n
    else:
        assert A.info(path)["frames"] == 0 and A.info_bytes(data)["frames"] == 0
        assert A.AudioStream(path).length == -1
    # A window across the join, and a seek past it, are slices of the whole decode.
    b = 150 * 44100 - 2000
    y = np.atleast_2d(A.load(path, offset=b / 44100, duration=0.1)[0])
    assert y.shape == ref[:, b:b + 4410].shape and np.abs(y - ref[:, b:b + 4410]).max() < 1e-6
    s = A.AudioStream(path)
    at = n - 10000
    assert s.seek(at)
    y = np.atleast_2d(s.read(5000))
    assert np.abs(y - ref[:, at:at + 5000]).max() < 1e-6


def set_byte(data, at, value):
    b = bytearray(data)
    b[at] = value
    return bytes(b)


NOISY = "0.5*sin(2*PI*440*t)+0.01*(random(0)-0.5)|0.4*sin(2*PI*660*t)+0.01*(random(1)-0.5)"


# Damaged input decodes alike at every thread count: FFmpeg's frame threads report a damaged
# packet's error late (while draining, or by refusing the next packet for a while), and
# cannot take a packet in parts (a FLAC header inside a packet where files are joined).
@pytest.mark.parametrize("name", ["flac.mka", "alac.m4a", "junk_joined.flac"])
def test_damaged_input_one_answer_at_any_thread_count(tmp_path, name):
    src = tmp_path / ("src." + name.split(".")[1])
    ffmpeg("-f", "lavfi", "-i", f"aevalsrc={NOISY}:s=44100:d=1", "-c:a", name.split(".")[0]
           .replace("junk_joined", "flac"), src)
    data = src.read_bytes()
    # The ffmpeg command leaves the damaged frame out; it is silence of its length here.
    if name == "flac.mka":
        data = set_byte(data, 123580, 0xFF)
        want, lost = 44100, 4608
    elif name == "alac.m4a":
        data = set_byte(data, 128748, data[128748] ^ 0xFF)
        want, lost = 44100, 4096
    else:
        data = bytes(range(1, 45)) + data + data  # junk, then the file twice
        want = 2 * 44100
    p = tmp_path / name
    p.write_bytes(data)
    path = str(p)
    if name != "junk_joined.flac":
        assert ffmpeg_decode(path).shape[0] == want - lost
    ref = np.atleast_2d(A.load(path, serial=True)[0])
    assert ref.shape == (2, want)
    if name == "junk_joined.flac":
        one = np.atleast_2d(A.load(str(src))[0])
        assert np.abs(ref - np.concatenate([one, one], 1)).max() == 0
    got = {f"threads={t}": A.load(path, threads=t)[0] for t in (0, 1, 2, 8)}
    got.update({f"load_bytes threads={t}": A.load_bytes(data, threads=t)[0] for t in (0, 8)})
    got["libav threads=8"] = A.load(path, backend="libav", threads=8)[0]
    got["AudioStream"] = stream_all(A.AudioStream(path))
    for key, y in got.items():
        y = np.atleast_2d(y)
        assert y.shape == ref.shape and np.abs(y - ref).max() == 0, key


# An Opus MKA with its Tracks element twice and the segment's size as it was: the first
# cluster overruns the segment, so nothing decodes from the start (the ffmpeg command decodes
# nothing either), while the index leads a seek to audio. Windows raise as the whole does.
def test_mka_with_tracks_twice_raises_on_every_path_and_window(tmp_path):
    ffmpeg("-f", "lavfi", "-i", "aevalsrc=0.4*sin(2*PI*440*t):s=48000:d=2", "-c:a", "libopus",
           tmp_path / "o.mka")
    mka = (tmp_path / "o.mka").read_bytes()
    tracks = next(i for i in range(len(mka)) if mka.startswith(bytes.fromhex("1654AE6B"), i)
                  and not mka[:i].endswith(bytes.fromhex("53AB84")))  # not the SeekHead's
    width = 9 - mka[tracks + 4].bit_length()
    end = tracks + 4 + width + (int.from_bytes(mka[tracks + 4:tracks + 4 + width], "big")
                                & ((1 << 7 * width) - 1))
    data = mka[:end] + mka[tracks:end] + mka[end:]
    p = tmp_path / "twice.mka"
    p.write_bytes(data)
    path = str(p)
    assert ffmpeg_decode(path, channels=1).shape[0] == 0
    calls = [lambda: A.load(path), lambda: A.info(path), lambda: A.AudioStream(path),
             lambda: A.load(path, offset=0.3, duration=0.4),
             lambda: A.load(path, offset=0.3, duration=0.4, serial=True),
             lambda: A.load_bytes(data, offset=0.3, duration=0.4)]
    for call in calls:
        with pytest.raises(RuntimeError, match="no audio decoded|cannot open"):
            call()
@pytest.fixture(scope="module")
def rate_flac(tmp_path_factory):
    """FLAC streams whose frames change their sample rate, each with the samples before the
    change and where it is: two ffmpeg files joined end to end (44.1 kHz, then 22.05 kHz);
    the second one's frames spliced behind the first's in one stream, its STREAMINFO stating
    their sum; four files at 32, 24, 16 and 48 kHz joined (the layout of the conformance
    file "changing samplerate")."""
    d = tmp_path_factory.mktemp("rate_flac")

    def part(sr, secs, seed):
        pcm = tone_pcm(int(secs * sr), 2, sr, amp=0.4, seed=seed)
        wav = write_wav16(d / f"{sr}_{seed}.wav", pcm, sr)
        return open(encode(wav, d / f"{sr}_{seed}.flac", "-c:a", "flac"), "rb").read(), pcm.T / np.float32(32768)

    (a, pa), (b, _) = part(SR, 3.3, 1), part(22050, 2, 2)
    spliced = flac_header(a, total=pa.shape[1] + 2 * 22050) + b[flac_audio_start(b):]
    four = [part(sr, 1.5, 3 + k) for k, sr in enumerate((32000, 24000, 16000, 48000))]
    return {"joined": (a + b, pa, SR, 22050), "spliced": (spliced, pa, SR, 22050),
            "four_rates": (b"".join(p for p, _ in four), four[0][1], 32000, 24000)}


@pytest.mark.parametrize("case", ["joined", "spliced", "four_rates"])
@pytest.mark.parametrize("call", ["load", "serial", "int16", "bytes", "window", "stream",
                                  "info", "info_bytes", "libav", "overlapped"])
def test_flac_sample_rate_change_names_the_frame(rate_flac, tmp_path, case, call):
    """No rate is played at another, so every decode that reaches a frame at another rate
    than the first frame's raises, naming where it starts, as a change between multichannel
    counts does; ffmpeg's reading on at the first rate is no oracle. Before it, the frames as
    stored, in windows and after seeks."""
    data, first, sr, to = rate_flac[case]
    path = str(tmp_path / "r.flac")
    open(path, "wb").write(data)
    n = first.shape[1]
    where = "flac buffer" if call in ("bytes", "info_bytes") else f"flac {path}"
    s = A.AudioStream(path)
    got = []
    with pytest.raises(RuntimeError) as e:
        change_calls(path, data, s, got, (n / sr - 0.5, 1.0), sr)[call]()
    if call in ("libav", "overlapped"):
        assert str(e.value) == f"tavrin/libav: flac changes from {sr} to {to} Hz"
    else:
        assert str(e.value) == f"tavrin/dr: {where} changes from {sr} to {to} Hz at frame {n}"
    if got:
        np.testing.assert_array_equal(np.concatenate(got, axis=1), first[:, : len(got) * 4096])
    y, rate = A.load(path, offset=0.5, duration=0.5)
    assert rate == sr
    np.testing.assert_array_equal(y, first[:, sr // 2: sr])
    assert s.seek(sr // 4) and s.read(sr // 4).shape == (2, sr // 4)


@pytest.mark.parametrize("junk", [0, 3000])
def test_flac_rate_is_the_frames_not_a_contradicting_streaminfo(src, tmp_path, junk):
    """STREAMINFO states 1 Hz where every frame header says 44100 (as ffprobe reports): the
    rate is the frames', on every path, and the samples are read."""
    b = bytearray(open(src["flac"], "rb").read())
    b[18], b[19], b[20] = 0, 0, (b[20] & 0x0F) | 0x10
    data = np.random.default_rng(2).integers(0, 256, junk, np.uint8).tobytes() + bytes(b)
    path = str(tmp_path / "one_hz.flac")
    open(path, "wb").write(data)
    want = src["pcm"].T / np.float32(32768)
    for y, sr in (A.load(path), A.load(path, serial=True), A.load_bytes(data),
                  A.load(path, backend="libav")):
        assert sr == SR
        np.testing.assert_array_equal(y, want)
    y, sr = A.load(path, offset=1.0, duration=0.5)
    assert sr == SR
    np.testing.assert_array_equal(y, want[:, SR: SR + SR // 2])
    for info in (A.info(path), A.info_bytes(data)):
        assert (info["samplerate"], info["frames"]) == (SR, FRAMES)
    s = A.AudioStream(path)
    assert s.samplerate == SR
    np.testing.assert_array_equal(s.read(FRAMES + 10), want)


def test_flac_damaged_frame_leaves_the_next_frame_intact(tmp_path):
    """One byte of the third frame zeroed: libFLAC reads the damaged frame on past its end,
    into the fourth. The search for the next frame starts again behind the damaged frame's
    start, so only the third block is silence and the fourth is ffmpeg's, bit for bit, in the
    whole decode and in every window and seek."""
    path = str(tmp_path / "c.flac")
    ffmpeg("-f", "lavfi", "-i", "aevalsrc=0.5*sin(2*PI*440*t)+0.01*(random(0)-0.5)|"
           "0.4*sin(2*PI*660*t)+0.01*(random(1)-0.5):s=44100:d=1", "-c:a", "flac", path)
    b = bytearray(open(path, "rb").read())
    b[48136] = 0
    data = bytes(b)
    open(path, "wb").write(data)
    ref = ffmpeg_decode(path).T
    y = A.load(path)[0]
    assert y.shape == ref.shape == (2, SR)
    third = slice(2 * 4608, 3 * 4608)
    assert not np.any(y[:, third])
    np.testing.assert_array_equal(np.delete(y, np.r_[third], axis=1),
                                  np.delete(ref, np.r_[third], axis=1))
    for z in (A.load(path, serial=True)[0], A.load_bytes(data)[0]):
        np.testing.assert_array_equal(z, y)
    np.testing.assert_array_equal(A.load(path, dtype="int16")[0], to_i16(y))
    s = A.AudioStream(path)
    np.testing.assert_array_equal(s.read(SR + 10), y)
    for at in (13724, 9000, 13824):
        np.testing.assert_array_equal(A.load(path, offset=at / SR, duration=0.1)[0],
                                      y[:, at: at + 4410], err_msg=f"window {at}")
        np.testing.assert_array_equal(A.load_bytes(data, offset=at / SR, duration=0.1)[0],
                                      y[:, at: at + 4410], err_msg=f"window {at}")
        assert s.seek(at)
        np.testing.assert_array_equal(s.read(5000), y[:, at: at + 5000], err_msg=f"seek {at}")
