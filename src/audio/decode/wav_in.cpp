// libsndfile over files and memory, plus our conversion layer.
#include "audio/decode/wav_in.h"

#include <sndfile.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "audio/decode/mp3_mem.h"
#include "audio/decode/mp3_seek.h"
#include "core/fs.h"

namespace tavrin::audio {
namespace {

constexpr size_t kHeadBytes = kWavHeadBytes;
constexpr int64_t kBlock = 8192;      // frames per 8-bit conversion block

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// The body of the first chunk `id` of a RIFF input of n bytes at d, cut to the bytes present;
// a null data when there is none, or when the chunk `stop` comes first.
struct Chunk {
  const uint8_t* data = nullptr;
  size_t size = 0;
  uint64_t declared = 0;  // the length its header states
};
Chunk riff_chunk(const uint8_t* d, size_t n, const char* id, const char* stop = nullptr) {
  if (n < 12 || std::memcmp(d, "RIFF", 4) != 0) return {};
  for (uint64_t p = 12; p + 8 <= n;) {
    const uint8_t* c = d + p;
    const uint64_t size = le32(c + 4);
    if (std::memcmp(c, id, 4) == 0)
      return {c + 8, static_cast<size_t>(std::min<uint64_t>(size, n - p - 8)), size};
    if (stop && std::memcmp(c, stop, 4) == 0) return {};
    p += 8 + size + (size & 1);
  }
  return {};
}

// The data chunk of a RIFF header as libsndfile finds it: by the chunks' lengths, or where
// they lead astray (a chunk stating fewer bytes than it holds), by searching for its id, as
// libsndfile goes on after a chunk id it cannot read.
Chunk data_chunk_found(const std::vector<uint8_t>& h) {
  if (const Chunk c = riff_chunk(h.data(), h.size(), "data"); c.data) return c;
  if (h.size() < 12 || std::memcmp(h.data(), "RIFF", 4) != 0) return {};
  for (size_t p = 12; p + 8 <= h.size(); ++p) {
    const void* at = std::memchr(&h[p], 'd', h.size() - 7 - p);
    if (!at) break;
    p = static_cast<size_t>(static_cast<const uint8_t*>(at) - h.data());
    if (std::memcmp(&h[p], "data", 4) != 0) continue;
    const uint64_t size = le32(&h[p + 4]);
    return {&h[p + 8], static_cast<size_t>(std::min<uint64_t>(size, h.size() - p - 8)), size};
  }
  return {};
}

// Samples per channel declared by the `fact` chunk of a RIFF header, -1 when there is none.
int64_t fact_frames(const std::vector<uint8_t>& h) {
  const Chunk fact = riff_chunk(h.data(), h.size(), "fact", "data");
  return fact.size >= 4 ? le32(fact.data) : -1;
}

// Frames one block of ADPCM or GSM data holds: the format chunk's samples per block, else
// what its block size holds; 0 when the header does not tell.
int64_t block_frames(const std::vector<uint8_t>& h, int subtype, int channels) {
  if (subtype == SF_FORMAT_GSM610) return 320;  // 65 bytes, always
  const Chunk fmt = riff_chunk(h.data(), h.size(), "fmt ", "data");
  if (fmt.size >= 20 && le16(fmt.data + 18) > 0) return le16(fmt.data + 18);
  if (fmt.size < 14) return 0;
  const int64_t align = le16(fmt.data + 12), ch = channels;
  if (subtype == SF_FORMAT_IMA_ADPCM && align > 4 * ch) return (align - 4 * ch) * 2 / ch + 1;
  if (subtype == SF_FORMAT_MS_ADPCM && align > 7 * ch) return (align - 7 * ch) * 2 / ch + 2;
  return 0;
}

// Frames that `stored` bytes of ADPCM data hold: their whole blocks. libsndfile decodes the
// rest of an IMA block cut short from bytes left over from the block before (which differ
// between a read from the start and one after a seek), and none of an MS one. Unbounded when
// the header does not tell.
int64_t adpcm_frames_stored(const std::vector<uint8_t>& h, int subtype, int channels,
                            int64_t stored) {
  const Chunk fmt = riff_chunk(h.data(), h.size(), "fmt ", "data");
  const int64_t per_block = block_frames(h, subtype, channels);
  const int64_t align = fmt.size >= 14 ? le16(fmt.data + 12) : 0;
  return per_block > 0 && align > 0 ? stored / align * per_block : INT64_MAX;
}

// Whether the format chunk of a RIFF header states ADPCM blocks that hold the frames per
// block it states. A block opens with a header per channel (7 bytes MS, 4 IMA) holding its
// first samples (2 MS, 1 IMA); the rest holds two samples a byte. A format whose blocks cannot
// hold them contradicts itself (a channel count edited into the header): no decoder can place
// its frames, and another decoder's reading of them is a guess.
bool adpcm_format_holds(const std::vector<uint8_t>& h) {
  const Chunk fmt = riff_chunk(h.data(), h.size(), "fmt ", "data");
  if (fmt.size < 20 || le16(fmt.data + 16) < 2) return true;  // no frames per block stated
  const uint16_t tag = le16(fmt.data);
  if (tag != 0x0002 && tag != 0x0011) return true;
  const bool ms = tag == 0x0002;
  const int64_t ch = le16(fmt.data + 2), align = le16(fmt.data + 12);
  const int64_t head = (ms ? 7 : 4) * ch;
  return ch > 0 && align >= head && le16(fmt.data + 18) <= (align - head) * 2 / ch + (ms ? 2 : 1);
}

// Sub-chunks of a LIST whose length libsndfile checks itself before skipping them.
constexpr const char* kCheckedSubchunks[] = {"IARL", "IART", "ICMT", "ICOP", "ICRD", "IENG",
                                             "IGNR", "INAM", "IPRD", "ISBJ", "ISFT", "ISRC",
                                             "ITRK", "labl", "note", "ltxt", "DISP", "exif"};

bool printable_id(const uint8_t* id) {
  return std::all_of(id, id + 4, [](uint8_t c) { return c >= 0x20 && c < 0x7F; });
}
bool checked_id(const uint8_t* id) {
  return std::any_of(std::begin(kCheckedSubchunks), std::end(kCheckedSubchunks),
                     [&](const char* c) { return std::memcmp(id, c, 4) == 0; });
}

// The sub-chunks of the list chunk at p from offset q on; false at a damaged one (see
// lists_parseable). known: an INFO or adtl list.
bool subchunks_parseable(const std::vector<uint8_t>& h, size_t p, size_t q, bool known) {
  const size_t end = std::min(h.size(), p + 8 + size_t(le32(&h[p + 4])));
  // In an INFO or adtl list libsndfile reads the header of every sub-chunk that starts inside
  // the list, also one that runs past the list's end.
  while (known ? q < end : q + 4 <= end) {
    if (!known && !printable_id(&h[q])) return false;
    if (q + 8 > (known ? h.size() : end)) break;
    const uint32_t sub = le32(&h[q + 4]);
    if (known && uint64_t(q - p) + sub + (sub & 1) >= (uint64_t{1} << 32) && !checked_id(&h[q]))
      return false;
    // libsndfile pads a checked sub-chunk's length to even in 32 bits: 0xffffffff skips
    // nothing, and it reads the next sub-chunk right after this one's length.
    if (known && sub == 0xFFFFFFFFu) {
      q += 8;
      continue;
    }
    q += 8 + size_t(sub) + (sub & 1);
  }
  return true;
}

// The LIST (or bare INFO) chunk at p; false when it is damaged (see lists_parseable).
bool list_chunk_parseable(const std::vector<uint8_t>& h, size_t p) {
  const uint32_t size = le32(&h[p + 4]);
  if (std::memcmp(&h[p], "LIST", 4) == 0 && size >= 4 && p + 12 <= h.size()) {
    const bool known = std::memcmp(&h[p + 8], "INFO", 4) == 0 ||
                       std::memcmp(&h[p + 8], "adtl", 4) == 0;
    if (!subchunks_parseable(h, p, p + 12, known)) return false;
  }
  // libsndfile also parses a bare INFO chunk as an INFO list; its sub-chunks may start right
  // after the chunk's length or after a list type.
  if (std::memcmp(&h[p], "INFO", 4) == 0 &&
      (!subchunks_parseable(h, p, p + 8, true) || !subchunks_parseable(h, p, p + 12, true)))
    return false;
  return true;
}

// False when a LIST chunk holds damaged metadata on which libsndfile's header parser loops
// forever: in a list of a type it does not know (not INFO or adtl), a sub-chunk whose id is
// not four printable characters; in an INFO or adtl list, a sub-chunk (other than those
// libsndfile checks) whose length, added to the bytes of the list read so far, passes 2^32:
// libsndfile's 32-bit count wraps and it skips backwards. libsndfile does not only reach
// chunks by their declared lengths: it reads an RF64 ds64 chunk's fixed bytes whatever length
// the chunk declares, and after an unreadable chunk id it searches forward for the next one.
// So every LIST or INFO id anywhere in the header is checked as a chunk (one inside other data
// by chance only sends the file to the FFmpeg route).
bool lists_parseable(const std::vector<uint8_t>& h) {
  if (h.size() < 12 || (std::memcmp(h.data(), "RIFF", 4) != 0 && std::memcmp(h.data(), "RF64", 4) != 0))
    return true;  // RF64 headers go through the same list parser
  // Found by memchr: the header is mostly sample bytes, where a byte-wise test of each took
  // most of a WAV's info.
  for (const char* id : {"LIST", "INFO"}) {
    for (size_t p = 12; p + 8 <= h.size(); ++p) {
      const void* at = std::memchr(&h[p], id[0], h.size() - 7 - p);
      if (!at) break;
      p = static_cast<size_t>(static_cast<const uint8_t*>(at) - h.data());
      if (std::memcmp(&h[p], id, 4) == 0 && !list_chunk_parseable(h, p)) return false;
    }
  }
  return true;
}

// Wave64: chunks named by GUIDs, each a 16-byte GUID, a 64-bit length that counts its own
// 24-byte header, then the body, padded to 8 bytes.
constexpr uint8_t kW64Riff[16] = {'r', 'i', 'f', 'f', 0x2E, 0x91, 0xCF, 0x11,
                                  0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00};
constexpr uint8_t kW64Fmt[16] = {'f', 'm', 't', ' ', 0xF3, 0xAC, 0xD3, 0x11,
                                 0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A};
// WAVE_FORMAT_EXTENSIBLE's sub-format GUID for IEEE float samples, as stored.
constexpr uint8_t kFloatGuid[16] = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                    0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
constexpr uint16_t kExtensible = 0xFFFE;

constexpr uint8_t kW64Data[16] = {'d', 'a', 't', 'a', 0xF3, 0xAC, 0xD3, 0x11,
                                  0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A};

// The offset and stated length of the first Wave64 chunk named `guid` in the header h; at
// -1 when there is none, or a chunk before it does not lie whole within h.
struct W64Chunk {
  int64_t at = -1;
  uint64_t size = 0;
};
W64Chunk w64_chunk(const std::vector<uint8_t>& h, const uint8_t* guid) {
  if (h.size() < 40 || std::memcmp(h.data(), kW64Riff, 16) != 0) return {};
  for (uint64_t p = 40; p + 24 <= h.size();) {
    uint64_t size = 0;
    for (int i = 7; i >= 0; --i) size = (size << 8) | h[p + 16 + size_t(i)];
    if (std::memcmp(&h[p], guid, 16) == 0) return {int64_t(p), size};
    if (size < 24 || size > h.size()) return {};
    p += (size + 7) & ~uint64_t{7};
  }
  return {};
}

// Where the format tag of a Wave64 header lies when it is WAVE_FORMAT_EXTENSIBLE with float
// samples, else -1. libsndfile reads such a file's 32-bit floats as 32-bit integers and
// refuses its 64-bit floats; shown the plain float tag (3) instead, it reads both as floats.
int64_t w64_float_tag_at(const std::vector<uint8_t>& h) {
  const W64Chunk fmt = w64_chunk(h, kW64Fmt);
  if (fmt.at < 0) return -1;
  const uint64_t body = uint64_t(fmt.at) + 24;
  if (fmt.size < 24 + 40 || body + 40 > h.size() || le16(&h[body]) != kExtensible ||
      std::memcmp(&h[body + 24], kFloatGuid, 16) != 0)
    return -1;
  return int64_t(body);
}

// A RIFF data chunk that states 0 bytes with bytes after its header: what a recorder leaves
// when it stops before rewriting its header. libsndfile reads nothing of it, but reads a
// length of 0xFFFFFFFF (the most a RIFF can state) to the end of the input in whole blocks:
// it is shown that. `bytes`: the input's length. No patch when nothing follows the header.
WavIn::Patch zero_data_patch(const std::vector<uint8_t>& h, int64_t bytes) {
  const Chunk data = riff_chunk(h.data(), h.size(), "data");
  if (!data.data || data.declared != 0 || bytes <= data.data - h.data()) return {};
  WavIn::Patch p{data.data - h.data() - 4, 4, {}};
  std::memset(p.bytes, 0xFF, 4);
  return p;
}

// Where a RIFF's or a Wave64's data chunk ends (its padding included), when bytes follow
// it: the input as libsndfile is shown it. What follows (a copy of the file, a second data
// chunk, junk) would otherwise be parsed as more of the header, which libsndfile either
// refuses or takes as the audio in place of the first chunk's (in Wave64, as more samples).
// `bytes` when nothing follows, when the chunk is not in the first bytes, or states no
// length of its own (0 or 0xFFFFFFFF in a RIFF: read to the end).
int64_t data_end(const std::vector<uint8_t>& h, int64_t bytes) {
  if (const W64Chunk data = w64_chunk(h, kW64Data); data.at >= 0) {
    if (data.size <= 24 || data.size >= uint64_t(bytes)) return bytes;
    return std::min<int64_t>(data.at + int64_t((data.size + 7) & ~uint64_t{7}), bytes);
  }
  const Chunk data = riff_chunk(h.data(), h.size(), "data");
  if (!data.data || data.declared == 0 || data.declared == 0xFFFFFFFFu) return bytes;
  const int64_t end = (data.data - h.data()) + static_cast<int64_t>(data.declared + (data.declared & 1));
  return std::min(end, bytes);
}

// The patch an input needs, from its first bytes and its length.
WavIn::Patch header_patch(const std::vector<uint8_t>& h, int64_t bytes) {
  if (const int64_t at = w64_float_tag_at(h); at >= 0) return WavIn::Patch{at, 2, {3, 0}};
  return zero_data_patch(h, bytes);
}

// Whether a WAV libsndfile cannot open may go to another decoder: not big-endian RIFX, whose
// samples FFmpeg would read in the wrong byte order, nor ADPCM whose blocks cannot hold what
// the format states.
bool handed_on(const std::vector<uint8_t>& h) {
  return (h.size() < 4 || std::memcmp(h.data(), "RIFX", 4) != 0) && adpcm_format_holds(h);
}

}  // namespace

int64_t wav_span(const uint8_t* head, size_t head_size, int64_t bytes) {
  const std::vector<uint8_t> h(head, head + std::min(head_size, kHeadBytes));
  return adpcm_format_holds(h) ? data_end(h, bytes) : -1;
}

namespace {

bool is_mpeg(int subtype) {
  return subtype == SF_FORMAT_MPEG_LAYER_I || subtype == SF_FORMAT_MPEG_LAYER_II ||
         subtype == SF_FORMAT_MPEG_LAYER_III;
}

// Fewest bits one sample of an encoding can take, to bound the frames some bytes can hold.
int min_bits(int subtype) {
  switch (subtype) {
    case SF_FORMAT_PCM_S8: case SF_FORMAT_PCM_U8: case SF_FORMAT_ULAW: case SF_FORMAT_ALAW:
      return 8;
    case SF_FORMAT_PCM_16: return 16;
    case SF_FORMAT_PCM_24: return 24;
    case SF_FORMAT_PCM_32: case SF_FORMAT_FLOAT: return 32;
    case SF_FORMAT_DOUBLE: return 64;
    case SF_FORMAT_IMA_ADPCM: case SF_FORMAT_MS_ADPCM: return 4;
    default: return 1;
  }
}

// libsndfile's virtual I/O over a WavIn::Mem.
using Mem = WavIn::Mem;
sf_count_t mem_len(void* u) { return static_cast<Mem*>(u)->size; }
sf_count_t mem_seek(sf_count_t off, int whence, void* u) {
  auto* m = static_cast<Mem*>(u);
  const int64_t base = whence == SEEK_CUR ? m->pos : whence == SEEK_END ? m->size : 0;
  const int64_t to = base + off;
  if (to < 0 || to > m->size) return -1;
  m->pos = to;
  return to;
}
sf_count_t mem_read(void* dst, sf_count_t n, void* u) {
  auto* m = static_cast<Mem*>(u);
  const int64_t k = std::max<int64_t>(0, std::min<int64_t>(n, m->size - m->pos));
  std::memcpy(dst, m->data + m->pos, static_cast<size_t>(k));
  for (int i = 0; i < m->patch.len; ++i)
    if (const int64_t at = m->patch.at + i - m->pos; at >= 0 && at < k)
      static_cast<uint8_t*>(dst)[at] = m->patch.bytes[i];
  m->pos += k;
  return k;
}
sf_count_t mem_write(const void*, sf_count_t, void*) { return 0; }
sf_count_t mem_tell(void* u) { return static_cast<Mem*>(u)->pos; }

}  // namespace

WavIn::~WavIn() {
  if (sf_) sf_close(sf_);
}

bool WavIn::open_file(const std::string& path) {
  if (sf_) return false;
  // Read through its mapping where it can be mapped, as a buffer of its bytes is read:
  // libsndfile's own file I/O takes some damaged headers otherwise than its virtual I/O (an
  // RF64 whose ds64 chunk states a table), and a file opens as its bytes do.
  map_ = std::make_unique<FileMap>();
  if (map_->map(path)) return open_mem(map_->data, map_->size);
  map_.reset();
  std::vector<uint8_t> head(kHeadBytes);
  int64_t bytes = 0;
  {
    FILE* f = fopen_utf8(path, "rb");
    if (!f) return false;
    head.resize(std::fread(head.data(), 1, head.size(), f));
    // A regular file's length from its status: a seek to the end would read its last block.
    struct stat st {};
    if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode)) bytes = st.st_size;
    else if (std::fseek(f, 0, SEEK_END) == 0) bytes = std::ftell(f);
    std::fclose(f);
  }
  if (!lists_parseable(head)) return false;
  if (header_patch(head, bytes).at >= 0 || data_end(head, bytes) < bytes) {
    // Read through the mapping, where libsndfile can be shown other header bytes, or fewer.
    map_ = std::make_unique<FileMap>();
    return map_->map(path) && open_mem(map_->data, map_->size);
  }
  path_ = path;
  foreign_ = !open_sf() && handed_on(head);
  if (!finish_open(bytes, head)) return false;
  if (!is_mpeg(subtype_)) return true;
  map_ = std::make_unique<FileMap>();
  return map_->map(path) && open_mpeg(map_->data, map_->size);
}

