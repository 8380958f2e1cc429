"""A save or AudioWriter that fails leaves a file it would have replaced as it was; one that
succeeds replaces it whole, keeping its permissions and any symbolic link to it."""
import json
import os
import subprocess
import sys

import numpy as np
import pytest
import soundfile as sf

from tavrin import _audio as A

SR = 48000
OLD = b"an earlier file that must survive a failed save\n" * 100


def noise(ch, frames, seed=0):
    return (np.random.default_rng(seed).standard_normal((ch, frames)) * 0.2).astype(np.float32)


def old_file(d, name):
    p = d / name
    p.write_bytes(OLD)
    return p


# Written in a child whose file size limit stops the output part way (as a full disk would).
CHILD = """
import json, os, resource, signal, sys
import numpy as np
from tavrin import _audio as A
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (300000, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
path, container, how = sys.argv[1:4]
x = (np.random.default_rng(1).standard_normal((2, 1500000)) * 0.2).astype(np.float32)
out = []
try:
    if how == "save":
        A.save(path, x, 48000, container)
    else:
        w = A.AudioWriter(path, 48000, 2, container)
        try:
            for b in range(0, x.shape[1], 100000):
                w.write(x[:, b:b + 100000])
        except RuntimeError as e:
            out.append(str(e))
        if how == "writer":
            w.close()
        del w
except RuntimeError as e:
    out.append(str(e))
print(json.dumps(out))
"""


@pytest.mark.parametrize("how", ["save", "writer"])
@pytest.mark.parametrize("name,container", [("x.wav", "wav"), ("x.flac", "flac"),
                                            ("x.m4a", "m4a")])
