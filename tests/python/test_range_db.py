"""The dB forms (stft_run, mel_run, cqt_run with "db") and the cepstra, and their gradients,
over the whole amplitude range of each type: from the subnormal floor to the largest amplitude
whose results fit. Each form is held against its value in long double, formed from the
complex output of the same call (so the form is judged, not the transform's rounding), and
that complex output against float64 spectra of the signal scaled by a power of two, so no
value overflows or underflows on their way."""
import numpy as np
import pytest
import scipy.fft
import scipy.signal

from tavrin import _cpu

import cqt_ref
import spectral_ref as sref

LD = np.longdouble
pytestmark = pytest.mark.skipif(np.finfo(LD).maxexp < 16384, reason="long double is not wider")

N_FFT, HOP, N_MELS = 256, 64, 21  # 21 bands: rows end past whole vectors
L_CQT = 1500
TAPS = cqt_ref.halfband_taps()
DB = LD(10) / np.log(LD(10))  # 10 / ln 10

# Amplitudes from the subnormal floor to the top; each type's plain power leaves its range at
# both ends (float32 |X|^2 overflows from about 1e18, float64 from about 1e153), and at the top
# the transforms' own sums do, although every dB value fits. "sine": a tone at 0.9 x the
# type's largest value.
AMPS = {np.float32: [1e-38, 1e-30, 1e-20, 1.0, 1e18, 1e19, 1e30, 1e35, 1e37, 3e37, "sine"],
        np.float64: [1e-307, 1e-300, 1e-160, 1.0, 1e153, 1e160, 1e300, 1e305, 1e306, 1e307,
                     "sine"]}
# Tolerances of a form against the reference: the largest error over the largest value.
TOL = {np.float32: 1e-6, np.float64: 2e-14}
FORWARD = [(dt, a) for dt in AMPS for a in AMPS[dt]]
WIN = scipy.signal.get_window("hann", N_FFT)
FB = sref.mel_filterbank(N_MELS, N_FFT)
PLAN = cqt_ref.plan("three", L_CQT)


def signal(dtype, amp, n, batch=2, seed=0):
    if amp == "sine":
        tone = np.sin(2 * np.pi * 440.0 * np.arange(n) / 16000.0 + np.arange(batch)[:, None])
        return (tone * (0.9 * float(np.finfo(dtype).max))).astype(dtype)
    return (sref.signal(batch, n, seed=seed) * amp).astype(dtype)


def up(y):
    """y as float64 times 2^s, s making it of order 1: exact, and s."""
    y = np.asarray(y, np.float64)
    s = -int(np.round(np.log2(np.max(np.abs(y)))))
    return np.ldexp(y, s), s


def wide(X, s):
    """Real and imaginary parts of X * 2^-s in long double."""
    f = LD(2) ** -s
    return X.real.astype(LD) * f, X.imag.astype(LD) * f


def power_of(X):
    """|X|^2 in long double."""
    re, im = X.real.astype(LD), X.imag.astype(LD)
    return re * re + im * im


def check_spectrum(X, X_up, s, dtype):
    """The complex output X against the float64 reference X_up * 2^-s, the usual tolerance:
    parts of X out of range only where the reference's are."""
    re, im = wide(X_up, s)
    fin = np.isfinite(X.real) & np.isfinite(X.imag)
    d2 = (X.real[fin] - re[fin]) ** 2 + (X.imag[fin] - im[fin]) ** 2
    err = np.sqrt(np.max(d2) / np.max(re * re + im * im))
    assert err < {np.float32: 1e-5, np.float64: 1e-12}[dtype], err
    top = LD(np.finfo(dtype).max) * LD(1 - 1e-5)
    assert np.all((np.abs(re) > top) | (np.abs(im) > top) | fin)


# At the top some parts of the spectrum exceed the type although their dB values fit: the
# spectrum is then taken of the signal scaled by 2^-SHIFT (exact), and brought back in long
# double.
SHIFT = 12


