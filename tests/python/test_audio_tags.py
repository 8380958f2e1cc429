"""Tags and cover art against mutagen, an independent reader and writer: what mutagen writes
we read, what we write mutagen reads, for MP3, FLAC, Ogg Vorbis, Opus and M4A; the in-memory
variants against the file variants; and every message."""
import base64
import os
import struct
import shutil
import subprocess
import sys
import tempfile
import textwrap

import numpy as np
import mutagen
import pytest
import soundfile as sf
from mutagen.apev2 import APEv2
from mutagen.flac import FLAC, Picture
from mutagen.id3 import APIC, ID3, TDRC, TIT2, TPE1, TXXX, TALB
from mutagen.mp4 import MP4, MP4Cover
from mutagen.oggopus import OggOpus
from mutagen.oggvorbis import OggVorbis

from tavrin import _audio as A

import ogg_pages as oggp
from load_fixtures import ffmpeg_decode

JPEG = b"\xff\xd8\xff\xe0" + bytes(range(256)) * 3
PNG = b"\x89PNG\r\n\x1a\n" + bytes(range(200))
FRONT, BACK = 3, 4

CODECS = {"mp3": "libmp3lame", "flac": "flac", "ogg": "libvorbis", "opus": "libopus",
          "m4a": "aac"}


@pytest.fixture(scope="module")
def sources(tmp_path_factory):
    d = tmp_path_factory.mktemp("tag_sources")
    out = {}
    for ext, codec in CODECS.items():
        out[ext] = str(d / f"tone.{ext}")
        subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "sine=f=440:d=0.1:r=48000", "-c:a", codec, "-map_metadata", "-1",
                        out[ext]], check=True)
        mutagen.File(out[ext]).delete()  # no encoder tag: the files start untagged
    return out


@pytest.fixture(params=list(CODECS))
def audio(request, sources, tmp_path):
    """A fresh copy of a tiny file of each format: (extension, path)."""
    ext = request.param
    path = str(tmp_path / f"a.{ext}")
    shutil.copy(sources[ext], path)
    return ext, path


# --- mutagen on each format: tags as lists of strings, pictures as (type, mime, desc, data) --

VORBIS = {"ogg": OggVorbis, "opus": OggOpus, "flac": FLAC}
ID3_FRAMES = {"artist": TPE1, "title": TIT2, "album": TALB, "date": TDRC}
MP4_KEYS = {"artist": "\xa9ART", "title": "\xa9nam", "album": "\xa9alb", "date": "\xa9day"}


def m_write_tags(ext, path, tags):
    if ext == "mp3":
        f = ID3()
        for k, v in tags.items():
            f.add(ID3_FRAMES[k](encoding=3, text=v) if k in ID3_FRAMES
                  else TXXX(encoding=3, desc=k, text=v))
        f.save(path)
    elif ext == "m4a":
        f = MP4(path)
        for k, v in tags.items():
            f[MP4_KEYS[k]] = v
        f.save()
    else:
        f = VORBIS[ext](path)
        for k, v in tags.items():
            f[k] = v
        f.save()


def m_read_tags(ext, path):
    if ext == "mp3":
        f = ID3(path)
        out = {k: [str(t) for t in f[fr.__name__].text]
               for k, fr in ID3_FRAMES.items() if fr.__name__ in f}
        out.update({fr.desc: list(fr.text) for fr in f.getall("TXXX")})
        return out
    if ext == "m4a":
        f = MP4(path)
        return {k: list(f[a]) for k, a in MP4_KEYS.items() if a in f}
    f = VORBIS[ext](path)
    return {k: list(v) for k, v in f.items()}


def flac_picture(kind, mime, desc, data):
    p = Picture()
    p.type, p.mime, p.desc, p.data = kind, mime, desc, data
    return p


def m_add_pictures(ext, path, pics):
    if ext == "mp3":
        try:
            f = ID3(path)
        except Exception:
            f = ID3()
        for kind, mime, desc, data in pics:
            f.add(APIC(encoding=3, mime=mime, type=kind, desc=desc, data=data))
        f.save(path)
    elif ext == "m4a":
        f = MP4(path)
        fmt = {"image/jpeg": MP4Cover.FORMAT_JPEG, "image/png": MP4Cover.FORMAT_PNG}
        f["covr"] = [MP4Cover(data, imageformat=fmt[mime]) for _, mime, _, data in pics]
        f.save()
    elif ext == "flac":
        f = FLAC(path)
        for p in pics:
            f.add_picture(flac_picture(*p))
        f.save()
    else:
        f = VORBIS[ext](path)
        f["metadata_block_picture"] = f.get("metadata_block_picture", []) + [
            base64.b64encode(flac_picture(*p).write()).decode() for p in pics]
        f.save()


def m_read_pictures(ext, path):
    if ext == "mp3":
        try:
            return [(p.type, p.mime, p.desc, p.data) for p in ID3(path).getall("APIC")]
        except Exception:
            return []
    if ext == "m4a":
        mime = {MP4Cover.FORMAT_JPEG: "image/jpeg", MP4Cover.FORMAT_PNG: "image/png"}
        return [(FRONT, mime[c.imageformat], "", bytes(c)) for c in MP4(path).get("covr", [])]
    if ext == "flac":
        pics = FLAC(path).pictures
    else:
        pics = [Picture(base64.b64decode(s))
                for s in VORBIS[ext](path).get("metadata_block_picture", [])]
    return [(p.type, p.mime, p.desc, p.data) for p in pics]


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


# --- tags ------------------------------------------------------------------------------------

def test_mutagen_tags_read_by_us(audio):
    ext, path = audio
    assert A.tags(path) == {}
    m_write_tags(ext, path, {"artist": ["Ann", "Bob"], "title": ["Tïtle ☃"], "album": [""]})
    got = A.tags(path)
    assert got["artist"] == "Ann; Bob"  # keys lower-case, values joined
    assert got["title"] == "Tïtle ☃"
    assert "album" not in got  # only an empty string: absent
    assert A.tags_bytes(read_bytes(path)) == got
    assert A.tags_bytes(bytearray(read_bytes(path))) == got
    assert A.tags_bytes(np.frombuffer(read_bytes(path), np.uint8)) == got


def test_our_tags_read_by_mutagen(audio):
    ext, path = audio
    m_write_tags(ext, path, {"artist": ["Ann", "Bob"], "album": ["Old"], "title": ["x"]})
    before = bytearray(read_bytes(path))
    edit = {"artist": "Solo ☃", "album": None, "title": "", "date": 2024}
    mem = A.write_tags_bytes(before, edit)
    assert before == read_bytes(path)  # the caller's buffer is untouched
    assert A.write_tags(path, edit) is None
    assert read_bytes(path) == mem  # the in-memory edit is the file edit
    m = m_read_tags(ext, path)
    assert m["artist"] == ["Solo ☃"]  # one value replaces all
    assert "album" not in m and "title" not in m  # None and "" delete
    assert m["date"] == ["2024"]  # str() of the value
    assert A.tags(path) == A.tags_bytes(mem)
    assert A.tags(path)["artist"] == "Solo ☃" and A.tags(path)["date"] == "2024"
    # An empty dict saves the file with its properties unchanged.
    again = A.write_tags_bytes(mem, {})
    assert isinstance(again, bytes) and A.tags_bytes(again) == A.tags(path)


