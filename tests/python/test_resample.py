"""resample against python-soxr, its shapes and capacity rule, and argument handling."""
import numpy as np
import pytest
import soxr

from tavrin import _audio as A

QUALITY = {"soxr_qq": "QQ", "soxr_lq": "LQ", "soxr_mq": "MQ", "soxr_hq": "HQ",
           "auto": "HQ", "soxr_vhq": "VHQ"}


def signal(frames, channels, sr, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(frames) / sr
    x = np.stack([0.4 * np.sin(2 * np.pi * (300 + 500 * c) * t) for c in range(channels)], 1)
    return (x + 0.05 * rng.standard_normal(x.shape)).astype(np.float32)


@pytest.mark.parametrize("in_sr,out_sr,frames,channels", [
    (44100, 48000, 20000, 2),    # one soxr call
    (44100, 48000, 100000, 2),   # fed in pieces (more than 44100 input frames)
    (48000, 22050, 50000, 1),
    (8000, 44100, 3000, 3),
    (22050, 22050, 1000, 2),     # equal rates still run through soxr
])
@pytest.mark.parametrize("res_type", ["soxr_hq", "soxr_vhq", "soxr_qq", "auto"])
def test_matches_python_soxr(in_sr, out_sr, frames, channels, res_type):
    x = signal(frames, channels, in_sr)
    y, sr = A.resample(x, in_sr, out_sr, res_type)
    ref = soxr.resample(x, in_sr, out_sr, quality=QUALITY[res_type])
    if channels == 1:
        ref = ref[:, 0]  # a one-channel result is 1-D
    assert sr == out_sr
    assert y.shape == ref.shape and y.dtype == np.float32 and y.flags.c_contiguous
    assert y.shape[0] <= int(frames * out_sr / in_sr) + 8
    np.testing.assert_allclose(y, ref, atol=1e-5)


def test_shapes_and_layouts():
    x = signal(4410, 2, 44100)
    ref, _ = A.resample(x, 44100, 48000)
    one, _ = A.resample(x[:, :1], 44100, 48000)  # (N, 1) comes back 1-D
    assert one.shape == (ref.shape[0],)
    np.testing.assert_allclose(one, ref[:, 0], atol=1e-6)
    flat, _ = A.resample(x[:, 0].copy(), 44100, 48000)
    np.testing.assert_array_equal(flat, one)
    # strided, reversed and non-float32 inputs are converted, never read out of bounds
    wide = np.repeat(x, 2, axis=1)[:, ::2]
    np.testing.assert_array_equal(A.resample(wide, 44100, 48000)[0], ref)
    rev = x[::-1]
    np.testing.assert_allclose(A.resample(rev, 44100, 48000)[0],
                               A.resample(rev.copy(), 44100, 48000)[0], atol=0)
    np.testing.assert_allclose(A.resample(x.astype(np.float64).tolist(), 44100, 48000)[0], ref,
                               atol=0)
    empty, sr = A.resample(np.zeros((0, 2), np.float32), 44100, 48000)
    assert empty.shape == (0, 2) and sr == 48000


def test_extreme_ratio_refused_cleanly():
    with pytest.raises(MemoryError):
        A.resample(np.zeros(2 ** 20, np.float32), 1, 2 ** 31 - 1)
