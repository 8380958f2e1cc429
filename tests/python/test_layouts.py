"""Layouts of the _cpu spectra and gradients, and the output forms each forward takes.

A forward returns (batch, width, frames); the inverse and the gradients with a band_major flag
take (batch, frames, width) by default and the forward's own layout with band_major=True; the
others take the forward's layout. Gradients are checked by central differences in float64
(exact for the quadratic power forms), the inverse by getting the signal back."""
import importlib.util
import re
from pathlib import Path

import numpy as np
import pytest

from tavrin import _cpu as C

_spec = importlib.util.spec_from_file_location(
    "cqt_plan", Path(__file__).resolve().parents[2] / "examples" / "cqt_plan.py")
_plan = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_plan)
cqt_plan, chroma_classes = _plan.cqt_plan, _plan.chroma_classes

N_FFT, HOP, N = 64, 16, 1000          # 33 bins, 63 frames: the two axes differ
rng = np.random.default_rng(7)
y = rng.standard_normal((2, N))
v = rng.standard_normal((2, N))       # direction of the finite differences
fb = np.abs(rng.standard_normal((4, N_FFT // 2 + 1)))
ARGS = ("hann", N_FFT, HOP, True)


def directional(f, h=1e-6):
    return (f(y + h * v) - f(y - h * v)) / (2 * h)


def assert_gradient(f, g, rtol=1e-7):
    """g is dL/dy of L = f(y): compared along v with a central difference."""
    assert g.shape == y.shape
    np.testing.assert_allclose(np.sum(g * v), directional(f), rtol=rtol)


def stft_complex(z):
    return C.stft_run(z, *ARGS, "complex")


# (name, forward of y, the call given a spectrum/gradient and band_major, check, refusal
# without band_major)
FLAGGED = [
    ("stft_adjoint_run", stft_complex,
     lambda G, bm: C.stft_adjoint_run(G, *ARGS, N, band_major=bm),
     lambda G, g: assert_gradient(lambda z: np.real(np.vdot(G, stft_complex(z))), g),
     "gradient bins must be n_fft/2+1"),
    ("stft_adjoint_mode_run", lambda z: C.stft_run(z, *ARGS, "power"),
     lambda G, bm: C.stft_adjoint_mode_run(G, y, *ARGS, "power", band_major=bm),
     lambda G, g: assert_gradient(lambda z: np.sum(G * C.stft_run(z, *ARGS, "power")), g),
     "gradient bins must be n_fft/2+1"),
    ("mel_adjoint_run", lambda z: C.mel_run(z, "hann", fb, N_FFT, HOP, True, 2.0, "power"),
     lambda G, bm: C.mel_adjoint_run(G, y, "hann", fb, N_FFT, HOP, True, 2.0, "power",
                                     band_major=bm),
     lambda G, g: assert_gradient(
         lambda z: np.sum(G * C.mel_run(z, "hann", fb, N_FFT, HOP, True, 2.0, "power")), g),
     "gM must have shape (batch, frames, mels) = (2, 63, 4), got (2, 4, 63)"),
    ("istft_run", stft_complex,
     lambda Z, bm: C.istft_run(Z, *ARGS, N, band_major=bm),
     lambda Z, out: np.testing.assert_allclose(out, y, atol=1e-12),
     "spectrum has 63 bins; expected n_fft/2+1 = 33"),
]


@pytest.mark.parametrize("name,forward,call,check,refusal", FLAGGED, ids=[c[0] for c in FLAGGED])
def test_forward_output_goes_back_with_band_major(name, forward, call, check, refusal):
    F = forward(y)
    # a gradient of the forward's shape and dtype; the inverse takes the spectrum itself
    G = F if name == "istft_run" else rng.standard_normal(F.shape).astype(F.dtype)
    if np.iscomplexobj(F) and name != "istft_run":
        G = G + 1j * rng.standard_normal(F.shape)
    out = call(G, True)
    check(G, out)
    # the default layout is the forward's transpose, read in place
    np.testing.assert_array_equal(call(np.ascontiguousarray(G.transpose(0, 2, 1)), False), out)
    np.testing.assert_array_equal(call(G.transpose(0, 2, 1), False), out)
    with pytest.raises(ValueError, match=re.escape(refusal)):
        call(G, False)


def test_square_spectrum_is_read_as_its_layout_says():
    # 33 bins and 33 frames: nothing tells the layouts apart, so the flag alone decides
    z = y[:, :HOP * 32]
    X = C.stft_run(z, *ARGS, "complex")
    assert X.shape == (2, 33, 33)
    a = C.stft_adjoint_run(X, *ARGS, z.shape[1])
    np.testing.assert_array_equal(
        a, C.stft_adjoint_run(X.transpose(0, 2, 1), *ARGS, z.shape[1], band_major=True))
    assert np.abs(a - C.stft_adjoint_run(X, *ARGS, z.shape[1], band_major=True)).max() > 1e-3


def test_cepstra_gradient_takes_the_forward_layout_and_feeds_mel_adjoint():
    G = rng.standard_normal((2, 3, 63))

    def cep(z):
        return C.cepstra_run(z, "hann", fb, N_FFT, HOP, True, 3, 0.0, 80.0)

    assert cep(y).shape == G.shape
    gM = C.cepstra_gm_run(G, y, "hann", fb, N_FFT, HOP, True, 3, 0.0, 80.0)
    assert gM.shape == (2, 63, 4)   # (batch, frames, bands): mel_adjoint_run's default layout
    g = C.mel_adjoint_run(gM, y, "hann", fb, N_FFT, HOP, True, 2.0, "db")
    assert_gradient(lambda z: np.sum(G * cep(z)), g, rtol=1e-6)
    with pytest.raises(ValueError, match=re.escape(
            "gC must have shape (batch, n_out, frames) = (2, 3, 63)")):
        C.cepstra_gm_run(G.transpose(0, 2, 1), y, "hann", fb, N_FFT, HOP, True, 3, 0.0, 80.0)


def test_constant_q_and_chroma_gradients_take_the_forward_layout():
    sr = 8000
    n_levels, octs, taps, frames = cqt_plan(sr, N, 64, fmin=250.0, n_bins=24, bins_per_octave=12)
    cls = chroma_classes(24, 12)

    def cqt(z):
        return C.cqt_run(z, n_levels, octs, taps, 24, frames, "power")

    G = rng.standard_normal(cqt(y).shape)
    assert G.shape == (2, 24, frames) and frames != 24
    g = C.cqt_adjoint_run(G, y, n_levels, octs, taps, 24, frames, "power")
    assert_gradient(lambda z: np.sum(G * cqt(z)), g)
    with pytest.raises(ValueError, match=re.escape(
            f"g must have shape (batch, n_bins, frames) = (2, 24, {frames})")):
        C.cqt_adjoint_run(G.transpose(0, 2, 1), y, n_levels, octs, taps, 24, frames, "power")

    ch = C.chroma_run(y, n_levels, octs, taps, cls, 24, 12, frames)
    assert ch.shape == (2, 12, frames)
    assert C.chroma_adjoint_run(np.ones_like(ch), y, n_levels, octs, taps, cls, 24, 12,
                                frames).shape == y.shape
    with pytest.raises(ValueError, match=re.escape(
            f"g must have shape (batch, n_chroma, frames) = (2, 12, {frames})")):
        C.chroma_adjoint_run(np.ones_like(ch).transpose(0, 2, 1), y, n_levels, octs, taps, cls,
                             24, 12, frames)


OUT = "output must be one of ('complex', 'magnitude', 'power', 'db'); got '"


@pytest.mark.parametrize("form", ["complex", "magnitude", "power", "db", "Power"])
def test_output_forms_of_each_forward(form):
    n_levels, octs, taps, frames = cqt_plan(8000, N, 64, fmin=250.0, n_bins=24,
                                            bins_per_octave=12)
    calls = {
        "stft_run": lambda: C.stft_run(y, *ARGS, form),
        "cqt_run": lambda: C.cqt_run(y, n_levels, octs, taps, 24, frames, form),
        "mel_run": lambda: C.mel_run(y, "hann", fb, N_FFT, HOP, True, 2.0, form),
    }
    takes = {"stft_run": {"complex", "magnitude", "power", "db"},
             "cqt_run": {"complex", "magnitude", "power", "db"},
             "mel_run": {"power", "db"}}
    for name, call in calls.items():
        if form in takes[name]:
            out = call()
            assert np.iscomplexobj(out) == (form == "complex"), name
        elif form == "Power":
            with pytest.raises(ValueError, match=re.escape(OUT + "Power'")):
                call()
        else:
            with pytest.raises(ValueError, match=re.escape("mel output must be 'power' or 'db'")):
                call()