def test_dict_conversion_and_key_case(sources, tmp_path):
    path = str(tmp_path / "a.flac")
    shutil.copy(sources["flac"], path)
    # Keys are upper-cased for TagLib, read back lower-case; later duplicates win; any key
    # and value become their str().
    A.write_tags(path, {"Artist": "A", 1: "one", "TITLE": 3.5})
    assert A.tags(path) == {"artist": "A", "1": "one", "title": "3.5"}
    assert FLAC(path)["ARTIST"] == ["A"]

    # Empty strings add nothing at the front of a joined value; a key whose only string is
    # empty is absent.
    f = FLAC(path)
    f["artist"], f["genre"] = ["", "x"], [""]
    f.save()
    got = A.tags(path)
    assert got["artist"] == "x" and "genre" not in got

    class Bad:
        def __str__(self):
            raise ValueError("no text")
    with pytest.raises(ValueError, match="no text"):
        A.write_tags(path, {"artist": Bad()})
    with pytest.raises(TypeError):
        A.write_tags(path, [("artist", "A")])


def test_non_ascii_keys_keep_their_case(sources, tmp_path):
    path = str(tmp_path / "a.mp3")
    shutil.copy(sources["mp3"], path)
    m_write_tags("mp3", path, {"Ärger": ["v"]})
    assert A.tags(path) == {"Ärger": "v"}  # only ASCII letters change case
    A.write_tags(path, {"Ärger": "w", "émoi": "x"})
    got = m_read_tags("mp3", path)
    assert got["ÄRGER"] == ["w"] and got["éMOI"] == ["x"]


# --- covers ----------------------------------------------------------------------------------

def test_mutagen_pictures_read_by_us(audio):
    ext, path = audio
    assert A.cover(path) is None and A.cover_bytes(read_bytes(path)) is None
    if ext == "m4a":
        # MP4 cover art has no picture types or descriptions: the first one is the cover.
        m_add_pictures(ext, path, [(FRONT, "image/png", "", PNG), (FRONT, "image/jpeg", "", JPEG)])
        assert A.cover(path) == (PNG, "image/png", "")
        return
    m_add_pictures(ext, path, [(BACK, "image/png", "back", PNG)])
    assert A.cover(path) == (PNG, "image/png", "back")  # no front cover: the first
    m_add_pictures(ext, path, [(FRONT, "image/jpeg", "fröñt", JPEG)])
    assert [p[0] for p in m_read_pictures(ext, path)] == [BACK, FRONT]
    assert A.cover(path) == (JPEG, "image/jpeg", "fröñt")  # the front cover first
    assert A.cover_bytes(read_bytes(path)) == A.cover(path)


def test_picture_without_data_is_no_cover(sources, tmp_path):
    path = str(tmp_path / "a.flac")
    shutil.copy(sources["flac"], path)
    m_add_pictures("flac", path, [(FRONT, "image/png", "empty", b"")])
    assert len(m_read_pictures("flac", path)) == 1
    assert A.cover(path) is None


def test_our_cover_read_by_mutagen(audio):
    ext, path = audio
    m_add_pictures(ext, path, [(BACK, "image/png", "b", PNG), (FRONT, "image/png", "f", PNG),
                               (5, "image/png", "c", PNG)])
    before = read_bytes(path)
    mem = A.write_cover_bytes(before, PNG, "image/png", "mine")
    A.write_cover(path, PNG, mime="image/png", description="mine")
    assert read_bytes(path) == mem
    desc = "" if ext == "m4a" else "mine"
    assert m_read_pictures(ext, path) == [(FRONT, "image/png", desc, PNG)]  # exactly one
    assert A.cover(path) == (PNG, "image/png", desc)
    # Default MIME type; then no image at all removes every picture.
    A.write_cover(path, JPEG)
    assert m_read_pictures(ext, path) == [(FRONT, "image/jpeg", "", JPEG)]
    for empty in (None, b""):
        A.write_cover(path, JPEG)
        A.write_cover(path, empty)
        assert m_read_pictures(ext, path) == []
        assert A.cover(path) is None
    assert A.cover_bytes(A.write_cover_bytes(before, None)) is None


# --- an MP3 with an APEv2 and an ID3v1 tag after its audio, as taggers lay them out ----------

V1_FIELDS = [("title", 3, 30), ("artist", 33, 30), ("album", 63, 30), ("year", 93, 4)]


def id3v1(title, comment, track, genre):
    """An ID3v1.1 tag (with a track number), or ID3v1.0 (a 30-byte comment) for track None."""
    def f(s, n):
        return s.encode("latin-1").ljust(n, b"\0")
    head = b"TAG" + f(title, 30) + f("Artist", 30) + f("Album", 30) + f("1999", 4)
    if track is None:
        return head + f(comment, 30) + bytes([genre])
    return head + f(comment, 28) + b"\0" + bytes([track, genre])


def parse_id3v1(b):
    assert len(b) == 128 and b[:3] == b"TAG"
    out = {k: b[at:at + n].rstrip(b"\0").decode("latin-1") for k, at, n in V1_FIELDS}
    v11 = b[125] == 0 and b[126] != 0
    out["comment"] = b[97:125 if v11 else 127].rstrip(b"\0").decode("latin-1")
    out["track"] = b[126] if v11 else None
    out["genre"] = b[127]
    return out


def ape_items(path):
    return {k.lower(): (str(v) if v.kind == 0 else bytes(v)) for k, v in APEv2(path).items()}


def id3v2_size(b):
    return 10 + sum((b[6 + i] & 0x7F) << (7 * (3 - i)) for i in range(4)) if b[:3] == b"ID3" else 0


def layout(b):
    """(end of a leading ID3v2 tag, start of the APE tag) of an MP3 ending in APE + ID3v1."""
    v2 = id3v2_size(b)
    foot = len(b) - 128 - 32
    assert b[foot:foot + 8] == b"APETAGEX"
    size, flags = struct.unpack("<I4xI", b[foot + 12:foot + 24])
    return v2, foot + 32 - size - (32 if flags & 0x80000000 else 0)


@pytest.fixture(scope="module")
def mp3_audio(tmp_path_factory):
    """3 s of MP3 frames with no tag, and the ID3v2 tag of another file."""
    d = tmp_path_factory.mktemp("ape_v1")
    p = d / "plain.mp3"
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                    "sine=f=440:d=3:r=44100", "-c:a", "libmp3lame", "-map_metadata", "-1",
                    "-id3v2_version", "0", str(p)], check=True)
    audio = read_bytes(p)
    q = d / "v2.mp3"
    q.write_bytes(audio)
    t = ID3()
    t.add(TALB(encoding=3, text="Front album"))
    t.save(q, v1=0)
    return audio, read_bytes(q)[:id3v2_size(read_bytes(q))]


