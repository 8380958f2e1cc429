"""Finite in, finite out across the floating range: the FFTs of prime lengths (Bluestein's
convolution), the complex, magnitude and power forms of stft/mel/cqt, chroma, and their
gradients, from the subnormal floor to the largest amplitudes whose results fit. No NaN from
finite input; inf exactly where the true value exceeds the type's range; elsewhere within
the usual tolerance of a reference computed at unit scale and scaled in long double."""
import sys
from pathlib import Path

import numpy as np
import pytest

from tavrin import _cpu

import cqt_ref as ref
import spectral_ref as sref

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "examples"))
from cqt_plan import chroma_classes, cqt_plan  # noqa: E402

LD = np.longdouble
TOL = {np.float32: 2e-5, np.float64: 1e-11}
CPLX = {np.float32: np.complex64, np.float64: np.complex128}
# Amplitudes from the subnormal floor to the largest whose results (but squares) fit.
AMPS = {np.float32: [1e-38, 1e-20, 1.0, 1e20, 1e34, 1e36],
        np.float64: [1e-307, 1e-150, 1.0, 1e150, 1e300, 1e306]}
CASES = [(dt, a) for dt in AMPS for a in AMPS[dt]]
# past them: the largest |X| just fits (10^36.5, 10^306.5), and a signal that peaks near the
# type's maximum, whose |X| overflows but |X|'s gradient X/|X| does not
STFT_CASES = CASES + [(np.float32, 10 ** 36.5), (np.float64, 10 ** 306.5),
                      (np.float32, float(np.finfo(np.float32).max) / 8),
                      (np.float64, float(np.finfo(np.float64).max) / 8)]
N_FFT, HOP = 512, 128


def check(got, want, dtype, tol=None):
    """got against the long-double want: no NaN, inf where |want| is out of range, the rest
    within tol of the largest in-range |want| (at least the smallest normal number)."""
    tol = TOL[dtype] if tol is None else tol
    got, want = np.asarray(got), np.asarray(want, dtype=np.clongdouble if np.iscomplexobj(want)
                                          else LD)
    if np.iscomplexobj(got) or np.iscomplexobj(want):
        got, want = np.asarray(got, np.complex128), np.asarray(want, np.clongdouble)
        for g, w in ((got.real, want.real), (got.imag, want.imag)):
            check(g, w, dtype, tol)
        return
    assert not np.any(np.isnan(got)), f"{np.isnan(got).sum()} NaN of {got.size}"
    top = LD(np.finfo(dtype).max)
    a = np.abs(want)
    over, inside = a > top * (1 + tol), a < top * (1 - tol)
    assert np.all(np.isinf(got[over])), "finite where the true value overflows"
    assert np.all(np.isfinite(got[inside])), f"{np.sum(~np.isfinite(got[inside]))} inf in range"
    if inside.any():
        scale = max(np.max(a[inside]), LD(np.finfo(dtype).tiny))
        err = np.max(np.abs(got[inside].astype(LD) - want[inside])) / scale
        assert err < tol, f"error {float(err):.2e}"


def noise(shape, dtype, amp, seed=0):
    """(x, unit): noise times amp in dtype, and x / amp in float64 (exact but for rounding)."""
    x = (np.random.default_rng(seed).standard_normal(shape) * amp).astype(dtype)
    return x, (x.astype(LD) / LD(amp)).astype(np.float64)


# --- Bluestein: chirp (65521, 4099) and Rader (65537) primes ---------------------------------
PRIMES = [4099, 65521, 65537]