bool WavIn::open_mem(const uint8_t* data, size_t size) {
  if (sf_ || !data || size == 0) return false;
  const std::vector<uint8_t> head(data, data + std::min(size, kHeadBytes));
  if (!lists_parseable(head)) return false;
  const int64_t end = data_end(head, static_cast<int64_t>(size));
  mem_ = Mem{data, end, 0, header_patch(head, end)};
  foreign_ = !open_sf() && handed_on(head);
  return finish_open(end, head) && (!is_mpeg(subtype_) || open_mpeg(data, static_cast<size_t>(end)));
}

bool WavIn::open_mpeg(const uint8_t* data, size_t size) {
  // (libsndfile reads MPEG audio from RIFF files only.)
  const Chunk chunk = riff_chunk(data, size, "data");
  if (!chunk.data) return false;
  mp3_ = std::make_unique<Mp3Mem>();
  if (!mp3_->open(chunk.data, chunk.size)) return false;
  // The stream's own format and exact length, not what the header declares.
  channels = mp3_->channels;
  samplerate = mp3_->samplerate;
  total = mp3_->total;
  return true;
}

bool WavIn::finish_open(int64_t bytes, const std::vector<uint8_t>& head) {
  if (!sf_) return false;
  SF_INFO info{};
  sf_command(sf_, SFC_GET_CURRENT_SF_INFO, &info, sizeof(info));
  const int major = info.format & SF_FORMAT_TYPEMASK;
  if ((major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX && major != SF_FORMAT_W64 &&
       major != SF_FORMAT_RF64) ||
      info.channels < 1 || info.samplerate < 1)
    return false;
  subtype_ = info.format & SF_FORMAT_SUBMASK;
  channels = info.channels;
  samplerate = info.samplerate;
  int64_t frames = std::max<int64_t>(info.frames, 0);
  // ADPCM and GSM data end in whole blocks; the `fact` chunk says where the samples end in
  // the last one. A count that falls short of the data by more than a block is wrong
  // (libsndfile writes about half the frames of stereo IMA ADPCM): the data chunk holds then.
  if (subtype_ == SF_FORMAT_MS_ADPCM || subtype_ == SF_FORMAT_IMA_ADPCM ||
      subtype_ == SF_FORMAT_GSM610) {
    if (const Chunk data = data_chunk_found(head); data.data) {
      const int64_t at = data.data - head.data();
      const int64_t stored = std::min<int64_t>(data.declared, std::max<int64_t>(bytes - at, 0));
      // Only whole blocks count. (libsndfile counts one GSM block more when the data
      // chunk's length is odd, decoding it from the pad byte and the chunk that follows.)
      if (subtype_ == SF_FORMAT_GSM610)
        frames = std::min(frames, stored / (65 * int64_t{channels}) * 320);
      else
        frames = std::min(frames, adpcm_frames_stored(head, subtype_, channels, stored));
    }
    const int64_t fact = fact_frames(head);
    if (fact >= 0 && fact < frames && frames - fact <= block_frames(head, subtype_, channels))
      frames = fact;
  }
  seekable_ = info.seekable != 0;
  // Never more frames than the bytes present can hold, whatever the header says.
  const int64_t cap = bytes * 8 / (int64_t{channels} * min_bits(subtype_)) + 1;
  total = std::min(frames, cap);
  if (subtype_ == SF_FORMAT_PCM_U8) scratch_.resize(static_cast<size_t>(kBlock * channels));
  return true;
}

