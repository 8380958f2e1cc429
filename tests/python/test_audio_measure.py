"""Measurements and sample conversions of `_audio`: integrated loudness on the EBU Tech 3341
signals and against pyloudnorm, the loudness range on the Tech 3342 signals, peak/RMS, downmix
and int16 conversion against numpy float64 references, and every refusal."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pyloudnorm as pyln
import pytest

from tavrin import _audio as A

SR = 48000


def tone(parts, channels=2, sr=SR, freq=1000.0):
    """(channels, frames) float32: 1 kHz sine segments [(dBFS, seconds), ...], each channel
    at the same level unless dBFS is a per-channel tuple."""
    rows = []
    for level, seconds in parts:
        t = np.arange(int(round(seconds * sr))) / sr
        s = np.sin(2 * np.pi * freq * t)
        lv = level if isinstance(level, tuple) else (level,) * channels
        rows.append(np.stack([10 ** (l / 20) * s for l in lv]))
    return np.ascontiguousarray(np.concatenate(rows, axis=1), dtype=np.float32)


def pink(channels, seconds, sr=SR, seed=0):
    """Noise with a 1/f spectrum, so that it carries little above the K-weighting shelf."""
    rng = np.random.default_rng(seed)
    n = int(seconds * sr)
    spec = np.fft.rfft(rng.standard_normal((channels, n)), axis=1)
    spec /= np.sqrt(np.maximum(np.arange(spec.shape[1]), 1))
    x = np.fft.irfft(spec, n, axis=1)
    return (0.2 * x / np.abs(x).max()).astype(np.float32)


# --- integrated loudness -------------------------------------------------------------------

@pytest.mark.parametrize("name,signal,want", [
    ("3341-1", lambda: tone([(-23, 20)]), -23.0),
    ("3341-2", lambda: tone([(-33, 20)]), -33.0),
    ("3341-3", lambda: tone([(-36, 10), (-23, 60), (-36, 10)]), -23.0),
    ("3341-4", lambda: tone([(-72, 10), (-36, 10), (-23, 60), (-36, 10), (-72, 10)]), -23.0),
    ("3341-5", lambda: tone([(-26, 20), (-20, 20.1), (-26, 20)]), -23.0),
    ("3341-6 5.0", lambda: tone([((-28, -28, -24, -30, -30), 20)], 5), -23.0),
    # The same with an LFE channel in fourth place, which must not count.
    ("3341-6 5.1", lambda: tone([((-28, -28, -24, -6, -30, -30), 20)], 6), -23.0),
])
def test_ebu_tech3341_cases(name, signal, want):
    assert A.loudness(signal(), SR) == pytest.approx(want, abs=0.1)


def drop_lfe(x):
    return x[[0, 1, 2, 4, 5]] if x.shape[0] == 6 else x


@pytest.mark.parametrize("channels", [1, 2, 3, 5, 6])
@pytest.mark.parametrize("sr", [44100, 48000])
def test_loudness_matches_pyloudnorm(channels, sr):
    x = pink(channels, 6, sr, seed=channels)
    x[:, : sr // 2] *= 1e-3  # a quiet start that the relative gate drops
    x[:, 2 * sr: 3 * sr] *= 0.2  # a passage near the relative gate
    ours = A.loudness(x, sr)
    ref = drop_lfe(x).T.astype(np.float64)
    # pyloudnorm's "DeMan" filters are BS.1770's own K-weighting: the same to rounding.
    assert ours == pytest.approx(pyln.Meter(sr, filter_class="DeMan").integrated_loudness(ref),
                                 abs=1e-6)
    # Its default K-weighting is an approximation of that curve.
    assert ours == pytest.approx(pyln.Meter(sr).integrated_loudness(ref), abs=0.05)
    assert A.loudness(x[0], sr) == A.loudness(x[:1], sr)  # 1-D is one channel


# --- loudness range ------------------------------------------------------------------------

@pytest.mark.parametrize("parts,want", [
    ([(-20, 20), (-30, 20)], 10),
    ([(-20, 20), (-15, 20)], 5),
    ([(-40, 20), (-20, 20)], 20),
    ([(-50, 20), (-35, 20), (-20, 20), (-35, 20), (-50, 20)], 15),
])
def test_ebu_tech3342_cases(parts, want):
    assert A.loudness_range(tone(parts, sr=16000), 16000) == pytest.approx(want, abs=1)


def test_range_percentiles_of_a_ramp():
    """A level ramp of 1 dB per second: the short-term values spread evenly, so the range is
    85 % of the gated span."""
    sr = 8000
    x = np.concatenate([tone([(-40 + k, 1)], 1, sr) for k in range(30)], axis=1)
    L = A.loudness_range(x, sr)
    assert 0.85 * 27 - 1 < L < 0.85 * 27 + 1


# --- limits and refusals -------------------------------------------------------------------

@pytest.mark.parametrize("fn,need,msg", [
    (A.loudness, 4, "tavrin: loudness needs at least 400 ms of audio (BS.1770 block size)"),
    (A.loudness_range, 30,
     "tavrin: loudness_range needs at least 3 s of audio (short-term block size)"),
])
def test_too_short_and_bad_rate(fn, need, msg):
    x = tone([(-20, need * 0.1)], 1, 44100)
    assert x.shape[-1] == need * 4410
    with pytest.raises(RuntimeError) as e:
        fn(x[:, :-1], 44100)
    assert str(e.value) == msg
    fn(x, 44100)
    name = fn.__name__
    for sr in (0, -1):
        with pytest.raises(RuntimeError) as e:
            fn(np.zeros(100000, np.float32), sr)
        assert str(e.value) == f"tavrin: {name} needs a valid samplerate"
    with pytest.raises(RuntimeError) as e:  # the layout is checked before the rate
        fn(np.zeros((1, 1, 100000), np.float32), 0)
    assert str(e.value) == "tavrin: expected a 1-D or 2-D array"
    with pytest.raises(TypeError):
        fn(x, 44100.0)


# Below 3364 Hz the K-weighting shelf's corner (about 1682 Hz) lies above Nyquist: the filter
# cannot be built, and its output was NaN (1000 to 3100 Hz) or a number of no meaning.
@pytest.mark.parametrize("fn", [A.loudness, A.loudness_range])
@pytest.mark.parametrize("sr", [3, 500, 1000, 2000, 3100, 3363])
def test_rate_without_k_weighting_is_refused(fn, sr):
    x = pink(1, 40, sr=sr, seed=sr) if sr > 3 else np.ones(50, np.float32)
    with pytest.raises(RuntimeError) as e:
        fn(x, sr)
    assert str(e.value) == (f"tavrin: {fn.__name__} needs a samplerate of at least 3364 Hz "
                            "(the K-weighting shelf lies above Nyquist below it)")


@pytest.mark.parametrize("sr", [3364, 4000, 8000])
def test_lowest_rates_with_k_weighting_match_pyloudnorm(sr):
    # pyloudnorm designs its filters from the corner frequencies rather than the 48 kHz
    # coefficients, which differs by a few tenths of a LU this close to Nyquist.
    x = pink(1, 8, sr=sr, seed=sr)
    got = A.loudness(x, sr)
    assert abs(got - pyln.Meter(sr).integrated_loudness(x[0].astype(np.float64))) < 0.5
    assert np.isfinite(A.loudness_range(x, sr))


def test_nothing_to_measure():
    silence = np.zeros((2, 4 * SR), np.float32)
    assert A.loudness(silence, SR) == -np.inf
    assert A.loudness_range(silence, SR) == 0.0
    assert A.loudness(tone([(-80, 4)]), SR) == -np.inf  # every block under -70 LUFS
    # One short-term block has no spread.
    assert A.loudness_range(tone([(-20, 3)], 1, 44100), 44100) == 0.0
    assert A.loudness(np.zeros((0, SR), np.float32), SR) == -np.inf  # no channels


def test_non_finite_input_gives_nan():
    x = tone([(-20, 4)])
    x[1, 1000] = np.nan
    assert np.isnan(A.loudness(x, SR)) and np.isnan(A.loudness_range(x, SR))
    x[1, 1000] = np.inf
    assert np.isnan(A.loudness(x, SR))
    assert A.peak_rms(x[1]) == (np.inf, np.inf)
    x[1, 1000] = np.nan
    assert all(np.isnan(A.peak_rms(x[1])))


def test_strided_and_other_dtypes_are_converted():
    x = pink(2, 2, seed=3)
    want = A.loudness(x, SR)
    wide = np.zeros((2, 2 * x.shape[1]), np.float64)
    wide[:, ::2] = x
    assert A.loudness(wide[:, ::2], SR) == want
    assert A.loudness(x.T.copy().T, SR) == want  # Fortran-ordered
    assert A.loudness_range(pink(1, 4, seed=4)[0][::-1], SR) >= 0.0


# int16 samples (the loaders' dtype="int16" results) are scaled by 2^-15 as downmix and
# to_float32 scale them; they were measured by value, some 90 dB too loud.
@pytest.mark.parametrize("dtype", ["<i2", ">i2"])
def test_int16_samples_are_scaled_as_downmix_scales_them(dtype):
    x = pink(2, 4, seed=5)
    q = np.round(x * 32767).astype(dtype)
    f = A.to_float32(q)
    ref = q.astype(np.float64).T / 32768
    ours = A.loudness(q, SR)
    assert ours == pytest.approx(pyln.Meter(SR, filter_class="DeMan").integrated_loudness(ref),
                                 abs=1e-4)
    assert ours == A.loudness(f, SR)
    assert A.loudness_range(q, SR) == A.loudness_range(f, SR)
    peak, rms = A.peak_rms(q)
    assert peak == np.abs(ref).max()
    assert rms == pytest.approx(np.sqrt(np.mean(ref ** 2)), rel=1e-6)


# Other integer and boolean samples have no known scale: refused, naming the dtype.
@pytest.mark.parametrize("fn", [lambda x: A.loudness(x, SR), lambda x: A.loudness_range(x, SR),
                                A.peak_rms])
@pytest.mark.parametrize("x,name", [(np.zeros((2, 200000), np.int32), "int32"),
                                    (np.zeros(200000, np.uint8), "uint8"),
                                    (np.zeros(200000, bool), "bool"),
                                    ([0, 1, 2], "int64")])
def test_other_integer_samples_are_refused(fn, x, name):
    with pytest.raises(TypeError) as e:
        fn(x)
    assert str(e.value).startswith("tavrin: ")
    assert str(e.value).endswith(" input must be floating-point or int16 samples, not " + name)


# --- peak and RMS ----------------------------------------------------------------------------

@pytest.mark.parametrize("n", [0, 1, 7, 8, 9, 15, 16, 17, 31, 33, 8191, 8192, 8193, 100003])
def test_peak_rms_against_float64(n):
    rng = np.random.default_rng(n)
    x = rng.uniform(-1, 1, n).astype(np.float32)
    if n:
        x[n // 2] = -1.25
    peak, rms = A.peak_rms(x)
    x64 = x.astype(np.float64)
    assert peak == (np.abs(x64).max() if n else 0.0)
    assert rms == pytest.approx(np.sqrt(np.mean(x64 ** 2)) if n else 0.0, rel=1e-6)


def test_peak_rms_shapes_and_split():
    assert A.peak_rms([0.5, -1.0, 0.25]) == (1.0, pytest.approx(np.sqrt(1.3125 / 3)))
    x = np.random.default_rng(1).standard_normal((2, 50001)).astype(np.float32)
    assert A.peak_rms(x) == A.peak_rms(x.ravel())  # every sample alike
    assert A.peak_rms(x[:, ::-1]) == pytest.approx(A.peak_rms(x), rel=1e-7)
    assert A.peak_rms(np.float32(-0.5)) == (0.5, 0.5)
    # 10^7 samples run in several chunks on this machine's pool and in one with one thread.
    code = textwrap.dedent("""
        import numpy as np
        from tavrin import _audio as A
        x = np.random.default_rng(2).standard_normal(10_000_000).astype(np.float32)
        print(repr(A.peak_rms(x)))
    """)
    env = dict(os.environ, TAVRIN_NUM_THREADS="1")
    serial = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                            text=True, check=True).stdout
    big = np.random.default_rng(2).standard_normal(10_000_000).astype(np.float32)
    peak, rms = A.peak_rms(big)
    s_peak, s_rms = eval(serial)
    assert peak == s_peak
    assert rms == pytest.approx(s_rms, rel=1e-7)


# --- to_float32 ------------------------------------------------------------------------------

def test_to_float32_exact():
    got = A.to_float32(np.array([-32768, -1, 0, 32767], np.int16))
    assert got.dtype == np.float32
    np.testing.assert_array_equal(got, [-1.0, -0.000030517578125, 0.0, 0.999969482421875])
    assert A.to_float32(np.arange(12, dtype=np.int16).reshape(3, 4)).shape == (3, 4)
    assert A.to_float32(np.int16(5)).shape == ()
    for n in (0, 1, 7, 8, 9, 15, 16, 17, 31, 33, (1 << 20) + 17):  # the last runs split
        x = np.random.default_rng(n).integers(-32768, 32768, n).astype(np.int16)
        np.testing.assert_array_equal(A.to_float32(x), x.astype(np.float64) / 32768)
    x = np.arange(-500, 500, dtype=np.int16)
    np.testing.assert_array_equal(A.to_float32(x[::-3]), x[::-3] / 32768)
    np.testing.assert_array_equal(A.to_float32(x.astype(">i2")), x / 32768)  # either byte order


# Anything but int16 used to be cast to int16 first: wrapped ([40000, 70000] gave
# [-0.779, 0.136]) or truncated (0.5 gave 0).
@pytest.mark.parametrize("x", [np.array([40000, 70000], np.int32), np.array([0.5], np.float32),
                               np.array([1.9]), np.array([1], np.uint16), np.array([True]),
                               np.array([1], np.int8), [1, 2], 1.5])
def test_to_float32_refuses_other_types(x):
    with pytest.raises(RuntimeError) as e:
        A.to_float32(x)
    assert str(e.value) == "tavrin: to_float32 input must be int16"


# --- downmix ---------------------------------------------------------------------------------

def ref_downmix(x):
    x = np.asarray(x)
    scale = np.float32(1 / 32768) if x.dtype == np.int16 else np.float32(1)
    if x.ndim == 1:
        return x.astype(np.float32) * scale
    s = x.astype(np.float32).sum(axis=1, dtype=np.float32)
    return s * (scale / np.float32(x.shape[1])) if x.shape[1] != 2 else \
        (x[:, 0].astype(np.float64) + x[:, 1]).astype(np.float32) * np.float32(0.5 * scale)


@pytest.mark.parametrize("dtype", [np.float32, np.int16])
@pytest.mark.parametrize("channels", [None, 1, 2, 3, 6])
@pytest.mark.parametrize("frames", [0, 1, 7, 8, 9, 31, 33, 200_003])
def test_downmix_exact(dtype, channels, frames):
    rng = np.random.default_rng(frames)
    shape = (frames,) if channels is None else (frames, channels)
    x = (rng.uniform(-1, 1, shape).astype(np.float32) if dtype == np.float32
         else rng.integers(-32768, 32768, shape).astype(np.int16))
    got = A.downmix(x)
    assert got.dtype == np.float32 and got.shape == (frames,)
    np.testing.assert_array_equal(got, ref_downmix(x))


def test_downmix_values_and_views():
    assert A.downmix(np.full((5, 2), 16384, np.int16)).tolist() == [0.5] * 5
    x = np.arange(40, dtype=np.float32).reshape(10, 4)
    np.testing.assert_array_equal(A.downmix(x[:, :3]), x[:, :3].mean(axis=1))  # column slice
    np.testing.assert_array_equal(A.downmix(x[::-2]), ref_downmix(x[::-2]))  # reversed rows
    np.testing.assert_array_equal(A.downmix(x[:, 0][::-1]), x[::-1, 0])
    np.testing.assert_array_equal(A.downmix(np.zeros((4, 0), np.float32)), np.zeros(4))
    # A loader result is (channels, frames) over interleaved memory; its .T is what downmix
    # takes. The shape alone says which axis holds the frames: the (2, 1000) view itself is
    # two frames of 1000 channels, whatever its memory order.
    stereo = np.random.default_rng(0).standard_normal((1000, 2)).astype(np.float32)
    loaded = stereo.T
    np.testing.assert_array_equal(A.downmix(loaded.T), ref_downmix(stereo))
    np.testing.assert_array_equal(A.downmix(loaded), A.downmix(np.ascontiguousarray(loaded)))
    np.testing.assert_allclose(A.downmix(loaded), stereo.astype(np.float64).mean(axis=0),
                               rtol=0, atol=1e-6)


@pytest.mark.parametrize("dtype", [np.float32, np.int16])
@pytest.mark.parametrize("layout", ["C", "F", "strided", "reversed"])
@pytest.mark.parametrize("channels", [1, 2, 3])
def test_downmix_any_memory_order(dtype, layout, channels):
    """(frames, channels) in any memory order gives the C-order result bit for bit, and the
    channel mean of a float64 numpy reference."""
    rng = np.random.default_rng(channels)
    full = (rng.uniform(-1, 1, (2 * 4099, 2 * channels)) * (32767 if dtype == np.int16 else 1)
            ).astype(dtype)
    x = {"C": full[:4099, :channels],
         "F": np.asfortranarray(full[:4099, :channels]),
         "strided": full[::2, ::2],
         "reversed": full[::-3, channels - 1::-1]}[layout]
    assert x.shape[1] == channels
    got = A.downmix(x)
    assert got.shape == (x.shape[0],)
    np.testing.assert_array_equal(got, A.downmix(np.ascontiguousarray(x)))
    scale = 1 / 32768 if dtype == np.int16 else 1
    np.testing.assert_allclose(got, x.astype(np.float64).mean(axis=1) * scale, rtol=0, atol=1e-6)


@pytest.mark.parametrize("dtype", ["float32", "int16"])
def test_downmix_of_a_loaded_result(tmp_path, dtype):
    """The .T of a (channels, frames) load result, C-ordered (int16) or a view over
    interleaved samples (float32), is mixed over its channels."""
    path = str(tmp_path / "st.wav")
    A.save(path, tone([((-6.0, -12.0), 0.25)]), SR, "wav", "PCM_16")
    y, _ = A.load(path, dtype=dtype)
    assert y.shape[0] == 2
    scale = 1 / 32768 if dtype == "int16" else 1
    want = y.astype(np.float64).mean(axis=0) * scale
    np.testing.assert_allclose(A.downmix(y.T), want, rtol=0, atol=1e-6)


@pytest.mark.parametrize("arg,exc,msg", [
    (np.zeros((4, 2), np.float64), RuntimeError, "tavrin: downmix input must be int16 or float32"),
    (np.zeros((4, 2), ">f4"), RuntimeError, "tavrin: downmix input must be int16 or float32"),
    (np.zeros((4, 2), np.int32), RuntimeError, "tavrin: downmix input must be int16 or float32"),
    (np.float32(1.0), TypeError, None),
    (np.array(1.0, np.float32), RuntimeError, "tavrin: downmix expects a 1-D"),
    (np.zeros((2, 3, 4), np.float32), RuntimeError, "tavrin: downmix expects a 1-D"),
    ([[1.0, 2.0]], TypeError, None),
])
def test_downmix_refusals(arg, exc, msg):
    with pytest.raises(exc) as e:
        A.downmix(arg)
    if msg:
        assert str(e.value).startswith(msg)


def test_function_table_order():
    """The module's functions keep their fixed registration order (functions still being
    built elsewhere are skipped)."""
    table = ["load", "load_overlapped", "info", "info_bytes", "cover", "write_cover",
             "tags_bytes", "cover_bytes", "write_tags_bytes", "write_cover_bytes", "write_tags",
             "tags", "resample", "downmix", "to_float32", "load_wav_planar", "save",
             "load_bytes", "peak_rms", "loudness", "loudness_range", "save_bytes"]
    names = [n for n, v in vars(A).items() if callable(v) and not isinstance(v, type)]
    assert [n for n in names if n in table] == [n for n in table if n in names]
    assert {"cover", "tags", "downmix", "to_float32", "peak_rms", "loudness",
            "loudness_range"} <= set(names)