def spectrum(run, y, ref):
    """The complex output run(y), checked against ref(float64 signal) and returned in long
    double (of y * 2^-SHIFT where run(y) left the range)."""
    X, k = run(y), 0
    if not np.all(np.isfinite(X)):
        X, k = run(np.ldexp(y, -SHIFT).astype(y.dtype)), SHIFT
    yu, s = up(y)
    check_spectrum(X, ref(yu), s + k, y.dtype.type)
    f = LD(2) ** k
    return X.real.astype(LD) * f + 1j * (X.imag.astype(LD) * f)


def stft_power(y):
    """|X|^2 (batch, half, nf), long double, of the complex output, itself checked first."""
    X = spectrum(lambda z: _cpu.stft_run(z, "hann", N_FFT, HOP, True, "complex"), y,
                 lambda z: sref.stft(z, WIN, N_FFT, HOP, True, "reflect"))
    return power_of(X), X


def cqt_power(y):
    n_levels, octs, n_bins, frames = PLAN
    X = spectrum(lambda z: _cpu.cqt_run(z, n_levels, octs, TAPS, n_bins, frames, "complex"), y,
                 lambda z: cqt_ref.cqt(z, n_levels, octs, TAPS, n_bins, frames))
    return power_of(X), X


def cross(X, V):
    """Re(conj(X) V) in long double: the derivative of |X|^2 / 2 along V."""
    return X.real.astype(LD) * V.real.astype(LD) + X.imag.astype(LD) * V.imag.astype(LD)


def mel_sums(P, fb, power):
    S = np.sqrt(P) if power == 1.0 else P
    return np.einsum("mk,bkt->bmt", fb.astype(LD), S)


def db(x, eps):
    with np.errstate(divide="ignore"):  # an all-zero band with eps 0 is -inf dB
        return DB * np.log(x + LD(eps))


def dct_matrix(n_out, n_in, lifter):
    D = scipy.fft.dct(np.eye(n_in), type=2, norm="ortho", axis=0)[:n_out]
    return D * sref.lifter_weights(n_out, lifter)[:, None]


def cepstra_ref(M, n_out, lifter, top_db):
    """Coefficients (batch, n_out, nf) of the dB mel M (batch, bands, nf), float64."""
    M = np.asarray(M, np.float64)
    if top_db >= 0:
        M = np.maximum(M, M.max(axis=(1, 2), keepdims=True) - top_db)
    return np.einsum("km,bmt->bkt", dct_matrix(n_out, M.shape[1], lifter), M)


def check_form(got, want, dtype):
    assert got.dtype == dtype and got.shape == want.shape
    assert not np.any(np.isnan(got)), "NaN from finite input"
    want = np.asarray(want, np.float64)
    assert np.all(np.isfinite(got) == np.isfinite(want))
    fin = np.isfinite(want)
    assert np.array_equal(got[~fin], want[~fin])
    err = np.max(np.abs(got[fin] - want[fin])) / max(1.0, np.max(np.abs(want[fin])))
    assert err < TOL[dtype], err


def stft_db(y, eps):
    return _cpu.stft_run(y, "hann", N_FFT, HOP, True, "db", eps=eps), db(stft_power(y)[0], eps)


def mel_db(power):
    def form(y, eps):
        want = db(mel_sums(stft_power(y)[0], FB, power), eps)
        return _cpu.mel_run(y, "hann", FB, N_FFT, HOP, True, power, "db", eps=eps), want
    return form


def cqt_db(y, eps):
    n_levels, octs, n_bins, frames = PLAN
    got = _cpu.cqt_run(y, n_levels, octs, TAPS, n_bins, frames, "db", eps)
    return got, db(cqt_power(y)[0], eps)