# (items of the APE tag, the ID3v1 tag, whether an ID3v2 tag leads)
APE_V1_CASES = [
    ({"Title": "Old", "Artist": "Artist"}, id3v1("Old", "a comment", 7, 17), False),
    ({"Title": "Old", "Comment": "ape note", "Track": "3"}, id3v1("Old", "v1.0 comment", None, 8),
     False),
    ({"Title": "Old", "Artist": "Artist"}, id3v1("Old", "a comment", 7, 17), True)]
BIG_JPEG = b"\xff\xd8\xff\xe0" + bytes(range(256)) * 30  # frame syncs a decoder would take


@pytest.mark.parametrize("how", ["write_tags", "write_tags_bytes", "write_cover",
                                 "write_cover_bytes"])
@pytest.mark.parametrize("case", range(len(APE_V1_CASES)))
def test_ape_and_id3v1_keep_what_was_not_asked(mp3_audio, tmp_path, case, how):
    audio, v2 = mp3_audio
    items, v1, lead = APE_V1_CASES[case]
    p = tmp_path / "a.mp3"
    p.write_bytes(audio)
    ape = APEv2()
    ape.update(items)
    ape.save(p)
    p.write_bytes((v2 if lead else b"") + read_bytes(p) + v1)
    before = read_bytes(p)
    ape_before, decoded = ape_items(p), ffmpeg_decode(p)
    edit = {"title": "Plain"}
    if how == "write_tags":
        A.write_tags(str(p), edit)
    elif how == "write_cover":
        A.write_cover(str(p), BIG_JPEG)
    else:
        p.write_bytes(A.write_tags_bytes(before, edit) if how == "write_tags_bytes"
                      else A.write_cover_bytes(before, BIG_JPEG))
    after = read_bytes(p)
    # The audio between the tags is the same bytes, and decodes the same.
    start, ape_start = layout(after)
    assert after[start:ape_start] == audio
    np.testing.assert_array_equal(ffmpeg_decode(p), decoded)
    want_v1 = parse_id3v1(v1)
    if how.startswith("write_tags"):
        want_v1["title"] = "Plain"
        assert ape_items(p) == {**ape_before, "title": "Plain"}
        assert ID3(p, load_v1=False)["TIT2"].text == ["Plain"]
        assert A.tags(str(p))["title"] == "Plain"
    else:  # the picture is in the ID3v2 tag alone
        assert after[-128:] == v1
        assert ape_items(p) == ape_before
        assert [a.data for a in ID3(p, load_v1=False).getall("APIC")] == [BIG_JPEG]
        assert A.cover(str(p))[0] == BIG_JPEG
    assert parse_id3v1(after[-128:]) == want_v1


# --- buffers and messages --------------------------------------------------------------------

def test_strided_buffers_are_gathered(sources):
    data = read_bytes(sources["flac"])
    spread = np.zeros(2 * len(data), np.uint8)
    spread[::2] = np.frombuffer(data, np.uint8)
    assert A.tags_bytes(spread[::2]) == A.tags_bytes(data)
    assert A.write_tags_bytes(spread[::2], {"title": "t"}) == \
        A.write_tags_bytes(data, {"title": "t"})


def xm_module(path):
    """The smallest FastTracker module TagLib opens by its extension; it holds no pictures."""
    head = b"Extended Module: " + b"song".ljust(20, b"\0") + b"\x1a" + b"tracker".ljust(20, b"\0")
    head += (0x0104).to_bytes(2, "little") + (276).to_bytes(4, "little")
    head += bytes(2 * 8) + bytes(256)  # lengths, flags, tempo and an empty order table
    with open(path, "wb") as f:
        f.write(head)


@pytest.mark.parametrize("call,msg", [
    (lambda d, p: A.tags(p + "/missing.mp3"), "tavrin/tags: cannot open {p}/missing.mp3"),
    (lambda d, p: A.cover(p + "/missing.mp3"), "tavrin/tags: cannot open {p}/missing.mp3"),
    (lambda d, p: A.write_tags(p + "/missing.mp3", {}), "tavrin/tags: cannot open {p}/missing.mp3"),
    (lambda d, p: A.write_cover(p + "/missing.mp3", None),
     "tavrin/tags: cannot open {p}/missing.mp3"),
    (lambda d, p: A.tags_bytes(b"abc"), "tavrin: empty buffer"),
    (lambda d, p: A.cover_bytes(np.zeros(1, np.int16)), "tavrin: empty buffer"),
    (lambda d, p: A.write_tags_bytes(b"", {}), "tavrin: empty buffer"),
    (lambda d, p: A.write_cover_bytes(b"xy", None), "tavrin: empty buffer"),
    (lambda d, p: A.tags_bytes(b"this is no audio file"),
     "tavrin/tags: cannot read tags from buffer (unrecognised format)"),
    (lambda d, p: A.cover_bytes(b"RIFF"), "tavrin/tags: cannot read tags from buffer (unrecognised format)"),
    (lambda d, p: A.write_tags_bytes(bytes(100), {"a": "b"}),
     "tavrin/tags: cannot read tags from buffer (unrecognised format)"),
    (lambda d, p: A.write_cover_bytes(bytes(100), JPEG),
     "tavrin/tags: cannot read tags from buffer (unrecognised format)"),
    (lambda d, p: A.write_cover(d["xm"], JPEG), "tavrin/tags: this format cannot store pictures"),
])
def test_messages(sources, tmp_path, call, msg):
    d = dict(sources, xm=str(tmp_path / "song.xm"))
    xm_module(d["xm"])
    with pytest.raises(RuntimeError) as e:
        call(d, str(tmp_path))
    assert str(e.value) == msg.format(p=str(tmp_path))


def test_tags_of_a_module_and_a_numpy_buffer(tmp_path):
    xm = str(tmp_path / "song.xm")
    xm_module(xm)
    assert A.tags(xm)["title"] == "song"
    assert A.cover(xm) is None
    x = np.zeros(1000, np.int16)  # 2000 zero bytes: read as bytes, not recognised
    with pytest.raises(RuntimeError, match="unrecognised format"):
        A.tags_bytes(x)


@pytest.mark.parametrize("image,name", [(bytearray(JPEG), "bytearray"),
                                        (memoryview(JPEG), "memoryview"), ("jpeg", "str")])
def test_cover_image_must_be_bytes(sources, image, name):
    data = read_bytes(sources["flac"])
    for call in (lambda: A.write_cover_bytes(data, image), lambda: A.write_cover("/x", image)):
        with pytest.raises(TypeError) as e:
            call()
        assert str(e.value) == f"Object of type '{name}' is not an instance of 'bytes'"


def writes_in_child(path, calls, first="", as_nobody=False):
    """Runs `first` and then each write call (Python source over `A`, `path` and the file's
    bytes `data`) in a child process, as nobody when asked (root writes any file), so that a
    crash fails the test; the lines printed: `first`'s, then "written" or the error of each
    call."""
    drop = "os.setgid(65534); os.setuid(65534)" if as_nobody else "pass"
    code = textwrap.dedent(f"""
        import os
        if os.geteuid() == 0:
            {drop}
        from tavrin import _audio as A
        path = {path!r}
        data = open(path, "rb").read()
        {first}
        for call in ({", ".join(calls)},):
            try:
                call()
                print("written")
            except RuntimeError as e:
                print(e)
    """)
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=60)
    assert run.returncode == 0, run.stderr
    return run.stdout.splitlines()


