"""Damaged input read through FFmpeg keeps one timeline: a packet FFmpeg cannot decode (or an
Ogg page it skips for its checksum) is silence of its length where its samples belong, so the
whole decode is the ffmpeg command's with that silence spliced in, and windows and seeks are
slices of it on every path. Where nothing at all decodes, every path raises. An Opus stream
with a long codec delay is windowed and sought on the same timeline as its whole decode."""
import subprocess

import numpy as np
import pytest

from tavrin import _audio as A

from load_fixtures import (damaged, ffmpeg, ffmpeg_decode, flac_frame_starts, noisy_flac, packets,
                           with_preskip, xor3)

SR = 44100
NOISY = ("0.3*sin(2*PI*440*t)+0.05*(random(0)*2-1)|"
         "0.3*sin(2*PI*550*t)+0.05*(random(1)*2-1)")
CODECS = {"aac_m4a": ("m4a", ["-c:a", "aac", "-aac_pns", "0"]),
          "alac_m4a": ("m4a", ["-c:a", "alac"]),
          "flac_mka": ("mka", ["-c:a", "flac"]),
          "vorbis_ogg": ("ogg", ["-c:a", "libvorbis"]),
          "opus_ogg": ("opus", ["-c:a", "libopus"])}


@pytest.fixture(scope="module")
def intact(tmp_path_factory):
    d = tmp_path_factory.mktemp("timeline")
    out = {}
    for name, (ext, args) in CODECS.items():
        path = d / f"{name}.{ext}"
        ffmpeg("-f", "lavfi", "-i", f"aevalsrc={NOISY}:s={SR}:d=10", *args, path)
        out[name] = (path, ffmpeg_decode(path).T)
    return out


# (Early: past the first Ogg page. Where nothing before the damage decodes, the stream starts
# at the first frame that does, as in FFmpeg.)
@pytest.mark.parametrize("where", [0.15, 0.5, 1.0], ids=["early", "middle", "last"])
@pytest.mark.parametrize("name", list(CODECS))
def test_lost_packet_is_silence_of_its_length_on_every_path(intact, tmp_path, name, where):
    src, whole = intact[name]
    path = tmp_path / src.name
    damaged(src, where, path)
    ff = ffmpeg_decode(path).T
    y, sr = A.load(str(path))
    y = np.atleast_2d(y)
    assert sr == SR if "opus" not in name else sr == 48000
    lost = y.shape[1] - ff.shape[1]
    if name.endswith("ogg") and where == 1.0:
        # The last Ogg page fails its checksum: nothing dates what it held.
        assert lost == 0
    else:
        # Silence of what the intact decode holds there (its length, as the packet states).
        assert lost == whole.shape[1] - ff.shape[1] > 0
    # Ours is the ffmpeg command's decode with that silence spliced in where the damage lies:
    # at most a packet after the first sample the damage changed (a packet cut short by a
    # lost Ogg page still decodes, as FFmpeg decodes it).
    n = min(ff.shape[1], whole.shape[1])
    hit = np.flatnonzero(np.any(ff[:, :n] != whole[:, :n], axis=0))
    hit = hit[0] if hit.size else n
    k = min(n, y.shape[1] - lost)
    same = np.flatnonzero(np.any(y[:, :k] != ff[:, :k], axis=0))
    k = same[0] if same.size else k
    assert hit <= k <= hit + 4608, (hit, k)
    assert not np.any(y[:, k:k + lost])
    np.testing.assert_array_equal(y[:, k + lost:], ff[:, k:])

    data = path.read_bytes()
    p = str(path)
    paths = {f"threads={t}": A.load(p, threads=t)[0] for t in (1, 2, 8)}
    paths["serial"] = A.load(p, serial=True)[0]
    paths["load_bytes"] = A.load_bytes(data, threads=8)[0]
    s = A.AudioStream(p)
    paths["AudioStream"] = np.concatenate([np.atleast_2d(s.read(100000)) for _ in range(12)], 1)
    paths["load_overlapped"] = A.load_overlapped(p, sr)[0]
    for key, z in paths.items():
        z = np.atleast_2d(z)
        assert z.shape == y.shape and np.abs(z - y).max() == 0, key
    # Windows across the lost packet, just past it and to the end; seeks past it.
    tol = 1e-4 if "opus" in name else 0
    for a, dur in ((k - sr // 3, 0.5), (k + lost + 7, 0.25), (k - 1000, -1.0)):
        a = max(a, 0)
        if a >= y.shape[1]:
            continue
        want = y[:, a:a + int(round(dur * sr))] if dur >= 0 else y[:, a:]
        for key, got in (("window", A.load(p, offset=a / sr, duration=dur)[0]),
                         ("load_bytes window",
                          A.load_bytes(data, offset=a / sr, duration=dur)[0])):
            got = np.atleast_2d(got)
            assert got.shape == want.shape, (key, a)
            assert np.abs(got - want).max() <= tol, (key, a)
        s = A.AudioStream(p)
        assert s.seek(a)
        got = np.atleast_2d(s.read(min(want.shape[1], 30000)))
        assert np.abs(got - want[:, :got.shape[1]]).max() <= tol and got.shape[1] > 0, a


def frames_of(path):
    """Frames the ffmpeg command decodes (it may end with an error status)."""
    out = subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "quiet", "-i", str(path), "-f",
                          "f32le", "-ac", "1", "-"], capture_output=True)
    return len(out.stdout) // 4


