"""One input, one answer: every entry point of the reader (load whole, threaded, serial and as
int16, load_bytes, a pipe, AudioStream, load_overlapped, the FFmpeg backend, windows and seeks)
gives the same samples, shape and channel count for one input, or the same error. The inputs
are the odd ones: joined, cut, damaged, with lying headers, of 3-8 channels, MPEG-2 VBR,
ADPCM, GSM, Opus with a long pre-skip."""
import os
import pathlib
import struct
import subprocess
import sys

import numpy as np
import pytest
import soundfile as sf

from tavrin import _audio as A

import ogg_pages
from load_fixtures import (damaged, encode, ffmpeg, ffmpeg_decode, flac_frame_starts, noisy_flac,
                           packets, read_all, tone_pcm, with_preskip, write_wav16, xor_frames)

DATA = pathlib.Path(__file__).parent / "data"


def lavfi(path, expr, sr, secs, *args):
    ffmpeg("-f", "lavfi", "-i", f"aevalsrc={expr}:s={sr}:d={secs}", *args, path)
    return str(path)


def tones(freqs):
    """One tone a channel, all under 120 Hz, so that no encoder's LFE low-pass touches them."""
    return "|".join(f"0.3*sin(2*PI*{f}*t)" for f in freqs)


def flac_total_at(data):
    """Offset of STREAMINFO's 36-bit total-samples field (fLaC, then a 4-byte block header)."""
    assert data[:4] == b"fLaC"
    return 4 + 4 + 13


def set_flac_total(data, total):
    at = flac_total_at(data)
    b = bytearray(data)
    word = int.from_bytes(b[at:at + 5], "big")
    word = (word & ~((1 << 36) - 1)) | total
    b[at:at + 5] = word.to_bytes(5, "big")
    return bytes(b)


def ebml_children(b, start, end, masters, wanted):
    """Data offsets of the elements with ID `wanted` inside the elements `masters` (IDs with
    their length marker, as written)."""
    def vint(i, keep_marker):
        length = 9 - b[i].bit_length()
        v = int.from_bytes(b[i:i + length], "big")
        return (v if keep_marker else v & ((1 << 7 * length) - 1)), length

    i = start
    while i < end:
        eid, n1 = vint(i, True)
        size, n2 = vint(i + n1, False)
        data = i + n1 + n2
        if eid == wanted:
            yield data
        elif eid in masters:
            yield from ebml_children(b, data, min(data + size, end), masters, wanted)
        i = data + size


