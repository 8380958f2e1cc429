"""Writes the seed corpus of every fuzz target: small files made by the ffmpeg command, each
behind the two control bytes of the targets (whole decode, a window, the file paths with int16
and resampling). Usage: make_seeds.py OUT_DIR"""
import os
import subprocess
import sys
import tempfile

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


def encode(args, seconds, channels, tmp, cover=False):
    """Bytes of a short tone encoded by ffmpeg (written to a pipe when the args end so),
    optionally with an 8x8 PNG attached as its cover."""
    cmd = ["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
           f"sine=f=440:d={seconds}:sample_rate=44100"]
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
                    with open(os.path.join(d, f"{name}_{ch}ch_{i}"), "wb") as f:
                        f.write(c + body)
        for target, group in targets.items():
            names = {n for n, _ in group}
            write(target, [(k, v) for k, v in made.items() if k[0] in names])
        write("fuzz_libav", [(k, v) for k, v in made.items()])
        write("fuzz_sniff_info", [(k, v) for k, v in made.items() if k[1] == 2])
        write("fuzz_tags", [((name, 2), encode(args, 0.05, 2, tmp, *cover))
                            for name, args, *cover in TAGGED], TAG_CONTROLS)


if __name__ == "__main__":
    main(sys.argv[1])