def every_path(path):
    data = open(path, "rb").read()
    return {"load": lambda: A.load(path), "threads=1": lambda: A.load(path, threads=1),
            "threads=2": lambda: A.load(path, threads=2),
            "threads=8": lambda: A.load(path, threads=8),
            "serial": lambda: A.load(path, serial=True),
            "window": lambda: A.load(path, offset=0.1, duration=0.1),
            "load_bytes": lambda: A.load_bytes(data),
            "load_bytes threads=8": lambda: A.load_bytes(data, threads=8),
            "libav": lambda: A.load(path, backend="libav"),
            "info": lambda: A.info(path), "info_bytes": lambda: A.info_bytes(data),
            "AudioStream": lambda: A.AudioStream(path).read(100000),
            "load_overlapped": lambda: A.load_overlapped(path, 44100)}


@pytest.mark.parametrize("how", ["delete 10 in", "delete 100 in", "delete at end",
                                 "every block damaged", "only block damaged"])
def test_nothing_decodes_is_an_error_on_every_path(tmp_path, how):
    """A Matroska FLAC whose first block lost a byte (the blocks after it then lie where the
    container cannot find them), or whose every block fails to decode: the ffmpeg command
    decodes nothing, and every path raises, at every thread count. Lost blocks stand as
    silence only beside audio that decodes: alone, they are no audio."""
    src = tmp_path / "s.mka"
    secs = 0.02 if how == "only block damaged" else 0.4
    ffmpeg("-f", "lavfi", "-i", f"aevalsrc={NOISY}:s=44100:d={secs}", "-c:a", "flac",
           "-frame_size", "1152", src)
    data = src.read_bytes()
    ps = packets(src)
    first, size = int(ps[0]["pos"]), int(ps[0]["size"])
    if how.startswith("delete"):
        at = first + {"delete 10 in": 10, "delete 100 in": 100}.get(how, size - 5)
        data = data[:at] + data[at + 1:]
    else:  # each block damaged where the decoder refuses it
        n = frames_of(src)
        for p in ps:
            for into in np.linspace(0.2, 0.95, 16):
                d = xor3(data, int(p["pos"]) + int(into * (int(p["size"]) - 3)))
                (tmp_path / "try.mka").write_bytes(d)
                if frames_of(tmp_path / "try.mka") < n:
                    data, n = d, frames_of(tmp_path / "try.mka")
                    break
    path = tmp_path / "d.mka"
    path.write_bytes(data)
    assert frames_of(path) == 0
    quiet = {}
    for key, f in every_path(str(path)).items():
        try:
            r = f()
        except RuntimeError:
            continue
        quiet[key] = r if isinstance(r, dict) else np.shape(r[0] if isinstance(r, tuple) else r)
    assert not quiet, quiet