@pytest.mark.skipif(not hasattr(os, "setuid"), reason="needs POSIX users")
def test_saving_a_read_only_file_fails(sources):
    """A file the process may read but not write: TagLib opens it read-only and cannot save.
    As root that takes another user, so the call runs in a child that drops to nobody."""
    d = tempfile.mkdtemp()
    try:
        os.chmod(d, 0o755)
        path = os.path.join(d, "ro.flac")
        shutil.copy(sources["flac"], path)
        os.chmod(path, 0o444)
        out = writes_in_child(path, ['lambda: A.write_tags(path, {"title": "t"})',
                                     'lambda: A.write_cover(path, b"abcd")'], as_nobody=True)
        assert out == ["tavrin/tags: cannot save tags", "tavrin/tags: cannot save cover"]
    finally:
        shutil.rmtree(d)


# --- what a write may rewrite: the content, not the name, decides -----------------------------

def stereo_tone(frames, sr=44100):
    t = np.arange(frames) / sr
    return np.stack([0.3 * np.sin(2 * np.pi * 440 * t),
                     0.2 * np.sin(2 * np.pi * 660 * t)]).astype(np.float32)


MORE_CODECS = {"aiff": "pcm_s16be", "wv": "wavpack", "tta": "tta", "wma": "wmav2",
               "spx": "libspeex", "mp3": "libmp3lame", "flac": "flac", "ogg": "libvorbis",
               "opus": "libopus", "m4a": "aac", "oga": "flac"}


@pytest.fixture(scope="module")
def contents(tmp_path_factory):
    """Untagged 3-second files of each format TagLib writes that ffmpeg encodes here, a WAV
    from save (132,300 stereo frames) and its RF64 and Wave64 copies, MP3 audio in a WAV and
    in an M4A, a text file, an empty file, and MP3 frames behind 300 junk bytes:
    extension -> path."""
    d = tmp_path_factory.mktemp("tag_contents")
    out = {}
    for ext, codec in MORE_CODECS.items():
        out[ext] = str(d / f"tone.{ext}")
        subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "sine=f=440:d=3:r=16000", "-c:a", codec, "-map_metadata", "-1",
                        *(["-id3v2_version", "0"] if ext == "mp3" else []), out[ext]],
                       check=True)
    out["wav"] = str(d / "tone.wav")
    A.save(out["wav"], stereo_tone(132300), 44100, "wav")
    for kind, args in [("rf64", ["-rf64", "always"]), ("w64", ["-f", "w64"]),
                       ("mp3-wav", ["-c:a", "libmp3lame"]),
                       ("mp3-m4a", ["-c:a", "libmp3lame", "-f", "mp4"])]:  # ipod takes no MP3
        out[kind] = str(d / f"{kind}.{'m4a' if 'm4a' in kind else 'wav'}")
        subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", out["wav"],
                        "-map_metadata", "-1", *args, out[kind]], check=True)
    out["text"] = str(d / "notes.txt")
    with open(out["text"], "wb") as f:
        f.write(b"no audio in here, just words\n" * 40)
    out["empty"] = str(d / "empty")
    open(out["empty"], "wb").close()
    out["junk-mp3"] = str(d / "junk.mp3")
    with open(out["junk-mp3"], "wb") as f:
        f.write(bytes(300) + read_bytes(out["mp3"]))
    return out


@pytest.mark.parametrize("content,name,msg", [
    ("wav", "x.mp3", "holds WAV audio, not MP3"),  # an ID3 tag would go before the RIFF header
    ("empty", "x.mp3", "is empty"),  # would become a file holding only a tag
    ("text", "x.mp3", "holds no MP3 audio"),
    ("flac", "x.mp3", "holds FLAC audio, not MP3"),
    ("m4a", "x.mp3", "holds MP4 audio, not MP3"),
    ("mp3", "x.wav", "holds MP3 audio, not WAV"),
    ("text", "x.wav", "holds no WAV audio"),
    ("wav", "x.aiff", "holds WAV audio, not AIFF"),
    ("text", "x.wv", "holds no WavPack audio"),
    ("aiff", "x.tta", "holds no TrueAudio audio"),
])
def test_write_refuses_content_its_name_does_not_fit(contents, tmp_path, content, name, msg):
    path = str(tmp_path / name)
    shutil.copy(contents[content], path)
    before = read_bytes(path)
    for call in (lambda: A.write_tags(path, {"title": "t"}), lambda: A.write_cover(path, JPEG)):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == f"tavrin/tags: {path} {msg}"
        assert read_bytes(path) == before
    if content == "wav":  # still whole: load, info and ffmpeg agree on every frame
        y, sr = A.load(path)
        assert y.shape == (2, 132300) == (A.info(path)["channels"], A.info(path)["frames"])
        np.testing.assert_array_equal(y.T, ffmpeg_decode(path))


@pytest.mark.parametrize("content,name", [
    *[(ext, f"a.{ext}") for ext in ["wav", *MORE_CODECS]],
    ("flac", "a.ogg"),  # the name's type does not open it: TagLib goes by the content
    ("junk-mp3", "a.mp3"),  # not sniffed as MP3, but TagLib finds its frames
])
def test_files_whose_content_fits_still_take_tags(contents, tmp_path, content, name):
    path = str(tmp_path / name)
    shutil.copy(contents[content], path)
    ref = ffmpeg_decode(path)
    A.write_tags(path, {"title": "t", "artist": "a"})
    A.write_cover(path, PNG, "image/png")
    assert A.tags(path)["title"] == "t" and A.tags(path)["artist"] == "a"
    assert A.cover(path)[0] == PNG
    np.testing.assert_array_equal(ffmpeg_decode(path), ref)
    if name.endswith((".wav", ".aiff", ".flac")):
        np.testing.assert_array_equal(sf.read(path, dtype="float32", always_2d=True)[0], ref)


@pytest.mark.parametrize("content,name", [("wav", "x.flac"), ("wav", "x.m4a"),
                                          ("aiff", "x.wma"), ("aiff", "x.flac")])
def test_write_by_content_after_the_name_failed_is_whole_or_refused(contents, tmp_path,
                                                                    content, name):
    """The name's type rejects the file, and TagLib falls back to the content. TagLib 1.x
    then parses RIFF and AIFF chunks from the wrong place and saves nothing while reporting
    success: the write either takes the tag or is refused, file untouched."""
    path = str(tmp_path / name)
    shutil.copy(contents[content], path)
    before, ref = read_bytes(path), ffmpeg_decode(path)
    try:
        A.write_tags(path, {"title": "t"})
    except RuntimeError as e:
        kind = "WAV" if content == "wav" else "AIFF"
        assert str(e) == f"tavrin/tags: {path} holds {kind} audio that TagLib cannot parse " \
                         "under this name"
        assert read_bytes(path) == before
    else:
        assert A.tags(path)["title"] == "t"
        np.testing.assert_array_equal(ffmpeg_decode(path), ref)


def outcome(call, path):
    """What a write gives: the edited file's bytes, or its message in the buffer's words."""
    try:
        out = call()
    except RuntimeError as e:
        return str(e).replace(path, "the buffer")
    return read_bytes(path) if out is None else out


