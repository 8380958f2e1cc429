"""Damage that moves FFmpeg's packets, and files joined whose times start again.

ADTS whose framing damage breaks (a byte between frames, a frame length field that says less,
or less than a header): FFmpeg's parser cuts the packets after a seek otherwise than from the
start, so windows are held to the whole decode's frames. Files joined in one Matroska or
WavPack stream repeat their times: a frame is told from an earlier one of the same time by its
packet's byte position, at every thread count, and a seek to the start reads the first part."""
import pathlib
import struct

import numpy as np
import pytest

from tavrin import _audio as A

from load_fixtures import ffmpeg, packets

SR = 48000
DATA = pathlib.Path(__file__).parent / "data"


def lavfi(path, expr, sr, secs, *args):
    ffmpeg("-f", "lavfi", "-i", f"aevalsrc={expr}:s={sr}:d={secs}", *args, path)
    return path.read_bytes()


# --- ADTS ---------------------------------------------------------------------------------

def adts_frames(b):
    starts, i = [], 0
    while i + 7 <= len(b):
        assert b[i] == 0xFF and b[i + 1] & 0xF6 == 0xF0
        starts.append(i)
        i += frame_length(b, i)
    return starts


def frame_length(b, at):
    return (b[at + 3] & 3) << 11 | b[at + 4] << 3 | b[at + 5] >> 5


def with_length(b, at, n):
    d = bytearray(b)
    d[at + 3] = d[at + 3] & ~3 & 0xFF | n >> 11
    d[at + 4] = n >> 3 & 0xFF
    d[at + 5] = d[at + 5] & 0x1F | (n & 7) << 5
    return bytes(d)


DAMAGE = {
    "stray_byte": lambda b, at: b[:at] + b"\x00" + b[at:],
    "length_short": lambda b, at: with_length(b, at, frame_length(b, at) - 11),
    "length_below_header": lambda b, at: with_length(b, at, 3),
}


@pytest.fixture(scope="module")
def adts(tmp_path_factory):
    d = tmp_path_factory.mktemp("adts")
    b = lavfi(d / "t.aac", "0.3*sin(2*PI*440*t)|0.2*sin(2*PI*660*t)", 44100, 3,
              "-c:a", "aac", "-aac_pns", "0")
    return d, b, adts_frames(b)


@pytest.mark.parametrize("damage,frame", [(k, f) for k in sorted(DAMAGE) for f in (20, 60, 110)] +
                         [("stray_byte", 5), ("length_short", 5)])
def test_adts_windows_hold_the_whole_decodes_frames(adts, damage, frame):
    """Every window of a damaged ADTS stream (in memory and by path) has the frames of the
    slice of the whole decode: the damage before, inside or after the window."""
    d, b, starts = adts
    data = DAMAGE[damage](b, starts[frame])
    path = d / f"{damage}_{frame}.aac"
    path.write_bytes(data)
    n = A.load_bytes(data, strict=False)[0].shape[1]
    assert A.load(str(path))[0].shape[1] == n
    wrong = []
    for off in (0.1, 0.5, 1.0, 1.05, 2.0, 2.5, 2.9):
        want = max(0, n - int(round(off * 44100)))
        got = {"load_bytes": A.load_bytes(data, offset=off, strict=False)[0].shape[1],
               "load": A.load(str(path), offset=off)[0].shape[1]}
        wrong += [(off, k, v, want) for k, v in got.items() if v != want]
    assert not wrong


# --- Files joined ---------------------------------------------------------------------------

def damaged_frame(b, pos, span=16):
    d = bytearray(b)
    for i in range(pos + 40, pos + 40 + span):
        d[i] ^= 0x5A
    return bytes(d)


@pytest.fixture(scope="module")
def flac_mka(tmp_path_factory):
    d = tmp_path_factory.mktemp("mka")
    b = lavfi(d / "one.mka", "0.3*sin(2*PI*440*t)+0.1*sin(2*PI*1234*t)", SR, 0.2, "-c:a", "flac")
    return d, b


@pytest.mark.parametrize("parts", [(None, 1, None), (0, None, 2), (2, 0, None), (1, 1, 1),
                                   (None, 2, 0, None)])
def test_joined_matroska_with_damaged_frames_is_one_decode_at_every_thread_count(flac_mka, parts):
    """Copies of a FLAC Matroska file joined, a frame of some damaged (which frame of which
    part varies; None: intact): FFmpeg's whole decode is the same at every thread count, and
    no longer than the parts hold."""
    d, one = flac_mka
    pos = [int(p["pos"]) for p in packets(d / "one.mka")]
    data = b"".join(one if k is None else damaged_frame(one, pos[k]) for k in parts)
    path = d / ("j_" + "_".join(map(str, parts)) + ".mka")
    path.write_bytes(data)
    got = {t: A.load(str(path), backend="libav", threads=t)[0] for t in (1, 2, 4, 8)}
    n = {t: y.shape[-1] for t, y in got.items()}
    assert set(n.values()) == {n[1]}, n
    assert all(np.array_equal(y, got[1]) for y in got.values())
    assert 0 < n[1] <= len(parts) * 0.2 * SR


