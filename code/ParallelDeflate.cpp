/*
 * Compresses input as separate raw-deflate pieces and assembles them into one zlib stream: a
 * two-byte header, the pieces, then a big-endian Adler-32 joined from each piece's own checksum. A
 * TPieceDeflater holds either a zlib stream that is reset for each piece, or ISA-L state when the
 * build has ISA-L and the level is 1, and Deflate takes the path its state was built for.
 * DeflateInPieces shows the order callers follow: header, pieces in input order each primed with
 * up to 32 KB of the preceding input with only the final one marked last, checksums combined left
 * to right, then the trailer.
 */
#include "code/ParallelDeflate.h"

#include <zlib.h>
#ifdef KELVARA_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

#include <algorithm>

#include "code/KelvaraCS.h"
#include "code/VectorState.h"

namespace kelvara {

int ZlibLevelOfJobLevel(int jobLevel) {
  // Job levels 1, 2 and 3 map to zlib levels 1, default and 9. Any other job level, 0 included,
  // gives zlib level 0, which stores the data without compressing it.
  static constexpr int kZlibLevel[] = {0, 1, Z_DEFAULT_COMPRESSION, 9};
  return jobLevel >= 1 && jobLevel <= 3 ? kZlibLevel[jobLevel] : 0;
}

void DeflateStreamHeader(int zlibLevel, uint8_t out[2]) {
  // As zlib writes it: method 8, window 15 bits, the level class, no dictionary, check bits.
  const int level = zlibLevel == Z_DEFAULT_COMPRESSION ? 6 : zlibLevel;
  // zlib's level class: levels 0 to 1 give 0, 2 to 5 give 1, 6 and the default give 2, and 7 to 9
  // give 3.
  const unsigned levelFlags = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
  unsigned header = (Z_DEFLATED + ((15 - 8) << 4)) << 8;
  header |= levelFlags << 6;
  // The check bits make the 16-bit header a multiple of 31. For level 6: 0x7800 | 2 << 6 = 0x7880
  // = 30848, 30848 % 31 = 3, and adding 28 gives 0x789C.
  header += 31 - header % 31;
  out[0] = static_cast<uint8_t>(header >> 8);
  out[1] = static_cast<uint8_t>(header);
}

bool FastDeflateAtLevel(int zlibLevel) {
#ifdef KELVARA_HAVE_ISAL
  return zlibLevel == 1;
#else
  (void)zlibLevel;
  return false;
#endif
}

struct TPieceDeflater::TState {
  z_stream z{};
  bool fast = false;
#ifdef KELVARA_HAVE_ISAL
  isal_zstream isal{};
  std::vector<uint8_t> levelBuffer;
#endif
};

TPieceDeflater::TPieceDeflater(int zlibLevel) : state_(std::make_unique<TState>()) {
  state_->fast = FastDeflateAtLevel(zlibLevel);
#ifdef KELVARA_HAVE_ISAL
  if (state_->fast) {
    // ISA-L needs a level buffer sized for the level 3 that IsalDeflatePiece sets. No zlib stream
    // is initialised on this path, which is why the destructor skips deflateEnd.
    state_->levelBuffer.resize(ISAL_DEF_LVL3_DEFAULT);
    return;
  }
#endif
  // Window bits of -15 select raw deflate with a 32 KB window, so zlib writes no header or trailer
  // of its own; those come from DeflateStreamHeader and DeflateStreamTrailer.
  if (deflateInit2(&state_->z, zlibLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw EZlibError("deflate initialisation failed");
}

TPieceDeflater::~TPieceDeflater() {
  if (!state_->fast) deflateEnd(&state_->z);
}

namespace {
// Grows `out` by 64 KB when fewer than `minimum` bytes are free after `next` (which it moves
// along) and returns the free room, at most 1 GB so that it fits either library's counters.
uint32_t OutputRoom(TByteBuffer& out, uint8_t*& next, size_t minimum) {
  const size_t used = static_cast<size_t>(next - out.data());
  if (out.size() - used < minimum) {
    out.resize(out.size() + 65536);
    // The resize may move the buffer, so `next` is rebuilt from its offset rather than kept as the
    // old pointer.
    next = out.data() + used;
  }
  return static_cast<uint32_t>(std::min<size_t>(out.size() - used, 0x40000000));
}
}  // namespace

#ifdef KELVARA_HAVE_ISAL
namespace {
// ISA-L's deflate at its level 3: on the data measured it makes streams no larger than zlib's
// level 1 (smaller on text) at about twice the speed; its level 1 misses repeats a few KB back.
void IsalDeflatePiece(isal_zstream& s, std::vector<uint8_t>& levelBuffer,
                      const uint8_t* dictionary, size_t dictionaryLength, const uint8_t* in,
                      size_t length, bool last, TByteBuffer& out) {
  // Re-initialised for every piece, so only the state object and the level buffer carry over from
  // one piece to the next; history enters only through the dictionary.
  isal_deflate_init(&s);
  s.level = 3;
  s.level_buf = levelBuffer.data();
  s.level_buf_size = static_cast<uint32_t>(levelBuffer.size());
  s.gzip_flag = IGZIP_DEFLATE;
  if (dictionaryLength > 0 &&
      isal_deflate_set_dict(&s, const_cast<uint8_t*>(dictionary),
                            static_cast<uint32_t>(dictionaryLength)) != COMP_OK)
    throw EZlibError("deflate dictionary failed");
  ClearUpperVectorState();
  const size_t start = out.size();
  // The first guess is the input plus an eighth plus 1 KB, and OutputRoom grows the buffer in 64
  // KB steps if deflate needs more.
  out.resize(start + length + length / 8 + 1024);
  s.next_out = out.data() + start;
  s.next_in = const_cast<uint8_t*>(in);
  size_t left = length;
  for (;;) {
    // Input is fed in chunks of at most 1 GB because avail_in is 32-bit. Only the last chunk
    // carries the flush, and on the last piece the end-of-stream flag.
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(left, 0x40000000));
    s.avail_in = n;
    left -= n;
    s.end_of_stream = left == 0 && last ? 1 : 0;
    s.flush = left == 0 ? SYNC_FLUSH : NO_FLUSH;
    for (;;) {
      s.avail_out = OutputRoom(out, s.next_out, 1024);
      const int status = isal_deflate(&s);
      ClearUpperVectorState();
      if (status != COMP_OK) throw EZlibError("deflate failed");
      // Room left over means all input went out (flushed, when asked to).
      const bool done = s.avail_in == 0 && s.avail_out > 0 &&
                        (s.end_of_stream == 0 || s.internal_state.state == ZSTATE_END);
      if (done) break;
    }
    if (left == 0) break;
  }
  // Shrinks the buffer to what was written, dropping the unused room.
  out.resize(static_cast<size_t>(s.next_out - out.data()));
}
}  // namespace
#endif

uint32_t TPieceDeflater::Deflate(const uint8_t* dictionary, size_t dictionaryLength,
                                 const uint8_t* in, size_t length, bool last,
                                 TByteBuffer& out) {
  dictionaryLength = std::min(dictionaryLength, kDeflateDictionarySize);
#ifdef KELVARA_HAVE_ISAL
  if (state_->fast) {
    IsalDeflatePiece(state_->isal, state_->levelBuffer, dictionary, dictionaryLength, in, length,
                     last, out);
    // On both paths the return value is the Adler-32 of this piece's input alone, started from 1,
    // ready for CombineAdler32.
    return static_cast<uint32_t>(adler32_z(1, in, length));
  }
#endif
  z_stream& z = state_->z;
  // The reset keeps zlib's allocations but clears its history, so the previous piece reaches this
  // one only through the dictionary.
  if (deflateReset(&z) != Z_OK) throw EZlibError("deflate reset failed");
  if (dictionaryLength > 0) {
    if (deflateSetDictionary(&z, dictionary, static_cast<uInt>(dictionaryLength)) != Z_OK)
      throw EZlibError("deflate dictionary failed");
  }
  const size_t start = out.size();
  // Room for the worst case plus the flush marker, so one call does it all.
  out.resize(start + deflateBound(&z, static_cast<uLong>(length)) + 16);
  z.next_in = const_cast<Bytef*>(in);
  z.next_out = out.data() + start;
  size_t left = length;
  for (;;) {
    const uInt n = static_cast<uInt>(std::min<size_t>(left, 0x40000000));
    z.avail_in = n;
    left -= n;
    // Only the last chunk flushes. Z_FINISH on the last piece writes the final block; Z_SYNC_FLUSH
    // otherwise ends on a byte boundary, so the next piece's bytes can follow directly.
    const int flush = left > 0 ? Z_NO_FLUSH : last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
      z.avail_out = OutputRoom(out, z.next_out, 64);
      const int r = deflate(&z, flush);
      // Z_BUF_ERROR only means no progress was possible with the room given; the inner loop
      // supplies more room and calls again.
      if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR)
        throw EZlibError(z.msg ? z.msg : "deflate failed");
      // With Z_FINISH, only Z_STREAM_END shows that the final block is out. Otherwise, output room
      // left over after all input is consumed shows the flush completed.
      const bool done = flush == Z_FINISH ? r == Z_STREAM_END
                                          : z.avail_in == 0 && z.avail_out > 0;
      if (done) break;
    }
    if (left == 0) break;
  }
  out.resize(static_cast<size_t>(z.next_out - out.data()));
  return static_cast<uint32_t>(adler32_z(1, in, length));
}

