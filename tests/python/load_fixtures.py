"""Audio fixtures for the loader tests: tones written with the `wave` module and files encoded
by the ffmpeg command, plus independent decodes (ffmpeg, soundfile) to compare against."""
import json
import os
import struct
import subprocess
import sys
import wave

import numpy as np

import ogg_pages


def tone_pcm(frames, channels, sr, amp=0.6, seed=0):
    """int16 (frames, channels): a distinct sine per channel plus a little noise."""
    rng = np.random.default_rng(seed)
    t = np.arange(frames) / sr
    cols = [amp * np.sin(2 * np.pi * (220.0 * (c + 1) + 3.0 * c) * t) for c in range(channels)]
    x = np.stack(cols, 1) + 0.01 * rng.standard_normal((frames, channels))
    return np.clip(np.round(x * 32767), -32768, 32767).astype(np.int16)


def write_wav16(path, pcm, sr):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(pcm.shape[1])
        w.setsampwidth(2)
        w.setframerate(sr)
        w.writeframes(pcm.astype("<i2").tobytes())
    return str(path)


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", *map(str, args)], check=True)


def encode(src, dst, *codec_args):
    ffmpeg("-i", src, *codec_args, dst)
    return str(dst)


def ffmpeg_decode(path, stream=None, channels=None):
    """(frames, channels) float32 decoded by the ffmpeg command at the source rate; mixed by
    FFmpeg to `channels` when given (one channel to two at 1/sqrt(2) each, two to one as
    (L + R)/sqrt(2))."""
    if channels:
        ch = channels
    else:
        info = subprocess.run(
            ["ffprobe", "-v", "error", "-select_streams", f"a:{stream or 0}", "-show_entries",
             "stream=channels", "-of", "csv=p=0", str(path)], check=True, capture_output=True,
            text=True).stdout.split()
        ch = int(info[0])
    cmd = ["ffmpeg", "-nostdin", "-loglevel", "error", "-i", str(path)]
    if stream is not None:
        cmd += ["-map", f"0:a:{stream}"]
    if channels:
        cmd += ["-ac", str(channels)]
    raw = subprocess.run(cmd + ["-f", "f32le", "-c:a", "pcm_f32le", "-"], check=True,
                         capture_output=True).stdout
    return np.frombuffer(raw, dtype="<f4").reshape(-1, ch)


def flac_audio_start(b):
    """Offset of the first frame: past "fLaC" and the metadata blocks."""
    i = 4
    while True:
        last, n = b[i] & 0x80, int.from_bytes(b[i + 1: i + 4], "big")
        i += 4 + n
        if last:
            return i


def flac_frame_starts(b):
    """Byte offsets of the frames of a fixed-block FLAC: each header found by its sync code,
    its CRC-8 and the frame number that follows the last one's."""
    out, i, want = [], flac_audio_start(b), 0
    while i + 16 < len(b):
        head = b[i: i + 16]
        lead = 8 - (head[4] ^ 0xFF).bit_length()  # leading ones of the coded number
        more = max(lead - 1, 0)
        size = 5 + more + {6: 1, 7: 2}.get(head[2] >> 4, 0) + {12: 1, 13: 2, 14: 2}.get(head[2] & 15, 0)
        number = head[4] & (0x7F >> lead)
        for k in range(more):
            number = number << 6 | head[5 + k] & 0x3F
        if (head[0] == 0xFF and head[1] & 0xFE == 0xF8 and lead != 1 and number == want
                and _crc(head[:size], 8, 0x07) == head[size]):
            out.append(i)
            want += 1
            i += size
        else:
            i += 1
    return out


def flac_header(b, total=None, channels=None):
    """The bytes with STREAMINFO's total (36 bits) or channel count (3 bits) rewritten."""
    b = bytearray(b)
    if total is not None:
        b[21] = (b[21] & 0xF0) | (total >> 32)
        b[22:26] = (total & 0xFFFFFFFF).to_bytes(4, "big")
    if channels is not None:
        b[20] = (b[20] & 0xF1) | ((channels - 1) << 1)
    return bytes(b)