@pytest.mark.parametrize("content,name,refused", [
    ("mp3-wav", "x.wav", None),  # TagLib's own guess takes MPEG frames anywhere for an MP3
    ("mp3-m4a", "x.m4a", None),
    ("tag-only", "x.mp3", "holds no MP3 audio"),  # too little audio behind the tag to decode
    ("rf64", "x.wav", "holds RF64 audio, which the tag writer cannot rewrite"),
    ("w64", "x.wav", "holds Wave64 audio, which the tag writer cannot rewrite"),
    *[(ext, f"x.{ext}", None)
      for ext in ["wav", "mp3", "flac", "m4a", "ogg", "opus", "oga", "spx", "aiff", "wma"]],
])
def test_buffer_forms_open_what_the_path_forms_open(contents, tmp_path, content, name,
                                                    refused):
    """The same bytes, under the name that fits them: read the same tags and cover, and
    write the same file or refuse with the same message."""
    src = str(tmp_path / name)
    shutil.copy(contents["mp3" if content == "tag-only" else content], src)
    tagged = content not in ("rf64", "w64")  # those take no tags here
    if tagged:
        A.write_tags(src, {"title": "t", "artist": "a"})
        A.write_cover(src, PNG, "image/png")
    if content == "tag-only":
        head = read_bytes(src)
        size = head[6] << 21 | head[7] << 14 | head[8] << 7 | head[9]  # syncsafe, 7 bits each
        with open(src, "wb") as f:
            f.write(head[:10 + size + 100])  # part of the first frame
    data = read_bytes(src)
    if tagged:
        assert A.tags(src)["title"] == "t" and A.cover(src)[0] == PNG
    assert A.tags_bytes(data) == A.tags(src)
    assert A.cover_bytes(data) == A.cover(src)

    for mem, on_path in [
        (lambda: A.write_tags_bytes(data, {"title": "u", "album": "b"}),
         lambda p: A.write_tags(p, {"title": "u", "album": "b"})),
        (lambda: A.write_cover_bytes(data, JPEG, "image/jpeg", "d"),
         lambda p: A.write_cover(p, JPEG, "image/jpeg", "d")),
    ]:
        path = str(tmp_path / ("copy-" + name))
        shutil.copy(src, path)
        want = outcome(lambda: on_path(path), path)
        assert outcome(mem, path) == want
        assert want == f"tavrin/tags: the buffer {refused}" if refused else \
            isinstance(want, bytes)


MATROSKA = "tavrin/tags: {} holds Matroska audio, which the tag writer cannot rewrite"


@pytest.mark.parametrize("codec,ext,front", [
    ("flac", "mka", None), ("flac", "mka", "id3"), ("flac", "mka", "twice"),
    ("libopus", "mka", None), ("libvorbis", "mka", None), ("pcm_s16le", "mka", None),
    ("libopus", "webm", None), ("libvorbis", "webm", None),
])
def test_matroska_is_refused_untouched(tmp_path, codec, ext, front):
    """TagLib has no Matroska writer, but its FLAC code took the "fLaC" inside a FLAC track's
    CodecPrivate for a FLAC stream: the write reported success and rewrote bytes inside the
    track header with no EBML size updated, so ffprobe found a 6-byte EBML length and a
    duplicate element, and two such files joined loaded 44,100 frames instead of 88,200.
    Every write to a Matroska or WebM file, also behind an ID3v2 tag, is refused and the file
    left as it was. TagLib opens the other codecs not at all, so they are refused as unread."""
    src = str(tmp_path / f"src.{ext}")
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                    "sine=f=440:d=1", "-c:a", codec, src], check=True)
    data = read_bytes(src)
    if front == "id3":
        frame = b"TIT2" + (3).to_bytes(4, "big") + b"\x00\x00\x03ab"
        data = b"ID3\x04\x00\x00" + len(frame).to_bytes(4, "big") + frame + data
    elif front == "twice":
        data += data
    path = str(tmp_path / f"a.{ext}")
    with open(path, "wb") as f:
        f.write(data)
    ref = ffmpeg_decode(path)
    for call, name in [(lambda: A.write_tags(path, {"title": "x"}), path),
                       (lambda: A.write_cover(path, PNG, "image/png"), path),
                       (lambda: A.write_tags_bytes(data, {"title": "x"}), "the buffer"),
                       (lambda: A.write_cover_bytes(data, PNG, "image/png"), "the buffer")]:
        with pytest.raises(RuntimeError) as e:
            call()
        unread = f"tavrin/tags: cannot open {path}" if name == path else \
            "tavrin/tags: cannot read tags from buffer (unrecognised format)"
        assert str(e.value) in ((MATROSKA.format(name),) if codec == "flac" else
                                (MATROSKA.format(name), unread))
        assert read_bytes(path) == data
    probe = subprocess.run(["ffprobe", "-v", "error", path], capture_output=True, text=True)
    assert probe.returncode == 0 and probe.stderr == ""
    if codec in ("flac", "pcm_s16le"):
        y = np.atleast_2d(A.load(path)[0])  # mono loads as one row
        assert y.shape == (1, 44100 * (2 if front == "twice" else 1))
        np.testing.assert_array_equal(y.T, ref)


# A WAV whose data chunk does not say where its samples end: FFmpeg reads a 0-byte data chunk
# to the end of the file, so a chunk added behind it would decode as audio.

def wav_fields(path, data=None, riff=None, cut=0):
    """Overwrites the data chunk's and the RIFF header's size fields of a plain 44-byte-header
    WAV and drops its last `cut` bytes."""
    b = bytearray(read_bytes(path))
    assert b[36:40] == b"data"
    if data is not None:
        b[40:44] = struct.pack("<I", data)
    if riff is not None:
        b[4:8] = struct.pack("<I", riff)
    with open(path, "wb") as f:
        f.write(b[:len(b) - cut])


@pytest.fixture
def mono_wav(tmp_path):
    path = str(tmp_path / "rec.wav")
    A.save(path, stereo_tone(44100)[:1], 44100, "wav")  # 88,200 data bytes
    return path


@pytest.mark.parametrize("fields,msg", [
    (dict(data=0), "is an unfinished WAV: its data chunk declares 0 bytes where 88200 follow"),
    (dict(data=0, riff=36), "is an unfinished WAV: its data chunk declares 0 bytes where 88200 "
     "follow"),
    # what a writer streaming to a pipe leaves (ffmpeg's WAV muxer among them)
    (dict(data=0xFFFFFFFF, riff=0xFFFFFFFF),
     "is an unfinished WAV: its data chunk declares 4294967295 bytes where 88200 follow"),
    (dict(data=88200, cut=44100),
     "is an unfinished WAV: its data chunk declares 88200 bytes where 44100 follow"),
    (dict(data=0, cut=88200), "has an empty data chunk, which FFmpeg reads to the end of the "
     "file, so a tag would decode as audio"),
])
def test_unfinished_wav_is_refused(mono_wav, fields, msg):
    wav_fields(mono_wav, **fields)
    before = read_bytes(mono_wav)
    calls = [(mono_wav, lambda: A.write_tags(mono_wav, {"title": "t"})),
             (mono_wav, lambda: A.write_cover(mono_wav, JPEG)),
             ("the buffer", lambda: A.write_tags_bytes(before, {"title": "t"})),
             ("the buffer", lambda: A.write_cover_bytes(before, JPEG))]
    for name, call in calls:
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == f"tavrin/tags: {name} {msg}"
    assert read_bytes(mono_wav) == before