def fft_amps(dtype, n):
    """The floor, 1 and the largest amplitude whose spectrum fits (|X| up to about 8 sqrt(n))."""
    return [AMPS[dtype][0], 1.0, float(np.finfo(dtype).max) / (16 * np.sqrt(n))]


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("n", PRIMES)
def test_prime_lengths_across_the_range(dtype, n):
    for amp in fft_amps(dtype, n):
        x, unit = noise((2, n), dtype, amp)
        want = np.fft.rfft(unit).astype(np.clongdouble) * LD(amp)
        check(_cpu.cpu_rfft(x), want, dtype)
        z = (x + 1j * np.roll(x, 7, axis=1)).astype(CPLX[dtype])
        zu = unit + 1j * np.roll(unit, 7, axis=1)
        check(_cpu.cpu_fft(z, False), np.fft.fft(zu).astype(np.clongdouble) * LD(amp), dtype)
        # inverses: spectra of outputs that peak near amp, as far as their unscaled sums fit
        # (n times the output, as for every length)
        ai = min(amp, float(np.finfo(dtype).max) / (16 * n))
        zs = (np.fft.fft(zu) * ai).astype(CPLX[dtype])
        check(_cpu.cpu_fft(zs, True), np.fft.ifft(zs.astype(np.complex128)), dtype)
        rs = (np.fft.rfft(unit) * ai).astype(CPLX[dtype])
        check(_cpu.cpu_irfft(rs, n), np.fft.irfft(rs.astype(np.complex128), n), dtype)


@pytest.mark.parametrize("dtype,peak", [(np.float32, 4.7e27), (np.float64, 1e299)])
def test_long_prime_inverse(dtype, peak):
    n = 1_000_003
    y = np.random.default_rng(1).standard_normal((1, n))
    y *= peak / np.abs(y).max()
    X = np.fft.rfft(y).astype(CPLX[dtype])
    check(_cpu.cpu_irfft(X, n), np.fft.irfft(X.astype(np.complex128), n), dtype)


