"""A path names a file on every read and write path: names that FFmpeg would take for a
protocol ("pipe:", "tcp://", "concat:", "subfile,", "file:") open the file of that name, and
nothing reaches standard output, the network or another protocol."""
import os
import socket

import numpy as np
import pytest
import soundfile as sf

from tavrin import _audio as A

from load_fixtures import ffmpeg_decode

SR = 44100


def tone(frames, ch, f=330.0, amp=0.4):
    t = np.arange(frames) / SR
    return np.stack([amp * np.sin(2 * np.pi * f * (c + 1) * t) for c in range(ch)]).astype(np.float32)


@pytest.mark.parametrize("name", ["pipe:1.flac", "file:x.flac", "pipe:1.wav", "file:x.m4a"])
@pytest.mark.parametrize("how", ["save", "writer"])
def test_write_names_are_files(tmp_path, monkeypatch, capfd, name, how):
    monkeypatch.chdir(tmp_path)
    x = tone(3000, 2)
    container = "wav" if name.endswith(".wav") else "ffmpeg"
    if how == "save":
        A.save(name, x, SR, container)
    else:
        w = A.AudioWriter(name, SR, 2, container)
        w.write(x)
        w.close()
    assert capfd.readouterr().out == ""
    assert os.listdir(tmp_path) == [name]
    y = ffmpeg_decode("file:" + str(tmp_path / name))
    assert y.shape[1] == 2
    if not name.endswith(".m4a"):
        np.testing.assert_allclose(y, x.T, atol=1 / 32768)


def test_network_names_are_files(tmp_path, monkeypatch):
    """A tcp:// name is a path under a directory called "tcp:": no connection is made."""
    monkeypatch.chdir(tmp_path)
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    srv.setblocking(False)
    port = srv.getsockname()[1]
    name = f"tcp://127.0.0.1:{port}/x.flac"
    x = tone(2000, 1)
    with pytest.raises(RuntimeError, match=r"^tavrin/libav-write: cannot open "):
        A.save(name, x, SR, "flac")  # no directory "tcp:" here
    os.makedirs(os.path.dirname(name))
    A.save(name, x, SR, "flac")
    with pytest.raises(BlockingIOError):
        srv.accept()
    srv.close()
    np.testing.assert_allclose(sf.read(name, dtype="float32")[0], x[0], atol=1 / 32768)


def readers(path):
    """Every entry that reads a path, each giving (samples, rate) or raising."""
    def stream():
        s = A.AudioStream(path)
        return s.read(1 << 20), s.samplerate

    def overlapped():
        r = A.load_overlapped(path, SR)
        if r is None:
            raise RuntimeError("no result")
        return r

    def info():
        d = A.info(path)
        return np.zeros((d["channels"], d["frames"])), d["samplerate"]

    return {"load": lambda: A.load(path), "libav": lambda: A.load(path, backend="libav"),
            "window": lambda: A.load(path, offset=0.01, duration=0.02),
            "stream": stream, "overlapped": overlapped, "info": info}


PROTOCOL_NAMES = ["concat:a.m4a|b.m4a", "subfile,,0,20000,:a.m4a", "file:a.m4a"]


@pytest.mark.parametrize("name", PROTOCOL_NAMES)
@pytest.mark.parametrize("entry", list(readers("")))
def test_read_names_are_files(tmp_path, monkeypatch, name, entry):
    monkeypatch.chdir(tmp_path)
    a, c = tone(SR // 2, 2), tone(SR // 3, 1, f=500.0)
    A.save("a.m4a", a, SR, "m4a")
    A.save("b.m4a", a, SR, "m4a")
    # No file of that name: an error, never the audio the protocol would make of it.
    read = readers(name)[entry]
    with pytest.raises(RuntimeError):
        read()
    # A file of that name (another sound, one channel): that file.
    A.save("c.m4a", c, SR, "m4a")
    os.rename("c.m4a", name)
    want = ffmpeg_decode("file:" + name)
    y, sr = read()
    y = np.atleast_2d(y)
    assert sr == SR and y.shape[0] == 1
    if entry == "info":
        assert abs(y.shape[1] - want.shape[0]) <= 2048
    elif entry == "window":
        np.testing.assert_allclose(y[0], want[441:1323, 0], atol=1e-4)
    else:
        assert abs(y.shape[1] - want.shape[0]) <= 2048
        n = min(y.shape[1], want.shape[0])
        np.testing.assert_allclose(y[0, :n], want[:n, 0], atol=1e-4)