def _crc(data, width, poly):
    top, mask, c = 1 << (width - 1), (1 << width) - 1, 0
    for x in data:
        c ^= x << (width - 8)
        for _ in range(8):
            c = ((c << 1) ^ poly) & mask if c & top else (c << 1) & mask
    return c


def flac_frame_renumbered(data, start, end, number):
    """FLAC bytes whose frame at [start, end) (a one-byte frame number) states `number` (< 128)
    instead, its CRC-8 and CRC-16 written anew: a frame intact but for where it says it lies."""
    b = bytearray(data)
    assert b[start + 4] < 0x80 and number < 0x80
    b[start + 4] = number
    bs, sr = b[start + 2] >> 4, b[start + 2] & 15
    size = 5 + {6: 1, 7: 2}.get(bs, 0) + {12: 1, 13: 2, 14: 2}.get(sr, 0)
    b[start + size] = _crc(b[start: start + size], 8, 0x07)
    b[end - 2: end] = _crc(b[start: end - 2], 16, 0x8005).to_bytes(2, "big")
    return bytes(b)


def flac32_side(pairs, sr, block=576):
    """A 32-bit stereo FLAC written by hand: STREAMINFO (no MD5), then one frame of `block`
    frames per (left, right) pair of int32 values, coded left/side with constant subframes, so
    that the side channel takes 33 bits (which FFmpeg 5.1's decoder does not support)."""
    n = len(pairs) * block
    head = block.to_bytes(2, "big") * 2 + bytes(6)
    head += ((sr << 44) | (1 << 41) | (31 << 36) | n).to_bytes(8, "big") + bytes(16)
    out = bytearray(b"fLaC" + bytes([0x80, 0, 0, 34]) + head)
    for k, (left, right) in enumerate(pairs):
        # sync, fixed blocking; 16-bit block size, rate and depth from STREAMINFO; left/side;
        # frame number k (< 128: one byte); block size - 1
        hdr = bytes([0xFF, 0xF8, 0x70, 0x80, k]) + (block - 1).to_bytes(2, "big")
        hdr += bytes([_crc(hdr, 8, 0x07)])
        bits = "0" * 8 + format(left % 2 ** 32, "032b") + "0" * 8 + format((left - right) % 2 ** 33, "033b")
        bits += "0" * (-len(bits) % 8)
        frame = hdr + int(bits, 2).to_bytes(len(bits) // 8, "big")
        out += frame + _crc(frame, 16, 0x8005).to_bytes(2, "big")
    return bytes(out)


# Ogg Vorbis (frames, channels, rate, encoder) of chirps, which Vorbis packs small: streams
# that fit in one Ogg page (up to a second from the ffmpeg command, a few from libsndfile),
# one shorter than a block, streams of several pages; no length is a multiple of a block.
VORBIS_CASES = [(44100, 1, 44100, "ffmpeg"), (33333, 2, 48000, "ffmpeg"),
                (300, 1, 44100, "ffmpeg"), (30001, 2, 48000, "soundfile"),
                (700, 2, 22050, "soundfile"), (100003, 1, 48000, "soundfile"),
                (150001, 2, 44100, "ffmpeg"), (250007, 2, 44100, "soundfile")]


def vorbis_files(d):
    """{case: (path, (channels, frames) float32 decoded by soundfile)} for VORBIS_CASES."""
    import soundfile as sf
    out = {}
    for n, ch, sr, enc in VORBIS_CASES:
        t = np.arange(n)[:, None] / sr
        f0 = 440.0 + 110.0 * np.arange(ch)  # a rising tone a channel: no two places alike
        pcm = np.round(16000 * np.sin(2 * np.pi * (f0 + 200.0 * t) * t))
        pcm = pcm.astype(np.int16)
        path = str(d / f"{enc}_{n}_{ch}_{sr}.ogg")
        if enc == "ffmpeg":
            encode(write_wav16(d / f"{n}_{ch}_{sr}.wav", pcm, sr), path, "-c:a", "libvorbis")
        else:
            sf.write(path, pcm, sr, format="OGG", subtype="VORBIS")
        out[(n, ch, sr, enc)] = (path, sf.read(path, dtype="float32", always_2d=True)[0].T)
    return out


def sweep_pcm(frames, sr, amp=0.5):
    """int16 (frames, 2): a rising sweep on the left, a falling one on the right, so that no
    stretch repeats and a block read from elsewhere never passes for the one asked for."""
    t = np.arange(frames) / sr
    x = np.stack([np.sin(2 * np.pi * (200 + 60 * t) * t), np.sin(2 * np.pi * (900 - 50 * t) * t)], 1)
    return np.round(amp * x * 32767).astype(np.int16)


def spoil_first_mp4_sample(src, dst):
    """Copies an MP4/3GP file whose moov follows its mdat with the bytes of its first sample
    set to 0xFF, which a decoder cannot decode."""
    d = bytearray(open(src, "rb").read())
    moov, i = -1, 0
    while i + 8 <= len(d):
        size, kind = int.from_bytes(d[i:i + 4], "big"), bytes(d[i + 4:i + 8])
        if kind == b"moov":
            moov = i
        i += size
    stco, stsz = d.index(b"stco", moov), d.index(b"stsz", moov)
    at = int.from_bytes(d[stco + 12:stco + 16], "big")
    n = int.from_bytes(d[stsz + 16:stsz + 20], "big")
    d[at:at + n] = b"\xff" * n
    open(dst, "wb").write(d)
    return str(dst)


# The container and codec pairs whose first decoded frame and stated start disagree, or did:
# Opus's codec delay lies inside Matroska's start and Ogg's granules, a Vorbis stream's first
# packet decodes to nothing.
ORIGIN_CODECS = {"opus": ["-c:a", "libopus"], "vorbis": ["-c:a", "libvorbis"],
                 "flac": ["-c:a", "flac"], "aac": ["-c:a", "aac", "-aac_pns", "0"]}
ORIGIN_FILES = ["opus.webm", "opus.mka", "opus.ogg", "vorbis.webm", "vorbis.mka", "vorbis.ogg",
                "flac.mka", "flac.ogg", "aac.mka", "aac.m4a", "aac.3gp", "cut_flac.ogg",
                "cut_vorbis.ogg", "cut_opus.ogg", "bad_first_aac.3gp"]


def origin_tol(name):
    """Largest difference from the full decode after a seek: Opus converges after its
    pre-roll (up to 2.4e-4 on these files) instead of repeating its bits; the others repeat
    them."""
    return 1e-3 if "opus" in name else 1e-6


def origin_corpus(d, seconds=4, sr=48000):
    """ORIGIN_FILES encoded from sweep_pcm. cut_*.ogg: granules that start 1200 frames in (a
    stream cut from a longer one; FFmpeg dates the first FLAC page from 0 and the rest by
    granule). bad_first_aac.3gp: no edit list and a first AAC frame that does not decode, so
    the decode starts 1024 frames after the container's start."""
    wav = write_wav16(d / "sweep.wav", sweep_pcm(seconds * sr, sr), sr)
    out = {}
    for name in ORIGIN_FILES:
        kind, ext = name.split(".")
        codec = ORIGIN_CODECS[kind.split("_")[-1]]
        extra = ["-f", "ogg", "-output_ts_offset", "0.025"] if kind.startswith("cut") else []
        if kind.startswith("bad_first"):
            plain = encode(wav, d / f"plain_{name}", *codec, "-use_editlist", "0")
            out[name] = spoil_first_mp4_sample(plain, d / name)
        else:
            out[name] = encode(wav, d / name, *codec, *extra)
    return out


def file_size(path):
    return os.path.getsize(path)


CONSUMER = """
import sys, threading
import numpy as np
from tavrin import _audio as A
src, path, runs, feed_fifo = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4] == "fifo"
data = open(src, "rb").read()

def feed():
    try:
        with open(path, "wb") as w:
            w.write(data)
    except BrokenPipeError:
        pass

def consume():  # returns holding nothing open, so the next writer waits for the next open
{body}

for _ in range(runs):
    if feed_fifo:
        writer = threading.Thread(target=feed, daemon=True)
        writer.start()
    consume()
    if feed_fifo:
        writer.join()
print("ok")
"""


def run_consumer(tmp_path, src, body, source="fifo", runs=5):
    """Runs `body` (statements indented by four spaces, with `path` and `data`, the bytes of
    `src`, in scope) in a subprocess, `runs` times. `path` is a FIFO that a thread feeds with
    the bytes ("fifo"), /dev/stdin holding them once ("stdin"), or src itself ("file"). A
    consumer that opens the FIFO a second time finds its writer gone and waits for ever: the
    timeout fails the test."""
    path, stdin = str(src), None
    if source == "fifo":
        path = str(tmp_path / "pipe")
        os.mkfifo(path)
    elif source == "stdin":
        path, runs = "/dev/stdin", 1
        stdin = open(src, "rb").read()
    code = CONSUMER.replace("{body}", body)
    out = subprocess.run([sys.executable, "-c", code, str(src), path, str(runs), source],
                         input=stdin, capture_output=True, timeout=60)
    assert out.returncode == 0 and out.stdout.split() == [b"ok"], out.stderr.decode()[-2000:]


def packets(path):
    """The audio packets ffprobe lists (pts, duration, byte position, size)."""
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                          "packet=pts,duration,pos,size", "-of", "json", str(path)],
                         capture_output=True, text=True, check=True).stdout
    return [p for p in json.loads(out)["packets"] if "pos" in p]


