"""Timestamps that jump over nothing missing are no loss: Ogg granules that jump with every page
in sequence and every checksum holding, a block time that jumps once in M4A. The decode is the
ffmpeg command's, at every thread count, and its memory stays near what the input can hold."""
import pathlib
import subprocess
import sys

import numpy as np
import pytest

from tavrin import _audio as A

from load_fixtures import ffmpeg, ffmpeg_decode

DATA = pathlib.Path(__file__).parent / "data"


def jumped(d, name, ext, codec, rate, bsf):
    src = d / f"{name}_src.{ext}"
    ffmpeg("-f", "lavfi", "-i", f"sine=f=440:r={rate}:d=3", "-ac", "1", *codec, src)
    dst = d / f"{name}.{ext}"
    ffmpeg("-i", src, "-c", "copy", "-bsf:a", bsf, dst)
    return str(dst)


CASES = {"opus_x2": ("opus", ("-c:a", "libopus"), 48000, "setts=ts=TS*2"),
         "opus_x50": ("opus", ("-c:a", "libopus"), 48000, "setts=ts=TS*50"),
         "opus_x2990": ("opus", ("-c:a", "libopus"), 48000, "setts=ts=TS*2990"),
         "vorbis_x3": ("ogg", ("-c:a", "libvorbis"), 44100, "setts=ts=TS*3"),
         "vorbis_x1000": ("ogg", ("-c:a", "libvorbis"), 44100, "setts=ts=TS*1000"),
         # one jump of 5 s after the 40th packet: the sample table states it as a long packet
         "m4a_once": ("m4a", ("-c:a", "aac", "-aac_pns", "0"), 48000,
                      "setts=ts=if(gte(N\\,40)\\,TS+240000\\,TS):dts=if(gte(N\\,40)\\,DTS+240000\\,DTS)")}


@pytest.mark.parametrize("case", list(CASES))
def test_a_jump_over_nothing_missing_is_no_silence(tmp_path, case):
    path = jumped(tmp_path, case, *CASES[case])
    ff = ffmpeg_decode(path).T
    data = open(path, "rb").read()
    for key, y in (("load", A.load(path)[0]), ("threads=1", A.load(path, threads=1)[0]),
                   ("threads=8", A.load(path, threads=8)[0]),
                   ("serial", A.load(path, serial=True)[0]),
                   ("load_bytes", A.load_bytes(data)[0]),
                   ("AudioStream", A.AudioStream(path).read(10 ** 6))):
        y = np.atleast_2d(y)
        assert y.shape == ff.shape, (key, y.shape, ff.shape)
        assert np.abs(y - ff).max() <= 1e-6, key


def test_memory_stays_with_what_the_input_can_hold(tmp_path):
    """Every page of this stream jumps 55 s: a decode that filled the jumps took about 1 GB."""
    path = str(DATA / "opus-granules-jump-55s.opus")
    # (The peak of this process alone: getrusage would report the forking parent's.)
    code = ("import sys\nfrom tavrin import _audio as A\n"
            "y, sr = A.load(sys.argv[1])\n"
            "peak = [l for l in open('/proc/self/status') if l.startswith('VmHWM:')][0]\n"
            "print(y.size, peak.split()[1])\n")
    out = subprocess.run([sys.executable, "-c", code, path], capture_output=True, text=True,
                         check=True, timeout=120)
    size, peak_kb = map(int, out.stdout.split())
    assert size == ffmpeg_decode(path).size
    assert peak_kb < 200 * 1024  # the module alone takes about 60 MB



def m4a_jumped_once(d, at, faststart, channels):
    """AAC in M4A whose sample table states packet `at` 2 s long: nothing is missing."""
    src = d / f"src{channels}.m4a"
    if not src.exists():
        ffmpeg("-f", "lavfi", "-i", "sine=f=440:r=44100:d=4", "-ac", str(channels), "-c:a", "aac",
               src)
    dst = d / f"jump{at}_{int(faststart)}_{channels}.m4a"
    bsf = f"setts=ts=if(gte(N\\,{at})\\,TS+88200\\,TS):dts=if(gte(N\\,{at})\\,DTS+88200\\,DTS)"
    ffmpeg("-i", src, "-c", "copy", "-bsf:a", bsf,
           *(("-movflags", "+faststart") if faststart else ()), dst)
    return str(dst)


@pytest.mark.parametrize("at,faststart,channels", [(5, False, 1), (20, True, 2), (60, False, 2),
                                                   (100, True, 1)])
def test_windows_after_a_jump_are_slices_of_the_whole(tmp_path, at, faststart, channels):
    """The jump places no samples in the whole decode; a window placed by the timestamps after
    it would start up to 2 s late (or hold audio where the whole decode has ended)."""
    windows_are_slices(m4a_jumped_once(tmp_path, at, faststart, channels))


def windows_are_slices(path):
    data = open(path, "rb").read()
    whole, sr = A.load(path)
    whole = np.atleast_2d(whole)
    n = whole.shape[1]
    for b, m in ((n // 10, 4410), (n // 2, 8000), (n - 3000, -1), (n * 3 // 4, -1), (n, 100)):
        want = whole[:, b:b + m] if m >= 0 else whole[:, b:]
        off, dur = b / sr, (m / sr if m >= 0 else -1.0)
        stream = A.AudioStream(path)
        assert stream.seek(b)
        for key, y in (("load", A.load(path, offset=off, duration=dur)[0]),
                       ("load_bytes", A.load_bytes(data, offset=off, duration=dur)[0]),
                       ("AudioStream", stream.read(want.shape[1] if m >= 0 else 10 ** 6))):
            y = np.atleast_2d(y)
            assert y.shape == want.shape, (key, b, m, y.shape, want.shape)
            assert y.size == 0 or np.abs(y - want).max() <= 1e-6, (key, b, m)


def m4a_jumped_and_damaged(d, at, damaged):
    """As m4a_jumped_once (22,050 Hz mono, a jump of 0.5 s), with the first `damaged` packets
    overwritten by noise: the decoder cannot tell the frame size when the file is opened."""
    src = d / "src22.m4a"
    if not src.exists():
        ffmpeg("-f", "lavfi", "-i", "sine=f=440:r=22050:d=2", "-ac", "1", "-c:a", "aac", src)
    dst = d / f"jump{at}_damaged{damaged}.m4a"
    bsf = f"setts=ts=if(gte(N\\,{at})\\,TS+11025\\,TS):dts=if(gte(N\\,{at})\\,DTS+11025\\,DTS)"
    ffmpeg("-i", src, "-c", "copy", "-bsf:a", bsf, dst)
    b = bytearray(dst.read_bytes())
    i = b.find(b"stsz")
    sizes = np.frombuffer(bytes(b[i + 16:i + 16 + 4 * damaged]), ">u4")
    i = b.find(b"stco")
    at_byte = int.from_bytes(b[i + 12:i + 16], "big")
    n = int(sizes.sum())
    b[at_byte:at_byte + n] = np.random.default_rng(at).integers(0, 256, n, np.uint8).tobytes()
    dst.write_bytes(bytes(b))
    return str(dst)


@pytest.mark.parametrize("at,damaged", [(9, 1), (20, 2), (30, 3), (12, 1)])
def test_windows_after_a_jump_with_damaged_first_packets(tmp_path, at, damaged):
    """The jump is judged from the sample table whether or not the first packets decode; when
    it was not, windows past it were placed by the timestamps and held audio after the whole
    decode's end (the demuxer drops the packets that the jump moves past the edit list)."""
    windows_are_slices(m4a_jumped_and_damaged(tmp_path, at, damaged))