@pytest.mark.parametrize("secs", [(0.3, 0.3), (0.3, 0.5, 0.3), (0.2, 0.2)])
def test_windows_of_joined_matroska_opus_are_slices(tmp_path, secs):
    """Opus Matroska files joined: their times start again in each part, so a seek to the
    start by time may come down in a later part; windows in every part are slices of the
    whole decode, by path and in memory."""
    data = b"".join(lavfi(tmp_path / f"p{i}.mka", f"0.3*sin(2*PI*{300 + 100 * i}*t)", SR, s,
                          "-c:a", "libopus") for i, s in enumerate(secs))
    path = tmp_path / "joined.mka"
    path.write_bytes(data)
    whole = A.load(str(path))[0]
    n = whole.shape[-1]
    wrong = []
    for frac in (0.1, 0.3, 0.5, 0.7, 0.9):
        at = int(n * frac)
        want = whole[..., at:at + 2400]
        for key, y in (("load", A.load(str(path), offset=at / SR, duration=0.05)[0]),
                       ("load_bytes", A.load_bytes(data, offset=at / SR, duration=0.05)[0])):
            if y.shape != want.shape or (y.size and np.abs(y - want).max() > 1e-3):
                wrong.append((frac, key, y.shape, want.shape))
    assert not wrong


@pytest.fixture(scope="module")
def wavpack(tmp_path_factory):
    d = tmp_path_factory.mktemp("wv")
    b = lavfi(d / "w.wv", "0.3*sin(2*PI*440*t)+0.05*sin(2*PI*3000*t)", SR, 0.35,
              "-c:a", "wavpack", "-frame_size", "2048")
    starts, i = [], 0
    while (j := b.find(b"wvpk", i)) >= 0:
        starts.append(j)
        i = j + 4
    return d, b, starts


@pytest.mark.parametrize("block", [3, 4, 6, 7])
@pytest.mark.parametrize("back,samples", [(2, 0), (3, 0)])
def test_wavpack_block_dated_back_is_one_decode_at_every_thread_count(wavpack, block, back,
                                                                      samples):
    """A WavPack block whose header dates it inside an earlier block (and states no samples):
    FFmpeg's whole decode is the same at every thread count."""
    d, b, starts = wavpack
    data = bytearray(b)
    at = starts[block]
    data[at + 16:at + 24] = struct.pack("<II", (block - back) * 2048 + 32, samples)
    path = d / f"b{block}_{back}_{samples}.wv"
    path.write_bytes(bytes(data))
    got = {t: A.load(str(path), backend="libav", threads=t)[0] for t in (1, 2, 4, 8)}
    n = {t: y.shape[-1] for t, y in got.items()}
    assert set(n.values()) == {n[1]}, n
    assert all(np.array_equal(y, got[1]) for y in got.values())


# --- ADTS whose first packets FFmpeg leaves undated ------------------------------------------

@pytest.mark.parametrize("length", [300, 5, -1])
def test_adts_whose_first_frame_comes_undated_windows_and_seeks_are_slices(tmp_path, length):
    """A short ADTS stream whose first frames do not decode (only its last does): FFmpeg's
    parser dates none of its packets from the start, and dates them once a seek has put them
    in its index. The frame that decodes stands at the origin, in windows (in memory, by
    path) and after AudioStream's seeks as in the whole decode."""
    data = (DATA / "adts-undated-start.aac").read_bytes()
    path = tmp_path / "u.aac"
    path.write_bytes(data)
    whole = A.load_bytes(data, strict=False)[0]
    n = whole.shape[1]
    assert n > 0
    wrong = []
    for at in (5, 128, 400, n - 37):
        want = whole[:, at:at + length] if length >= 0 else whole[:, at:]
        dur = length / 44100 if length >= 0 else -1.0
        s = A.AudioStream(str(path))
        got = {"load_bytes": A.load_bytes(data, offset=at / 44100, duration=dur,
                                         strict=False)[0],
               "load": A.load(str(path), offset=at / 44100, duration=dur)[0],
               "seek": s.read(want.shape[1]) if s.seek(at) else None}
        wrong += [(at, k) for k, y in got.items()
                  if y is None or y.shape != want.shape or np.abs(y - want).max() > 1e-6]
    assert not wrong


@pytest.mark.parametrize("name,keep", [("adts-undated-losses-0ad6a5d2.aac", 1.0),
                                       ("adts-undated-losses-0ad6a5d2.aac", 0.75),
                                       ("adts-undated-losses-9e386efd.aac", 1.0),
                                       ("adts-undated-losses-9e386efd.aac", 0.75),
                                       ("adts-undated-losses-5f155ca6.aac", 1.0),
                                       ("adts-seek-top-refused-9fb200a8.aac", 1.0)])
def test_adts_packets_refused_between_undated_frames_stand_on_every_path(tmp_path, name, keep):
    """ADTS whose first packets FFmpeg leaves undated from the start (and dates after a seek
    to the top), with packets refused between the frames that decode: the refused packets
    stand as silence in the whole decode as in every window read after a seek, whichever
    way the input is read (its end cut off or not), the damage near or far after the
    window's start. (Past damage FFmpeg's parser may cut the packets after a seek otherwise
    than from the start: such a stream is counted from the start; a seek to the start that
    FFmpeg's index sends to the first dated packet, whose read there is refused, opens the
    input anew.)"""
    data = (DATA / name).read_bytes()
    data = data[:int(len(data) * keep)]
    path = tmp_path / name
    path.write_bytes(data)
    n = A.load_bytes(data, strict=False)[0].shape[1]
    assert A.load(str(path))[0].shape[1] == n
    wrong = []
    for at in (220, 1000, 2056, 4410, n // 2, n - 1500, n - 1):
        s = A.AudioStream(str(path))
        got = {"load_bytes": A.load_bytes(data, offset=at / 44100, strict=False)[0].shape[1],
               "load": A.load(str(path), offset=at / 44100)[0].shape[1],
               "seek": s.read(n) .shape[1] if s.seek(at) else None}
        wrong += [(at, k, v, n - at) for k, v in got.items() if v != n - at]
    assert not wrong