int64_t WavIn::read_f32(float* dst, int64_t frames) {
  if (!sf_ || frames <= 0) return 0;
  frames = std::min(frames, total - pos_);
  if (frames <= 0) return 0;
  if (!dst) return seek(pos_ + frames) ? frames : 0;
  int64_t got = 0;
  if (mp3_) {
    got = mp3_->read(dst, frames);
  } else if (subtype_ != SF_FORMAT_PCM_U8) {
    got = sf_readf_float(sf_, dst, frames);
  } else {
    // libsndfile gives (x - 128) << 8; we want x * (2/255) - 1, so +1 and -1 are both reached.
    while (got < frames) {
      const int64_t n = std::min(kBlock, frames - got);
      const int64_t r = sf_readf_short(sf_, scratch_.data(), n);
      if (r <= 0) break;
      float* o = dst + got * channels;
      for (int64_t i = 0; i < r * channels; ++i) {
        const int x = (scratch_[static_cast<size_t>(i)] >> 8) + 128;
        o[i] = static_cast<float>(x * (2.0 / 255.0) - 1.0);  // in double: 0 and 255 land on -1 and 1
      }
      got += r;
      if (r < n) break;
    }
  }
  got = std::max<int64_t>(got, 0);
  pos_ += got;
  return got;
}