@pytest.mark.parametrize("fields", [
    dict(riff=100), dict(riff=500000),  # TagLib writes the RIFF size anew
    dict(data=44100),  # samples beyond the data chunk stay outside it
])
def test_wav_with_mismatched_sizes_still_takes_tags(mono_wav, fields):
    wav_fields(mono_wav, **fields)
    ref, sref = ffmpeg_decode(mono_wav), sf.read(mono_wav, dtype="float32", always_2d=True)[0]
    assert len(ref) == len(sref) == (22050 if "data" in fields else 44100)
    mem = A.write_tags_bytes(read_bytes(mono_wav), {"title": "t"})
    A.write_tags(mono_wav, {"title": "t"})
    assert read_bytes(mono_wav) == mem and A.tags(mono_wav) == {"title": "t"}
    np.testing.assert_array_equal(ffmpeg_decode(mono_wav), ref)
    np.testing.assert_array_equal(sf.read(mono_wav, dtype="float32", always_2d=True)[0], sref)
    assert A.load(mono_wav)[0].shape == (len(ref),)


@pytest.mark.parametrize("ext", ["mp3", "flac"])
@pytest.mark.parametrize("tags,msg", [
    ({"title": "a\x00b"}, "tavrin: the value of tag 'title' holds a NUL character"),
    ({"artist": "first", "title": "\x00b"},
     "tavrin: the value of tag 'title' holds a NUL character"),
    ({"al\x00bum": "x"}, "tavrin: tag key 'al\\x00bum' holds a NUL character"),
])
def test_nul_in_tag_keys_and_values_is_refused(sources, tmp_path, ext, tags, msg):
    """Formats end or split text at a NUL: the tag would read back cut short, split in two or
    under another key. Nothing is written, not even the dict's valid entries."""
    path = str(tmp_path / f"a.{ext}")
    shutil.copy(sources[ext], path)
    before = read_bytes(path)
    for call in (lambda: A.write_tags(path, tags), lambda: A.write_tags_bytes(before, tags)):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == msg
    assert read_bytes(path) == before and A.tags(path) == {}


@pytest.mark.parametrize("ext", ["mp3", "flac"])
@pytest.mark.parametrize("mime,desc,msg", [
    ("image/\x00png", "", "tavrin: the cover's MIME type holds a NUL character"),
    ("image/png", "fr\x00ont", "tavrin: the cover's description holds a NUL character"),
])
def test_nul_in_cover_mime_or_description_is_refused(sources, tmp_path, ext, mime, desc, msg):
    """An ID3 picture frame ends its MIME type and description at a NUL: what follows would be
    read as the picture's data."""
    path = str(tmp_path / f"a.{ext}")
    shutil.copy(sources[ext], path)
    before = read_bytes(path)
    img = b"\x89PNG\r\n\x1a\n" + bytes(64)
    for call in (lambda: A.write_cover(path, img, mime, desc),
                 lambda: A.write_cover_bytes(before, img, mime, desc)):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == msg
    assert read_bytes(path) == before and A.cover(path) is None


# --- writes that would break the file --------------------------------------------------------

FLAC_LIMIT = "exceeds the format's limit of 16777215 bytes"


@pytest.mark.parametrize("extra", [0, 1])
def test_flac_picture_block_at_its_size_limit(sources, tmp_path, extra):
    """A PICTURE block holds 32 bytes of fields, the MIME type, the description and the image
    in a 24-bit length: 16777215 bytes fit, one more is refused and nothing is written."""
    path = str(tmp_path / "a.flac")
    shutil.copy(sources["flac"], path)
    A.write_tags(path, {"title": "kept"})
    before, samples = read_bytes(path), ffmpeg_decode(path)
    image = JPEG[:4] + bytes(16777215 - 32 - len("image/jpeg") - len("d") - 4 + extra)
    if extra:
        msg = f"tavrin/tags: FLAC metadata block of 16777216 bytes {FLAC_LIMIT}"
        for call in (lambda: A.write_cover(path, image, description="d"),
                     lambda: A.write_cover_bytes(before, image, description="d")):
            with pytest.raises(RuntimeError) as e:
                call()
            assert str(e.value) == msg
        assert read_bytes(path) == before
        return
    A.write_cover(path, image, description="d")
    assert m_read_pictures("flac", path) == [(FRONT, "image/jpeg", "d", image)]
    assert A.tags(path)["title"] == "kept" and A.cover(path)[0] == image
    assert np.array_equal(ffmpeg_decode(path), samples)
    import soundfile
    assert np.array_equal(soundfile.read(path, dtype="float32")[0], A.load(path)[0])


@pytest.mark.parametrize("ext,size", [("flac", 17000056), ("oga", 17000061)])
def test_flac_comment_block_over_its_size_limit(tmp_path, ext, size):
    """A 17,000,000-character value does not fit the Vorbis comment block, native or in Ogg."""
    path = str(tmp_path / f"a.{ext}")
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "sine=d=0.1",
                    "-c:a", "flac", "-f", "flac" if ext == "flac" else "ogg", path], check=True)
    before = read_bytes(path)
    for call in (lambda: A.write_tags(path, {"title": "a" * 17_000_000}),
                 lambda: A.write_tags_bytes(before, {"title": "a" * 17_000_000})):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == f"tavrin/tags: FLAC metadata block of {size} bytes {FLAC_LIMIT}"
    assert read_bytes(path) == before


@pytest.mark.parametrize("ext", ["mp3", "wav"])
def test_id3v2_tag_over_its_size_limit(sources, tmp_path, ext):
    """The ID3v2 tag size is 28 bits, synchsafe: a 256 MiB picture cannot be stored."""
    path = str(tmp_path / f"a.{ext}")
    if ext == "wav":
        subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "sine=d=0.1",
                        path], check=True)
    else:
        shutil.copy(sources[ext], path)
    before = read_bytes(path)
    with pytest.raises(RuntimeError, match=r"^tavrin/tags: ID3v2 tag of \d+ bytes exceeds the "
                                           r"format's limit of 268435455 bytes$"):
        A.write_cover(path, bytes(1 << 28))
    assert read_bytes(path) == before


def damaged_m4a(tagged, kind, value):
    """The tagged M4A with one size field changed: the padding atom after ilst ('free') or the
    entry count of the chunk offset table ('stco')."""
    b = bytearray(tagged)
    if kind == "free":
        i = b.rindex(b"free")
        b[i - 4:i] = value.to_bytes(4, "big")
    else:
        i = b.index(b"stco")
        b[i + 8:i + 12] = value.to_bytes(4, "big")
    return bytes(b)


@pytest.mark.parametrize("kind,value", [("free", 0x10000000), ("free", 0xD40000B6),
                                        ("free", 0xFFFFFFF0), ("stco", 0xFFFFFFFF)])