def test_output_cut_short_leaves_the_old_file(tmp_path, name, container, how):
    p = old_file(tmp_path, name)
    r = subprocess.run([sys.executable, "-c", CHILD, str(p), container, how],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    errors = json.loads(r.stdout)
    assert errors and all(e.startswith("tavrin") for e in errors)
    if how == "writer" and container == "wav":
        # FFmpeg's buffered output may notice the failure only at the trailer, in close.
        assert errors[-1] == f"tavrin: {p} was left as it was: a write to it failed"
    assert p.read_bytes() == OLD
    assert os.listdir(tmp_path) == [name]


@pytest.mark.parametrize("name,sr", [("x.mmf", 48000), ("x.swf", 48000), ("x.opus", 44100)])
def test_refused_output_leaves_the_old_file(tmp_path, name, sr):
    p = old_file(tmp_path, name)
    with pytest.raises(RuntimeError, match=r"^tavrin/libav-write: "):
        A.save(str(p), noise(2, 4800), sr, "x")
    with pytest.raises(RuntimeError, match=r"^tavrin/libav-write: "):
        A.AudioWriter(str(p), sr, 2, "x")
    assert p.read_bytes() == OLD
    assert os.listdir(tmp_path) == [name]


def test_writer_refused_resampler_leaves_the_old_file(tmp_path):
    p = old_file(tmp_path, "x.wav")
    with pytest.raises(RuntimeError, match=r"^tavrin: unknown res_type 'fast' "):
        A.AudioWriter(str(p), SR, 1, "wav", in_sr=44100, res_type="fast")
    assert p.read_bytes() == OLD
    assert os.listdir(tmp_path) == ["x.wav"]


@pytest.mark.parametrize("how", ["save", "writer", "dropped writer"])
@pytest.mark.parametrize("name,container", [("x.wav", "wav"), ("x.flac", "flac")])
def test_success_replaces_whole_keeping_mode_and_links(tmp_path, name, container, how):
    p = old_file(tmp_path, name)
    os.chmod(p, 0o640)
    link = tmp_path / f"link-{name}"
    os.symlink(p.name, link)
    x = noise(2, 30000)
    if how == "save":
        A.save(str(link), x, SR, container)
    else:
        w = A.AudioWriter(str(link), SR, 2, container)
        w.write(x)
        if how == "writer":
            w.close()
        del w
    assert os.path.islink(link) and os.readlink(link) == p.name
    assert os.stat(p).st_mode & 0o777 == 0o640
    assert sorted(os.listdir(tmp_path)) == sorted([name, link.name])
    y, sr = sf.read(str(p), dtype="float32")
    assert sr == SR
    np.testing.assert_allclose(y.T, x, atol=1 / 32768)


# ---- every regular file appears only complete, new names included -----------------------

@pytest.mark.parametrize("how", ["save", "writer", "dropped writer"])
@pytest.mark.parametrize("name,container", [("x.wav", "wav"), ("x.flac", "flac"),
                                            ("x.m4a", "m4a"), ("x.ogg", "ogg")])
def test_output_cut_short_leaves_no_new_file(tmp_path, name, container, how):
    p = tmp_path / name
    r = subprocess.run([sys.executable, "-c", CHILD, str(p), container, how],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    errors = json.loads(r.stdout)
    # A dropped writer swallows a failure FFmpeg's buffered output notices only at the trailer.
    assert (errors or how == "dropped writer") and all(e.startswith("tavrin") for e in errors)
    assert os.listdir(tmp_path) == []


def two_arrays():
    """Of two lengths: a shorter output written over a longer one would leave the longer's tail."""
    return noise(2, 96000, seed=3), noise(2, 72000, seed=4)


FORMATS = [("x.wav", "wav"), ("x.flac", "flac"), ("x.aiff", "aiff"), ("x.m4a", "m4a")]


def saved(d, name, container, arrays):
    """The bytes save writes for each array, to names of their own."""
    out = []
    for i, x in enumerate(arrays):
        ref = d / f"ref{i}-{name}"
        A.save(str(ref), x, SR, container)
        out.append(ref.read_bytes())
    assert out[0] != out[1]
    return out


@pytest.mark.parametrize("name,container", FORMATS)
def test_two_writers_of_one_new_name_leave_one_whole_file(tmp_path, name, container):
    a, b = two_arrays()
    refs = saved(tmp_path, name, container, (a, b))
    p = str(tmp_path / name)
    wa = A.AudioWriter(p, SR, 2, container)
    wb = A.AudioWriter(p, SR, 2, container)
    wa.write(a[:, :48000])
    wb.write(b)
    wa.write(a[:, 48000:])
    wb.close()
    assert open(p, "rb").read() == refs[1]
    wa.close()
    assert open(p, "rb").read() == refs[0]
    assert not [f for f in os.listdir(tmp_path) if f.startswith(".")]


@pytest.mark.parametrize("name,container", FORMATS)
def test_two_threads_saving_one_new_name_leave_one_whole_file(tmp_path, name, container):
    import threading
    a, b = two_arrays()
    refs = saved(tmp_path, name, container, (a, b))
    mixed = []
    for r in range(20):
        p = tmp_path / f"r{r}-{name}"
        barrier = threading.Barrier(2)

        def run(x):
            barrier.wait()
            A.save(str(p), x, SR, container)

        ts = [threading.Thread(target=run, args=(x,)) for x in (a, b)]
        for t in ts:
            t.start()
        for t in ts:
            t.join()
        if p.read_bytes() not in refs:
            mixed.append(r)
    assert mixed == []
    assert not [f for f in os.listdir(tmp_path) if f.startswith(".")]


SAVER = """
import sys
import numpy as np
from tavrin import _audio as A
seed, frames, container, paths = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4:]
x = (np.random.default_rng(seed).standard_normal((2, frames)) * 0.2).astype(np.float32)
for p in paths:
    sys.stdin.readline()  # both processes save each name together
    A.save(p, x, 48000, container)
    print(p, flush=True)
"""


@pytest.mark.parametrize("name,container", FORMATS)
def test_two_processes_saving_one_new_name_leave_one_whole_file(tmp_path, name, container):
    a, b = two_arrays()
    refs = saved(tmp_path, name, container, (a, b))
    paths = [str(tmp_path / f"r{r}-{name}") for r in range(10)]
    procs = [subprocess.Popen([sys.executable, "-c", SAVER, str(seed), str(x.shape[1]),
                               container, *paths], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True)
             for seed, x in ((3, a), (4, b))]
    try:
        for p in paths:
            for proc in procs:
                proc.stdin.write("go\n")
                proc.stdin.flush()
            for proc in procs:
                assert proc.stdout.readline().strip() == p
    finally:
        for proc in procs:
            proc.stdin.close()
            assert proc.wait(timeout=60) == 0
    assert [p for p in paths if open(p, "rb").read() not in refs] == []
    assert not [f for f in os.listdir(tmp_path) if f.startswith(".")]


def test_new_file_gets_the_mode_a_new_file_would(tmp_path):
    old = os.umask(0o027)
    try:
        A.save(str(tmp_path / "a.wav"), noise(1, 100), SR, "wav")
        w = A.AudioWriter(str(tmp_path / "b.flac"), SR, 1, "flac")
        w.close()
    finally:
        os.umask(old)
    for n in ("a.wav", "b.flac"):
        assert os.stat(tmp_path / n).st_mode & 0o777 == 0o640
    assert sorted(os.listdir(tmp_path)) == ["a.wav", "b.flac"]


@pytest.mark.parametrize("existing", [False, True])
def test_segments_are_named_after_the_playlist(tmp_path, existing):
    p = tmp_path / "old.m3u8"
    if existing:
        p.write_bytes(OLD)
    A.save(str(p), noise(2, 5 * SR), SR, "hls")
    files = sorted(os.listdir(tmp_path))
    assert files == ["old.m3u8", "old0.ts", "old1.ts", "old2.ts"]
    listed = [line for line in p.read_text().splitlines() if not line.startswith("#")]
    assert listed == ["old0.ts", "old1.ts", "old2.ts"]


# ---- a target that cannot seek ------------------------------------------------------------

@pytest.mark.parametrize("how", ["save", "writer"])
@pytest.mark.parametrize("subtype", ["PCM_16", "FLOAT", "PCM_24"])
def test_wav_to_a_fifo_states_stream_sizes(tmp_path, how, subtype):
    import threading
    fifo = str(tmp_path / "pipe.wav")
    os.mkfifo(fifo)
    x = noise(1, 48001, seed=5)  # odd data for 24 bits: a stream takes no pad byte
    got = []
    t = threading.Thread(target=lambda: got.append(open(fifo, "rb").read()))
    t.start()
    if how == "save":
        A.save(fifo, x, SR, "wav", subtype)
    else:
        w = A.AudioWriter(fifo, SR, 1, "wav", subtype)
        for b in range(0, x.shape[1], 10000):
            w.write(x[:, b:b + 10000])
        w.close()
    t.join()
    data = got[0]
    whole = A.save_bytes(x, SR, "wav", subtype)
    assert data[4:8] == b"\xff\xff\xff\xff" and data[40:44] == b"\xff\xff\xff\xff"
    assert data[:4] + data[8:40] == whole[:4] + whole[8:40]
    assert len(data) == 44 + int.from_bytes(whole[40:44], "little")
    assert data[44:] == whole[44:len(data)]
    y, sr = A.load_bytes(data)
    want, _ = A.load_bytes(whole)
    assert sr == SR
    np.testing.assert_array_equal(y, want)
    ff = subprocess.run(["ffmpeg", "-v", "error", "-i", "-", "-f", "f32le", "-"], input=data,
                        capture_output=True, check=True).stdout
    np.testing.assert_array_equal(np.frombuffer(ff, np.float32), want)
    assert os.listdir(tmp_path) == ["pipe.wav"]


# ---- names up to the file system's limit keep the guarantee -------------------------------

def long_name(total, ext, char):
    """A name of exactly `total` bytes: `char` (1 or 2 bytes in UTF-8) repeated, then ext."""
    stem = total - len(ext.encode())
    n, rest = divmod(stem, len(char.encode()))
    return "n" * rest + char * n + ext


@pytest.mark.parametrize("ext,container", [(".wav", "wav"), (".flac", "flac")])
@pytest.mark.parametrize("total,char", [(240, "n"), (241, "n"), (250, "n"), (255, "n"),
                                        (241, "é"), (254, "é"), (255, "é")])
@pytest.mark.parametrize("existing", [True, False])
def test_long_name_cut_short_leaves_the_old_file_or_none(tmp_path, ext, container, total,
                                                         char, existing):
    name = long_name(total, ext, char)
    assert len(name.encode()) == total
    p = tmp_path / name
    if existing:
        p.write_bytes(OLD)
    r = subprocess.run([sys.executable, "-c", CHILD, str(p), container, "save"],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout)
    assert os.listdir(tmp_path) == ([name] if existing else [])
    if existing:
        assert p.read_bytes() == OLD


@pytest.mark.parametrize("how", ["save", "writer"])
@pytest.mark.parametrize("total,char", [(255, "n"), (255, "é"), (253, "€")])
def test_long_name_saved_whole(tmp_path, how, total, char):
    name = long_name(total, ".flac", char)
    p = tmp_path / name
    p.write_bytes(OLD)
    x = noise(2, 30000)
    if how == "save":
        A.save(str(p), x, SR, "flac")
    else:
        w = A.AudioWriter(str(p), SR, 2, "flac")
        w.write(x)
        w.close()
    assert os.listdir(tmp_path) == [name]
    y, sr = sf.read(str(p), dtype="float32")  # a FLAC, as the target's name asks
    assert sr == SR
    np.testing.assert_allclose(y.T, x, atol=1 / 32768)


# ---- a refused AudioWriter leaves nothing behind --------------------------------------------

REFUSED_WRITERS = [
    (dict(in_sr=22050, res_type="bogus"), r"^tavrin: unknown res_type 'bogus' "),
    (dict(subtype="PCM_8"), r"unknown subtype 'PCM_8'"),
    (dict(channels=0), r"bad parameters$"),
    (dict(samplerate=0), r"bad parameters$"),
    (dict(channels=65), r"65 channels"),
]


@pytest.mark.parametrize("name,container,kw,msg", [
    (f"x.{c}", c, kw, msg) for c in ("wav", "flac", "mp3", "w64") for kw, msg in REFUSED_WRITERS
    if not (c == "wav" and kw.get("channels", 0) > 64)])  # WAV takes any channel count
@pytest.mark.parametrize("existing", [False, True])
def test_refused_writer_leaves_no_file_and_the_old_one_as_it_was(tmp_path, name, container,
                                                                   kw, msg, existing):
    p = tmp_path / name
    if existing:
        p.write_bytes(OLD)
    args = dict(path=str(p), samplerate=44100, channels=2, container=container)
    args.update(kw)
    with pytest.raises(RuntimeError, match=msg):
        A.AudioWriter(**args)
    assert os.listdir(tmp_path) == ([name] if existing else [])
    if existing:
        assert p.read_bytes() == OLD


# ---- names of open descriptors are written in place, whatever they point at ---------------

DESCRIPTOR_CHILD = """
import sys
import numpy as np
from tavrin import _audio as A
target, how, fd = sys.argv[1:4]
x = (np.random.default_rng(1).standard_normal((2, 3000)) * 0.2).astype(np.float32)
if how == "save":
    A.save(target, x, 48000, "wav")
else:
    w = A.AudioWriter(target, 48000, 2, "wav")
    w.write(x)
    w.close()
print("printed after", file=sys.stdout if fd == "1" else sys.stderr, flush=True)
"""


@pytest.mark.parametrize("how", ["save", "writer"])
@pytest.mark.parametrize("target,fd", [("/dev/stdout", 1), ("/dev/fd/1", 1),
                                       ("/proc/self/fd/1", 1), ("link", 1), ("/dev/stderr", 2),
                                       ("/proc/self/fd/2", 2)])
def test_descriptor_redirected_to_a_file_is_written_in_place(tmp_path, how, target, fd):
    out = tmp_path / "out.wav"
    out.write_bytes(OLD)
    inode = os.stat(out).st_ino
    if target == "link":  # a link to a descriptor's name stands for the descriptor too
        target = str(tmp_path / "to-stdout.wav")
        os.symlink("/dev/stdout", target)
    # As the shell's "> out.wav"; a reader holding the file sees what the process writes.
    with open(out, "rb") as reader, open(out, "wb") as f:
        streams = dict(stdout=f, stderr=subprocess.PIPE) if fd == 1 else \
            dict(stdout=subprocess.PIPE, stderr=f)
        r = subprocess.run([sys.executable, "-c", DESCRIPTOR_CHILD, target, how, str(fd)],
                           text=True, **streams)
        assert r.returncode == 0, r.stderr if fd == 1 else r.stdout
        assert os.fstat(reader.fileno()).st_ino == inode
        data = reader.read()
    assert os.stat(out).st_ino == inode
    x = (np.random.default_rng(1).standard_normal((2, 3000)) * 0.2).astype(np.float32)
    wav = A.save_bytes(x, 48000, "wav")
    assert data == wav + b"printed after\n"
    assert sorted(os.listdir(tmp_path)) == sorted(["out.wav"] + (["to-stdout.wav"]
                                                                 if "to-stdout" in target else []))


# ---- a descriptor's name: the container word picks the muxer, the output starts where the
# descriptor stands and keeps what the file held before --------------------------------------

POSITION_CHILD = """
import os, sys
import numpy as np
from tavrin import _audio as A
target, container, how, api = sys.argv[1:5]
fd = 1 if target == "/dev/stdout" else int(target.rsplit("/", 1)[1])
x = (np.random.default_rng(2).standard_normal((2, 20000)) * 0.2).astype(np.float32)
if how == "print":
    if fd == 1:
        print("HEAD", flush=True)
    else:
        os.write(fd, b"HEAD\\n")
if api == "save":
    A.save(target, x, 48000, container)
else:
    w = A.AudioWriter(target, 48000, 2, container)
    w.write(x[:, :7000])
    w.write(x[:, 7000:])
    w.close()
os.write(fd, b"TAIL")  # what the process writes next comes after the output
"""

# Container -> extension of a regular file written the same way; Ogg stamps a random serial
# number, so only its length and samples can match.
DESCRIPTOR_CONTAINERS = {"wav": ("wav", True), "flac": ("flac", True), "ogg": ("ogg", False),
                         "w64": ("w64", True)}


def run_position_child(target, container, how, api, stdout=None, pass_fds=()):
    r = subprocess.run([sys.executable, "-c", POSITION_CHILD, target, container, how, api],
                       stdout=stdout, stderr=subprocess.PIPE, pass_fds=pass_fds)
    assert r.returncode == 0, r.stderr.decode()
    return r


def check_output(tmp_path, body, container, seekable=True):
    """body is the file a save of the child's data to a regular file writes (byte for byte
    where the container is deterministic and the output could seek back to its header), and
    decodes to the same samples."""
    ext, exact = DESCRIPTOR_CONTAINERS[container]
    x = (np.random.default_rng(2).standard_normal((2, 20000)) * 0.2).astype(np.float32)
    ref = tmp_path / f"ref.{ext}"
    A.save(str(ref), x, SR, container)
    got = tmp_path / f"got.{ext}"
    got.write_bytes(body)
    if seekable:
        assert len(body) == len(ref.read_bytes())
        if exact:
            assert body == ref.read_bytes()
    y = ffmpeg_f32(got)
    np.testing.assert_array_equal(y, ffmpeg_f32(ref))
    if container != "ogg":
        assert y.shape == (20000, 2) and np.abs(y - x.T).max() <= 1 / 32768


def ffmpeg_f32(path):
    raw = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", str(path), "-f", "f32le",
                          "-"], check=True, capture_output=True).stdout
    return np.frombuffer(raw, np.float32).reshape(-1, 2)


