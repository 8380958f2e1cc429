"""Bad constant-Q plans and convolution sizes: the exception and message of each call, run in a
child process so that a crash would fail the test instead of the whole run."""
import json
import subprocess
import sys
import textwrap

from tavrin import _cpu

OUT = "output must be one of ('complex', 'magnitude', 'power', 'db'); got '"
F16 = "float16 input is not supported here; cast to float32"
NEG = "array dimension must be non-negative"
WIN = "reach outside [0, nf) = [0, "
PAD = "conv: padded buffer of 1099511627776 x 16777216 values is too large"

# Names the calls below use; defined in the child.
SETUP = """
import numpy as np
from tavrin import _cpu as C
y = np.zeros((2, 1000)); taps = np.zeros(65); re = np.ones((6, 33)); im = np.zeros((6, 33))
cls = np.arange(6) % 3
def O(level=0, hop=32, n_fft=64, row_lo=0, r=re, i=im):
    return [(level, hop, n_fft, row_lo, r, i)]
g = np.zeros((2, 6, 10))
def Z(rows, dtype=np.float32):  # rows of no samples: any row count costs no memory
    return np.zeros((rows, 0), dtype)
"""

CASES = [
    # constant-Q: argument order, then the plan
    ("C.cqt_run(y.astype(np.float16), 1, O(), taps[:3], 6, 10, 'DB')", "ValueError", OUT + "DB'"),
    ("C.cqt_run(y, 1, O(), taps[:33], 6, 10, 'db')", "ValueError",
     "taps must hold at least 65 values, got 33"),
    ("C.cqt_run(y.astype(np.float16), 1, O(), taps, 6, 10, 'db')", "TypeError", F16),
    ("C.cqt_run(y[0], 1, O(), taps, 6, 10, 'db')", "ValueError",
     "expected a 2-D (batch, samples) array"),
    ("C.cqt_run(y, 1, tuple(O()), taps, 6, 10, 'db')", "TypeError", None),
    ("C.cqt_run(y, 1, [O()[0][:5]], taps, 6, 10, 'db')", "IndexError", None),
    ("C.cqt_run(y, 1, [(1.0, 32, 64, 0, re, im)], taps, 6, 10, 'db')", "RuntimeError",
     "Unable to cast Python instance of type"),
    ("C.cqt_run(y, 1, [(0, 32, 64, 0, 1.5, im)], taps, 6, 10, 'db')", "IndexError",
     "invalid axis: 0 (ndim = 0)"),
    ("C.cqt_run(y, 1, [5], taps, 6, 10, 'db')", "TypeError", None),
    ("C.cqt_run(y, 1, O(r=re[:, :32]), taps, 6, 10, 'db')", "ValueError",
     "octaves[0]: re must have shape (rows, n_fft/2+1) = (6, 33), got (6, 32)"),
    ("C.cqt_run(y, 1, O(r=re.ravel()), taps, 6, 10, 'db')", "ValueError",
     "octaves[0]: re must have shape (rows, n_fft/2+1) = (198, 33), got (198,)"),
    ("C.cqt_run(y, 1, O(i=im[:5]), taps, 6, 10, 'db')", "ValueError",
     "octaves[0]: im must have the shape of re (6, 33), got (5, 33)"),
    ("C.cqt_run(y, 1, O(), taps, 6, -1, 'db')", "ValueError", NEG),
    ("C.cqt_run(y, 0, O(), taps, 6, 10, 'db')", "ValueError", "n_levels must be at least 1, got 0"),
    ("C.cqt_run(y, 2, O() + O(level=2), taps, 6, 10, 'db')", "ValueError",
     "octaves[1]: level 2 is outside [0, n_levels) = [0, 2)"),
    ("C.cqt_run(y, 2, O(level=-1), taps, 6, 10, 'db')", "ValueError",
     "octaves[0]: level -1 is outside [0, n_levels) = [0, 2)"),
    ("C.cqt_run(y, 1, O(hop=0), taps, 6, 10, 'db')", "ValueError",
     "octaves[0]: hop must be at least 1, got 0"),
    ("C.cqt_run(y, 1, O(n_fft=0, r=np.ones((6, 1)), i=np.ones((6, 1))), taps, 6, 10, 'db')",
     "ValueError", "octaves[0]: n_fft must be at least 1, got 0"),
    ("C.cqt_run(y, 1, O(row_lo=2), taps, 6, 10, 'db')", "ValueError",
     "octaves[0]: rows [2, 8) are outside [0, n_bins) = [0, 6)"),
    ("C.cqt_run(y, 1, O(row_lo=-1), taps, 6, 10, 'db')", "ValueError",
     "octaves[0]: rows [-1, 5) are outside [0, n_bins) = [0, 6)"),
    ("C.cqt_run(y, 1, O(), taps, 6, 33, 'db')", "ValueError",
     "frames = 33 exceeds the 32 frames of octaves[0] (level 0, hop 32, n_fft 64)"),
    ("C.cqt_run(y, 3, O(level=2, hop=8), taps, 6, 33, 'db')", "ValueError",
     "frames = 33 exceeds the 32 frames of octaves[0] (level 2, hop 8, n_fft 64)"),
    ("C.cqt_run(np.zeros((2, 0)), 1, O(n_fft=63, r=re[:, :32], i=im[:, :32]), taps, 6, 1, 'db')",
     "ValueError", "input of 62 samples is shorter than n_fft with center=False"),
    ("C.cqt_adjoint_run(g, y, 1, O(), taps, 6, -1, 'db')", "ValueError",
     "frames must be non-negative, got -1"),
    ("C.cqt_adjoint_run(g, y, 1, O(), taps, 6, 40, 'power')", "ValueError",
     "frames = 40 exceeds the 32 frames of octaves[0] (level 0, hop 32, n_fft 64)"),
    ("C.cqt_adjoint_run(g[:, :, :9], y, 1, O(), taps, 6, 10, 'power')", "ValueError",
     "g must have shape (batch, n_bins, frames) = (2, 6, 10), got (2, 6, 9)"),
    ("C.cqt_adjoint_run(g[0], y, 1, O(), taps, 6, 10, 'complex')", "ValueError",
     "g must have shape (batch, n_bins, frames) = (2, 6, 10), got (6, 10)"),
    ("C.cqt_adjoint_run(g, y, 1, O(), taps, -6, 10, 'power')", "ValueError",
     "n_bins must be non-negative, got -6"),
    # chroma
    ("C.chroma_run(y, 1, O(), taps, cls[:3], 6, 3, 10)", "ValueError",
     "classes must hold n_bins = 6 values, got 3"),
    ("C.chroma_run(y, 1, O(), taps, cls * 2, 6, 3, 10)", "ValueError",
     "classes[2] = 4 is outside [0, n_chroma) = [0, 3)"),
    ("C.chroma_run(y, 1, O(), taps, -cls, 6, 3, 10)", "ValueError",
     "classes[1] = -1 is outside [0, n_chroma) = [0, 3)"),
    ("C.chroma_run(y, 1, O(), taps, cls, 6, 0, 10)", "ValueError",
     "n_chroma must be at least 1, got 0"),
    ("C.chroma_run(y, 1, O(), taps, cls, 6, -3, 10)", "ValueError", NEG),
    ("C.chroma_run(y, 1, O(), taps, cls, 6, 3, 99)", "ValueError",
     "frames = 99 exceeds the 32 frames of octaves[0] (level 0, hop 32, n_fft 64)"),
    ("C.chroma_adjoint_run(np.zeros((2, 3, 9)), y, 1, O(), taps, cls, 6, 3, 10)", "ValueError",
     "g must have shape (batch, n_chroma, frames) = (2, 3, 10), got (2, 3, 9)"),
    ("C.chroma_adjoint_run(np.zeros((2, 3, 10)), y, 1, O(), taps, cls, 6, 3, -1)", "ValueError",
     "frames must be non-negative, got -1"),
    # convolution
    ("C.conv_run(np.ones((3, 10), np.float16), np.ones((1, 4)), 16, 0, 13)", "TypeError", F16),
    ("C.conv_run(np.ones(10), np.ones((1, 4)), 16, 0, 13)", "ValueError",
     "expected 2-D (rows, samples) arrays"),
    ("C.conv_run(np.ones((3, 10)), np.ones((2, 4)), 16, 0, 13)", "ValueError",
     "conv: b rows must be 1 or match a"),
    ("C.conv_run(np.ones((3, 10)), np.ones((1, 4)), 16, 0, -1)", "ValueError", NEG),
    ("C.conv_run(np.ones((3, 10)), np.ones((1, 4)), 0, 0, 0)", "ValueError",
     "nf must be at least 1, got 0"),
    ("C.conv_run(np.ones((3, 10)), np.ones((1, 4)), 2**40, 0, 0)", "ValueError",
     "nf is too large: 1099511627776"),
    ("C.conv_run(np.ones((3, 10)), np.ones((1, 4)), 8, 0, 8)", "ValueError",
     "a rows of 10 samples do not fit nf = 8"),
    ("C.conv_cplx_run(np.ones((3, 10)), np.ones((1, 14)), 12, 0, 8)", "ValueError",
     "b rows of 14 samples do not fit nf = 12"),
    ("C.conv_run(np.ones((3, 10)), np.ones((1, 4)), 16, -1, 4)", "ValueError",
     "start = -1 and outlen = 4 " + WIN + "16)"),
    ("C.conv_cplx_run(np.ones((3, 10)), np.ones((3, 4)), 16, 4, 13)", "ValueError",
     "start = 4 and outlen = 13 " + WIN + "16)"),
    ("C.conv_run(np.ones((3, 10)), np.ones((1, 4)), 16, 0, 2**40)", "ValueError",
     "start = 0 and outlen = 1099511627776 " + WIN + "16)"),
    ("C.conv_bwd_run(np.ones((3, 10)), np.ones((1, 4)), 16, 0, 0, 2**40, True)", "ValueError",
     "sl_start = 0 and sl_len = 1099511627776 " + WIN + "16)"),
    ("C.conv_bwd_run(np.ones(10), np.ones((1, 4)), 16, 0, 0, 4, False)", "IndexError",
     "invalid axis: 1 (ndim = 1)"),
    ("C.conv_bwd_run(np.ones((3, 10)), np.ones(4), 16, 0, 0, 4, False)", "IndexError",
     "invalid axis: 1 (ndim = 1)"),
    ("C.conv_bwd_run(np.ones((3, 10, 1)), np.ones((1, 4)), 16, 0, 0, 4, False)", "ValueError",
     "expected 2-D (rows, samples) arrays"),
    ("C.conv_bwd_run(np.ones((3, 10)), np.ones((2, 4)), 16, 0, 0, 4, True)", "ValueError",
     "conv: w rows must be 1 or match gy"),
    ("C.conv_cplx_bwd_run(np.ones((3, 10)), np.ones((0, 4)), 16, 0, 0, 4, True)", "ValueError",
     "conv: w rows must be 1 or match gy"),
    ("C.conv_bwd_run(np.ones((3, 10)), np.ones((1, 4)), 16, 0, 0, -2, False)", "ValueError", NEG),
    ("C.conv_bwd_run(np.ones((3, 10)), np.ones((1, 4)), -5, 0, 0, 4, False)", "ValueError",
     "nf must be at least 1, got -5"),
    ("C.conv_bwd_run(np.ones((3, 10)), np.ones((1, 4)), 12, 5, 0, 4, False)", "ValueError",
     "off = 5 and gy's length = 10 " + WIN + "12)"),
    ("C.conv_bwd_run(np.ones((3, 10)), np.ones((1, 4)), 12, -1, 0, 4, False)", "ValueError",
     "off = -1 and gy's length = 10 " + WIN + "12)"),
    ("C.conv_cplx_bwd_run(np.ones((3, 10)), np.ones((3, 20)), 12, 0, 0, 4, False)", "ValueError",
     "w rows of 20 samples do not fit nf = 12"),
    ("C.conv_bwd_run(np.ones((3, 10)), np.ones((1, 4)), 12, 0, 9, 4, False)", "ValueError",
     "sl_start = 9 and sl_len = 4 " + WIN + "12)"),
    # extreme sizes: rows times nf past what can be addressed (it used to wrap into a tiny
    # buffer that the padding overran), a valid size too large to allocate, result strides
    ("C.conv_run(Z(2**40), Z(1), 2**24, 0, 0)", "ValueError", PAD),
    ("C.conv_cplx_run(Z(2**40, np.complex64), Z(1, np.complex64), 2**24, 0, 0)", "ValueError",
     PAD),
    ("C.conv_cplx_run(Z(2**40), Z(2**40), 2**24, 0, 0)", "ValueError", PAD),
    ("C.conv_bwd_run(Z(2**40), Z(1), 2**24, 0, 0, 0, False)", "ValueError", PAD),
    ("C.conv_bwd_run(Z(2**40, np.float64), Z(1), 2**24, 0, 0, 0, True)", "ValueError", PAD),
    ("C.conv_cplx_bwd_run(Z(2**40), Z(1), 2**24, 0, 0, 0, False)", "ValueError", PAD),
    ("C.conv_cplx_bwd_run(Z(2**40), Z(2**40), 2**24, 0, 0, 0, True)", "ValueError", PAD),
    ("C.conv_run(Z(2**33), Z(1), 2**24, 0, 0)", "MemoryError", None),
    ("C.cqt_run(y, 1, O(), taps, 6, 2**62, 'db')", "OverflowError", "array size overflows"),
    # a plan that cannot run is refused before its result is allocated
    ("C.cqt_run(y, 1, O(), taps, 6, 2**40, 'complex')", "ValueError",
     "frames = 1099511627776 exceeds the 32 frames of octaves[0] (level 0, hop 32, n_fft 64)"),
    ("C.chroma_run(y, 1, O(), taps, cls, 6, 3, 2**40)", "ValueError",
     "frames = 1099511627776 exceeds the 32 frames of octaves[0] (level 0, hop 32, n_fft 64)"),
    ("C.conv_bwd_run(Z(2**40), Z(1), 16, 20, 0, 1, False)", "ValueError",
     "off = 20 and gy's length = 0 reach outside [0, nf) = [0, 16)"),
    ("C.conv_cplx_bwd_run(Z(2**40, np.complex64), Z(1), 16, 20, 0, 1, False)", "ValueError",
     "off = 20 and gy's length = 0 reach outside [0, nf) = [0, 16)"),
    ("C.cqt_run(y, 1, [], taps, 2**31 - 1, 2**32, 'complex')", "OverflowError",
     "array size overflows"),
    ("C.chroma_run(y, 1, O(), taps, cls, -6, 3, 10)", "ValueError",
     "n_bins must be non-negative, got -6"),
    ("C.chroma_adjoint_run(np.zeros((2, 3, 10)), y, 1, O(), taps, cls, -6, 3, 10)", "ValueError",
     "n_bins must be non-negative, got -6"),
]