def test_damaged_mp4_atoms_are_refused(sources, tmp_path, kind, value):
    """A padding atom that runs past its parent made the save write hundreds of megabytes or
    crash; a chunk offset table that lists more entries than it holds made it loop. Tags and
    cover still read, every write is refused and the file stays as it was. The writes run in a
    child process, so that a crash fails the test."""
    tagged = A.write_tags_bytes(read_bytes(sources["m4a"]), {"title": "t"})
    assert b"free" in tagged[tagged.index(b"ilst"):]
    path = str(tmp_path / "d.m4a")
    with open(path, "wb") as f:
        f.write(damaged_m4a(tagged, kind, value))
    before = read_bytes(path)
    out = writes_in_child(path, ['lambda: A.write_tags(path, {"title": "x"})',
                                 'lambda: A.write_tags_bytes(data, {})',
                                 'lambda: A.write_cover(path, b"abcd")',
                                 'lambda: A.write_cover_bytes(data, None)'],
                          first='print(A.tags(path)["title"], A.cover(path))')
    assert out[0] == "t None"
    assert len(out) == 5 and all(
        line.startswith("tavrin/tags: the file's structure is damaged: MP4 atom ")
        and line.endswith("; nothing was written") for line in out[1:]), out
    assert read_bytes(path) == before


# A mono 16-bit WAV of 32 frames, whose RIFF size field holds bytes that are no UTF-8.
JOINED_WAV = (struct.pack("<4sI4s4sIHHIIHH4sI", b"RIFF", 0xE9B0FF, b"WAVE", b"fmt ", 16, 1, 1,
                          8000, 16000, 2, 16, b"data", 64) + bytes(64))


@pytest.mark.parametrize("tail,name", [
    (JOINED_WAV, "\\xff\\xb0\\xe9\\x00"),  # joined behind the M4A: its size is read as a name
    (b"\x00\x00\x10\x00\xff\xfe\x00\x01" + bytes(8), "\\xff\\xfe\\x00\\x01"),
    (b"\x00\x00\x10\x00\xa9na\\" + bytes(8), "\\xa9na\\x5c"),
])
def test_mp4_atom_names_in_messages_are_text(sources, tmp_path, tail, name):
    """An atom with an unreadable name (bytes that are no UTF-8, a NUL) is named in the refusal
    as text: its other bytes as \\xNN. The message came out as a UnicodeDecodeError or cut at
    the NUL."""
    at = len(read_bytes(sources["m4a"]))
    path = str(tmp_path / "j.m4a")
    with open(path, "wb") as f:
        f.write(read_bytes(sources["m4a"]) + tail)
    before = read_bytes(path)
    out = writes_in_child(path, ['lambda: A.write_tags(path, {"title": "x"})',
                                 'lambda: A.write_tags_bytes(data, {"title": "x"})',
                                 'lambda: A.write_cover(path, b"abcd")'])
    want = f"tavrin/tags: the file's structure is damaged: MP4 atom '{name}' at byte {at} claims "
    assert len(out) == 3 and all(line.startswith(want) and line.endswith("; nothing was written")
                                 for line in out), (out, want)
    assert read_bytes(path) == before


def test_asf_header_longer_than_the_file_is_refused(tmp_path):
    """An ASF header object that claims more bytes than the file holds made the save drop the
    audio that follows it and report success."""
    path = str(tmp_path / "a.wma")
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "sine=d=0.1",
                    "-c:a", "wmav2", "-metadata", "title=t", path], check=True)
    b = bytearray(read_bytes(path))
    b[16:24] = (len(b) + 10).to_bytes(8, "little")
    with open(path, "wb") as f:
        f.write(b)
    assert A.tags(path) == {"title": "t"}
    for call in (lambda: A.write_tags(path, {"title": "x"}),
                 lambda: A.write_cover_bytes(bytes(b), JPEG)):
        with pytest.raises(RuntimeError, match="^tavrin/tags: the file's structure is damaged: "
                                               "the ASF header object claims"):
            call()
    assert read_bytes(path) == b


@pytest.mark.parametrize("write", ["tags", "cover"])
def test_ogg_flac_comment_block_stays_the_last_metadata_block(tmp_path, write):
    """TagLib's Ogg FLAC save clears the comment block's last-block flag even when the audio
    follows it; readers then take the first audio frame for a metadata block and TagLib itself
    refuses the file. The flag must survive the write, in files and in memory."""
    path = str(tmp_path / "a.oga")
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "sine=f=440:d=1", "-c:a", "flac", path], check=True)
    before, ref = read_bytes(path), ffmpeg_decode(path)
    if write == "tags":
        mem = A.write_tags_bytes(before, {"title": "t"})
        A.write_tags(path, {"title": "t"})
    else:
        mem = A.write_cover_bytes(before, PNG, "image/png")
        A.write_cover(path, PNG, "image/png")
    assert read_bytes(path) == mem
    assert A.tags(path) == A.tags_bytes(mem) and A.tags(path)["encoder"]
    assert A.tags(path).get("title") == ("t" if write == "tags" else None)
    assert (A.cover(path) or [None])[0] == (PNG if write == "cover" else None)
    np.testing.assert_array_equal(ffmpeg_decode(path), ref)
    # Page 0 holds the mapping header; the comment block's header byte opens page 1's body.
    page1 = 27 + mem[26] + sum(mem[27:27 + mem[26]])
    assert mem[page1 + 27 + mem[page1 + 26]] == 0x84


def ogg_page(serial, flags, packet):
    """One Ogg page holding one whole packet (under 255 bytes) of its own logical stream."""
    return oggp.page([packet], 0, serial, 0, flags)


def ogg_pages(data):
    """(offset, length) of each page."""
    out, at = [], 0
    while at < len(data):
        n = data[at + 26]
        size = 27 + n + sum(data[at + 27:at + 27 + n])
        out.append((at, size))
        at += size
    return out


# (Vorbis and Opus files with another stream's page after the first are not opened by
# TagLib at all.)
@pytest.mark.parametrize("codec,ext,where", [
    ("libspeex", "spx", "after the first page"), ("libspeex", "spx", "before the last page"),
    ("libvorbis", "ogg", "before the last page"), ("libopus", "opus", "before the last page"),
])
def test_ogg_write_never_changes_another_logical_stream(tmp_path, codec, ext, where):
    """A page of a second logical stream among the audio stream's pages: the save took it for
    the comment packet's page (overwriting it and clearing its end-of-stream flag) or
    renumbered it. The write is refused and the file left as it was; a stream chained after
    the audio's last page is left alone by the save, and the write goes through."""
    path = str(tmp_path / f"a.{ext}")
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "sine=f=440:d=1:r=16000", "-c:a", codec, path], check=True)
    plain = read_bytes(path)
    pages = ogg_pages(plain)
    first = plain[:pages[0][1]]
    assert oggp.crc(first[:22] + bytes(4) + first[26:]) == struct.unpack("<I", first[22:26])[0]
    other = ogg_page(int.from_bytes(plain[14:18], "little") ^ 1, 6, b"x" * 40)  # BOS and EOS
    at = pages[1][0] if where == "after the first page" else pages[-1][0]
    for data in (plain[:at] + other + plain[at:], plain + other):
        with open(path, "wb") as f:
            f.write(data)
        # A comment over many pages: the save renumbers the pages after it.
        tags = '{"title": "x", "comment": "c" * 70000}'
        out = writes_in_child(path, [f"lambda: A.write_tags(path, {tags})",
                                     f"lambda: A.write_tags_bytes(data, {tags})"])
        if data.endswith(other):  # chained: written, the other stream's page kept as it was
            assert out == ["written", "written"]
            assert read_bytes(path).endswith(other) and A.tags(path)["title"] == "x"
        else:
            where_at = f"the Ogg page at byte {at} belongs to another logical stream"
            assert out == [f"tavrin/tags: {where_at} than the first, which the save would "
                           "change; nothing was written"] * 2
            assert read_bytes(path) == data


