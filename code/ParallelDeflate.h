// One zlib stream (RFC 1950) made of pieces compressed apart, so that several cores can share
// one file: each piece is raw deflate primed with the last 32 KB of the piece before it and
// ended with a sync flush, the last one with the final block. The stream header goes before the
// first piece and the Adler-32 of all input, joined from the pieces' own, after the last. Any
// inflater reads the result as one stream. Where zlib makes the pieces (see FastDeflateAtLevel),
// a stream of one piece is byte for byte what zlib makes of the same input in one go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace kelvara {

// An allocator whose resize leaves new bytes as they are instead of zeroing them: the buffers
// of the backup data path are filled right after they grow, and zeroing them first cost as much
// as a hash of the data.
template <class T>
struct TDefaultInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = TDefaultInitAllocator<U>;
  };
  TDefaultInitAllocator() = default;
  template <class U>
  TDefaultInitAllocator(const TDefaultInitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    std::allocator_traits<std::allocator<T>>::construct(static_cast<std::allocator<T>&>(*this), p,
                                                        std::forward<Args>(args)...);
  }
};

// Bytes of the backup data path: a resize does not zero what it adds.
using TByteBuffer = std::vector<uint8_t, TDefaultInitAllocator<uint8_t>>;

// The window a piece is primed with.
inline constexpr size_t kDeflateDictionarySize = 32768;

// True where pieces are made by ISA-L's faster deflate rather than zlib (zlib level 1, when the
// build has ISA-L): still raw deflate with the same dictionary and flushes, so the joined stream
// is read by any inflater, but no longer zlib's bytes.
bool FastDeflateAtLevel(int zlibLevel);

// The zlib level of a job's compression level (1 fastest, 2 default, 3 best).
int ZlibLevelOfJobLevel(int jobLevel);

// The two header bytes of a stream at `zlibLevel` (window 15 bits, no preset dictionary).
void DeflateStreamHeader(int zlibLevel, uint8_t out[2]);

// Appends to `out` the raw deflate of `in`, primed with `dictionary` (the input just before,
// up to 32 KB; may be empty), ended with a sync flush or, when `last`, the final block.
// Returns the Adler-32 of `in` alone (started from 1).
uint32_t DeflatePiece(int zlibLevel, const uint8_t* dictionary, size_t dictionaryLength,
                      const uint8_t* in, size_t length, bool last, TByteBuffer& out);

// The same with one deflate state kept from piece to piece (one per thread).
class TPieceDeflater {
 public:
  explicit TPieceDeflater(int zlibLevel);
  ~TPieceDeflater();
  TPieceDeflater(const TPieceDeflater&) = delete;
  TPieceDeflater& operator=(const TPieceDeflater&) = delete;
  uint32_t Deflate(const uint8_t* dictionary, size_t dictionaryLength, const uint8_t* in,
                   size_t length, bool last, TByteBuffer& out);

 private:
  struct TState;
  std::unique_ptr<TState> state_;
};

// The Adler-32 of two inputs one after the other, from each one's own.
uint32_t CombineAdler32(uint32_t first, uint32_t second, uint64_t secondLength);

// The four trailer bytes (big-endian Adler-32 of all input).
void DeflateStreamTrailer(uint32_t adler, uint8_t out[4]);

// Keeps in `dictionary` the last 32 KB of its bytes followed by `data`: the window of the next
// piece.
void KeepDictionary(std::vector<uint8_t>& dictionary, const uint8_t* data, size_t length);

// The whole stream of `in` in pieces of `pieceSize` bytes (on the calling thread), for callers
// and tests that hold all input at once.
std::vector<uint8_t> DeflateInPieces(int zlibLevel, const uint8_t* in, size_t length,
                                     size_t pieceSize);

}  // namespace kelvara