CHILD = SETUP + textwrap.dedent("""
    import json, sys
    for code in json.loads(sys.stdin.read()):
        try:
            eval(code)
            print(json.dumps(["(no error)", ""]))
        except Exception as e:
            print(json.dumps([type(e).__name__, str(e)]))
        sys.stdout.flush()
""")


def test_bad_plans_and_sizes_raise_in_order():
    res = subprocess.run([sys.executable, "-c", CHILD], input=json.dumps([c[0] for c in CASES]),
                         capture_output=True, text=True, timeout=60)
    assert res.returncode == 0, res.stderr
    got = [json.loads(line) for line in res.stdout.splitlines()]
    assert len(got) == len(CASES)
    for (code, kind, msg), (gkind, gmsg) in zip(CASES, got):
        assert gkind == kind, (code, gkind, gmsg)
        if msg is not None:
            assert gmsg.startswith(msg), (code, gmsg)


def test_module_functions_in_registration_order():
    names = [k for k in vars(_cpu) if not k.startswith("__")]
    assert names == ["abi_version", "set_num_threads", "get_num_threads", "max_parallelism",
                     "drain_pool", "cpu_fft", "cpu_rfft", "cpu_irfft", "stft_run",
                     "stft_adjoint_run", "stft_adjoint_mode_run", "istft_run",
                     "istft_adjoint_run", "mel_run", "mel_adjoint_run", "cepstra_run",
                     "cepstra_gm_run", "cqt_adjoint_run", "cqt_run", "chroma_run",
                     "chroma_adjoint_run", "conv_run", "conv_cplx_run", "conv_bwd_run",
                     "conv_cplx_bwd_run"]