def sparse_m4a(sources, path, room):
    """A tagged M4A whose moov holds a sparse padding atom that leaves `room` bytes below 4 GiB;
    the offset and length of the sparse gap."""
    tagged = bytearray(A.write_tags_bytes(read_bytes(sources["m4a"]), {"title": "t"}))
    at = tagged.index(b"moov") - 4
    size = int.from_bytes(tagged[at:at + 4], "big")
    pad = (1 << 32) - size - room
    tagged[at:at + 4] = (size + pad).to_bytes(4, "big")
    with open(path, "wb") as f:
        f.write(tagged[:at + 8] + pad.to_bytes(4, "big") + b"free")
        f.seek(pad - 8, os.SEEK_CUR)
        f.write(tagged[at + 8:])
    return at + 16, pad - 8


def sparse_wav(sources, path, room):
    """A stereo 16-bit WAV of silence whose RIFF size is `room` bytes below 4 GiB."""
    data = ((1 << 32) - 44 - room) // 4 * 4
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 36 + data) + b"WAVE" + b"fmt " +
                struct.pack("<IHHIIHH", 16, 1, 2, 44100, 44100 * 4, 4, 16) + b"data" +
                struct.pack("<I", data))
        f.seek(data - 4, os.SEEK_CUR)
        f.write(bytes(4))
    return 44, data - 4


@pytest.mark.parametrize("make,atom", [(sparse_m4a, "MP4 atom 'moov'"),
                                       (sparse_wav, "RIFF chunk")])
@pytest.mark.parametrize("room,fits", [(200_000, True), (2_000, False)])
def test_sizes_near_their_32_bit_limit(sources, tmp_path, make, atom, room, fits):
    """TagLib adds a write's growth to the 32-bit sizes of the MP4 atoms above ilst and of a
    WAV's RIFF chunk without widening them: past 4 GiB they wrapped and the file no longer
    parsed, or its tags lay outside it. A (sparse) file within `room` bytes of the limit takes a
    10 kB title when the room suffices and refuses it, file untouched, when it does not."""
    path = str(tmp_path / ("big.m4a" if make is sparse_m4a else "big.wav"))
    gap, gap_len = make(sources, path, room)
    if os.stat(path).st_blocks * 512 > 1 << 30:
        pytest.skip("this file system does not keep files sparse")

    def regions():
        with open(path, "rb") as f:
            head = f.read(gap)
            f.seek(gap + gap_len)
            return os.path.getsize(path), head, f.read()

    before, title = regions(), A.tags(path).get("title")
    if fits:
        A.write_tags(path, {"title": "x" * 10_000})
        assert A.tags(path)["title"] == "x" * 10_000
    else:
        with pytest.raises(RuntimeError, match=rf"^tavrin/tags: {atom} of \d+ bytes exceeds the "
                                               r"format's limit of 4294967295 bytes$"):
            A.write_tags(path, {"title": "x" * 10_000})
        assert regions() == before and A.tags(path).get("title") == title


# --- an MPEG tag write leaves the audio alone ------------------------------------------------

def id3v2_size(data):
    if data[:3] != b"ID3":
        return 0
    n = 0
    for b in data[6:10]:
        n = (n << 7) | b
    return 10 + n + (10 if data[5] & 0x10 else 0)


def id3v1(title):
    return (b"TAG" + title.ljust(30, b"\0") + b"artist".ljust(30, b"\0") + b"\0" * 30
            + b"2001" + b"\0" * 30 + b"\xff")


@pytest.fixture(scope="module")
def mpeg_sources(tmp_path_factory):
    d = tmp_path_factory.mktemp("mpeg_sources")
    out = {}
    for ext, codec in [("mp3", "libmp3lame"), ("mp2", "mp2")]:
        p = d / f"tone.{ext}"
        subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "sine=f=440:d=0.2:r=44100", "-ac", "2", "-c:a", codec, str(p)],
                       check=True)
        out[ext] = p.read_bytes()
    return out


def rewrite(p, edit):
    data = edit(read_bytes(p))
    with open(p, "wb") as f:
        f.write(data)


NEW_TAGS = {"title": "a new title", "artist": "x"}
MPEG_WRITES = {
    "write_tags": lambda p: A.write_tags(p, NEW_TAGS),
    "write_tags_bytes": lambda p: rewrite(p, lambda b: A.write_tags_bytes(b, NEW_TAGS)),
    "write_cover": lambda p: A.write_cover(p, JPEG, "image/jpeg", "front"),
    "write_cover_bytes": lambda p: rewrite(
        p, lambda b: A.write_cover_bytes(b, JPEG, "image/jpeg", "front")),
}


@pytest.mark.parametrize("call", list(MPEG_WRITES))
@pytest.mark.parametrize("ext", ["mp3", "mp2"])
@pytest.mark.parametrize("cut", [0, 1, 77, 300])  # bytes cut off the last frame
@pytest.mark.parametrize("v1", [False, True])     # an ID3v1 tag there before
def test_mpeg_write_keeps_the_audio_bytes(mpeg_sources, tmp_path, call, ext, cut, v1):
    src = mpeg_sources[ext]
    head = id3v2_size(src)
    audio = src[head:len(src) - cut]
    before = src[:head] + audio + (id3v1(b"old title") if v1 else b"")
    p = str(tmp_path / f"a.{ext}")
    open(p, "wb").write(before)
    want = A.load(p)[0]
    want_ff = ffmpeg_decode(p)
    MPEG_WRITES[call](p)
    after = read_bytes(p)
    n = id3v2_size(after)
    assert n > 0
    if v1:
        # Updated in place where the tags fit it, and nothing else added.
        assert after[n:n + len(audio)] == audio and len(after) == n + len(audio) + 128
        assert after[-128:-125] == b"TAG"
        if call.startswith("write_tags"):
            assert after[-125:-95].rstrip(b"\0") == b"a new title"
    else:
        assert after[n:] == audio
    # An ID3v1 tag that was there and now holds new text is heard by a decoder that takes it
    # for the rest of a frame cut short (FFmpeg's MP2); all else decodes as before.
    if not (v1 and cut and call.startswith("write_tags")):
        np.testing.assert_array_equal(A.load(p)[0], want)
        np.testing.assert_array_equal(ffmpeg_decode(p), want_ff)
    if call.startswith("write_tags"):
        assert A.tags(p)["title"] == "a new title"
    else:
        assert A.cover(p)[0] == JPEG