@pytest.fixture(scope="module")
def preskip_files(tmp_path_factory):
    d = tmp_path_factory.mktemp("preskip")
    src = d / "o.opus"
    ffmpeg("-f", "lavfi", "-i", f"aevalsrc={NOISY}:s=48000:d=6", "-c:a", "libopus", src)
    out = {}
    for preskip in (312, 30000, 65535):
        ogg = d / f"p{preskip}.opus"
        ogg.write_bytes(with_preskip(src.read_bytes(), preskip))
        out[f"ogg {preskip}"] = ogg
        for ext in ("mka", "webm"):  # remuxed: the pre-skip becomes the track's CodecDelay
            other = d / f"p{preskip}.{ext}"
            ffmpeg("-i", ogg, "-c", "copy", other)
            out[f"{ext} {preskip}"] = other
    # Pages shorter than the pre-skip: it spans several pages, all dated before the start.
    for ms in PAGE_MS:
        paged = d / f"o{ms}.opus"
        ffmpeg("-f", "lavfi", "-i", f"aevalsrc={NOISY}:s=48000:d=6", "-c:a", "libopus",
               "-page_duration", ms * 1000, paged)
        for preskip in PAGED_PRESKIPS:
            ogg = d / f"p{preskip}_{ms}.opus"
            ogg.write_bytes(with_preskip(paged.read_bytes(), preskip))
            out[f"ogg {preskip} pages {ms}ms"] = ogg
    return out


PAGE_MS = (20, 100, 240)
PAGED_PRESKIPS = (312, 3840, 40000, 65535)


@pytest.mark.parametrize("case", [f"{c} {p}" for c in ("ogg", "mka", "webm")
                                  for p in (312, 30000, 65535)] +
                         [f"ogg {p} pages {ms}ms" for ms in PAGE_MS for p in PAGED_PRESKIPS])
def test_long_codec_delay_windows_and_seeks_are_slices(preskip_files, case):
    """An Opus stream whose pre-skip (Ogg, on 1 s pages or on pages of 20 to 240 ms that it
    spans several of) or CodecDelay (Matroska, WebM) runs up to 65535 samples (1.37 s): the
    whole decode is the ffmpeg command's, and windows starting anywhere
    in the first 1.5 s, and seeks there (after reading, and back to 0), are its slices."""
    path = str(preskip_files[case])
    y, sr = A.load(path)
    ff = ffmpeg_decode(path).T
    assert y.shape == ff.shape and np.abs(y - ff).max() <= 1e-6
    tol = 1e-4  # Opus after a seek
    s = A.AudioStream(path)
    s.read(30000)
    for b in (1, 100, 2000, 15000, 30000, 45000, 60000, 66000, 72000):
        want = y[:, b:b + 9600]
        w = A.load(path, offset=b / sr, duration=0.2)[0]
        assert w.shape == want.shape and np.abs(w - want).max() <= tol, ("window", b)
        assert s.seek(b)
        got = s.read(9600)
        assert got.shape == want.shape and np.abs(got - want).max() <= tol, ("seek", b)
    assert s.seek(0)
    got = s.read(9600)
    assert np.abs(got - y[:, :9600]).max() <= tol, "seek 0"


@pytest.mark.parametrize("k", [0, 1, 2])
def test_repeated_flac_frame_is_played_and_windows_are_its_slices(tmp_path, k):
    """A FLAC frame repeated right after itself (two frames of one number) among the first
    frames: FFmpeg plays both, as the ffmpeg command does, and so every window of its backend
    is a slice of that whole decode, not a place the frame numbers name."""
    intact = open(noisy_flac(tmp_path / "i.flac", 1024, secs=3), "rb").read()
    starts = flac_frame_starts(intact)
    b = intact[:starts[k + 1]] + intact[starts[k]:]
    path = tmp_path / "repeated.flac"
    path.write_bytes(b)
    whole, sr = A.load(str(path), backend="libav")
    want = ffmpeg_decode(path).T
    assert whole.shape == want.shape == (2, 3 * SR + 1024)
    np.testing.assert_array_equal(whole, want)
    np.testing.assert_array_equal(A.load_bytes(b, stream=-1)[0], whole)
    for b0, n in ((512, 4096), (1024 * (k + 1), -1), (1024 * (k + 2) + 100, 3000),
                  (SR, -1), (2 * SR, 5000)):
        dur = n / sr if n >= 0 else -1.0
        for key, y in (("path", A.load(str(path), backend="libav", offset=b0 / sr,
                                       duration=dur)[0]),
                       ("memory", A.load_bytes(b, offset=b0 / sr, duration=dur, stream=-1)[0])):
            np.testing.assert_array_equal(y, whole[:, b0: b0 + n if n >= 0 else None],
                                          err_msg=f"{key} window at {b0}")
