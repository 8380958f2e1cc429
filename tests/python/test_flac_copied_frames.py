"""FLAC whose frames were copied or renumbered in the middle while its end still runs on to
the length STREAMINFO states: the end check alone would trust the sample numbers as places
in the decode, so a window or a seek would land on other bytes than the whole decode has
there (a run numbered from 0 again is played on after what came before it; an intact copy of
a frame that is damaged where the decode meets it is dropped). Every window, by path and in
memory, and every seek must still be the slice of the whole decode, wherever the copy lies
in the bytes a proof of the length searches (the first 256 KiB of frames)."""
import numpy as np
import pytest

from tavrin import _audio as A

from load_fixtures import flac_frame_starts, noisy_flac, xor_frames

SR = 44100


@pytest.fixture(scope="module")
def intact(tmp_path_factory):
    d = tmp_path_factory.mktemp("flac_copied_frames")
    return open(noisy_flac(d / "i.flac", 1152, secs=2), "rb").read()


def copied(b, kind, at):
    """The bytes with frames copied in at frame `at`."""
    s = flac_frame_starts(b)
    if kind == "run_from_0":  # frames 0..5 again before frame `at`
        return b[:s[at]] + b[s[0]:s[6]] + b[s[at]:]
    if kind == "damaged_then_copy":  # frame `at` damaged, an intact copy of it three later
        d = xor_frames(b, s, [at], 0.5)
        return d[:s[at + 3]] + b[s[at]:s[at + 1]] + d[s[at + 3]:]
    # frames at-3..at-1 again in front of frame `at`, the middle one of the copy damaged
    run = xor_frames(b, s, [at - 2], 0.5)[s[at - 3]:s[at]]
    return b[:s[at]] + run + b[s[at]:]


KINDS = ["run_from_0", "damaged_then_copy", "damaged_copy"]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("at", [5, 25, 50])
def test_windows_and_seeks_are_slices_of_the_whole(intact, tmp_path, kind, at):
    data = copied(intact, kind, at)
    path = str(tmp_path / "c.flac")
    open(path, "wb").write(data)
    whole = np.atleast_2d(A.load_bytes(data)[0])
    np.testing.assert_array_equal(np.atleast_2d(A.load(path)[0]), whole)
    n = whole.shape[1]
    for start in (0, at * 1152 - 700, (at + 2) * 1152 + 5, n // 2, n - 3000, n - 10):
        for dur in (2000, -1):
            want = whole[:, start:] if dur < 0 else whole[:, start: start + dur]
            d = -1 if dur < 0 else dur / SR
            for how, y in (("bytes", A.load_bytes(data, offset=start / SR, duration=d)[0]),
                           ("path", A.load(path, offset=start / SR, duration=d)[0])):
                np.testing.assert_array_equal(np.atleast_2d(y), want, err_msg=f"{how} {start} {dur}")
        s = A.AudioStream(path)
        assert s.seek(start)
        np.testing.assert_array_equal(np.atleast_2d(s.read(2000)), whole[:, start: start + 2000])