def cepstra(y, eps):
    # with eps 0 the bank's all-zero row is -inf dB: only a clamp makes coefficients of it
    M = db(mel_sums(stft_power(y)[0], FB, 2.0), eps)
    got, want = [], []
    for n_out, lifter, top_db in [(13, 22.0, 80.0), (20, 0.0, -1.0)][:2 if eps else 1]:
        got.append(_cpu.cepstra_run(y, "hann", FB, N_FFT, HOP, True, n_out, lifter, top_db, eps))
        want.append(cepstra_ref(M, n_out, lifter, top_db))
    return np.concatenate(got, axis=1), np.concatenate(want, axis=1)


FORMS = {"stft": stft_db, "mel_power1": mel_db(1.0), "mel_power2": mel_db(2.0), "cqt": cqt_db,
         "cepstra": cepstra}


# eps 0 shows the floor: there the dB values are as small as the powers themselves.
@pytest.mark.parametrize("eps", [1e-10, 0.0])
@pytest.mark.parametrize("dtype,amp", FORWARD)
@pytest.mark.parametrize("form", FORMS)
def test_db_forms_and_cepstra_follow_long_double(form, dtype, amp, eps):
    y = signal(dtype, amp, L_CQT if form == "cqt" else 2000)
    check_form(*FORMS[form](y, eps), dtype)


# Gradients: <J v, g> against <v, gradient>, J v formed from the complex spectra of the signal
# and of v in long double. Relative to the sum of |terms|, so cancellation does not hide errors.
GRAD_AMPS = [(np.float32, a) for a in [2.0 ** -112, 1e-30, 1.0, 1e18, 1e30, 1e37, 3e37, "sine"]] + \
            [(np.float64, a) for a in [2.0 ** -1004, 1e-300, 1.0, 1e153, 1e300, 1e307, "sine"]]
GRAD_TOL = {np.float32: 1e-6, np.float64: 1e-13}


def dot_err(jv, g, v, grad):
    terms = np.asarray(jv, LD) * np.asarray(g, LD)
    lhs, rhs = np.sum(terms), np.sum(np.asarray(v, LD) * np.asarray(grad, LD))
    return float(abs(lhs - rhs) / np.sum(np.abs(terms)))


def slope(num, den):
    """num / den, 0 where den is 0: an exactly-zero bin (the tone's, with eps 0) gets no
    gradient."""
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(den > 0, num / den, 0)


def check_grad(grad, dtype):
    assert grad.dtype == dtype and np.all(np.isfinite(grad))
    assert np.any(grad != 0)