def xor3(data, at):
    b = bytearray(data)
    for k in range(3):
        b[at + k] ^= 0x5A
    return bytes(b)


def damaged(path, where, dst):
    """The file with three bytes XORed in the packet at `where` (a fraction of the stream, 1 for
    the last packet), placed so that the ffmpeg command loses audio there: inside an Ogg page
    (which then fails its checksum), inside the payload of an M4A or Matroska packet (searched
    for a place the decoder refuses, the container left intact)."""
    data = path.read_bytes()
    ps = packets(path)
    p = ps[min(int(where * len(ps)), len(ps) - 1)]
    pos, size = int(p["pos"]), int(p["size"])
    if data[pos:pos + 4] == b"OggS":  # an Ogg packet's position is its page's
        dst.write_bytes(xor3(data, pos + 27 + data[pos + 26] + 8))
        return
    n = len(ffmpeg_decode(path))
    for into in (0.5, 0.8, 0.3, 0.9, 0.65, 0.2, 0.95):
        dst.write_bytes(xor3(data, pos + int(into * (size - 3))))
        lost = n - len(ffmpeg_decode(dst))
        if 0 < lost <= 4608:  # one packet's samples at most: the container is intact
            return
    raise AssertionError(f"no damage in packet at {pos} makes ffmpeg lose it")


