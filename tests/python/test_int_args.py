"""Integer arguments of the _cpu functions outside their C++ type: a ValueError naming the
argument and the value, whatever the Python integer, before anything runs."""
import re

import numpy as np
import pytest

from tavrin import _cpu as C

y = np.zeros((2, 1000), np.float32)
fb = np.ones((4, 33))
taps = np.zeros(65)
cls = np.arange(6) % 3


def octaves(level=0, hop=32, n_fft=64, row_lo=0):
    return [(level, hop, n_fft, row_lo, np.ones((6, 33)), np.zeros((6, 33)))]


# Every function with integer arguments: a call that runs, and its integer arguments with their
# width in bits (n_fft, hop, counts of rows or levels: 32; lengths, frames and offsets: 64).
CALLS = {
    "cpu_irfft": (lambda n: C.cpu_irfft(np.zeros((2, 5), np.complex64), n), {"n": (8, 32)}),
    "stft_run": (lambda n_fft, hop: C.stft_run(y, "hann", n_fft, hop, True, "power"),
                 {"n_fft": (64, 32), "hop": (16, 32)}),
    "stft_adjoint_run": (
        lambda n_fft, hop, length: C.stft_adjoint_run(np.zeros((2, 63, 33), np.complex64), "hann",
                                                      n_fft, hop, True, length),
        {"n_fft": (64, 32), "hop": (16, 32), "length": (1000, 64)}),
    "stft_adjoint_mode_run": (
        lambda n_fft, hop: C.stft_adjoint_mode_run(np.zeros((2, 63, 33), np.float32), y, "hann",
                                                   n_fft, hop, True, "power"),
        {"n_fft": (64, 32), "hop": (16, 32)}),
    "istft_run": (
        lambda n_fft, hop, length: C.istft_run(np.zeros((1, 10, 33), np.complex64), "hann", n_fft,
                                               hop, True, length),
        {"n_fft": (64, 32), "hop": (16, 32), "length": (-1, 64)}),
    "istft_adjoint_run": (
        lambda n_fft, hop, n_frames: C.istft_adjoint_run(y, "hann", n_fft, hop, True, n_frames),
        {"n_fft": (64, 32), "hop": (16, 32), "n_frames": (63, 64)}),
    "mel_run": (lambda n_fft, hop: C.mel_run(y, "hann", fb, n_fft, hop, True, 2.0, "power"),
                {"n_fft": (64, 32), "hop": (16, 32)}),
    "mel_adjoint_run": (
        lambda n_fft, hop: C.mel_adjoint_run(np.zeros((2, 63, 4), np.float32), y, "hann", fb,
                                             n_fft, hop, True, 2.0, "power"),
        {"n_fft": (64, 32), "hop": (16, 32)}),
    "cepstra_run": (
        lambda n_fft, hop, n_out: C.cepstra_run(y, "hann", fb, n_fft, hop, True, n_out, 0.0, 80.0),
        {"n_fft": (64, 32), "hop": (16, 32), "n_out": (4, 32)}),
    "cepstra_gm_run": (
        lambda n_fft, hop, n_out: C.cepstra_gm_run(np.zeros((2, 4, 63), np.float32), y, "hann", fb,
                                                   n_fft, hop, True, n_out, 0.0, 80.0),
        {"n_fft": (64, 32), "hop": (16, 32), "n_out": (4, 32)}),
    "cqt_run": (
        lambda n_levels, n_bins, frames: C.cqt_run(y, n_levels, octaves(), taps, n_bins, frames,
                                                   "power"),
        {"n_levels": (1, 32), "n_bins": (6, 32), "frames": (10, 64)}),
    "cqt_adjoint_run": (
        lambda n_levels, n_bins, frames: C.cqt_adjoint_run(np.zeros((2, 6, 10)), y, n_levels,
                                                           octaves(), taps, n_bins, frames,
                                                           "power"),
        {"n_levels": (1, 32), "n_bins": (6, 32), "frames": (10, 64)}),
    "chroma_run": (
        lambda n_levels, n_bins, n_chroma, frames: C.chroma_run(y, n_levels, octaves(), taps, cls,
                                                                n_bins, n_chroma, frames),
        {"n_levels": (1, 32), "n_bins": (6, 32), "n_chroma": (3, 32), "frames": (10, 64)}),
    "chroma_adjoint_run": (
        lambda n_levels, n_bins, n_chroma, frames: C.chroma_adjoint_run(
            np.zeros((2, 3, 10)), y, n_levels, octaves(), taps, cls, n_bins, n_chroma, frames),
        {"n_levels": (1, 32), "n_bins": (6, 32), "n_chroma": (3, 32), "frames": (10, 64)}),
    "conv_run": (lambda nf, start, outlen: C.conv_run(np.ones((2, 10)), np.ones((1, 4)), nf, start,
                                                      outlen),
                 {"nf": (16, 64), "start": (0, 64), "outlen": (13, 64)}),
    "conv_cplx_run": (
        lambda nf, start, outlen: C.conv_cplx_run(np.ones((2, 10)), np.ones((1, 4)), nf, start,
                                                  outlen),
        {"nf": (16, 64), "start": (0, 64), "outlen": (13, 64)}),
    "conv_bwd_run": (
        lambda nf, off, sl_start, sl_len: C.conv_bwd_run(np.ones((2, 13)), np.ones((1, 4)), nf,
                                                         off, sl_start, sl_len, False),
        {"nf": (16, 64), "off": (0, 64), "sl_start": (0, 64), "sl_len": (10, 64)}),
    "conv_cplx_bwd_run": (
        lambda nf, off, sl_start, sl_len: C.conv_cplx_bwd_run(np.ones((2, 13)), np.ones((1, 4)),
                                                              nf, off, sl_start, sl_len, False),
        {"nf": (16, 64), "off": (0, 64), "sl_start": (0, 64), "sl_len": (10, 64)}),
}