@pytest.mark.parametrize("eps", [1e-10, 0.0])
@pytest.mark.parametrize("dtype,amp", GRAD_AMPS)
def test_db_gradients_dot_products(dtype, amp, eps):
    rng = np.random.default_rng(5)
    x = signal(dtype, amp, 1000, seed=1)
    v = rng.standard_normal(x.shape)
    P, X = stft_power(x)
    XV = cross(X, sref.stft(v, WIN, N_FFT, HOP, True, "reflect"))
    g = rng.standard_normal(P.shape).astype(dtype)  # (batch, half, nf)
    grad = _cpu.stft_adjoint_mode_run(g, x, "hann", N_FFT, HOP, True, "db", eps,
                                      band_major=True)
    check_grad(grad, dtype)
    assert dot_err(2 * DB * slope(XV, P + LD(eps)), g, v, grad) < GRAD_TOL[dtype]

    for power in [1.0, 2.0]:
        dS = slope(XV, np.sqrt(P)) if power == 1.0 else 2 * XV
        jv = DB * np.einsum("mk,bkt->bmt", FB.astype(LD), dS)
        jv[:, N_MELS // 2] = 0  # the bank's all-zero row (0/0 with eps 0)
        jv[:, np.arange(N_MELS) != N_MELS // 2] /= (mel_sums(P, FB, power) + LD(eps))[
            :, np.arange(N_MELS) != N_MELS // 2]
        gm = rng.standard_normal(jv.shape).astype(dtype)
        grad = _cpu.mel_adjoint_run(gm, x, "hann", FB, N_FFT, HOP, True, power, "db", eps,
                                    band_major=True)
        check_grad(grad, dtype)
        assert dot_err(jv, gm, v, grad) < GRAD_TOL[dtype], power

    n_levels, octs, n_bins, frames = PLAN
    x = signal(dtype, amp, L_CQT, seed=2)
    v = rng.standard_normal(x.shape)
    P, X = cqt_power(x)
    XV = cross(X, cqt_ref.cqt(v, n_levels, octs, TAPS, n_bins, frames))
    g = rng.standard_normal(P.shape).astype(dtype)
    grad = _cpu.cqt_adjoint_run(g, x, n_levels, octs, TAPS, n_bins, frames, "db", eps)
    check_grad(grad, dtype)
    assert dot_err(2 * DB * slope(XV, P + LD(eps)), g, v, grad) < GRAD_TOL[dtype]


# cepstra_gm_run: the gradient with respect to the dB mel values, clamped positions routed to
# their item's first maximum. <C'(dM), gc> against <dM, gM>, C' taken at the reference M.
# (a steady tone has many equal maxima: its first one is a matter of rounding)
@pytest.mark.parametrize("dtype,amp", [c for c in GRAD_AMPS if c[1] != "sine"] +
                         [(np.float32, 1e19), (np.float64, 1e160)])
def test_cepstra_gradient_dot_products(dtype, amp):
    rng = np.random.default_rng(7)
    y = signal(dtype, amp, 2000, batch=3, seed=3)
    y[1] *= np.asarray(1e-3, dtype)  # a quieter item: its floor is its own
    M = np.asarray(db(mel_sums(stft_power(y)[0], FB, 2.0), 1e-10), np.float64)  # (b, bands, nf)
    n_out, lifter, top_db = 13, 22.0, 30.0
    nf = M.shape[2]
    gc = rng.standard_normal((3, n_out, nf)).astype(dtype)
    gM = _cpu.cepstra_gm_run(gc, y, "hann", FB, N_FFT, HOP, True, n_out, lifter, top_db)
    assert gM.dtype == dtype and gM.shape == (3, nf, N_MELS) and np.all(np.isfinite(gM))
    dM = rng.standard_normal((3, nf, N_MELS))
    # the clamp's derivative: a clamped value follows its item's first maximum (frame-major)
    Mf = M.transpose(0, 2, 1).reshape(3, -1)
    first = np.argmax(Mf, axis=1)
    clamped = Mf < Mf.max(axis=1, keepdims=True) - top_db
    d = dM.reshape(3, -1).copy()
    for b in range(3):
        d[b, clamped[b]] = d[b, first[b]]
    dC = np.einsum("km,btm->bkt", dct_matrix(n_out, N_MELS, lifter), d.reshape(3, nf, N_MELS))
    assert dot_err(dC, gc, dM, gM) < GRAD_TOL[dtype]


# A full-scale row beside an ordinary one: the ordinary row's values and gradients keep the
# bits they have alone, the loud row's are finite.
def db_runs(dtype):
    """(name, run(signal, gradient or None), length, gradient shape per row or None)."""
    n_levels, octs, n_bins, frames = PLAN
    nf = 2000 // HOP + 1
    return [
        ("stft", lambda y, g: _cpu.stft_run(y, "hann", N_FFT, HOP, True, "db"), 2000, None),
        ("mel", lambda y, g: _cpu.mel_run(y, "hann", FB, N_FFT, HOP, True, 2.0, "db"), 2000,
         None),
        ("cqt", lambda y, g: _cpu.cqt_run(y, n_levels, octs, TAPS, n_bins, frames, "db", 1e-10),
         L_CQT, None),
        ("cepstra", lambda y, g: _cpu.cepstra_run(y, "hann", FB, N_FFT, HOP, True, 13, 22.0,
                                                  80.0, 1e-10), 2000, None),
        ("stft grad", lambda y, g: _cpu.stft_adjoint_mode_run(g, y, "hann", N_FFT, HOP, True,
                                                              "db", 1e-10), 2000,
         (nf, N_FFT // 2 + 1)),
        ("mel grad", lambda y, g: _cpu.mel_adjoint_run(g, y, "hann", FB, N_FFT, HOP, True, 1.0,
                                                       "db", 1e-10), 2000, (nf, N_MELS)),
        ("cqt grad", lambda y, g: _cpu.cqt_adjoint_run(g, y, n_levels, octs, TAPS, n_bins,
                                                       frames, "db", 1e-10), L_CQT,
         (n_bins, frames)),
    ]


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_ordinary_rows_keep_their_bits(dtype):
    rng = np.random.default_rng(11)
    for name, run, n, gshape in db_runs(dtype):
        y = np.concatenate([signal(dtype, 1.0, n, batch=1), signal(dtype, "sine", n, batch=1)])
        g = None if gshape is None else rng.standard_normal((2,) + gshape).astype(dtype)
        both = run(y, g)
        alone = run(y[:1], None if g is None else g[:1])
        assert np.array_equal(both[:1], alone), name
        assert np.all(np.isfinite(both[1:])), name


# With eps 0 the dB gradients go as 1/|X|: a row of tiny normal values has a gradient near the
# top of the range although every dB value fits. Swept from the smallest normal amplitude up,
# against the same type's gradient of the signal scaled up by 2^-e (exact: with eps 0 the
# gradient of y 2^e is that of y times 2^-e; float32's own gradient of an ordinary row is
# 1e-4 from float64's, ill-conditioned near its smallest bins): no NaN, inf exactly where the
# true value overflows, the rest within tolerance of the largest true value.
def db_grads():
    n_levels, octs, n_bins, frames = PLAN
    return {
        "stft": (2000, lambda g, y: _cpu.stft_adjoint_mode_run(g, y, "hann", N_FFT, HOP, True,
                                                               "db", 0.0),
                 (2000 // HOP + 1, N_FFT // 2 + 1)),
        "mel_power1": (2000, lambda g, y: _cpu.mel_adjoint_run(g, y, "hann", FB, N_FFT, HOP, True,
                                                               1.0, "db", 0.0),
                       (2000 // HOP + 1, N_MELS)),
        "mel_power2": (2000, lambda g, y: _cpu.mel_adjoint_run(g, y, "hann", FB, N_FFT, HOP, True,
                                                               2.0, "db", 0.0),
                       (2000 // HOP + 1, N_MELS)),
        "cqt": (L_CQT, lambda g, y: _cpu.cqt_adjoint_run(g, y, n_levels, octs, TAPS, n_bins,
                                                         frames, "db", 0.0), (n_bins, frames)),
    }


SMALL = [(np.float32, e) for e in (-126, -123, -120, -117, -114, -110, -100)] + \
        [(np.float64, e) for e in (-1022, -1019, -1016, -1013, -1010, -1004, -990)]


@pytest.mark.parametrize("dtype,e", SMALL)
@pytest.mark.parametrize("name", ["stft", "mel_power1", "mel_power2", "cqt"])
def test_db_gradients_of_tiny_rows(name, dtype, e):
    n, run, gshape = db_grads()[name]
    y = np.ldexp(sref.signal(2, n, seed=4), e).astype(dtype)
    g = np.random.default_rng(6).standard_normal((2,) + gshape).astype(dtype)
    got = run(g, y)
    want = run(g, np.ldexp(y, -e)).astype(LD) * LD(2) ** -e
    assert got.dtype == dtype and not np.any(np.isnan(got)), f"{np.isnan(got).sum()} NaN"
    top, tol = LD(np.finfo(dtype).max), {np.float32: 2e-5, np.float64: 1e-12}[dtype]
    a = np.abs(want)
    over, inside = a > top * (1 + tol), a < top * (1 - tol)
    assert np.all(np.isinf(got[over])), "finite where the true value overflows"
    assert np.all(np.isfinite(got[inside])), f"{np.sum(~np.isfinite(got[inside]))} inf in range"
    err = np.max(np.abs(got[inside].astype(LD) - want[inside])) / np.max(a)
    assert err < tol, f"error {float(err):.2e}"
