"""Writes the seed corpus of every fuzz target: small files made by the ffmpeg command, each
behind the two control bytes of the targets (whole decode, a window, the file paths with int16
and resampling). Usage: make_seeds.py OUT_DIR"""
import glob
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from load_fixtures import flac_frame_starts, with_preskip, xor3  # noqa: E402

def wav(codec, fmt="wav", *extra):
    return ["-c:a", codec, *extra, "-f", fmt]


WAV = [("pcm16", wav("pcm_s16le")), ("pcm24", wav("pcm_s24le")), ("f32", wav("pcm_f32le")),
       ("u8", wav("pcm_u8")), ("alaw", wav("pcm_alaw")), ("mulaw", wav("pcm_mulaw")),
       ("adpcm_ms", wav("adpcm_ms")), ("adpcm_ima", wav("adpcm_ima_wav")),
       ("mpeg", wav("libmp3lame")),
       ("rf64", wav("pcm_s16le", "wav", "-rf64", "always")), ("w64", wav("pcm_s16le", "w64"))]
FLAC = [("s16", ["-c:a", "flac", "-f", "flac"]),
        ("s24", ["-c:a", "flac", "-sample_fmt", "s32", "-f", "flac"]),
        ("pipe", ["-c:a", "flac", "-f", "flac", "pipe:"])]
MP3 = [("cbr", ["-c:a", "libmp3lame", "-b:a", "64k", "-f", "mp3"]),
       ("vbr", ["-c:a", "libmp3lame", "-q:a", "6", "-f", "mp3"]),
       ("notag", ["-c:a", "libmp3lame", "-write_xing", "0", "-f", "mp3"]),
       ("mpeg2", ["-c:a", "libmp3lame", "-ar", "22050", "-f", "mp3"]),
       ("mp2", ["-c:a", "mp2", "-f", "mp2"]),
       ("id3", ["-c:a", "libmp3lame", "-id3v2_version", "3", "-metadata", "title=x", "-f", "mp3"])]
OTHER = [("ogg", ["-c:a", "libvorbis", "-f", "ogg"]), ("opus", ["-c:a", "libopus", "-f", "ogg"]),
         ("m4a", ["-c:a", "aac", "-f", "ipod"]), ("adts", ["-c:a", "aac", "-f", "adts"]),
         ("ac3", ["-c:a", "ac3", "-f", "ac3"])]
# Tagged files of every format the tag library reads that ffmpeg writes, MP3, FLAC and M4A
# with a cover (a tiny PNG attached as a picture).
META = ["-metadata", "title=Seed", "-metadata", "artist=A", "-metadata", "album=B"]
TAGGED = [("mp3_v24", ["-c:a", "libmp3lame", *META, "-f", "mp3"]),
          ("mp3_v23", ["-c:a", "libmp3lame", "-id3v2_version", "3", *META, "-f", "mp3"]),
          ("mp3_cover", ["-c:a", "libmp3lame", *META, "-f", "mp3"], True),
          ("flac", ["-c:a", "flac", *META, "-f", "flac"]),
          ("flac_cover", ["-c:a", "flac", *META, "-f", "flac"], True),
          ("vorbis", ["-c:a", "libvorbis", *META, "-f", "ogg"]),
          ("opus", ["-c:a", "libopus", *META, "-f", "ogg"]),
          ("speex", ["-c:a", "libspeex", "-ar", "16000", *META, "-f", "ogg"]),
          ("oggflac", ["-c:a", "flac", *META, "-f", "ogg"]),
          ("m4a", ["-c:a", "aac", *META, "-f", "ipod"]),
          ("m4a_cover", ["-c:a", "aac", *META, "-f", "ipod"], True),
          ("alac", ["-c:a", "alac", *META, "-f", "ipod"]),
          ("wav_info", ["-c:a", "pcm_s16le", *META, "-f", "wav"]),
          ("wav_id3", ["-c:a", "pcm_s16le", "-write_id3v2", "1", *META, "-f", "wav"]),
          ("aiff", ["-c:a", "pcm_s16be", "-write_id3v2", "1", *META, "-f", "aiff"]),
          ("wma", ["-c:a", "wmav2", *META, "-f", "asf"]),
          ("wavpack", ["-c:a", "wavpack", *META, "-f", "wv"]),
          ("tta", ["-c:a", "tta", "-f", "tta"])]
# whole decode; a window of the file paths with int16 and resampling; a window of the buffer
CONTROLS = [b"\x00\x00", b"\x35\x07", b"\x2a\x01"]
# fuzz_tags: read and write a title; as a file, read the cover and remove it; write a cover of
# 328 bytes; as a file, write 3 tags (one deleted)
TAG_CONTROLS = [b"\x01\x00", b"\x35\x07", b"\x2a\x04", b"\x2a\x01"]
# fuzz_agree: two windows (start, length bytes), then paths and the tail window: nothing cut;
# a third at a third of a half and two thirds to the end, by path too, 37 frames from the end;
# 5 frames at an eighth and the last sixteenth, 1480 frames from the end.
AGREE_CONTROLS = [b"\x00\x00\x00\x00\x00", b"\x55\x80\xaa\xff\x03", b"\x20\x05\xf0\x40\x50"]
# Mutated inputs kept in the project (each under 64 KB): see agree_layouts for the rest.
AGREE_SEEDS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "agree_seeds")