# Calls whose results are empty (no frames), over 2**40 rows of no samples or 2**31 - 1
# constant-Q rows: nothing is computed and no per-row table is built.
EMPTY = [
    ("C.cqt_run(Z(2**40), 1, O(), taps, 6, 0, 'power')", (2**40, 6, 0)),
    ("C.cqt_run(Z(2**40), 1, [], taps, 84, 0, 'complex')", (2**40, 84, 0)),
    ("C.cqt_adjoint_run(np.zeros((2**40, 84, 0)), Z(2**40), 1, [], taps, 84, 0, 'power')",
     (2**40, 0)),
    ("C.chroma_run(Z(2**40), 1, O(), taps, cls, 6, 3, 0)", (2**40, 3, 0)),
    ("C.chroma_adjoint_run(np.zeros((2**40, 3, 0)), Z(2**40), 1, O(), taps, cls, 6, 3, 0)",
     (2**40, 0)),
    ("C.cqt_run(y, 1, [], taps, 2**31 - 1, 0, 'power')", (2, 2**31 - 1, 0)),
    ("C.cqt_adjoint_run(np.zeros((2, 2**31 - 1, 0)), y, 1, [], taps, 2**31 - 1, 0, 'power')",
     (2, 1000)),
]

EMPTY_CHILD = SETUP + textwrap.dedent("""
    import json, resource, sys, time
    out = []
    for code in json.loads(sys.stdin.read()):
        rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        t = time.perf_counter()
        r = eval(code)
        out.append([list(r.shape), float(abs(r).max(initial=0)), time.perf_counter() - t,
                    (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - rss) / 1024])
    print(json.dumps(out))
""")


def test_empty_results_return_at_once():
    res = subprocess.run([sys.executable, "-c", EMPTY_CHILD],
                         input=json.dumps([c for c, _ in EMPTY]), capture_output=True, text=True,
                         timeout=60)
    assert res.returncode == 0, res.stderr
    for (code, shape), (got, peak, seconds, mib) in zip(EMPTY, json.loads(res.stdout)):
        assert tuple(got) == shape and peak == 0, code
        assert seconds < 1.0 and mib < 64, (code, seconds, mib)
