"""A short tour of tavrin's native core on audio generated here."""
import os
import sys

from tavrin import _cpu


def section(title):
    print(f"\n== {title}")


section("runtime")
print(f"_cpu abi_version      : {_cpu.abi_version()}")
print(f"threads (setting)     : {_cpu.get_num_threads()} (0 = automatic)")
print(f"max_parallelism       : {_cpu.max_parallelism()}")
print(f"TAVRIN_NUM_THREADS    : {os.environ.get('TAVRIN_NUM_THREADS', '(unset)')}")
sys.stdout.flush()

section("fft")
import numpy as np  # noqa: E402  (import after the runtime section: importing _cpu needs no numpy)

sr = 22050
t = np.arange(sr) / sr
tones = np.stack([np.sin(2 * np.pi * f * t) for f in (440.0, 1000.0, 3150.0)])
spec = _cpu.cpu_rfft(tones)
peaks = np.argmax(np.abs(spec), axis=1) * sr / tones.shape[1]
print(f"rfft of 3 tones {tones.shape} -> {spec.shape} {spec.dtype}; peaks at {peaks.tolist()} Hz")
back = _cpu.cpu_irfft(spec, tones.shape[1])
print(f"irfft round trip max error : {np.max(np.abs(back - tones)):.2e}")
x = (tones[:, :1009] + 1j * tones[:, 1:1010]).astype(np.complex64)
X = _cpu.cpu_fft(x, False)
err = np.linalg.norm(X - np.fft.fft(x.astype(np.complex128), axis=1)) / np.linalg.norm(X)
print(f"cpu_fft of a prime length (1009, Bluestein) vs numpy: rel. error {err:.1e}")
out = np.empty_like(x)
assert _cpu.cpu_fft(X, True, out=out) is out
print(f"inverse into a caller's array, max error : {np.max(np.abs(out - x)):.2e}")
sys.stdout.flush()

section("spectral: mel spectrogram and MFCCs")


def mel_bank(sr, n_fft, n_mels):
    """HTK-style triangular mel filters over the n_fft/2 + 1 bins."""
    def hz_to_mel(f):
        return 2595.0 * np.log10(1.0 + f / 700.0)

    def mel_to_hz(m):
        return 700.0 * (10 ** (m / 2595.0) - 1.0)
    edges = mel_to_hz(np.linspace(0, hz_to_mel(sr / 2), n_mels + 2))
    bins = np.fft.rfftfreq(n_fft, 1.0 / sr)
    lo, c, hi = edges[:-2, None], edges[1:-1, None], edges[2:, None]
    return np.clip(np.minimum((bins - lo) / (c - lo), (hi - bins) / (hi - c)), 0, None)


sr, n_fft, hop = 16000, 512, 160
t = np.arange(2 * sr) / sr
chirp = np.sin(2 * np.pi * (200 + 900 * t) * t).astype(np.float32)  # 200 Hz rising
y = np.stack([chirp, 0.5 * chirp[::-1].copy()])
fb = mel_bank(sr, n_fft, 40)
mel_db = _cpu.mel_run(y, "hann", fb, n_fft, hop, True, 2.0, "db")
mfcc = _cpu.cepstra_run(y, "hann", fb, n_fft, hop, True, 13, 22.0, 80.0)
print(f"signal                : {y.shape} {y.dtype}, {sr} Hz, n_fft {n_fft}, hop {hop}")
print(f"mel (db)              : {mel_db.shape} {mel_db.dtype}, "
      f"range {mel_db.min():.1f} .. {mel_db.max():.1f} dB")
peak = mel_db[0].argmax(axis=0)
print(f"loudest mel band      : {peak[5]} -> {peak[len(peak) // 2]} -> {peak[-5]} (rising chirp)")
print(f"mfcc                  : {mfcc.shape}, frame 0 of row 0: "
      + " ".join(f"{v:.1f}" for v in mfcc[0, :6, 0]))
X = _cpu.stft_run(y, "hann", n_fft, hop, True, "complex")
back = _cpu.istft_run(X, "hann", n_fft, hop, True, y.shape[1], band_major=True)
print(f"stft -> istft error   : {np.max(np.abs(back - y)):.2e} (float32)")
sys.stdout.flush()

section("spectral: constant-Q spectrum and chromagram")
import tempfile  # noqa: E402

import cqt_plan  # noqa: E402  (examples/cqt_plan.py: the octave plan, built in numpy)