int64_t WavIn::read_s16(int16_t* dst, int64_t frames) {
  if (!sf_ || !dst || frames <= 0) return 0;
  frames = std::min(frames, total - pos_);
  if (frames <= 0) return 0;
  const int64_t got = std::max<int64_t>(sf_readf_short(sf_, dst, frames), 0);
  pos_ += got;
  return got;
}

WavIn::Raw WavIn::raw(int64_t start, int64_t count) {
  static_assert(kPcm16 == SF_FORMAT_PCM_16 && kFloat == SF_FORMAT_FLOAT);
  const int bytes = pcm16() ? 2 : float32() ? 4 : 0;
  if (!sf_ || !mem_.data || bytes == 0 ||
      sf_command(sf_, SFC_RAW_DATA_NEEDS_ENDSWAP, nullptr, 0) == SF_TRUE)
    return {};
  // The byte position libsndfile seeks its source to is where the frame is stored.
  if (!seek(0)) return {};
  const int64_t first = mem_.pos;
  if (!seek(start)) return {};
  const int64_t frame_bytes = int64_t{bytes} * channels;
  const uint8_t* at = mem_.data + mem_.pos;
  if (mem_.pos != first + start * frame_bytes || (pcm16() && reinterpret_cast<uintptr_t>(at) % 2))
    return {};
  const int64_t present = (mem_.size - mem_.pos) / frame_bytes;
  return Raw{at, std::max<int64_t>(0, std::min({count, total - start, present}))};
}