CASES = [(c, how, t, "save") for c in DESCRIPTOR_CONTAINERS for how in (">", ">>", "print")
         for t in ("/dev/stdout", "/dev/fd/N")] + \
        [(c, ">>", "/dev/stdout", "writer") for c in DESCRIPTOR_CONTAINERS]


@pytest.mark.parametrize("container,how,target,api", CASES)
def test_descriptor_output_starts_where_the_descriptor_stands(tmp_path, container, how, target,
                                                              api):
    out = tmp_path / "out"
    out.write_bytes(b"PRE!")
    # ">" truncates as the shell does; ">>" appends after PRE!; "print" writes HEAD first.
    with open(out, "ab" if how == ">>" else "wb") as f:
        if target == "/dev/stdout":
            run_position_child(target, container, how, api, stdout=f)
        else:
            run_position_child(f"/dev/fd/{f.fileno()}", container, how, api,
                               pass_fds=(f.fileno(),))
    data = out.read_bytes()
    prefix = {">": b"", ">>": b"PRE!", "print": b"HEAD\n"}[how]
    assert data.startswith(prefix) and data.endswith(b"TAIL")
    check_output(tmp_path, data[len(prefix):-4], container)
    ext = DESCRIPTOR_CONTAINERS[container][0]
    assert sorted(os.listdir(tmp_path)) == sorted(["out", f"ref.{ext}", f"got.{ext}"])


@pytest.mark.parametrize("container", ["wav", "flac", "ogg"])
def test_descriptor_on_a_pipe_takes_a_stream(tmp_path, container):
    r = run_position_child("/dev/stdout", container, ">", "save", stdout=subprocess.PIPE)
    assert r.stdout.endswith(b"TAIL")
    check_output(tmp_path, r.stdout[:-4], container, seekable=False)


def test_name_without_extension_takes_the_container_word():
    x = np.zeros((2, 1000), np.float32)
    A.save("/dev/null", x, SR, "flac")
    w = A.AudioWriter("/dev/null", SR, 2, "aac")  # the word "aac" names the muxer "adts"
    w.write(x)
    w.close()
    with pytest.raises(RuntimeError, match=r"^tavrin/libav-write: cannot infer output format "
                                           r"from '/dev/null'$"):
        A.save("/dev/null", x, SR, "nosuch")