sr, hop, fmin = 22050, 256, 32.70319566257483  # C1
names = ["C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"]
notes = [("C4", 261.63), ("E4", 329.63), ("G4", 392.00), ("C5", 523.25)]
t = np.arange(sr) / sr  # one second per note, with its octave above
melody = np.concatenate([np.sin(2 * np.pi * f * t) + 0.5 * np.sin(4 * np.pi * f * t)
                         for _, f in notes]) * np.tile(np.hanning(sr), len(notes))
y = melody[None].astype(np.float32)
n_levels, octaves, taps, frames = cqt_plan.cqt_plan(sr, y.shape[1], hop, fmin, 84, 12)
C = _cpu.cqt_run(y, n_levels, octaves, taps, 84, frames, "db")
classes = cqt_plan.chroma_classes(84, 12)
chroma = _cpu.chroma_run(y, n_levels, octaves, taps, classes, 84, 12, frames)
print(f"octave plan           : {n_levels} levels, n_fft {octaves[0][2]}, hops "
      f"{[o[1] for o in octaves]}, {frames} frames")
print(f"constant-Q (db)       : {C.shape} {C.dtype}")
mid = [int((i + 0.5) * sr / hop) for i in range(len(notes))]
loud = [int(C[0, :, m].argmax()) for m in mid]
print("loudest row per note  : " + ", ".join(
    f"{n} -> row {r} ({names[r % 12]}{r // 12 + 1})" for (n, _), r in zip(notes, loud)))
print("chroma peak per note  : " + ", ".join(names[int(chroma[0, :, m].argmax())] for m in mid))
g = np.ones((1, 84, frames), np.float32)
gx = _cpu.cqt_adjoint_run(g, y, n_levels, octaves, taps, 84, frames, "magnitude")
print(f"gradient of the summed magnitudes: {gx.shape}, rms {np.sqrt(np.mean(gx ** 2)):.3f}")

import matplotlib  # noqa: E402

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

M = _cpu.mel_run(y, "hann", mel_bank(sr, 2048, 96), 2048, hop, True, 2.0, "db")
fig, ax = plt.subplots(3, 1, figsize=(9, 9), sharex=True)
for a, img, title, rows in [(ax[0], M[0], "mel spectrogram (dB)", 96),
                            (ax[1], C[0], "constant-Q spectrum (dB), C1 to B7", 84),
                            (ax[2], chroma[0], "chromagram", 12)]:
    a.imshow(img, origin="lower", aspect="auto", extent=[0, y.shape[1] / sr, 0, rows],
             vmin=img.max() - 80 if "dB" in title else None)
    a.set_title(title)
ax[2].set_yticks(np.arange(12) + 0.5, names)
ax[2].set_xlabel("seconds")
fig.tight_layout()
png = os.path.join(tempfile.gettempdir(), "tavrin_demo_cqt.png")
fig.savefig(png, dpi=80)
print(f"picture               : {png}")
sys.stdout.flush()

section("audio: write a WAV with the wave module, load it back")
import tempfile
import wave

from tavrin import _audio

print(_audio.__doc__)
sr = 44100
t = np.arange(sr) / sr  # one second
stereo = np.stack([0.5 * np.sin(2 * np.pi * 440 * t), 0.3 * np.sin(2 * np.pi * 660 * t)], 1)
pcm = np.round(stereo * 32767).astype("<i2")
with tempfile.TemporaryDirectory() as d:
    path = os.path.join(d, "tone.wav")
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(sr)
        w.writeframes(pcm.tobytes())
    print(f"info                  : {_audio.info(path)}")
    y, rate = _audio.load(path)
    err = np.abs(y - pcm.T / 32768).max()
    print(f"load                  : shape {y.shape} {y.dtype} at {rate} Hz, max error {err:.1e}")
    y16, _ = _audio.load(path, dtype="int16")
    print(f"load int16            : shape {y16.shape}, exact: {bool((y16 == pcm.T).all())}")
    r, rate = _audio.load(path, sr=16000)
    print(f"load sr=16000         : shape {r.shape} at {rate} Hz")
    m, rate = _audio.load(path, sr=22050, mono=True)
    print(f"load sr=22050 mono    : shape {m.shape} at {rate} Hz, peak {np.abs(m).max():.3f}")
    win, rate = _audio.load(path, offset=0.25, duration=0.5)
    print(f"window 0.25 s + 0.5 s : shape {win.shape}")