uint32_t DeflatePiece(int zlibLevel, const uint8_t* dictionary, size_t dictionaryLength,
                      const uint8_t* in, size_t length, bool last, TByteBuffer& out) {
  // A new deflater is built per call, so each call pays a full initialisation; repeated pieces can
  // share one TPieceDeflater instead.
  TPieceDeflater deflater(zlibLevel);
  return deflater.Deflate(dictionary, dictionaryLength, in, length, last, out);
}

uint32_t CombineAdler32(uint32_t first, uint32_t second, uint64_t secondLength) {
  // The combination needs the second part's length. For example, pieces of 100 and 50 bytes
  // combine as CombineAdler32(adlerOf100, adlerOf50, 50).
  return static_cast<uint32_t>(adler32_combine64(first, second, static_cast<z_off64_t>(secondLength)));
}

void DeflateStreamTrailer(uint32_t adler, uint8_t out[4]) {
  out[0] = static_cast<uint8_t>(adler >> 24);
  out[1] = static_cast<uint8_t>(adler >> 16);
  out[2] = static_cast<uint8_t>(adler >> 8);
  out[3] = static_cast<uint8_t>(adler);
}

void KeepDictionary(std::vector<uint8_t>& dictionary, const uint8_t* data, size_t length) {
  // Data of 32 KB or more replaces the window with its own last 32 KB. Shorter data is appended,
  // and the front is trimmed back to 32 KB.
  if (length >= kDeflateDictionarySize) {
    dictionary.assign(data + length - kDeflateDictionarySize, data + length);
    return;
  }
  dictionary.insert(dictionary.end(), data, data + length);
  if (dictionary.size() > kDeflateDictionarySize)
    dictionary.erase(dictionary.begin(),
                     dictionary.begin() + static_cast<ptrdiff_t>(dictionary.size() - kDeflateDictionarySize));
}

std::vector<uint8_t> DeflateInPieces(int zlibLevel, const uint8_t* in, size_t length,
                                     size_t pieceSize) {
  // Two bytes are sized up front so the header can be written in place.
  TByteBuffer out(2);
  DeflateStreamHeader(zlibLevel, out.data());
  // 1 is the Adler-32 of empty input, the neutral start for combining.
  uint32_t adler = 1;
  size_t pos = 0;
  // A do-while, so empty input still makes one piece marked last and yields a stream with a final
  // block.
  do {
    const size_t n = std::min(pieceSize, length - pos);
    // The dictionary is the input directly before pos, up to 32 KB; the first piece gets none.
    const size_t dict = std::min(pos, kDeflateDictionarySize);
    const uint32_t a = DeflatePiece(zlibLevel, in + pos - dict, dict, in + pos, n,
                                    pos + n == length, out);
    adler = CombineAdler32(adler, a, n);
    pos += n;
  } while (pos < length);
  uint8_t trailer[4];
  DeflateStreamTrailer(adler, trailer);
  out.insert(out.end(), trailer, trailer + 4);
  // Copied into a vector with the standard allocator to match the return type.
  return std::vector<uint8_t>(out.begin(), out.end());
}

}  // namespace kelvara
