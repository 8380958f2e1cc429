#include "audio/tag_content.h"

#include <taglib/aifffile.h>
#include <taglib/apefile.h>
#include <taglib/audioproperties.h>
#include <taglib/flacfile.h>
#include <taglib/mp4file.h>
#include <taglib/mpcfile.h>
#include <taglib/mpegfile.h>
#include <taglib/oggfile.h>
#include <taglib/trueaudiofile.h>
#include <taglib/wavfile.h>
#include <taglib/wavproperties.h>
#include <taglib/wavpackfile.h>

#include <cstdint>
#include <utility>

#include "audio/error.h"
#include "audio/tag_layout.h"

namespace tavrin::audio::detail {

namespace {

[[noreturn]] void refuse(const std::string& msg) { fail("tags", msg); }

// How the content is judged beyond its sniff.
enum class Check {
  Own,         // TagLib checks the type's header itself and opens no other bytes as it
  Riff,        // TagLib's RIFF and AIFF code opens any bytes: the header is checked here
  Properties,  // TagLib opens any bytes: its audio properties tell whether it found audio
  Musepack,    // TagLib takes any bytes for a Musepack stream older than SV7 (no magic)
};

// The type TagLib opened the file as, in the words of the messages.
struct Kind {
  const char* name;  // null for the types that check their own header
  Format format;     // what sniffing says of such content; Other for formats it does not know
  Check check;
};

Kind kind_of(TagLib::File* f) {
  namespace T = TagLib;
  if (dynamic_cast<T::MPEG::File*>(f)) return {"MP3", Format::Mp3, Check::Properties};
  if (dynamic_cast<T::FLAC::File*>(f)) return {"FLAC", Format::Flac, Check::Own};
  if (dynamic_cast<T::RIFF::WAV::File*>(f)) return {"WAV", Format::Wav, Check::Riff};
  if (dynamic_cast<T::MP4::File*>(f)) return {"MP4", Format::Mp4, Check::Own};
  if (dynamic_cast<T::Ogg::File*>(f)) return {"Ogg", Format::Ogg, Check::Own};
  if (dynamic_cast<T::RIFF::AIFF::File*>(f)) return {"AIFF", Format::Other, Check::Riff};
  if (dynamic_cast<T::WavPack::File*>(f)) return {"WavPack", Format::Other, Check::Properties};
  if (dynamic_cast<T::TrueAudio::File*>(f))
    return {"TrueAudio", Format::Other, Check::Properties};
  if (dynamic_cast<T::APE::File*>(f)) return {"Monkey's Audio", Format::Other, Check::Properties};
  if (dynamic_cast<T::MPC::File*>(f)) return {"Musepack", Format::Other, Check::Musepack};
  return {nullptr, Format::Other, Check::Own};
}

const char* content_name(Format f) {
  switch (f) {
    case Format::Wav: return "WAV";
    case Format::Mp3: return "MP3";
    case Format::Flac: return "FLAC";
    case Format::Ogg: return "Ogg";
    case Format::Mp4: return "MP4";
    default: return "unknown";
  }
}

// The first bytes past a leading ID3v2 tag, which Musepack files may carry and FFmpeg skips
// in front of any container.
TagLib::ByteVector after_id3v2(TagLib::File* f) {
  const TagLib::ByteVector head = read_at(f, 0, 10);
  const size_t end = id3v2_end(reinterpret_cast<const uint8_t*>(head.data()), head.size());
  return read_at(f, end, 4);
}

// TagLib's WAV code knows only little-endian RIFF: it would put a RIFF size into an RF64
// header (whose real sizes live in its ds64 chunk) and misread Wave64's GUID chunks.
void check_wav(TagLib::File* f, const std::string& name) {
  const TagLib::ByteVector magic = read_at(f, 0, 4);
  if (magic == "RF64" || magic == "riff" || magic == "RIFX") {
    const char* what = magic == "RF64" ? "RF64" : magic == "riff" ? "Wave64" : "big-endian RIFX";
    refuse(name + " holds " + what + " audio, which the tag writer cannot rewrite");
  }
  if (magic != "RIFF" || read_at(f, 8, 4) != "WAVE") refuse(name + " holds no WAV audio");

  // A data chunk that declares 0 bytes is read to the end of the file (by FFmpeg and by our
  // decoder), so any chunk TagLib adds after it would decode as audio; with
  // samples after it, it is an interrupted recording or a WAV streamed to a pipe. A data
  // chunk that declares more than the file holds is dropped from TagLib's chunk list, and
  // the RIFF size it writes would leave the samples outside the RIFF. Repairing the sizes
  // would be a guess at where the samples end (a writer may still be appending) and would
  // change what some decoders give, so the write is refused.
  const long long len = static_cast<long long>(f->length());
  long long at = 12;
  while (at + 8 <= len) {
    const TagLib::ByteVector h = read_at(f, at, 8);
    if (h.size() < 8) return;
    const long long size = h.toUInt(4, false);
    const long long follow = len - (at + 8);
    if (h.mid(0, 4) == "data") {
      if (size == 0 && follow == 0)
        refuse(name + " has an empty data chunk, which FFmpeg reads to the end of the file, "
               "so a tag would decode as audio");
      if (size == 0 || size > follow)
        refuse(name + " is an unfinished WAV: its data chunk declares " + std::to_string(size) +
               " bytes where " + std::to_string(follow) + " follow");
      return;
    }
    at += 8 + size + (size & 1);
  }
}

// TagLib 1.x parses RIFF and AIFF chunks from wherever its stream stands: when the type the
// name asks for has rejected the file first, the fallback by content reads from the wrong
// place, finds no format chunk and then saves nothing. A real file always has one.
void check_riff(TagLib::File* f, const std::string& name) {
  if (dynamic_cast<TagLib::RIFF::WAV::File*>(f)) {
    check_wav(f, name);
    const auto* p = dynamic_cast<const TagLib::RIFF::WAV::Properties*>(f->audioProperties());
    if (!p || p->format() == 0)
      refuse(name + " holds WAV audio that TagLib cannot parse under this name");
    return;
  }
  const TagLib::ByteVector form = read_at(f, 8, 4);
  if (read_at(f, 0, 4) != "FORM" || (form != "AIFF" && form != "AIFC"))
    refuse(name + " holds no AIFF audio");
  const TagLib::AudioProperties* p = f->audioProperties();
  if (!p || p->sampleRate() <= 0)
    refuse(name + " holds AIFF audio that TagLib cannot parse under this name");
}

}  // namespace

void check_tag_target(TagLib::File* f, Format sniffed, const std::string& name) {
  if (f->length() == 0) refuse(name + " is empty");
  const TagLib::ByteVector head = after_id3v2(f);
  // TagLib knows no Matroska, but its FLAC code takes the "fLaC" of a FLAC track's
  // CodecPrivate for a FLAC stream and rewrites it in place, with no EBML size updated.
  if (head == TagLib::ByteVector("\x1A\x45\xDF\xA3", 4))
    refuse(name + " holds Matroska audio, which the tag writer cannot rewrite");
  const Kind k = kind_of(f);
  if (sniffed != Format::Other && sniffed != k.format)
    refuse(name + " holds " + content_name(sniffed) + " audio, not " +
           (k.name ? k.name : "the format TagLib opened it as"));
  switch (k.check) {
    case Check::Own: break;
    case Check::Riff: check_riff(f, name); break;
    case Check::Properties: {
      const TagLib::AudioProperties* p = f->audioProperties();
      if (!p || p->sampleRate() <= 0) refuse(name + " holds no " + k.name + " audio");
      break;
    }
    case Check::Musepack:
      if (!head.startsWith("MPCK") && !head.startsWith("MP+"))
        refuse(name + " holds no Musepack audio");
      break;
  }
  f->seek(0);
}

}  // namespace tavrin::audio::detail