def test_prime_n_fft_stft():
    for dtype in (np.float32, np.float64):
        n_fft = 4099
        amp = float(np.finfo(dtype).max) / (4 * n_fft)
        x, unit = noise((1, 3 * n_fft), dtype, amp)
        win = np.hanning(n_fft + 1)[:-1]
        want = sref.stft(unit, win, n_fft, n_fft // 2, True, "reflect").astype(np.clongdouble)
        got = _cpu.stft_run(x, win.astype(dtype), n_fft, n_fft // 2, True, "complex")
        check(got, want * LD(amp), dtype)


# --- stft / mel forward forms and gradients --------------------------------------------------
FB = sref.mel_filterbank(40, N_FFT)
HANN = np.hanning(N_FFT + 1)[:-1]


@pytest.mark.parametrize("dtype,amp", STFT_CASES)
def test_stft_and_mel_forms(dtype, amp):
    x, unit = noise((2, 4096), dtype, amp)
    X = sref.stft(unit, HANN, N_FFT, HOP, True, "reflect").astype(np.clongdouble) * LD(amp)
    for form, want in [("complex", X), ("magnitude", np.abs(X)), ("power", np.abs(X) ** 2)]:
        check(_cpu.stft_run(x, "hann", N_FFT, HOP, True, form), want, dtype)
    for power, S in [(1.0, np.abs(X)), (2.0, np.abs(X) ** 2)]:
        want = np.einsum("mk,bkt->bmt", FB.astype(LD), S)
        check(_cpu.mel_run(x, "hann", FB, N_FFT, HOP, True, power, "power"), want, dtype)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("center,pad_mode,hop", [(True, "reflect", 128), (True, "constant", 384),
                                                 (False, "reflect", 512), (True, "reflect", 256)])
def test_stft_loud_bursts(dtype, center, pad_mode, hop):
    """A loud burst at either end or inside an ordinary row: the frames that read it (through
    a mirrored margin too) are the ones whose sums would overflow."""
    amp = float(np.finfo(dtype).max) / 40
    n, L = 3000, 300
    for at in (0, n // 2, n - L):
        unit = np.random.default_rng(at).standard_normal((2, n)) * 1e-3
        unit[1, at:at + L] = np.random.default_rng(1).standard_normal(L)
        x = (unit * amp).astype(dtype)
        unit = (x.astype(LD) / LD(amp)).astype(np.float64)
        X = sref.stft(unit, HANN, N_FFT, hop, center, pad_mode).astype(np.clongdouble) * LD(amp)
        for form, want in [("complex", X), ("magnitude", np.abs(X))]:
            check(_cpu.stft_run(x, "hann", N_FFT, hop, center, form, pad_mode), want, dtype)


@pytest.mark.parametrize("dtype,amp", STFT_CASES)
def test_stft_and_mel_gradients(dtype, amp):
    x, unit = noise((2, 4096), dtype, amp)
    rng = np.random.default_rng(5)
    nf = 4096 // HOP + 1
    gS = rng.standard_normal((2, nf, N_FFT // 2 + 1))
    gM = rng.standard_normal((2, nf, 40))
    gX = gS + 1j * rng.standard_normal(gS.shape)
    # (gradient at x, at unit scale, power of amp it scales with)
    runs = [
        (lambda s, g: _cpu.stft_adjoint_mode_run(g, s, "hann", N_FFT, HOP, True, "magnitude"),
         gS, 0),
        (lambda s, g: _cpu.stft_adjoint_mode_run(g, s, "hann", N_FFT, HOP, True, "power"), gS, 1),
        (lambda s, g: _cpu.mel_adjoint_run(g, s, "hann", FB, N_FFT, HOP, True, 1.0, "power"),
         gM, 0),
        (lambda s, g: _cpu.mel_adjoint_run(g, s, "hann", FB, N_FFT, HOP, True, 2.0, "power"),
         gM, 1),
    ]
    for run, g, k in runs:
        got = run(x, g.astype(dtype))
        if k and amp > 10 * AMPS[dtype][-1]:  # nearly all overflow: the rest is cancellation
            assert not np.any(np.isnan(got))
            continue
        check(got, run(unit, g).astype(LD) * LD(amp) ** k, dtype)
    # the complex gradient is linear in gX: scaled by amp
    got = _cpu.stft_adjoint_run((gX * amp).astype(CPLX[dtype]), "hann", N_FFT, HOP, True, 4096)
    want = _cpu.stft_adjoint_run(gX, "hann", N_FFT, HOP, True, 4096).astype(LD) * LD(amp)
    check(got, want, dtype)


# --- inverse STFT, its adjoint, and FFT convolution (linear: they scale with their input) -----
CONV_N, CONV_M, CONV_NF, CONV_START = 3000, 257, 4096, 5


def conv_runs(dtype):
    """(name, run(x, other), other): each operator with its second operand fixed."""
    rng = np.random.default_rng(7)
    k = rng.standard_normal((2, CONV_M))
    kc = k + 1j * rng.standard_normal(k.shape)
    out = CONV_N + CONV_M - 1 - CONV_START
    return [
        (lambda x, o: _cpu.conv_run(x.real, o, CONV_NF, CONV_START, out), k),
        (lambda x, o: _cpu.conv_cplx_run(x, o, CONV_NF, CONV_START, out), kc),
        (lambda x, o: _cpu.conv_bwd_run(x.real, o, CONV_NF, CONV_START, CONV_M - 1, CONV_N,
                                        False), k),
        (lambda x, o: _cpu.conv_bwd_run(x.real, o, CONV_NF, CONV_START, CONV_M - 1, CONV_N,
                                        True), k),
        (lambda x, o: _cpu.conv_cplx_bwd_run(x, o, CONV_NF, CONV_START, CONV_M - 1, CONV_N,
                                             False), kc),
    ]


@pytest.mark.parametrize("dtype,amp", CASES)
def test_istft_and_conv(dtype, amp):
    xr, unit = noise((2, 2048), dtype, amp, seed=3)
    Zu = _cpu.stft_run(unit, "hann", N_FFT, HOP, True, "complex").transpose(0, 2, 1)
    Z = (Zu * amp).astype(CPLX[dtype])
    want = _cpu.istft_run(Z.astype(np.complex128) / amp, "hann", N_FFT, HOP, True, 2048)
    check(_cpu.istft_run(Z, "hann", N_FFT, HOP, True, 2048), want.astype(LD) * LD(amp), dtype)
    want = _cpu.istft_adjoint_run(unit, "hann", N_FFT, HOP, True, Zu.shape[1])
    check(_cpu.istft_adjoint_run(xr, "hann", N_FFT, HOP, True, Zu.shape[1]),
          want.astype(np.clongdouble) * LD(amp), dtype)
    x, unit = noise((2, CONV_N), dtype, amp)
    xc = (x + 1j * x[::-1]).astype(CPLX[dtype])
    uc = xc.astype(np.complex128) / amp
    for run, other in conv_runs(dtype):
        o = other.astype(CPLX[dtype] if np.iscomplexobj(other) else dtype)
        want = run(uc, other).astype(np.clongdouble) * LD(amp)
        check(run(xc, o), want, dtype)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("at", [0, 3000, 7000, 16384 - 300])
def test_istft_loud_burst(dtype, at, threads):
    """A burst near the top in one row of many: its inversion's sums overflow wherever the
    row's frames fall among the parallel chunks (and the positions they share), and only that
    row is redone."""
    unit = np.random.default_rng(at).standard_normal((6, 16384)) * 1e-3
    unit[4, at:at + 300] = np.random.default_rng(1).standard_normal(300)
    Zu = _cpu.stft_run(unit, "hann", N_FFT, HOP, True, "complex").transpose(0, 2, 1)
    amp = float(np.finfo(dtype).max) / 4 / np.max(np.abs(Zu))  # the spectra just fit
    Z = (Zu.astype(np.clongdouble) * LD(amp)).astype(CPLX[dtype])
    want = _cpu.istft_run(Z.astype(np.clongdouble) / LD(amp), "hann", N_FFT, HOP, True, 16384)
    plain = _cpu.istft_run(Z[:4], "hann", N_FFT, HOP, True, 16384)
    for n in (1, 8):
        _cpu.set_num_threads(n)
        got = _cpu.istft_run(Z, "hann", N_FFT, HOP, True, 16384)
        check(got, want.astype(LD) * LD(amp), dtype)
        assert np.array_equal(got[:4], plain)  # the ordinary rows keep their bits


# One operand (or the gradient) near the top of the range, the other ordinary: the transform
# sums grow by the large one's size, which is no reason to scale the ordinary one down to
# nothing. "both": two operands each at the square root of that size.
BIG = {np.float32: 1e30, np.float64: 1e300}


def circular(u, v, nf, cplx):
    """Each row of u circularly convolved with the row of v (period nf), float64 (complex128)."""
    f = np.fft.ifft(np.fft.fft(u, nf) * np.fft.fft(v, nf))
    return f if cplx else f.real


def ld(z):
    return np.asarray(z).astype(np.clongdouble if np.iscomplexobj(z) else LD)


@pytest.mark.parametrize("cplx", [False, True])
@pytest.mark.parametrize("n", [100, 300, 1024])
@pytest.mark.parametrize("large", ["x", "w", "g", "both"])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_conv_with_one_large_operand(dtype, large, n, cplx):
    big = BIG[dtype]
    amp = {"x": (big, 1, 1), "w": (1, big, 1), "g": (1, 1, big),
           "both": (np.sqrt(big), np.sqrt(big), 1)}[large]
    rng = np.random.default_rng(n)
    dt = CPLX[dtype] if cplx else dtype
    units = []
    for k, s in enumerate(amp):  # a, b, gy: the operand in dt, its unit-scale float64 value
        u = rng.standard_normal((2, n if k < 2 else 2 * n - 1))
        u = u + 1j * rng.standard_normal(u.shape) if cplx else u
        v = (u * s).astype(dt)
        units.append((v, v.astype(np.complex128 if cplx else np.float64) / s))
    (a, ua), (b, ub), (gy, ug) = units
    nf, m = 2 * n, n
    fwd = _cpu.conv_cplx_run if cplx else _cpu.conv_run
    bwd = _cpu.conv_cplx_bwd_run if cplx else _cpu.conv_bwd_run
    rev = lambda z: np.conj(z[:, ::-1]) if cplx else z[:, ::-1]  # noqa: E731
    y = fwd(a, b, nf, 0, 2 * n - 1)
    ga = bwd(gy, b, nf, 0, m - 1, n, False)
    gb = bwd(gy, a, nf, 0, n - 1, m, False)
    gbs = bwd(gy, a, nf, 0, n - 1, m, True)
    # (result, reference at unit scale, the amplitude it scales with)
    for got, want, s in [
            (y, circular(ua, ub, nf, cplx)[:, :2 * n - 1], amp[0] * amp[1]),
            (ga, circular(ug, rev(ub), nf, cplx)[:, m - 1:m - 1 + n], amp[2] * amp[1]),
            (gb, circular(ug, rev(ua), nf, cplx)[:, n - 1:n - 1 + m], amp[2] * amp[0]),
            (gbs, circular(ug, rev(ua), nf, cplx)[:, n - 1:n - 1 + m].sum(0, keepdims=True),
             amp[2] * amp[0])]:
        check(got, ld(want) * LD(s), dtype, 1e-4 if dtype == np.float32 else None)
    # adjoint: <y, gy> = <a, ga> = <b, gb>, in long double
    dot = lambda u, v: np.sum((ld(u) * np.conj(ld(v))).real)  # noqa: E731
    lhs = dot(y, gy)
    for u, g in [(a, ga), (b, gb)]:
        assert abs(lhs - dot(u, g)) <= TOL[dtype] * 10 * abs(lhs), (float(lhs), float(dot(u, g)))


# --- constant-Q and chroma -------------------------------------------------------------------
SR = 22050
PLAN = cqt_plan(SR, SR, 512, 32.70, 84, 12)
CLASSES = chroma_classes(84, 12)


def chord(amp, dtype):
    t = np.arange(SR) / SR
    unit = sum(np.sin(2 * np.pi * f * t) for f in (261.63, 329.63, 392.0))[None]
    x = (unit * amp).astype(dtype)
    return x, (x.astype(LD) / LD(amp)).astype(np.float64)


# the chord's true max |C| is 0.17 amp: 1e37 and 1e307 still fit
CQT_CASES = CASES + [(np.float32, 1e37), (np.float64, 1e307)]


@pytest.mark.parametrize("dtype,amp", CQT_CASES)
def test_cqt_and_chroma_forms(dtype, amp):
    nl, octs, taps, frames = PLAN
    x, unit = chord(amp, dtype)
    C = ref.cqt(unit, nl, octs, taps, 84, frames).astype(np.clongdouble) * LD(amp)
    for form, want in [("complex", C), ("magnitude", np.abs(C)), ("power", np.abs(C) ** 2)]:
        check(_cpu.cqt_run(x, nl, octs, taps, 84, frames, form), want, dtype)
    # the peak's floor (1e-30) applies to the values as they are
    want, _ = ref.chroma(np.abs(C).astype(np.float64), CLASSES, 12)
    check(_cpu.chroma_run(x, nl, octs, taps, CLASSES, 84, 12, frames), want, dtype)


@pytest.mark.parametrize("dtype,amp", CQT_CASES)
def test_cqt_and_chroma_gradients(dtype, amp):
    """|C|'s gradient C/|C| is ill-conditioned at the chord's near-zero bins, so the reference
    is the same type's gradient at unit scale, the amplitude a power of two (exact scaling)."""
    nl, octs, taps, frames = PLAN
    amp = 2.0 ** np.round(np.log2(amp))
    x, unit = chord(amp, dtype)
    if np.any(np.abs(x[x != 0]) < np.finfo(dtype).tiny):
        amp *= 2.0 ** 24  # the chord's samples normal: the scaling exact
        x, unit = chord(amp, dtype)
    unit = unit.astype(dtype)
    rng = np.random.default_rng(2)
    g = rng.standard_normal((1, 84, frames)).astype(dtype)
    gc = rng.standard_normal((1, 12, frames)).astype(dtype)
    for form, k in [("magnitude", 0), ("power", 1)]:
        want = _cpu.cqt_adjoint_run(g, unit, nl, octs, taps, 84, frames, form).astype(LD)
        got = _cpu.cqt_adjoint_run(g, x, nl, octs, taps, 84, frames, form)
        check(got, want * LD(amp) ** k, dtype)
    got = _cpu.chroma_adjoint_run(gc, x, nl, octs, taps, CLASSES, 84, 12, frames)
    if amp > 1e-25:  # above the peak's floor the gradient scales as 1 / amp
        want = _cpu.chroma_adjoint_run(gc, unit, nl, octs, taps, CLASSES, 84, 12, frames)
        check(got, want.astype(LD) / LD(amp), dtype)
    assert np.all(np.isfinite(got))


# The complex gradient is linear in g: g scaled so that the true gradient peaks 2 decades
# below the type's largest value, then closer, and a little past it (some values overflow).
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("below", [2.0, 1.5, 1.0, 0.5, 0.1, -0.2])
def test_cqt_complex_gradient_near_the_top(dtype, below):
    nl, octs, n_bins, frames = ref.plan("three", 2048)
    taps = ref.halfband_taps()
    rng = np.random.default_rng(3)
    x = rng.standard_normal((2, 2048))
    g = rng.standard_normal((2, n_bins, frames)) + 1j * rng.standard_normal((2, n_bins, frames))
    unit = _cpu.cqt_adjoint_run(g, x, nl, octs, taps, n_bins, frames, "complex").astype(LD)
    peak = LD(np.finfo(dtype).max) / LD(10) ** LD(below)
    s = LD(2) ** np.floor(np.log2(peak / np.max(np.abs(unit))))  # exact scaling
    gs = (g.astype(np.clongdouble) * s).astype(CPLX[dtype])
    got = _cpu.cqt_adjoint_run(gs, x.astype(dtype), nl, octs, taps, n_bins, frames, "complex")
    check(got, unit * s, dtype)
    if below > 0:  # <C v, g> = <v, gradient>
        v = rng.standard_normal(x.shape)
        Cv = ref.cqt(v, nl, octs, taps, n_bins, frames).astype(np.clongdouble)
        lhs = np.sum((np.conj(Cv) * gs.astype(np.clongdouble)).real)
        rhs = np.sum(v.astype(LD) * got.astype(LD))
        assert abs(lhs - rhs) <= TOL[dtype] * np.sum(np.abs(v) * np.abs(got).astype(LD))


# --- dot-product tests of the gradients at the edges of the range ----------------------------
def lin(form, X, V):
    """The derivative of form(X) along the complex direction V."""
    if form == "complex":
        return V
    d = (np.conj(X) * V).real
    return d / np.abs(X) if form == "magnitude" else 2 * d


@pytest.mark.parametrize("dtype,amp", [(np.float32, 1e30), (np.float32, 1e-30),
                                       (np.float64, 1e300), (np.float64, 1e-300)])
def test_gradient_dot_products(dtype, amp):
    tol = 1e-4 if dtype == np.float32 else 1e-10
    rng = np.random.default_rng(9)
    x, _ = noise((2, 2048), dtype, amp, seed=4)
    v = rng.standard_normal(x.shape)
    x64 = x.astype(np.float64)

    def agree(lhs, grad):
        rhs = np.sum(v.astype(LD) * np.asarray(grad).astype(LD))
        assert np.all(np.isfinite(np.asarray(grad)))
        assert abs(lhs - rhs) <= tol * abs(lhs), (float(lhs), float(rhs))

    def stft64(s):  # unit-scale complex STFT (x / amp keeps float64 in range), then amp
        return _cpu.stft_run(s, "hann", N_FFT, HOP, True, "complex").astype(np.clongdouble)

    X, V = stft64(x64 / amp) * LD(amp), stft64(v)
    nf = X.shape[2]
    gS = rng.standard_normal((2, nf, N_FFT // 2 + 1))
    for form in ("magnitude", "power"):
        lhs = np.sum(gS.transpose(0, 2, 1) * lin(form, X, V))
        agree(lhs, _cpu.stft_adjoint_mode_run(gS.astype(dtype), x, "hann", N_FFT, HOP, True,
                                              form))
    gM = rng.standard_normal((2, nf, 40))
    for power, form in ((1.0, "magnitude"), (2.0, "power")):
        lhs = np.sum(gM.transpose(0, 2, 1) * np.einsum("mk,bkt->bmt", FB, lin(form, X, V)))
        agree(lhs, _cpu.mel_adjoint_run(gM.astype(dtype), x, "hann", FB, N_FFT, HOP, True, power,
                                        "power"))
    gX = (gS + 1j * rng.standard_normal(gS.shape)) * amp
    lhs = np.sum((np.conj(V.transpose(0, 2, 1)) * gX.astype(np.clongdouble)).real)
    agree(lhs, _cpu.stft_adjoint_run(gX.astype(CPLX[dtype]), "hann", N_FFT, HOP, True, 2048))

    # inverse STFT and convolution: linear, <A u, w> = <u, A^T w> with w scaled
    Zv = V.transpose(0, 2, 1).astype(np.complex128)
    gy = rng.standard_normal((2, 2048)) * amp
    lhs = np.sum(_cpu.istft_run(Zv, "hann", N_FFT, HOP, True, 2048).astype(LD) * gy.astype(LD))
    gZ = _cpu.istft_adjoint_run(gy.astype(dtype), "hann", N_FFT, HOP, True, nf)
    rhs = np.sum((Zv.astype(np.clongdouble) * np.conj(gZ.transpose(0, 2, 1))).real)
    assert np.isfinite(gZ).all() and abs(lhs - rhs) <= tol * abs(lhs)
    u = rng.standard_normal((2, CONV_N)) + 1j * rng.standard_normal((2, CONV_N))
    runs = conv_runs(dtype)
    for fwd, bwd in ((runs[0], runs[2]), (runs[1], runs[4])):
        y = fwd[0](u, fwd[1])
        w = (rng.standard_normal(y.shape) + (1j * rng.standard_normal(y.shape)
                                             if np.iscomplexobj(y) else 0)) * amp
        other = bwd[1].astype(CPLX[dtype] if np.iscomplexobj(bwd[1]) else dtype)
        w = w.astype(CPLX[dtype] if np.iscomplexobj(w) else dtype)
        g = bwd[0](w, other)
        lhs = np.sum((y.astype(np.clongdouble) * np.conj(w.astype(np.clongdouble))).real)
        rhs = np.sum(((u if np.iscomplexobj(g) else u.real).astype(np.clongdouble) *
                      np.conj(g.astype(np.clongdouble))).real)
        assert np.isfinite(g).all() and abs(lhs - rhs) <= tol * abs(lhs), (lhs, rhs)

    nl, octs, taps, n_bins, frames = *ref.plan("three", 2048)[:2], ref.halfband_taps(), \
        *ref.plan("three", 2048)[2:]
    C = ref.cqt(x64 / amp, nl, octs, taps, n_bins, frames).astype(np.clongdouble) * LD(amp)
    W = ref.cqt(v, nl, octs, taps, n_bins, frames).astype(np.clongdouble)
    g = rng.standard_normal((2, n_bins, frames))
    for form in ("magnitude", "power", "complex"):
        gf = g if form != "complex" else (g + 1j * g[::-1]).astype(CPLX[dtype])
        d = lin(form, C, W)
        lhs = (np.sum((np.conj(d) * gf).real) if form == "complex"
               else np.sum(gf * d))
        agree(lhs, _cpu.cqt_adjoint_run(gf.astype(dtype) if form != "complex" else gf, x, nl,
                                        octs, taps, n_bins, frames, form))
    classes = np.arange(n_bins) % 6
    gc = rng.standard_normal((2, 6, frames))
    _, peak = ref.chroma(np.abs(C / LD(amp)).astype(np.float64), classes, 6)
    dm = lin("magnitude", C, W)
    peak = np.maximum(peak[:, 0].astype(LD) * LD(amp), LD(1e-30))  # held, floored
    lhs = sum(np.sum(gc[:, c] * dm[:, classes == c].sum(axis=1) / peak) for c in range(6))
    agree(lhs, _cpu.chroma_adjoint_run(gc.astype(dtype), x, nl, octs, taps, classes, n_bins, 6,
                                       frames))