section("audio: measure a signal, tag a saved file")
sig = np.ascontiguousarray(stereo.T, dtype=np.float32)  # (channels, frames)
# 8 s falling 3 dB a second: the 3 s short-term blocks of the range see the fade.
long_sig = np.concatenate([sig * np.float32(10 ** (-3 * k / 20)) for k in range(8)], axis=1)
print(f"loudness              : {_audio.loudness(sig, sr):.2f} LUFS (BS.1770 gated)")
print(f"loudness_range        : {_audio.loudness_range(long_sig, sr):.2f} LU over an 8 s fade")
peak, rms = _audio.peak_rms(sig)
print(f"peak / rms            : {peak:.4f} / {rms:.4f}")
print(f"downmix of (frames, 2): {_audio.downmix(sig.T.copy())[:3]}")
print(f"to_float32 of int16   : {_audio.to_float32(pcm[:2])}")
with tempfile.TemporaryDirectory() as d:
    path = os.path.join(d, "tagged.flac")
    _audio.save(path, np.ascontiguousarray(pcm.T / np.float32(32768)), sr, "flac")
    _audio.write_tags(path, {"artist": "tavrin demo", "title": "two tones"})
    image = b"\x89PNG\r\n\x1a\n" + bytes(64)  # stands in for a real picture
    _audio.write_cover(path, image, mime="image/png", description="front")
    print(f"tags                  : {_audio.tags(path)}")
    data, mime, desc = _audio.cover(path)
    print(f"cover                 : {len(data)} bytes, {mime}, '{desc}', same: {data == image}")
    edited = _audio.write_tags_bytes(open(path, "rb").read(), {"title": None})
    print(f"tags_bytes after an in-memory delete of the title: {_audio.tags_bytes(edited)}")
    y, _ = _audio.load(path)
    print(f"the tagged file still loads: {y.shape}, same samples: {bool((y == pcm.T / 32768).all())}")
section("audio: save as WAV and FLAC, stream back at another rate")
with tempfile.TemporaryDirectory() as d:
    x = stereo.T.astype(np.float32)  # (channels, frames), the layout save takes
    wav, flac = os.path.join(d, "tone.wav"), os.path.join(d, "tone.flac")
    _audio.save(wav, x, sr, "wav", "PCM_24")
    _audio.save(flac, x, sr, "flac")
    for path in (wav, flac):
        y, _ = _audio.load(path)
        print(f"save -> load {os.path.basename(path):<10}: {os.path.getsize(path):>7} bytes, "
              f"max error {np.abs(y - x).max():.1e}")
    b = _audio.save_bytes(x, sr, "aac")
    print(f"save_bytes aac        : {len(b)} bytes of ADTS (starts {b[:2].hex()})")
    s = _audio.AudioStream(flac, sr=48000, mono=True)
    blocks = []
    while True:
        blk = s.read(4096)
        if blk.shape[0] == 0:
            break
        blocks.append(blk)
    streamed = np.concatenate(blocks)
    ref, _ = _audio.load(flac, sr=48000, mono=True)
    print(f"AudioStream 48k mono  : {len(blocks)} blocks, {streamed.shape[0]} frames "
          f"(length said {s.length}), vs load(sr=48000, mono): "
          f"{np.abs(streamed - ref[:len(streamed)]).max():.1e}")
    assert s.seek(24000)
    after = s.read(1000)
    # The resampler starts afresh at a seek: only its first few dozen frames differ.
    print(f"seek(24000) + read    : max diff to the slice {np.abs(after - streamed[24000:25000]).max():.1e}"
          f" (from frame 100 on: {np.abs(after[100:] - streamed[24100:25000]).max():.1e})")
    w = _audio.AudioWriter(os.path.join(d, "up.wav"), 48000, 2, "wav", "FLOAT", in_sr=sr)
    for i in range(0, x.shape[1], 10000):
        w.write(x[:, i:i + 10000])
    w.close()
    up, rate = _audio.load(os.path.join(d, "up.wav"))
    print(f"AudioWriter in_sr     : {x.shape[1]} frames at {sr} Hz -> {up.shape[1]} at {rate} Hz")
    ov, rate = _audio.load_overlapped(flac, 16000)
    print(f"load_overlapped 16k   : shape {ov.shape} at {rate} Hz")