bool WavIn::open_sf() {
  SF_INFO info{};
  if (mem_.data) {
    mem_.pos = 0;
    SF_VIRTUAL_IO io{mem_len, mem_seek, mem_read, mem_write, mem_tell};
    sf_ = sf_open_virtual(&io, SFM_READ, &info, &mem_);
  } else {
    sf_ = sf_open(path_.c_str(), SFM_READ, &info);
  }
  return sf_ != nullptr;
}

bool WavIn::reopen() {
  if (sf_) sf_close(sf_);
  pos_ = 0;
  return open_sf();
}

bool WavIn::decode_to(int64_t frame) {
  if (pos_ > frame && !reopen()) return false;
  std::vector<float> discard(static_cast<size_t>(std::min(kBlock, frame - pos_) * channels));
  while (pos_ < frame) {
    const int64_t n = std::min(kBlock, frame - pos_);
    const int64_t got = sf_readf_float(sf_, discard.data(), n);
    if (got <= 0) return false;
    pos_ += got;
  }
  return true;
}

bool WavIn::seek(int64_t frame) {
  if (!sf_ || frame < 0 || frame > total) return false;
  const bool ok = mp3_        ? mp3_->seek(frame)
                  : seekable_ ? sf_seek(sf_, frame, SEEK_SET) == frame
                              : decode_to(frame);
  if (!ok || !sf_) {
    pos_ = total;  // the position is unknown: nothing more is read until a seek succeeds
    return false;
  }
  pos_ = frame;
  return true;
}

}  // namespace tavrin::audio