def make_inputs(d):
    """{name: (path, spec)}. spec: ff = compare with the oracle's decode (the ffmpeg command,
    or soundfile where `oracle` says so; `oracle` None: no oracle) to this tolerance (None:
    frames and channels only); info = how far a stated length may be off; win = tolerance of windows and seeks against
    the slice of the whole decode (an oracle may also be the path of a file whose load this
    one must equal); skip = entry points left out; via = tolerance of the paths that go through FFmpeg where
    the whole load does not (a pipe, the libav backend, load_overlapped); error = every path
    must raise; windows = (offset s, duration s) of windows beyond the usual two."""
    out = {}
    sr = 48000
    # Channel layouts FFmpeg's default for the count would remix (3.0 is not 2.1, quad is not 4.0).
    out["vorbis_3.0"] = (lavfi(d / "c3.ogg", tones([50, 70, 90]), sr, 2,
                               "-af", "channelmap=channel_layout=3.0", "-c:a", "libvorbis"),
                         dict(ff=1e-6, win=1e-6))
    out["opus_quad"] = (lavfi(d / "quad.opus", tones([50, 65, 80, 95]), sr, 2,
                              "-af", "channelmap=channel_layout=quad", "-c:a", "libopus"),
                        dict(ff=1e-6, win=1e-3))
    out["caf_7.1wide"] = (lavfi(d / "wide.caf", tones([40, 50, 60, 70, 80, 90, 100, 110]), sr, 1,
                                "-af", "channelmap=channel_layout=7.1(wide)", "-c:a", "pcm_s16le"),
                          dict(ff=0, win=0))
    out["caf_fl_fc"] = (lavfi(d / "flfc.caf", tones([50, 90]), sr, 1,
                              "-af", "channelmap=map=FL-FL|FR-FC:channel_layout=FL+FC",
                              "-c:a", "pcm_s16le"), dict(ff=0, win=0))
    # MPEG-2 layer III at 22.05 kHz, VBR: main data reaches many small frames back.
    out["mp3_mpeg2_vbr"] = (lavfi(d / "lsf.mp3", "0.4*sin(2*PI*(110*t+40*t*t))+0.1*sin(2*PI*337*t)",
                                  22050, 8, "-c:a", "libmp3lame", "-q:a", "7"),
                            dict(ff=1e-4, win=1e-6, via=1e-4))
    # GSM 6.10 and ADPCM in WAV; IMA4 in AIFF.
    src8k = write_wav16(d / "8k.wav", tone_pcm(5 * 8000, 1, 8000), 8000)
    out["gsm_wav"] = (encode(src8k, d / "gsm.wav", "-c:a", "libgsm_ms"),
                      dict(ff=1e-6, win=1e-6, via=1e-6))
    pcm = tone_pcm(132300, 2, 44100, seed=5)
    sf.write(str(d / "ima.wav"), pcm, 44100, subtype="IMA_ADPCM")
    # libsndfile's IMA decoder and FFmpeg's round their steps apart (up to 51 int16 steps).
    out["ima_adpcm_wav"] = (str(d / "ima.wav"), dict(oracle="soundfile", ff=1e-6, win=1e-6,
                                                     via=2e-3))
    src44 = write_wav16(d / "s44.wav", tone_pcm(20 * 44100, 2, 44100, seed=6), 44100)
    out["ima4_aiff"] = (encode(src44, d / "ima4.aiff", "-c:a", "adpcm_ima_qt"),
                        dict(ff=1e-6, win=1e-6))
    # FLAC whose STREAMINFO states a third of its frames; two FLAC files joined.
    a = write_wav16(d / "a.wav", tone_pcm(3 * 44100, 2, 44100, seed=7), 44100)
    b = write_wav16(d / "b.wav", tone_pcm(4 * 44100, 2, 44100, seed=8), 44100)
    fa, fb = encode(a, d / "a.flac", "-c:a", "flac"), encode(b, d / "b.flac", "-c:a", "flac")
    data = open(fa, "rb").read()
    (d / "third.flac").write_bytes(set_flac_total(data, 44100))
    out["flac_total_third"] = (str(d / "third.flac"), dict(ff=0, win=0, via=0))
    (d / "joined.flac").write_bytes(data + open(fb, "rb").read())
    # ffmpeg loses frames where the second file begins, soundfile stops at the first's total.
    # FFmpeg's FLAC parser also loses frames there, so its backend is left out.
    out["flac_joined"] = (str(d / "joined.flac"), dict(oracle=None, win=0, via=0,
                                                       skip={"libav"}))
    # Random bytes before a FLAC; an MP3 whose ID3v2 size covers the whole file.
    rng = np.random.default_rng(2)  # junk that does not start with an MPEG frame sync
    (d / "junk.flac").write_bytes(rng.integers(0, 256, 3000, np.uint8).tobytes() + data)
    out["flac_after_junk"] = (str(d / "junk.flac"), dict(ff=0, win=0, via=0))
    mp3 = bytearray(open(encode(src8k, d / "t.mp3", "-c:a", "libmp3lame", "-metadata",
                                "title=x"), "rb").read())
    assert mp3[:3] == b"ID3"
    n = len(mp3)
    mp3[6:10] = bytes([(n >> 21) & 127, (n >> 14) & 127, (n >> 7) & 127, n & 127])
    (d / "id3big.mp3").write_bytes(bytes(mp3))
    # FFmpeg then misses the Info frame and keeps the encoder delay and padding; our decode
    # is that of the intact file. The paths that go through FFmpeg follow it.
    out["mp3_id3_too_big"] = (str(d / "id3big.mp3"),
                              dict(oracle=str(d / "t.mp3"), ff=1e-6, win=1e-6,
                                   skip={"libav", "load_overlapped"}))
    # An Ogg Vorbis stream cut out of a longer one: its granules do not start at 0.
    long_ogg = lavfi(d / "long.ogg", "0.3*sin(2*PI*(200+50*t)*t)", 44100, 12, "-c:a", "libvorbis")
    ffmpeg("-ss", "3.3", "-i", long_ogg, "-c", "copy", "-t", "5", d / "cut.ogg")
    # The ffmpeg command also decodes the packets dated before the cut; soundfile drops as
    # many frames as we do, but from the end: only its count is an oracle here.
    out["vorbis_cut"] = (str(d / "cut.ogg"), dict(oracle="soundfile", ff=None, win=1e-6))
    out["speex"] = (lavfi(d / "sp.ogg", "0.3*sin(2*PI*(200+50*t)*t)", 16000, 4,
                          "-c:a", "libspeex"), dict(ff=1e-6, win=1e-6))
    out["webm_opus"] = (lavfi(d / "o.webm", "0.3*sin(2*PI*(200+50*t)*t)", 48000, 20,
                              "-c:a", "libopus"), dict(ff=1e-6, win=1e-3, info=72))
    # Nothing decodes: an ALAC M4A cut inside its audio, five bytes named .bit.
    ffmpeg("-i", a, "-c:a", "alac", "-movflags", "+faststart", d / "full.m4a")
    m4a = open(d / "full.m4a", "rb").read()
    (d / "cut.m4a").write_bytes(m4a[:m4a.find(b"mdat") + 200])
    out["m4a_cut_in_mdat"] = (str(d / "cut.m4a"), dict(error=True))
    (d / "five.bit").write_bytes(b"\x01\x02\x03\x04\x05")
    out["five_bytes_bit"] = (str(d / "five.bit"), dict(error=True))
    # Float Wave64 as FFmpeg writes it: an extensible format header naming IEEE float samples.
    for bits in (32, 64):
        out[f"w64_float{bits}"] = (lavfi(d / f"f{bits}.w64", "0.7*sin(2*PI*(200+50*t)*t)|"
                                         "0.9*sin(2*PI*61*t)", sr, 3, "-c:a", f"pcm_f{bits}le"),
                                   dict(ff=0, win=0, via=0))
    # FLAC behind an ID3v2 tag (one text frame, as a tagger writes it); FLAC written to a pipe
    # (STREAMINFO total 0); a "fLaC" marker with an all-zero STREAMINFO between random bytes
    # before a real FLAC.
    frame = b"TIT2" + (2).to_bytes(4, "big") + b"\0\0\x03x"
    tag = b"ID3\x04\0\0" + len(frame).to_bytes(4, "big") + frame
    (d / "id3.flac").write_bytes(tag + data)
    out["flac_id3v2_front"] = (str(d / "id3.flac"), dict(ff=0, win=0, via=0))
    with open(d / "pipe.flac", "wb") as f:
        subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-i", a, "-c:a", "flac",
                        "-f", "flac", "-"], stdout=f, check=True)
    out["flac_total_0"] = (str(d / "pipe.flac"), dict(ff=0, win=0, via=0))
    fake = b"fLaC\x80\0\0\x22" + bytes(34)
    rng = np.random.default_rng(3)
    noise = lambda: rng.integers(0, 256, 5000, np.uint8).tobytes()  # noqa: E731
    (d / "fake.flac").write_bytes(noise() + fake + noise() + data)
    out["flac_fake_marker"] = (str(d / "fake.flac"), dict(ff=0, win=0, via=0))
    # Ogg chains: files joined, each link decoded in turn (a chain states no length). The
    # ffmpeg command decodes the same links with the same decoders (Opus's carries its state
    # into the next link, which overshoots: quiet tones keep int16 unclipped).
    for name, ext, rate, codec in (("vorbis_chain", "ogg", 44100, "libvorbis"),
                                   ("opus_chain", "opus", 48000, "libopus"),
                                   ("flac_ogg_chain", "oga", 44100, "flac")):
        links = [open(lavfi(d / f"{name}{k}.{ext}", f"0.2*sin(2*PI*{f}*t)", rate, secs,
                            "-c:a", codec, "-f", "ogg"), "rb").read()
                 for k, (f, secs) in enumerate(((440, 1), (660, 0.5)))]
        (d / f"{name}.{ext}").write_bytes(links[0] + links[1])
        out[name] = (str(d / f"{name}.{ext}"), dict(ff=1e-6, win=1e-6, via=1e-6))
        if name == "vorbis_chain":  # joined with itself: one serial number throughout
            (d / "self.ogg").write_bytes(links[0] * 2)
            out["vorbis_self_joined"] = (str(d / "self.ogg"), dict(ff=1e-6, win=1e-6, via=1e-6))
    # A damaged frame inside FLAC in Matroska and inside ALAC in M4A: the decoders drop that
    # frame (at any thread count); here it is silence of its length, so the length is the one
    # the container states. (The ffmpeg command's decode, spliced, is in
    # test_damaged_timeline.py.)
    noisy = ("0.5*sin(2*PI*440*t)+0.01*(random(0)-0.5)|0.4*sin(2*PI*660*t)+0.01*(random(1)-0.5)")
    for name, ext, codec, at in (("flac_mka_damaged", "mka", "flac", 123580),
                                 ("alac_m4a_damaged", "m4a", "alac", 144586)):
        b = bytearray(open(lavfi(d / f"intact.{ext}", noisy, 44100, 1, "-c:a", codec), "rb").read())
        b[at] = 0xFF if codec == "flac" else b[at] ^ 0xFF
        (d / f"{name}.{ext}").write_bytes(bytes(b))
        out[name] = (str(d / f"{name}.{ext}"), dict(oracle=None, win=1e-6, via=1e-6))
    # An Opus MKA whose Tracks element appears twice, the segment's size left as it was: the
    # first cluster then overruns the segment and nothing decodes from the start (nor by the
    # ffmpeg command), though the index still leads a seek to audio.
    mka = open(lavfi(d / "o.mka", "0.4*sin(2*PI*440*t)", 48000, 2, "-c:a", "libopus"), "rb").read()
    seek_id = bytes.fromhex("53AB84")  # the SeekHead names the element's ID first
    tracks = next(i for i in range(len(mka)) if mka.startswith(bytes.fromhex("1654AE6B"), i)
                  and not mka[:i].endswith(seek_id))
    width = 9 - mka[tracks + 4].bit_length()  # bytes of the element's size field
    size = int.from_bytes(mka[tracks + 4: tracks + 4 + width], "big") & ((1 << 7 * width) - 1)
    end = tracks + 4 + width + size
    out["mka_tracks_twice"] = (str(d / "twice.mka"), dict(error=True))
    (d / "twice.mka").write_bytes(mka[:end] + mka[tracks:end] + mka[end:])
    # FLAC whose STREAMINFO says 1 Hz where the frames say 44.1 kHz, with and without junk
    # before it. A byte of the third frame zeroed: that block is silence here, decoded as it
    # can by FFmpeg (and its paths).
    one_hz = bytearray(data)
    one_hz[18], one_hz[19], one_hz[20] = 0, 0, (one_hz[20] & 0x0F) | 0x10
    (d / "one_hz.flac").write_bytes(bytes(one_hz))
    out["flac_streaminfo_1hz"] = (str(d / "one_hz.flac"), dict(ff=0, win=0, via=0))
    (d / "one_hz_junk.flac").write_bytes(rng.integers(0, 256, 3000, np.uint8).tobytes() + one_hz)
    out["flac_streaminfo_1hz_after_junk"] = (str(d / "one_hz_junk.flac"), dict(ff=0, win=0, via=0))
    lavfi(d / "hit.flac", "0.5*sin(2*PI*440*t)+0.01*(random(0)-0.5)|"
          "0.4*sin(2*PI*660*t)+0.01*(random(1)-0.5)", 44100, 1, "-c:a", "flac")
    hit = bytearray((d / "hit.flac").read_bytes())
    hit[48136] = 0
    (d / "hit.flac").write_bytes(bytes(hit))
    out["flac_damaged_frame"] = (str(d / "hit.flac"), dict(ff=None, win=0,
                                                     skip={"libav", "load_overlapped"}))
    # Opus in Matroska (millisecond timestamps: sought through the packet map). The decoder
    # needs far more than the stated 80 ms of pre-roll to match a decode from the start.
    out["opus_mka"] = (lavfi(d / "o.mka", "0.3*sin(2*PI*440*t)+0.2*sin(2*PI*(200+40*t)*t)|"
                             "0.3*sin(2*PI*660*t)+0.2*sin(2*PI*(300+30*t)*t)", 48000, 20,
                             "-c:a", "libopus", "-b:a", "96k"), dict(ff=1e-6, win=1e-4, info=72))
    # Musepack SV8 whose seeks come down where nothing is read: windows and seeks decode from
    # the start. Its header states 64512 frames of the 66816 that FFmpeg decodes.
    sv8 = d / "sv8_header.mpc"
    sv8.write_bytes((DATA / "sv8_header.mpc").read_bytes())
    out["sv8_no_seek"] = (str(sv8), dict(ff=0, win=0, via=0, info=2304))
    # Two FLAC files of other rates joined: no sample is given under a rate it does not have.
    p1 = lavfi(d / "r1.flac", tones([50, 70]), 44100, 7.3, "-c:a", "flac")
    p2 = lavfi(d / "r2.flac", tones([60, 80]), 22050, 3, "-c:a", "flac")
    (d / "rates.flac").write_bytes(open(p1, "rb").read() + open(p2, "rb").read())
    out["flac_rate_change"] = (str(d / "rates.flac"), dict(error=True))
    # ---- RIFF inputs the WAV reader cannot take, WAV data chunks stating 0 bytes, MP3 files
    # of two rates joined ----
    # AVI (PCM, MP3) is a RIFF of another form; FLAC in WAV and in Wave64 is a WAV of an
    # encoding the WAV reader does not take: FFmpeg reads them by path. A strict load_bytes
    # refuses a WAV the WAV reader refuses (its own test), so the FLAC ones skip it.
    stereo = tones([50, 70])
    # (FFmpeg's AVI reader states 782 frames more than it decodes.)
    out["avi_pcm"] = (lavfi(d / "p.avi", stereo, 44100, 3, "-c:a", "pcm_s16le"),
                      dict(ff=0, win=0, via=0, info=800))
    out["avi_mp3"] = (lavfi(d / "m.avi", stereo, 44100, 3, "-c:a", "libmp3lame"),
                      dict(ff=0, win=1e-6, via=0))
    for ext in ("wav", "w64"):
        out[f"flac_in_{ext}"] = (lavfi(d / f"flac.{ext}", stereo, 44100, 3, "-c:a", "flac",
                                       "-f", ext), dict(ff=0, win=0, via=0,
                                                        skip={"load_bytes", "window load_bytes"}))
    # What a recorder leaves when it stops before rewriting its header: the data chunk states
    # 0 bytes. Read to the end of the file in whole blocks (a trailing partial frame dropped);
    # float as soundfile lays it out (fact and PEAK chunks before the data).
    for name, subtype, ch, tail in (("wav_data_0_pcm16", "PCM_16", 2, b""),
                                    ("wav_data_0_pcm24_partial", "PCM_24", 1, b"\x01\x02"),
                                    ("wav_data_0_float", "FLOAT", 2, b"\x07")):
        x = tone_pcm(44100, ch, 44100, seed=9).astype(np.float32) / 32768
        sf.write(str(d / f"{name}.wav"), x, 44100, subtype=subtype)
        b = bytearray((d / f"{name}.wav").read_bytes())
        at = b.find(b"data") + 4
        b[at: at + 4] = bytes(4)
        (d / f"{name}.wav").write_bytes(bytes(b) + tail)
        out[name] = (str(d / f"{name}.wav"), dict(ff=0, win=0, via=0))
    # MP3 at 44.1 kHz followed by MP3 at 48 kHz: no rate is played at another, so every path
    # raises where the second one starts.
    mp3s = [open(lavfi(d / f"r{sr}.mp3", stereo, sr, secs, "-c:a", "libmp3lame"), "rb").read()
            for sr, secs in ((44100, 3), (48000, 2))]
    (d / "two_rates.mp3").write_bytes(mp3s[0] + mp3s[1])
    out["mp3_two_rates"] = (str(d / "two_rates.mp3"), dict(error=True))
    # ---- end of that block ----
    # ---- FLAC reader: damaged frames anywhere; a cut copy before the whole file ----
    # Each oracle is a float WAV of what the decode must be: ffmpeg's decode of the intact
    # file with the damaged block silent, or the cut part followed by the whole file. On the
    # libav backend and in load_overlapped FFmpeg's FLAC decoder refuses a frame whose CRC
    # fails and its loss is silence of its length, as in the FLAC reader; but damage to the
    # first frame (before anything decodes) or to a frame header (which FFmpeg's parser then
    # joins to the frame before) or to the last frame is not placed there: those skip the two.
    intact = lavfi(d / "noisy.flac", "0.3*sin(2*PI*440*t)+0.05*(random(0)*2-1)|"
                   "0.3*sin(2*PI*550*t)+0.05*(random(1)*2-1)", 44100, 10, "-c:a", "flac")
    clean, noisy = open(intact, "rb").read(), ffmpeg_decode(intact)
    starts = flac_frame_starts(clean)
    # (frame, bytes from its start, or from the next frame's where negative): the windows
    # of the table cover frames 33 and 72.
    for name, k, offs in (("first_early", 0, [200, 201]), ("middle_late", 33, [-1466, -1465, -1461]),
                          ("header", 72, [4]), ("last", len(starts) - 1, [200, 201])):
        b = bytearray(clean)
        for o in offs:
            b[(starts[k] if o >= 0 else starts[k + 1]) + o] ^= 0x5A
        (d / f"damaged_{name}.flac").write_bytes(bytes(b))
        want = noisy.copy()
        want[k * 4608: (k + 1) * 4608] = 0
        sf.write(str(d / f"damaged_{name}.wav"), want, 44100, subtype="FLOAT")
        out[f"flac_damaged_{name}"] = (str(d / f"damaged_{name}.flac"),
                                       dict(oracle=str(d / f"damaged_{name}.wav"), ff=0, win=0,
                                            via=0, skip=set() if name == "middle_late"
                                            else {"libav", "load_overlapped"}))
    short = lavfi(d / "short.flac", tones([50, 70]), 44100, 3, "-c:a", "flac", "-frame_size", "1152")
    whole = open(short, "rb").read()
    for frames, mid in ((2, b""), (5, rng.integers(0, 256, 300, np.uint8).tobytes())):
        name = f"flac_cut_{frames}_before_whole"
        (d / f"{name}.flac").write_bytes(whole[: flac_frame_starts(whole)[frames]] + mid + whole)
        ref = ffmpeg_decode(short)
        sf.write(str(d / f"{name}.wav"), np.concatenate([ref[: frames * 1152], ref]), 44100,
                 subtype="FLOAT")
        out[name] = (str(d / f"{name}.flac"), dict(oracle=str(d / f"{name}.wav"), ff=0, win=0,
                                                   via=0))
    # ---- end of the FLAC reader's block ----

    # --- One timeline for damaged input; a long codec delay. ---
    # Three bytes XORed mid-stream (where the ffmpeg command loses a packet, or an Ogg page
    # fails its checksum): the loss is silence of its length, so windows and seeks after it are
    # slices. (The ffmpeg command's decode, spliced, is checked in test_damaged_timeline.py.)
    noise2 = ("0.3*sin(2*PI*440*t)+0.05*(random(0)*2-1)|"
              "0.3*sin(2*PI*550*t)+0.05*(random(1)*2-1)")
    for name, ext, args in (("aac_m4a_hit_mid", "m4a", ("-c:a", "aac", "-aac_pns", "0")),
                            ("alac_m4a_hit_mid", "m4a", ("-c:a", "alac")),
                            ("flac_mka_hit_mid", "mka", ("-c:a", "flac")),
                            ("vorbis_hit_mid", "ogg", ("-c:a", "libvorbis")),
                            ("opus_hit_mid", "opus", ("-c:a", "libopus"))):
        src = pathlib.Path(lavfi(d / f"{name}_src.{ext}", noise2, 44100, 10, *args))
        damaged(src, 0.5, d / f"{name}.{ext}")
        tol = 1e-4 if "opus" in name else 1e-6
        # (M4A states the AAC length without the encoder's padding, which FFmpeg decodes.)
        out[name] = (str(d / f"{name}.{ext}"), dict(oracle=None, win=tol, via=1e-6,
                                                    info=1024 if "aac" in name else 0))
    # A Matroska FLAC that lost a byte inside its first block: nothing decodes, on any path.
    lavfi(d / "fl0.mka", noise2, 44100, 0.4, "-c:a", "flac", "-frame_size", "1152")
    b = (d / "fl0.mka").read_bytes()
    at = int(packets(d / "fl0.mka")[0]["pos"]) + 100
    (d / "fl_byte_deleted.mka").write_bytes(b[:at] + b[at + 1:])
    out["flac_mka_byte_deleted"] = (str(d / "fl_byte_deleted.mka"), dict(error=True))
    # Opus whose pre-skip (Ogg) or CodecDelay (Matroska, WebM) is 65535 samples (1.37 s), in
    # a stream short enough that both windows start inside the first 1.37 s of output.
    ogg = d / "preskip.opus"
    ogg.write_bytes(with_preskip(open(lavfi(d / "ps_src.opus", noise2, 48000, 2, "-c:a",
                                            "libopus"), "rb").read(), 65535))
    out["opus_preskip_ogg"] = (str(ogg), dict(ff=1e-6, win=1e-4, info=72))
    for ext in ("mka", "webm"):
        ffmpeg("-i", ogg, "-c", "copy", d / f"preskip.{ext}")
        out[f"opus_preskip_{ext}"] = (str(d / f"preskip.{ext}"), dict(ff=1e-6, win=1e-4, info=72))
    # --- end ---
    # ---- Containers whose statements the decoded frames refute, and an ADTS rate change ----
    # Windows and seeks are positioned by decoding from the start; `info` states no such
    # length (0, or what decodes). FLAC in CAF as the ffmpeg command writes it: the
    # description states 858993460 frames a packet (9e9 in all) for packets of 4608 or 1152.
    noisy2 = ("0.4*sin(2*PI*(300+40*t)*t)+0.01*(random(0)-0.5)|"
              "0.3*sin(2*PI*517*t)+0.01*(random(1)-0.5)")
    out["flac_in_caf"] = (lavfi(d / "sine.caf", "0.5*sin(2*PI*440*t)", 44100, 1, "-c:a", "flac"),
                          dict(ff=0, win=0, via=0))
    out["flac_in_caf_32k"] = (lavfi(d / "f32k.caf", noisy2, 32000, 2, "-c:a", "flac"),
                              dict(ff=0, win=0, via=0))
    # PCM in CAF whose description states 4096 (or 3) frames a packet instead of 1; AAC in M4A
    # and PCM in MOV whose time-to-sample table states other sample durations (the edit list
    # then cuts the decode where the stated time ends, as the ffmpeg command cuts it).
    caf = bytearray(open(lavfi(d / "pcm.caf", noisy2, 44100, 3, "-c:a", "pcm_s16le"), "rb").read())
    assert caf[8:12] == b"desc" and int.from_bytes(caf[40:44], "big") == 1
    for fpp in (4096, 3):
        caf[40:44] = fpp.to_bytes(4, "big")
        (d / f"fpp{fpp}.caf").write_bytes(bytes(caf))
        out[f"pcm_caf_fpp{fpp}"] = (str(d / f"fpp{fpp}.caf"), dict(ff=0, win=0, via=0))

    def stts_delta(src, name, delta):
        b = bytearray(open(src, "rb").read())
        at = b.find(b"stts") + 16  # version and flags, entry count, first entry's count
        b[at:at + 4] = delta.to_bytes(4, "big")
        (d / name).write_bytes(bytes(b))
        return str(d / name)

    m4a = lavfi(d / "lie.m4a", noisy2, 44100, 3, "-c:a", "aac", "-aac_pns", "0")
    for delta in (2048, 1000):
        out[f"aac_m4a_stts{delta}"] = (stts_delta(m4a, f"stts{delta}.m4a", delta),
                                       dict(ff=1e-6, win=1e-6, via=1e-6))
    mov = lavfi(d / "lie.mov", noisy2, 44100, 3, "-c:a", "pcm_s16le")
    out["pcm_mov_stts2"] = (stts_delta(mov, "stts2.mov", 2), dict(ff=0, win=0, via=0))
    # FLAC in Matroska whose block times are halved: placed by the packets' own sizes.
    mka = bytearray(open(lavfi(d / "lie.mka", noisy2, 44100, 3, "-c:a", "flac"), "rb").read())
    blocks = 0
    for at in ebml_children(mka, 0, len(mka), {0x18538067, 0x1F43B675}, 0xA3):
        t = int.from_bytes(mka[at + 1:at + 3], "big", signed=True)  # after the track number
        mka[at + 1:at + 3] = (t // 2).to_bytes(2, "big", signed=True)
        blocks += 1
    assert blocks > 20
    (d / "half.mka").write_bytes(bytes(mka))
    out["flac_mka_half_times"] = (str(d / "half.mka"), dict(ff=0, win=0, via=0))
    # ADTS streams joined at another rate: FFmpeg converts what follows to the first part's
    # rate, and so does every path (a window or seek in the second part starts nowhere else).
    tone = "0.3*sin(2*PI*440*t)+0.2*sin(2*PI*(200+40*t)*t)"
    parts = {rate: open(lavfi(d / f"p{rate}.aac", tone, rate, secs, "-c:a", "aac", "-aac_pns", "0",
                              "-f", "adts"), "rb").read()
             for rate, secs in ((44100, 3), (48000, 2), (22050, 1.5))}
    for first, second in ((44100, 48000), (48000, 44100), (22050, 44100)):
        name = f"adts_{first // 1000}k_{second // 1000}k"
        (d / f"{name}.aac").write_bytes(parts[first] + parts[second])
        out[name] = (str(d / f"{name}.aac"), dict(ff=1e-6, win=1e-6, via=1e-6))
    # ---- end ----
    out.update(ogg_layouts_and_joins(d))
    out.update(placement_inputs(d))
    out.update(ogg_preskip_junk_links_inputs(d))
    out.update(native_reader_inputs(d))
    out.update(lost_span_inputs(d))
    out.update(header_channels_inputs(d))
    out.update(wavpack_first_inputs(d))
    out.update(capture_pattern_junk_inputs(d))
    out.update(adpcm_after_data_inputs(d))
    return out


# ---- Ogg: unusual page layouts, links joined with bytes between them ----------------------

def ogg_layouts_and_joins(d):
    """Vorbis re-paged as other muxers lay it out; Ogg links (Vorbis, Opus, FLAC) joined with
    stray bytes between them, at other rates and channel counts, and with themselves."""
    out = {}
    src = open(lavfi(d / "v.ogg", "0.3*sin(2*PI*(200+50*t)*t)|0.2*sin(2*PI*(300+20*t)*t)",
                     44100, 3, "-c:a", "libvorbis"), "rb").read()
    serial, packets = ogg_pages.read_packets(src)
    head, audio = [p for p, _ in packets[:3]], [p for p, _ in packets[3:]]
    end = packets[-1][1]
    # Windows in the first audio page (which a seek reaches from the top) and past it.
    first = dict(ff=1e-6, win=1e-6, via=1e-6, windows=[(0.05, 0.25), (0.1, 0.5), (0.7, 0.3)])
    # The setup header over several pages of four segments, the last also holding the first
    # audio packets; and a first audio page that opens with three 1-byte packets of long
    # blocks (a block of silence each: the decoder reads no floor) or of short blocks.
    layouts = {"vorbis_setup_over_pages": ([], [1, 4, 4, 4, 4]),
               "vorbis_three_long_bytes": ([b"\x0e"] * 3, None),
               "vorbis_three_short_bytes": ([b"\x00"] * 3, None)}
    for name, (extra, cuts) in layouts.items():
        samples = ogg_pages.vorbis_samples(head[0], extra + audio)
        grown = end + sum(samples) - sum(ogg_pages.vorbis_samples(head[0], audio))
        heads = [len(ogg_pages.lacing_of(p)) for p in head]
        cuts = cuts or [1, sum(heads[1:]), 40]
        (d / f"{name}.ogg").write_bytes(ogg_pages.paginate(head + extra + audio,
                                                           [0, 0, 0] + samples, cuts + [40],
                                                           serial, grown))
        out[name] = (str(d / f"{name}.ogg"), first)
    # The setup header over several pages, its last page also holding the first audio
    # packets but stating granule 0 (FFmpeg then dates the next page from its packets'
    # bytes), in a stream whose short blocks (clicks) follow long ones.
    clicks = open(lavfi(d / "clicks.ogg", "0.3*sin(2*PI*(200+50*t)*t)+0.6*(random(0)-0.5)*"
                        "lt(mod(t\\,0.25)\\,0.01)|0.2*sin(2*PI*(300+20*t)*t)", 44100, 3,
                        "-c:a", "libvorbis"), "rb").read()
    serial, packets = ogg_pages.read_packets(clicks)
    head, audio = [p for p, _ in packets[:3]], [p for p, _ in packets[3:]]
    modes = [(p[0] >> 1) & 1 for p in audio]
    k = next(k for k in range(3, len(audio)) if modes[k - 1] and not modes[k])
    setup = len(ogg_pages.lacing_of(head[1])) + len(ogg_pages.lacing_of(head[2]))
    lead = sum(len(ogg_pages.lacing_of(p)) for p in audio[:k])
    paged = ogg_pages.paginate(head + audio, [0, 0, 0] + ogg_pages.vorbis_samples(head[0], audio),
                               [1] + [4] * (setup // 4) + [setup % 4 + lead, 40], serial,
                               packets[-1][1])
    (d / "vorbis_granule_0_setup_page.ogg").write_bytes(
        ogg_pages.set_granule(paged, 1 + setup // 4, 0))
    out["vorbis_granule_0_setup_page"] = (str(d / "vorbis_granule_0_setup_page.ogg"), first)

    def link(name, expr, rate, secs, *codec):
        return open(lavfi(d / name, expr, rate, secs, *codec, "-f", "ogg"), "rb").read()

    vorbis = ("-c:a", "libvorbis")
    a = link("sa.ogg", "0.2*sin(2*PI*440*t)|0.2*sin(2*PI*550*t)", 44100, 0.4, *vorbis)
    a2 = link("sa2.ogg", "0.2*sin(2*PI*660*t)|0.2*sin(2*PI*770*t)", 44100, 0.3, *vorbis)
    mono22 = link("sm.ogg", "0.2*sin(2*PI*660*t)", 22050, 0.3, *vorbis)
    o1 = link("so1.opus", "0.2*sin(2*PI*440*t)|0.2*sin(2*PI*550*t)", 48000, 0.6, "-c:a", "libopus")
    o2 = link("so2.opus", "0.2*sin(2*PI*660*t)", 48000, 0.4, "-c:a", "libopus")
    f44 = link("sf44.oga", "0.2*sin(2*PI*440*t)", 44100, 2, "-c:a", "flac")
    f48 = link("sf48.oga", "0.2*sin(2*PI*440*t)", 48000, 2, "-c:a", "flac")
    text = (b"stray text left between two recordings " * 3)[:100]
    joins = {"vorbis_stray_byte": (a, b"\0", a2),
             "vorbis_stray_4_to_mono_22k": (a, b"\0\1\2\3", mono22),
             "vorbis_stray_text_to_mono_22k": (a, text, mono22),
             "vorbis_self_stray_byte": (a, b"\0", a),
             "opus_stray_text_to_mono": (o1, text, o2), "opus_stray_byte": (o1, b"\0", o1),
             "flac_ogg_stray_4": (f44, b"\0\1\2\3", f44),
             "flac_ogg_two_rates": (f44, b"", f48),
             "flac_ogg_two_rates_stray_text": (f44, text, f48)}
    for name, (x, between, y) in joins.items():
        ext = "opus" if x is o1 else "oga" if x is f44 else "ogg"
        (d / f"{name}.{ext}").write_bytes(x + between + y)
        out[name] = (str(d / f"{name}.{ext}"), dict(ff=1e-6, win=1e-6, via=1e-6))
    return out


# ---- Places: blocks that state their own place, lengths stated or counted, noise bands ----

def wavpack_blocks(b):
    """(offset, size) of each block of a WavPack file (its header: "wvpk", then the size of
    the rest); an APE tag after them ends the list."""
    out, i = [], 0
    while b[i:i + 4] == b"wvpk":
        size = int.from_bytes(b[i + 4:i + 8], "little") + 8
        out.append((i, size))
        i += size
    return out



def wavpack_first_inputs(d):
    """WavPack whose first block is damaged (its header intact): silence of the length that
    header states, as for any later block, so that the output starts at the stream's start
    and info's length holds; alone, two in a row, with a later one, at another rate (blocks
    of 48000 frames)."""
    out = {}
    for name, expr, sr, fmt, which in (
            ("first", "0.3*sin(2*PI*440*t)|0.2*sin(2*PI*550*t)", 44100, "s16p", [0]),
            ("first_two", "0.3*sin(2*PI*440*t)|0.2*sin(2*PI*550*t)", 44100, "s16p", [0, 1]),
            ("first_and_fourth", "0.3*sin(2*PI*330*t)|0.2*sin(2*PI*550*t)", 44100, "fltp",
             [0, 3]),
            ("first_48k", "0.3*sin(2*PI*440*t)+0.05*(random(0)*2-1)|0.2*sin(2*PI*330*t)", 48000,
             "s16p", [0])):
        src = lavfi(d / f"wvf_{name}_clean.wv", expr, sr, 3, "-c:a", "wavpack", "-sample_fmt", fmt)
        clean, whole = open(src, "rb").read(), ffmpeg_decode(src)
        b, want = bytearray(clean), whole.copy()
        starts = []
        for k in which:
            at, size = wavpack_blocks(clean)[k]
            first = int.from_bytes(clean[at + 16:at + 20], "little")
            count = int.from_bytes(clean[at + 20:at + 24], "little")
            for h in (size // 3, size // 2, size - 40):  # past the header: the CRC fails
                b[at + h] ^= 0x5A
            want[first:first + count] = 0
            starts.append(first / sr)
        (d / f"wvf_{name}.wv").write_bytes(bytes(b))
        sf.write(str(d / f"wvf_{name}.wav"), want, sr, subtype="FLOAT")
        out[f"wavpack_damaged_{name}"] = (
            str(d / f"wvf_{name}.wv"),
            dict(oracle=str(d / f"wvf_{name}.wav"), ff=0, win=0, via=0,
                 windows=[(0.0, 0.2), (0.1, 0.8), (0.45, 0.2)] + [(t + 0.05, 0.6) for t in starts]))
    return out

def dsd_file(path, frames, kind):
    """Two channels of quiet DSD64 noise (alternating bits, one in ten flipped), `frames`
    output frames (8 DSD samples each) long, as DSF (blocks of 4096 bytes a channel, the last
    one padded) or DSDIFF."""
    rng = np.random.default_rng(3)
    chans = [(np.packbits(rng.random(frames * 8) < 0.1) ^ 0x55).astype(np.uint8).tobytes()
             for _ in range(2)]
    if kind == "dsf":
        block = 4096
        data = b"".join(c[k:k + block].ljust(block, b"\0")
                        for k in range(0, frames, block) for c in chans)
        fmt = b"fmt " + struct.pack("<QIIIIIIQII", 52, 1, 0, 2, 2, 2822400, 1, frames * 8,
                                    block, 0)
        body = fmt + b"data" + struct.pack("<Q", 12 + len(data)) + data
        path.write_bytes(b"DSD " + struct.pack("<QQQ", 28, 28 + len(body), 0) + body)
        return str(path)

    def chunk(cid, b):
        return cid + struct.pack(">Q", len(b)) + b + b"\0" * (len(b) % 2)

    prop = (b"SND " + chunk(b"FS  ", struct.pack(">I", 2822400)) +
            chunk(b"CHNL", struct.pack(">H", 2) + b"SLFTSRGT") +
            chunk(b"CMPR", b"DSD " + bytes([14]) + b"not compressed\0"))
    data = bytes(np.stack([np.frombuffer(c, np.uint8) for c in chans], 1).ravel())
    path.write_bytes(chunk(b"FRM8", b"DSD " + chunk(b"FVER", struct.pack(">I", 0x01050000)) +
                           chunk(b"PROP", prop) + chunk(b"DSD ", data)))
    return str(path)


def placement_inputs(d):
    """WavPack with damaged blocks (each block states its first sample and length); PCM and
    DSD in containers whose length FFmpeg guesses from the bit rate; AAC whose bands the
    encoder marked as noise, intact and with bits flipped."""
    out = {}
    noisy = ("0.3*sin(2*PI*440*t)+0.05*(random(0)*2-1)|"
             "0.3*sin(2*PI*550*t)+0.05*(random(1)*2-1)")
    src = lavfi(d / "clean.wv", noisy, 44100, 5, "-c:a", "wavpack", "-sample_fmt", "s16p")
    clean, whole = open(src, "rb").read(), ffmpeg_decode(src)
    blocks = wavpack_blocks(clean)
    assert len(blocks) == 10 and len(whole) == 10 * 22050
    # Damaged blocks: in runs between intact ones, the last two, one alone, every other one,
    # a run of five. Each is silence of its length; the oracle is the intact decode so.
    hits = [8000, 9000, 9500, 10000, 11000]  # bytes in: past the header, where the CRC fails
    for name, which in (("runs", [1, 2, 4, 5, 7]), ("last_two", [8, 9]), ("one", [5]),
                        ("every_other", [1, 3, 5, 7, 9]), ("long_run", [3, 4, 5, 6, 7])):
        b = bytearray(clean)
        want = whole.copy()
        for k in which:
            at, size = blocks[k]
            for h in hits[:3]:
                b[at + h % (size - 64) + 32] ^= 0x5A
            want[k * 22050:(k + 1) * 22050] = 0
        (d / f"wv_{name}.wv").write_bytes(bytes(b))
        sf.write(str(d / f"wv_{name}.wav"), want, 44100, subtype="FLOAT")
        out[f"wavpack_damaged_{name}"] = (
            str(d / f"wv_{name}.wv"),
            dict(oracle=str(d / f"wv_{name}.wav"), ff=0, win=0, via=0,
                 windows=[(0.25, 0.5), (1.0, 0.3), (1.6, 1.0), (3.4, 0.8)]))
    # Lengths FFmpeg guesses from the bit rate over samples of one size.
    tone = "0.4*sin(2*PI*440*t)|0.3*sin(2*PI*330*t)"
    for name, file, codec in (("caf_pcm16", "p16.caf", "pcm_s16le"),
                              ("caf_pcm24", "p24.caf", "pcm_s24le"),
                              ("caf_float", "pf.caf", "pcm_f32le"),
                              ("ircam_pcm16", "p16.sf", "pcm_s16le"),
                              ("ircam_float", "pf.sf", "pcm_f32le"),
                              ("voc_pcm16", "p16.voc", "pcm_s16le")):
        out[name] = (lavfi(d / file, tone, 48000, 1.3, "-c:a", codec),
                     dict(ff=0, win=0, via=0))
    for kind in ("dsf", "dff"):
        out[f"{kind}_dsd"] = (dsd_file(d / f"n.{kind}", 56448, kind),
                              dict(ff=1e-6, win=1e-6, via=1e-6))
    # AAC as FFmpeg's encoder writes it by default: noise in some bands. Its decoder draws
    # that noise from a state a seek does not restore (README), so its windows and seeks are
    # held to the slice's frames only; the whole decode is still one answer on every path.
    aac = lavfi(d / "pns.aac", noisy, 44100, 3, "-c:a", "aac", "-f", "adts")
    out["adts_noise_bands"] = (aac, dict(ff=1e-6, win=np.inf, via=1e-6))
    ffmpeg("-i", aac, "-c", "copy", d / "pns.m4a")
    out["m4a_noise_bands"] = (str(d / "pns.m4a"), dict(ff=1e-6, win=np.inf, via=1e-6,
                                                       info=1024))
    # Damaged frames are silence of their length, where the ffmpeg command drops them. (Some
    # frames decode to values near 1e5, which int16 clips.)
    out["adts_bit_flips"] = (str(DATA / "adts_bit_flips.aac"),
                             dict(oracle=None, win=np.inf, via=1e-6,
                                  skip={"load int16", "window int16"},
                                  windows=[(0.25, 0.5), (1.0, 0.3)]))
    return out


# ---- Ogg: a pre-skip over several pages, streams behind junk, links of other codecs ------

def ogg_preskip_junk_links_inputs(d):
    """Opus whose pre-skip spans several pages (windows inside and just past it); Ogg
    streams behind junk of several lengths and contents (the oracle is the file without it);
    chains whose links change codec."""
    out = {}
    noise = ("0.3*sin(2*PI*440*t)+0.05*(random(0)*2-1)|"
             "0.3*sin(2*PI*550*t)+0.05*(random(1)*2-1)")
    early = [(100 / 48000, 0.25), (0.1, 0.25), (20000 / 48000, 0.25)]
    for ms, preskip in ((20, 65535), (100, 40000), (240, 65535), (240, 3840)):
        src = lavfi(d / f"ps{ms}.opus", noise, 48000, 4, "-c:a", "libopus",
                    "-page_duration", str(ms * 1000))
        name = f"opus_preskip_{preskip}_pages_{ms}ms"
        (d / f"{name}.opus").write_bytes(with_preskip(open(src, "rb").read(), preskip))
        out[name] = (str(d / f"{name}.opus"), dict(ff=1e-6, win=1e-4, info=72, windows=early))
    rng = np.random.default_rng(4)
    random = rng.integers(0, 256, 70000, np.uint8)
    random[0] = 0  # no MPEG frame sync: the bytes are no MP3 either
    clean = {"vorbis": lavfi(d / "jv.ogg", noise, 44100, 2, "-c:a", "libvorbis"),
             "opus": lavfi(d / "jo.opus", noise, 48000, 2, "-c:a", "libopus"),
             "flac": lavfi(d / "jf.oga", noise, 44100, 2, "-c:a", "flac", "-f", "ogg")}
    for codec, junk in (("vorbis", b"\0"), ("opus", b"text left before the stream " * 40),
                        ("flac", random.tobytes())):
        name = f"ogg_{codec}_behind_{len(junk)}_bytes"
        (d / f"{name}.bin").write_bytes(junk + open(clean[codec], "rb").read())
        out[name] = (str(d / f"{name}.bin"), dict(oracle=clean[codec], ff=0, win=1e-6, via=1e-6))
    found = d / "ogg-vorbis-behind-junk.ogg"
    found.write_bytes((DATA / found.name).read_bytes())
    (d / "found_clean.ogg").write_bytes(found.read_bytes()[3:])
    out["ogg_vorbis_behind_junk_found"] = (str(found), dict(oracle=str(d / "found_clean.ogg"),
                                                           ff=0, win=1e-6, via=1e-6))
    # Links of other codecs joined: each decoded in turn and converted to the first link's
    # rate and channels, as the ffmpeg command converts each link alone (it stops at the
    # first link of another codec).
    links = {"vorbis": (lavfi(d / "lv.ogg", noise, 44100, 1, "-c:a", "libvorbis"), 44100, 2),
             "opus": (lavfi(d / "lo.opus", "0.2*sin(2*PI*660*t)", 48000, 0.5, "-c:a", "libopus"),
                      48000, 1),
             "flac": (lavfi(d / "lf.oga", "0.2*sin(2*PI*330*t)", 44100, 0.7, "-c:a", "flac",
                            "-f", "ogg"), 44100, 1)}
    for order in (("vorbis", "opus"), ("flac", "vorbis"), ("opus", "vorbis", "flac")):
        name = "ogg_links_" + "_".join(order)
        (d / f"{name}.ogg").write_bytes(b"".join(open(links[c][0], "rb").read() for c in order))
        _, sr, ch = links[order[0]]
        raw = b"".join(subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-i",
                                       links[c][0], "-ar", str(sr), "-ac", str(ch), "-f",
                                       "f32le", "-"], capture_output=True, check=True).stdout
                       for c in order)
        sf.write(str(d / f"{name}.wav"), np.frombuffer(raw, "<f4").reshape(-1, ch), sr,
                 subtype="FLOAT")
        out[name] = (str(d / f"{name}.ogg"), dict(oracle=str(d / f"{name}.wav"), ff=1e-6,
                                                  win=1e-6, via=1e-6))
    return out


def capture_pattern_junk_inputs(d):
    """FLAC and Ogg FLAC streams behind junk that starts with an Ogg capture pattern (a page
    head that holds nothing), which FFmpeg opens from memory by the stream found behind it:
    by path too, under any name (the oracle is the file without the junk)."""
    out = {}
    tone = tones([440, 550])
    for name, junk, args, ext in (
            ("flac_behind_ogg_capture", b"OggS", ("-c:a", "flac"), "flac"),
            ("flac_behind_ogg_page_head", b"OggS\0\2" + bytes(21), ("-c:a", "flac"), "flac"),
            ("flac_behind_ogg_capture_no_ext", b"OggS", ("-c:a", "flac"), "")):
        clean = lavfi(d / f"{name}_clean.flac", tone, 44100, 1.5, *args)
        path = d / (f"{name}.{ext}" if ext else name)
        path.write_bytes(junk + open(clean, "rb").read())
        out[name] = (str(path), dict(oracle=clean, ff=0, win=0, via=0))
    return out


# ---- Native readers: damaged FLAC ends, repeated FLAC frames, bytes after WAV data -------

def native_reader_inputs(d):
    """FLAC whose last frames are damaged (silence of their length) or whose bytes repeat
    (dropped: the stream as numbered); WAV files with bytes after the data chunk (not audio);
    an MS ADPCM WAV whose blocks cannot hold the frames its format states (refused)."""
    out = {}
    for name, block, k in (("flac_last_2_damaged", 4096, 2), ("flac_last_3_damaged_1152", 1152, 3)):
        intact = noisy_flac(d / f"{name}_intact.flac", block, secs=4)
        data = open(intact, "rb").read()
        (d / f"{name}.flac").write_bytes(xor_frames(data, flac_frame_starts(data),
                                                    range(-k, 0), 0.5))
        # The oracle: the intact decode with the damaged blocks silent, as a float WAV.
        want = ffmpeg_decode(intact).copy()
        want[(len(flac_frame_starts(data)) - k) * block:] = 0
        sf.write(str(d / f"{name}_want.wav"), want, 44100, subtype="FLOAT")
        # (FFmpeg's FLAC reader does not yet place a damaged end: its backend is left out.)
        out[name] = (str(d / f"{name}.flac"), dict(oracle=str(d / f"{name}_want.wav"), ff=0,
                                                    win=0, skip={"libav", "load_overlapped"}))
    # The mutant without its repeated bytes is the stream as STREAMINFO signs it; the ffmpeg
    # command and its backend play the repeat.
    rep = (DATA / "flac-repeated-frames.flac").read_bytes()
    (d / "repaired.flac").write_bytes(rep[:138703] + rep[174488:])
    out["flac_repeated_frames"] = (str(DATA / "flac-repeated-frames.flac"),
                                   dict(oracle=str(d / "repaired.flac"), ff=0, win=0,
                                        skip={"libav", "load_overlapped"}))
    # FFmpeg's WAV reader looks for audio past the data chunk: the paths through it are left
    # out.
    joined = (DATA / "ima-adpcm-joined.wav").read_bytes()
    (d / "ima_alone.wav").write_bytes(joined[:len(joined) // 2])
    out["wav_ima_adpcm_joined"] = (str(DATA / "ima-adpcm-joined.wav"),
                                   dict(oracle=str(d / "ima_alone.wav"), ff=0, win=0,
                                        skip={"libav", "load_overlapped"}))
    alone = lavfi(d / "pcm24.wav", "0.3*sin(2*PI*210*t)|0.3*sin(2*PI*331*t)", 22050, 2,
                  "-c:a", "pcm_s24le")
    second = b"data" + (3000).to_bytes(4, "little") + bytes(range(256)) * 12
    (d / "second_data.wav").write_bytes(open(alone, "rb").read() + second[:3008])
    out["wav_pcm24_second_data_chunk"] = (str(d / "second_data.wav"),
                                          dict(oracle=alone, ff=0, win=0,
                                               skip={"libav", "load_overlapped"}))
    # FFmpeg's decoder reads other blocks into it; its backend is left out.
    out["wav_msadpcm_fmt_channels_3"] = (str(DATA / "msadpcm-fmt-channels-3.wav"),
                                         dict(error=True, skip={"libav", "load_overlapped"}))
    return out


# ---- Timestamps that jump over nothing missing; files joined after a Matroska stream ------

def lost_span_inputs(d):
    """Granules that jump with no Ogg page missing, block times that jump in other containers
    (no silence: nothing is missing); a Matroska stream followed by another file (its bytes
    are no lost packets); frames whose headers were edited; an Ogg Speex stream that lost its
    comment page."""
    out = {}
    same = dict(ff=1e-6, win=1e-6, via=1e-6)
    opus = lavfi(d / "gj.opus", "0.3*sin(2*PI*440*t)", 48000, 3, "-c:a", "libopus")
    vorbis = lavfi(d / "gj.ogg", "0.3*sin(2*PI*440*t)", 44100, 3, "-c:a", "libvorbis")
    # (Once: 5 s on from the 100th packet, so that both windows lie past the jump.)
    for name, src, bsf in (("opus_granules_x50", opus, "TS*50"),
                           ("opus_granules_x2990", opus, "TS*2990"),
                           ("opus_granules_jump_once", opus, "if(gte(N\\,100)\\,TS+240000\\,TS)"),
                           ("ogg_granules_x1000", vorbis, "TS*1000")):
        dst = d / f"{name}{pathlib.Path(src).suffix}"
        ffmpeg("-i", src, "-c", "copy", "-bsf:a", f"setts=ts={bsf}", dst)
        out[name] = (str(dst), dict(same, win=1e-4) if src == opus else same)
    out["opus_granules_jump_55s"] = (str(DATA / "opus-granules-jump-55s.opus"),
                                     dict(same, win=1e-4))
    aac = ("-c:a", "aac", "-aac_pns", "0")
    for ext, codec, info in (("mka", aac, 0), ("ts", aac, 0), ("m4a", aac, 0),
                             ("caf", ("-c:a", "alac"), 4096)):
        src = lavfi(d / f"tj.{ext}", "0.3*sin(2*PI*440*t)", 44100, 3, *codec)
        ffmpeg("-i", src, "-c", "copy", "-bsf:a", "setts=ts=TS*50:dts=DTS*50", d / f"tj50.{ext}")
        out[f"{ext}_times_x50"] = (str(d / f"tj50.{ext}"), dict(same, info=info))
    # (The ffmpeg command decodes the joined files as the first alone, but ends with an error.)
    first = lavfi(d / "ja.mka", tones([440, 550]), 44100, 1.5, "-c:a", "flac")
    for name, codec in (("opus", "libopus"), ("vorbis", "libvorbis")):
        after = open(lavfi(d / f"jb_{name}.mka", tones([440, 550]), 44100, 1.5, "-c:a", codec),
                     "rb").read()
        (d / f"flac_then_{name}.mka").write_bytes(open(first, "rb").read() + after)
        out[f"mka_flac_then_{name}"] = (str(d / f"flac_then_{name}.mka"),
                                        dict(oracle=first, ff=0, win=0, via=0))
    # (The container states the whole length; the frames before the first that decodes are
    # not output, as the ffmpeg command does not output them.)
    out["mka_flac_headers_edited"] = (str(DATA / "mka-flac-frame-header-edit.mka"),
                                      dict(oracle=None, win=0, via=0, info=2 * 4608))
    out["speex_damaged"] = (str(DATA / "speex-damaged.spx"), dict(ff=1e-6, win=1e-6, via=1e-6))
    return out


def header_channels_inputs(d):
    """Mono MP3 under a container header that states two channels (AVI's format chunk,
    Matroska's track entry), its first frame damaged, so that FFmpeg's probe keeps the
    header's count: every path gives the frames' one channel, as the ffmpeg command does."""
    out = {}
    # (A stated length counts the damaged frame, which no decode gives; Matroska's millisecond
    # times state it to a few frames more.)
    for ext, field, at, info in (("avi", b"strf", 10, 1152), ("mka", b"\x9f\x81\x01", 2, 1200)):
        src = lavfi(d / f"mono_mp3.{ext}", "0.3*sin(2*PI*50*t)", 44100, 3, "-c:a", "libmp3lame")
        b = bytearray(open(src, "rb").read())
        i = b.index(field)
        b[i + at] = 2
        first = b.index(b"\xff\xfb", i)
        b[first + 4:first + 40] = b"\xff" * 36
        path = d / f"mp3_header_stereo.{ext}"
        path.write_bytes(b)
        want = str(d / f"mp3_header_stereo_{ext}_want.wav")
        ffmpeg("-i", str(path), "-ac", "1", "-c:a", "pcm_f32le", want)
        out[f"mp3_{ext}_header_says_stereo"] = (str(path), dict(oracle=want, ff=0, win=0, via=0,
                                                               info=info))
    return out


def adpcm_after_data_inputs(d):
    """IMA and MS ADPCM in WAV with bytes after the data chunk (junk holding a "data" id, a
    LIST chunk after a cut block and its pad byte) or a data chunk stating fewer bytes than
    follow it: every path reads the file alone, up to its last whole block."""
    out = {}
    src = write_wav16(d / "adpcm_src.wav", tone_pcm(3 * 22050, 2, 22050, seed=11), 22050)
    junk = bytes(np.random.default_rng(3).integers(0, 256, 2000, dtype=np.uint8))
    junk = junk[:500] + b"data" + (1200).to_bytes(4, "little") + junk[508:]
    info = b"LIST" + (22).to_bytes(4, "little") + b"INFOISFT" + (9).to_bytes(4, "little")
    info += b"tavrin x\0\0"
    for codec, ch, kind in (("adpcm_ima_wav", 2, "junk"), ("adpcm_ms", 1, "short"),
                            ("adpcm_ima_wav", 1, "odd_list"),
                            ("adpcm_ms", 2, "odd_list")):
        b = open(encode(src, d / f"{codec}{ch}.wav", "-ac", str(ch), "-c:a", codec), "rb").read()
        at = b.index(b"data") + 8
        body = b[at:at + int.from_bytes(b[at - 4:at], "little")]
        align = int.from_bytes(b[32:34], "little")
        cut = body[:9 * align + 101]  # a block cut short, of an odd length
        alone = b[:at - 4] + len(cut).to_bytes(4, "little") + cut
        if kind == "junk":
            alone, data = b, b + junk
        elif kind == "short":
            data = alone[:at] + body
        else:
            data = alone + b"\0" + info
        name = f"wav_{codec.split('_')[1]}_{ch}ch_{kind}"
        (d / f"{name}.wav").write_bytes(data)
        (d / f"{name}_alone.wav").write_bytes(alone)
        # libsndfile's IMA decoder and FFmpeg's round their steps apart (up to 87 int16 steps
        # on this tone).
        out[name] = (str(d / f"{name}.wav"), dict(oracle=str(d / f"{name}_alone.wav"), ff=0,
                                                   win=0, via=4e-3))
    return out


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    return make_inputs(tmp_path_factory.mktemp("one_answer"))


def load_from_pipe(path):
    """load of /dev/stdin holding the file's bytes, in a child process."""
    code = ("import sys, numpy as np\nfrom tavrin import _audio as A\n"
            "y, sr = A.load('/dev/stdin')\nnp.save(sys.stdout.buffer, np.atleast_2d(y))\n")
    with open(path, "rb") as f:
        out = subprocess.run([sys.executable, "-c", code], stdin=f, capture_output=True,
                             timeout=120)
    if out.returncode:
        raise RuntimeError(out.stderr.decode(errors="replace").strip().splitlines()[-1])
    import io
    return np.load(io.BytesIO(out.stdout))


def entry_points(path, sr):
    """name -> (callable giving (channels, frames) float32, tolerance key)."""
    data = open(path, "rb").read()
    two = lambda f: (lambda: np.atleast_2d(f()))  # noqa: E731
    return {
        "load": (two(lambda: A.load(path)[0]), None),
        "load threads=1": (two(lambda: A.load(path, threads=1)[0]), None),
        "load threads=2": (two(lambda: A.load(path, threads=2)[0]), None),
        "load threads=8": (two(lambda: A.load(path, threads=8)[0]), None),
        "load serial": (two(lambda: A.load(path, serial=True)[0]), None),
        "load int16": (two(lambda: A.load(path, dtype="int16")[0] / 32768.0), "int16"),
        "load_bytes": (two(lambda: A.load_bytes(data)[0]), None),
        "AudioStream": (lambda: read_all(A.AudioStream(path)), None),
        "pipe": (lambda: load_from_pipe(path), "via"),
        "libav": (two(lambda: A.load(path, backend="libav")[0]), "via"),
        "load_overlapped": (two(lambda: A.load_overlapped(path, sr)[0]), "via"),
    }


def windows_of(n, sr):
    """(offset s, duration s) of a window inside, one from past the middle to the end."""
    return [((n // 3) / sr, 0.25), ((n * 3 // 4) / sr, -1.0)]


NAMES = ["vorbis_3.0", "opus_quad", "caf_7.1wide", "caf_fl_fc", "mp3_mpeg2_vbr", "gsm_wav",
         "ima_adpcm_wav", "ima4_aiff", "flac_total_third", "flac_joined", "flac_after_junk",
         "mp3_id3_too_big", "vorbis_cut", "speex", "webm_opus", "m4a_cut_in_mdat",
         "five_bytes_bit",
         "w64_float32", "w64_float64",
         "flac_id3v2_front", "flac_total_0", "flac_fake_marker",
         "vorbis_chain", "opus_chain", "flac_ogg_chain", "vorbis_self_joined", "flac_mka_damaged",
         "alac_m4a_damaged", "mka_tracks_twice",
         "flac_streaminfo_1hz", "flac_streaminfo_1hz_after_junk",
         "flac_damaged_frame",
         "opus_mka", "sv8_no_seek", "flac_rate_change",
         "vorbis_setup_over_pages", "vorbis_three_long_bytes", "vorbis_three_short_bytes",
         "vorbis_granule_0_setup_page",
         "vorbis_stray_byte", "vorbis_stray_4_to_mono_22k", "vorbis_stray_text_to_mono_22k",
         "vorbis_self_stray_byte", "opus_stray_text_to_mono", "opus_stray_byte",
         "flac_ogg_stray_4", "flac_ogg_two_rates", "flac_ogg_two_rates_stray_text",
         "avi_pcm", "avi_mp3", "flac_in_wav", "flac_in_w64", "wav_data_0_pcm16",
         "wav_data_0_pcm24_partial", "wav_data_0_float", "mp3_two_rates",
         "flac_damaged_first_early", "flac_damaged_middle_late", "flac_damaged_header",
         "flac_damaged_last", "flac_cut_2_before_whole", "flac_cut_5_before_whole"]
# One timeline for damaged input; a long codec delay.
NAMES += ["aac_m4a_hit_mid", "alac_m4a_hit_mid", "flac_mka_hit_mid", "vorbis_hit_mid",
          "opus_hit_mid", "flac_mka_byte_deleted", "opus_preskip_ogg", "opus_preskip_mka",
          "opus_preskip_webm"]
# Containers whose statements the decoded frames refute; ADTS rate changes.
NAMES += ["flac_in_caf", "flac_in_caf_32k", "pcm_caf_fpp4096", "pcm_caf_fpp3", "aac_m4a_stts2048",
          "aac_m4a_stts1000", "pcm_mov_stts2", "flac_mka_half_times", "adts_44k_48k",
          "adts_48k_44k", "adts_22k_44k"]
# Blocks that state their own place; lengths guessed from the bit rate; AAC noise bands.
NAMES += ["wavpack_damaged_runs", "wavpack_damaged_last_two", "wavpack_damaged_one",
          "wavpack_damaged_every_other", "wavpack_damaged_long_run", "caf_pcm16", "caf_pcm24",
          "caf_float", "ircam_pcm16", "ircam_float", "voc_pcm16", "dsf_dsd", "dff_dsd",
          "adts_noise_bands", "m4a_noise_bands", "adts_bit_flips"]
# Opus pre-skip over several pages; Ogg behind junk; Ogg links of other codecs.
NAMES += ["opus_preskip_65535_pages_20ms", "opus_preskip_40000_pages_100ms",
          "opus_preskip_65535_pages_240ms", "opus_preskip_3840_pages_240ms",
          "ogg_vorbis_behind_1_bytes", "ogg_opus_behind_1120_bytes", "ogg_flac_behind_70000_bytes",
          "ogg_vorbis_behind_junk_found", "ogg_links_vorbis_opus", "ogg_links_flac_vorbis",
          "ogg_links_opus_vorbis_flac"]
# Native readers: damaged FLAC ends, repeated FLAC frames, bytes after WAV data, bad ADPCM.
NAMES += ["flac_last_2_damaged", "flac_last_3_damaged_1152", "flac_repeated_frames",
          "wav_ima_adpcm_joined", "wav_pcm24_second_data_chunk", "wav_msadpcm_fmt_channels_3"]
# Timestamps that jump over nothing missing; a Matroska stream with a file after it; lost headers.
NAMES += ["opus_granules_x50", "opus_granules_x2990", "opus_granules_jump_once",
          "ogg_granules_x1000", "opus_granules_jump_55s", "mka_times_x50",
          "ts_times_x50", "m4a_times_x50", "caf_times_x50", "mka_flac_then_opus",
          "mka_flac_then_vorbis", "mka_flac_headers_edited", "speex_damaged"]
# A container header stating other channels than the frames hold.
NAMES += ["mp3_avi_header_says_stereo", "mp3_mka_header_says_stereo"]
NAMES += ["wavpack_damaged_first", "wavpack_damaged_first_two", "wavpack_damaged_first_and_fourth",
          "wavpack_damaged_first_48k"]
# FLAC behind junk that starts with an Ogg capture pattern.
NAMES += ["flac_behind_ogg_capture", "flac_behind_ogg_page_head", "flac_behind_ogg_capture_no_ext"]
# ADPCM in WAV: bytes after the data chunk, a data chunk stating fewer bytes than follow.
NAMES += ["wav_ima_2ch_junk", "wav_ms_1ch_short", "wav_ima_1ch_odd_list", "wav_ms_2ch_odd_list"]


@pytest.mark.parametrize("name", NAMES)
def test_every_entry_point_gives_one_answer(inputs, name):
    path, spec = inputs[name]
    if spec.get("error"):
        data = open(path, "rb").read()
        calls = {"load": lambda: A.load(path), "serial": lambda: A.load(path, serial=True),
                 "load_bytes": lambda: A.load_bytes(data),
                 # a stream may open and raise only when its reads reach the fault
                 "AudioStream": lambda: read_all(A.AudioStream(path)),
                 "pipe": lambda: load_from_pipe(path),
                 "load_overlapped": lambda: A.load_overlapped(path, 44100),
                 "libav": lambda: A.load(path, backend="libav"), "info": lambda: A.info(path),
                 "info_bytes": lambda: A.info_bytes(data)}
        quiet = []
        for k, f in calls.items():
            if k in spec.get("skip", ()):
                continue
            try:
                r = f()
            except RuntimeError:
                continue
            # info may describe a file no reader opens only by giving no frames and no channels
            quiet.append((k, r if k.startswith("info") else getattr(r, "shape", r)))
        assert not quiet, f"{name}: these did not raise: {quiet}"
        return

    ref, sr = A.load(path)
    ref = np.atleast_2d(ref)
    ch, n = ref.shape
    problems = []
    oracle = spec.get("oracle", "ffmpeg")
    if oracle:
        ff = (ffmpeg_decode(path) if oracle == "ffmpeg" else
              sf.read(path, dtype="float32", always_2d=True)[0] if oracle == "soundfile" else
              np.atleast_2d(A.load(oracle)[0]).T).T
        if ff.shape != ref.shape:
            problems.append(f"load gives {ref.shape}, {oracle} {ff.shape}")
        elif spec["ff"] is not None and np.abs(ff - ref).max() > spec["ff"]:
            problems.append(f"load is {np.abs(ff - ref).max():.3g} from {oracle}")
    data = open(path, "rb").read()
    for key, f in (("info", lambda: A.info(path)), ("info_bytes", lambda: A.info_bytes(data))):
        try:
            i = f()
        except RuntimeError as e:
            problems.append(f"{key} raised {e}")
            continue
        known = i["frames"] == 0 or abs(i["frames"] - n) <= spec.get("info", 0)
        if i["channels"] != ch or i["samplerate"] != sr or not known:
            problems.append(f"{key} says {i}, load {ref.shape} at {sr}")
    for key, (f, tol_key) in entry_points(path, sr).items():
        if key in spec.get("skip", ()):
            continue
        try:
            y = f()
        except RuntimeError as e:
            problems.append(f"{key} raised {e}")
            continue
        tol = 1.5 / 32768 if tol_key == "int16" else spec.get(tol_key, 1e-6) if tol_key else 1e-6
        if y.shape != ref.shape:
            problems.append(f"{key} gives {y.shape}, load {ref.shape}")
        elif np.abs(y - ref).max() > tol:
            problems.append(f"{key} is {np.abs(y - ref).max():.3g} from load")
    for off, dur in windows_of(n, sr) + spec.get("windows", []):
        b = int(round(off * sr))
        # (durations round to frames halves away from zero, as every decoder rounds them)
        want = ref[:, b: b + int(np.floor(dur * sr + 0.5))] if dur >= 0 else ref[:, b:]
        s = A.AudioStream(path)
        calls = {"window": lambda: A.load(path, offset=off, duration=dur)[0],
                 "window serial": lambda: A.load(path, offset=off, duration=dur, serial=True)[0],
                 "window int16": lambda: A.load(path, offset=off, duration=dur,
                                                dtype="int16")[0] / 32768.0,
                 "window load_bytes": lambda: A.load_bytes(data, offset=off, duration=dur)[0],
                 "seek": lambda: s.read(want.shape[1]) if s.seek(b) else np.zeros((ch, 0))}
        for key, f in calls.items():
            if key in spec.get("skip", ()):
                continue
            try:
                y = np.atleast_2d(f())
            except RuntimeError as e:
                problems.append(f"{key} at {b} raised {e}")
                continue
            tol = max(1.5 / 32768, spec["win"]) if "int16" in key else spec["win"]
            if y.shape != want.shape:
                problems.append(f"{key} at {b} gives {y.shape}, the slice {want.shape}")
            elif want.size and np.abs(y - want).max() > max(tol, 1e-6):
                problems.append(f"{key} at {b} is {np.abs(y - want).max():.3g} from the slice")
    assert not problems, f"{name}:\n  " + "\n  ".join(problems)


@pytest.mark.parametrize("name", ["caf_pcm16", "caf_pcm24", "caf_float", "ircam_pcm16",
                                  "ircam_float", "voc_pcm16", "dsf_dsd", "dff_dsd", "avi_pcm"])
def test_a_length_guessed_over_samples_of_one_size_is_told(inputs, name):
    """FFmpeg guesses these lengths from the bit rate (a DSF's padded last block and a VOC's
    block headers count in its guess): the decode's own count is told, by info, info_bytes
    and AudioStream alike, and it is the ffmpeg command's."""
    path, _ = inputs[name]
    n = len(ffmpeg_decode(path))
    y = np.atleast_2d(A.load(path)[0])
    told = {"load": y.shape[1], "info": A.info(path)["frames"],
            "info_bytes": A.info_bytes(open(path, "rb").read())["frames"],
            "AudioStream": A.AudioStream(path).length}
    assert told == dict.fromkeys(told, n), (name, n)


def test_a_track_without_frames_is_empty_on_every_path(tmp_path):
    """A Matroska FLAC track without frames, which FFmpeg's Matroska reader refuses: it is
    read as the FLAC stream its codec data holds, behind the bytes before it."""
    path = str(tmp_path / "e.mka")
    ffmpeg("-f", "lavfi", "-i", "sine=r=44100", "-t", "0", "-c:a", "flac", path)
    data = open(path, "rb").read()

    def stream():
        s = A.AudioStream(path)
        assert (s.channels, s.samplerate) == (1, 44100)
        first = s.read(100)
        assert s.seek(0)
        return np.concatenate([first, s.read(100)])

    calls = {"load": lambda: A.load(path), "serial": lambda: A.load(path, serial=True),
             "int16": lambda: A.load(path, dtype="int16"), "libav": lambda: A.load(path, backend="libav"),
             "window": lambda: A.load(path, offset=0.5, duration=1.0),
             "load_bytes": lambda: A.load_bytes(data),
             "load_bytes window": lambda: A.load_bytes(data, offset=0.5, duration=1.0),
             "load_overlapped": lambda: A.load_overlapped(path, 44100),
             "AudioStream": lambda: (stream(), 44100), "pipe": lambda: (load_from_pipe(path), 44100)}
    wrong = {}
    for k, f in calls.items():
        try:
            y, sr = f()
        except (RuntimeError, AssertionError) as e:
            wrong[k] = str(e)
            continue
        if np.atleast_2d(y).shape != (1, 0) or sr != 44100:
            wrong[k] = (np.shape(y), sr)
    for k, f in (("info", lambda: A.info(path)), ("info_bytes", lambda: A.info_bytes(data))):
        try:
            i = f()
        except RuntimeError as e:
            wrong[k] = str(e)
            continue
        if (i["frames"], i["channels"], i["samplerate"]) != (0, 1, 44100):
            wrong[k] = i
    assert not wrong, wrong


def test_too_many_channels_is_refused_by_its_count_on_every_path(tmp_path):
    path = str(tmp_path / "c65.caf")
    sf.write(path, np.full((1000, 65), 0.1, np.float32), 44100, subtype="PCM_16")
    data = open(path, "rb").read()
    calls = {"load": lambda: A.load(path), "serial": lambda: A.load(path, serial=True),
             "int16": lambda: A.load(path, dtype="int16"), "libav": lambda: A.load(path, backend="libav"),
             "window": lambda: A.load(path, offset=0.01, duration=0.01),
             "load_bytes": lambda: A.load_bytes(data), "info": lambda: A.info(path),
             "info_bytes": lambda: A.info_bytes(data), "AudioStream": lambda: A.AudioStream(path),
             "load_overlapped": lambda: A.load_overlapped(path, 44100),
             "pipe": lambda: load_from_pipe(path)}
    wrong = {}
    for k, f in calls.items():
        try:
            r = f()
        except RuntimeError as e:
            if "65 channels: at most 64 can be converted" not in str(e):
                wrong[k] = str(e)
            continue
        wrong[k] = f"returned {type(r).__name__}"
    assert not wrong, wrong