def with_preskip(data, preskip):
    """An Ogg Opus file whose OpusHead states another pre-skip (its page checksum redone)."""
    b = bytearray(data)
    body = 27 + b[26]
    assert b[body:body + 8] == b"OpusHead"
    b[body + 10:body + 12] = struct.pack("<H", preskip)
    end = body + sum(b[27:body])
    b[22:26] = bytes(4)
    b[22:26] = struct.pack("<I", ogg_pages.crc(bytes(b[:end])))
    return bytes(b)


def noisy_flac(path, block, secs=10):
    """Stereo tones under noise, as ffmpeg codes them in FLAC blocks of `block` frames."""
    ffmpeg("-f", "lavfi", "-i", "aevalsrc=0.3*sin(2*PI*440*t)+0.05*(random(0)*2-1)|"
           f"0.3*sin(2*PI*550*t)+0.05*(random(1)*2-1):s=44100:d={secs}", "-c:a", "flac",
           "-frame_size", str(block), path)
    return str(path)


def xor_frames(data, starts, frames, where):
    """FLAC bytes with one byte XORed `where` (a fraction) into each of the frames numbered
    `frames` (from the end where negative); starts: the frames' offsets."""
    b = bytearray(data)
    ends = starts[1:] + [len(data)]
    for k in frames:
        b[starts[k] + int(where * (ends[k] - starts[k]))] ^= 0x5A
    return bytes(b)


def read_all(s, block=30000):
    """An AudioStream read to its end, as (channels, frames)."""
    parts = []
    while True:
        b = np.atleast_2d(s.read(block))
        if b.shape[1] == 0:
            return np.concatenate(parts, 1) if parts else b
        parts.append(b)