HUGE = [2**40, -2**40, 2**63, -2**63 - 1, 2**64 + 5, 10**30]

CASES = [(f, arg, bits, v) for f, (_, args) in CALLS.items()
         for arg, (_, bits) in args.items() for v in HUGE
         if bits == 32 or not -2**63 <= v < 2**63]


def test_every_function_with_integer_arguments_is_covered():
    import inspect
    for name in dir(C):
        doc = getattr(C, name).__doc__ or ""
        if name.endswith(("_run", "fft")) and re.search(r"\w+: int\b", doc.split("\n")[0]):
            assert name in CALLS, name
    for f, (call, args) in CALLS.items():
        call(**{a: v for a, (v, _) in args.items()})  # the base call runs
        params = inspect.signature(call).parameters
        assert list(params) == list(args), f


@pytest.mark.parametrize("f,arg,bits,value", CASES)
def test_integer_outside_its_type_is_a_value_error_naming_it(f, arg, bits, value):
    call, args = CALLS[f]
    kw = {a: v for a, (v, _) in args.items()}
    kw[arg] = value
    with pytest.raises(ValueError) as e:
        call(**kw)
    assert str(e.value) == f"{arg} = {value} does not fit a {bits}-bit integer"


@pytest.mark.parametrize("field", ["level", "hop", "n_fft", "row_lo"])
@pytest.mark.parametrize("value", [2**40, -2**63 - 1])
def test_octave_fields_outside_int_name_the_octave(field, value):
    with pytest.raises(ValueError, match=re.escape(
            f"octaves[0] {field} = {value} does not fit a 32-bit integer")):
        C.cqt_run(y, 1, octaves(**{field: value}), taps, 6, 10, "power")


def test_integers_of_other_types_and_non_integers_as_before():
    # numpy integers convert as Python integers do; a float is still an unmatched argument.
    assert C.stft_run(y, "hann", np.int64(64), np.int32(16), True, "power").shape == (2, 33, 63)
    with pytest.raises(ValueError, match="n_fft = 1099511627776 does not fit"):
        C.stft_run(y, "hann", np.int64(2**40), 16, True, "power")
    for bad in (64.0, "64", None):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            C.stft_run(y, "hann", bad, 16, True, "power")
    # in range, an argument keeps its own check
    with pytest.raises(ValueError, match=re.escape("hop_length must be at least 1, got -2147483648")):
        C.stft_run(y, "hann", 64, -2**31, True, "power")
