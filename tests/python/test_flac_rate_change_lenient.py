"""FLAC frames of one rate and 16 bits followed by frames of another rate and 24 bits, under the
second part's STREAMINFO: FFmpeg cannot switch the bit depth, so it decodes the first part as
silence at the stated rate and raises nothing, while the native reader raises at the change
and gives the first part's frames to a window before it. A lenient load_bytes must not take
its whole decode from FFmpeg and its windows from the native reader (another rate, other
frames): the refusal stands for the whole decode, as by path, and a window before the change
is the native one on every path."""
import numpy as np
import pytest

from tavrin import _audio as A

from load_fixtures import ffmpeg, flac_audio_start, flac_frame_starts

R1, R2 = 48000, 44100


@pytest.fixture(scope="module")
def parts(tmp_path_factory):
    d = tmp_path_factory.mktemp("flac_rate_lenient")
    a, b = d / "a.flac", d / "b.flac"
    ffmpeg("-f", "lavfi", "-i", f"sine=f=440:r={R1}:d=1", "-c:a", "flac", "-frame_size", "1152", a)
    ffmpeg("-f", "lavfi", "-i", f"sine=f=330:r={R2}:d=0.5", "-af", "volume=0.5", "-sample_fmt",
           "s32", "-bits_per_raw_sample", "24", "-c:a", "flac", "-frame_size", "1152", b)
    a, b = open(a, "rb").read(), open(b, "rb").read()
    first = A.load_bytes(a)[0]
    return a, b, first


# Where the second part starts: after frame k of the first, the first part's later frames
# after it or not.
LAYOUTS = [(2, False), (20, True), (30, False), (40, True)]


def spliced(parts, k, rest):
    a, b, _ = parts
    sa, head = flac_frame_starts(a), flac_audio_start(b)
    out = b[:head] + a[sa[0]:sa[k]] + b[head:]
    return out + a[sa[k]:] if rest else out


@pytest.mark.parametrize("k,rest", LAYOUTS)
def test_a_rate_change_ffmpeg_reads_past_stands_in_lenient_load_bytes(parts, tmp_path, k, rest):
    data = spliced(parts, k, rest)
    first = parts[2]
    n = k * 1152
    path = str(tmp_path / "s.flac")
    open(path, "wb").write(data)
    # The fault's premise: FFmpeg reads on, at the stated rate.
    assert A.load(path, backend="libav")[1] == R2
    msg = f"changes from {R1} to {R2} Hz at frame {n}"
    with pytest.raises(RuntimeError) as strict:
        A.load_bytes(data)
    with pytest.raises(RuntimeError) as lenient:
        A.load_bytes(data, strict=False)
    assert str(strict.value) == str(lenient.value) == f"tavrin/dr: flac buffer {msg}"
    with pytest.raises(RuntimeError, match=msg):
        A.load(path)
    # Windows before the change: the first part's frames at its rate, on every path.
    for at, length in ((0, 300), (n // 3, n // 2), (n - 700, 700)):
        want = first[at: at + length]
        for how in ("strict", "lenient", "path"):
            kw = dict(offset=at / R1, duration=length / R1)
            y, sr = (A.load(path, **kw) if how == "path"
                     else A.load_bytes(data, strict=how == "strict", **kw))
            assert sr == R1, how
            np.testing.assert_array_equal(y, want, err_msg=f"{how} at {at}")