def agree_layouts(tmp):
    """{name: bytes}: the layouts where the paths have parted: timestamps that jump, files
    joined, damage where a stream ends, a codec delay over several pages."""
    def enc(args, seconds=0.4, channels=2):
        return encode(args, seconds, channels, tmp, rate=48000)

    def remux(data, *args):
        src, out = os.path.join(tmp, "in"), os.path.join(tmp, "remuxed")
        with open(src, "wb") as f:
            f.write(data)
        subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", src, "-c", "copy",
                        *args, out], check=True)
        with open(out, "rb") as f:
            return f.read()

    opus = enc(["-c:a", "libopus", "-b:a", "24k", "-f", "ogg"])
    vorbis = enc(["-c:a", "libvorbis", "-q:a", "0", "-f", "ogg"])
    oggflac = enc(["-c:a", "flac", "-f", "ogg"], 0.2, 1)
    flac = enc(["-c:a", "flac", "-frame_size", "1024", "-f", "flac"], 0.3, 1)
    wv = enc(["-c:a", "wavpack", "-frame_size", "2048", "-f", "wv"], 0.3, 1)
    ima = enc(["-c:a", "adpcm_ima_wav", "-f", "wav"], 0.2, 1)
    starts = flac_frame_starts(flac)
    wv_blocks = [i for i in range(len(wv)) if wv[i:i + 4] == b"wvpk"]
    flac_mka = enc(["-c:a", "flac", "-f", "matroska"], 0.2, 1)
    mka_sync = flac_mka.find(b"\xff\xf8", flac_mka.find(b"\x1f\x43\xb6\x75"))
    return {
        "opus_granules_x50": remux(opus, "-bsf:a", "setts=ts=TS*50", "-f", "ogg"),
        # a page a packet, so that each packet's granule is its own
        "opus_granules_jump_1s": remux(opus, "-bsf:a", "setts=ts=TS+48000*gte(TS\\,9600)",
                                       "-page_duration", "20000", "-f", "ogg"),
        "vorbis_granules_x50": remux(vorbis, "-bsf:a", "setts=ts=TS*50", "-f", "ogg"),
        "mka_flac_then_opus": enc(["-c:a", "flac", "-f", "matroska"], 0.2, 1)
                              + enc(["-c:a", "libopus", "-f", "matroska"], 0.2, 1),
        "wavpack_damaged": xor3(wv, wv_blocks[len(wv_blocks) // 2] + 40),
        "wavpack_header_damaged": xor3(wv, wv_blocks[1] + 4),
        "opus_preskip_short_pages": with_preskip(
            enc(["-c:a", "libopus", "-frame_duration", "10", "-page_duration", "10000",
                 "-f", "ogg"], 0.3), 3000),
        "flac_last_damaged": xor3(flac, starts[-1] + 20),
        "flac_last_two_damaged": xor3(xor3(flac, starts[-2] + 30), starts[-1] + 10),
        "flac_frame_repeated": flac[:starts[3]] + flac[starts[2]:],
        "mka_flac_frame_header_edit": xor3(flac_mka, mka_sync + 2),
        "ogg_chain_vorbis_opus": vorbis + opus,
        "ogg_chain_opus_flac": opus + oggflac,
        "ima_wav_joined": ima + ima,
    }


def encode(args, seconds, channels, tmp, cover=False, rate=44100):
    """Bytes of a short tone encoded by ffmpeg (written to a pipe when the args end so),
    optionally with an 8x8 PNG attached as its cover."""
    cmd = ["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
           f"sine=f=440:d={seconds}:sample_rate={rate}"]
    if cover:
        cmd += ["-f", "lavfi", "-i", "color=c=red:s=8x8:d=1", "-map", "0:a", "-map", "1:v",
                "-frames:v", "1", "-c:v", "png", "-disposition:v", "attached_pic"]
    cmd += ["-ac", str(channels), *args]
    if args[-1] == "pipe:":
        return subprocess.run(cmd, check=True, capture_output=True).stdout
    out = os.path.join(tmp, "out")
    subprocess.run(cmd + [out], check=True)
    with open(out, "rb") as f:
        return f.read()


def main(out_dir):
    targets = {"fuzz_wav": WAV, "fuzz_flac": FLAC, "fuzz_mp3": MP3}
    with tempfile.TemporaryDirectory() as tmp:
        made = {}
        for group in (WAV, FLAC, MP3, OTHER):
            for name, args in group:
                for ch in (1, 2):
                    made[(name, ch)] = encode(args, 0.08, ch, tmp)
        def write(target, items, controls=CONTROLS):
            d = os.path.join(out_dir, target)
            os.makedirs(d, exist_ok=True)
            for (name, ch), body in items:
                for i, c in enumerate(controls):
                    base = f"{name}_{ch}ch" if ch else name
                    with open(os.path.join(d, f"{base}_{i}"), "wb") as f:
                        f.write(c + body)
        for target, group in targets.items():
            names = {n for n, _ in group}
            write(target, [(k, v) for k, v in made.items() if k[0] in names])
        write("fuzz_libav", [(k, v) for k, v in made.items()])
        write("fuzz_sniff_info", [(k, v) for k, v in made.items() if k[1] == 2])
        write("fuzz_tags", [((name, 2), encode(args, 0.05, 2, tmp, *cover))
                            for name, args, *cover in TAGGED], TAG_CONTROLS)
        kept = {}
        for path in sorted(glob.glob(os.path.join(AGREE_SEEDS, "*"))):
            with open(path, "rb") as f:
                kept[os.path.basename(path)] = f.read()
        layouts = {**agree_layouts(tmp), **kept}
        write("fuzz_agree", [*made.items(), *(((name, 0), body) for name, body in layouts.items())],
              AGREE_CONTROLS)


if __name__ == "__main__":
    main(sys.argv[1])
