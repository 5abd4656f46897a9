/*
 * Finds where the ELF image in a file ends. Through a read callback it reads only the
 * identification bytes, the file header, the section header table and the program header table.
 * The result is the largest end offset of the header, both tables, each section that has file
 * bytes and each segment. Field positions come from one of two offset tables chosen by the ELF
 * class, and TFields assembles each integer in the file's byte order. Every extent is checked
 * against the file size before it is used, and any inconsistency throws the corrupt-archive
 * exception. Two overloads supply the callback from a memory buffer or from an open file.
 */
#include "code/ElfImage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "code/KelvaraErrors.h"

namespace kelvara {

namespace {

constexpr uint32_t kShtNoBits = 8;
constexpr uint16_t kPnXNum = 0xFFFF;
// A table larger than this is a damaged file, whatever the file's size; it also bounds what
// one table read allocates.
constexpr uint64_t kMaxTableBytes = 64ull * 1024 * 1024;

// Every structural fault goes through here, so each one carries the corrupt-archive code and the
// common message prefix.
[[noreturn]] void NotElf(const std::string& why) {
  throw EKelvaraException(kErrCorruptArchive, "Not a valid ELF image: " + why);
}

// Field reader over one record in the file's own byte order.
class TFields {
 public:
  TFields(const uint8_t* data, size_t size, bool bigEndian)
      : data_(data), size_(size), big_(bigEndian) {}
  // Reads `width` bytes at `offset` as an unsigned integer, and throws instead of reading past the
  // record.
  uint64_t Get(size_t offset, size_t width) const {
    if (offset + width > size_) NotElf("record too short");
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) {
      // For little-endian data the bytes are taken from last to first, so the most significant
      // byte is shifted in first: bytes 34 12 with width 2 give 0x1234.
      const uint64_t b = data_[big_ ? offset + i : offset + width - 1 - i];
      v = (v << 8) | b;
    }
    return v;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  bool big_;
};

// Where the fields sit in the 32- and 64-bit layouts.
struct TLayout {
  // Byte offsets within the file header, a program header entry and a section header entry;
  // phdrSize and shdrSize are the smallest entry sizes the tables may declare.
  size_t headerSize, addr;  // addr: width of an address or offset field
  size_t phoff, shoff, ehsize, phentsize, phnum, shentsize, shnum;
  size_t phdrSize, pOffset, pFilesz;
  size_t shdrSize, shType, shOffset, shSize, shInfo;
};

// The values follow the ELF specification: a 32-bit header is 52 bytes with e_phoff at 28 and
// e_shoff at 32, and a 64-bit header is 64 bytes with e_phoff at 32 and e_shoff at 40.
constexpr TLayout kElf32{52, 4, 28, 32, 40, 42, 44, 46, 48, 32, 4, 16, 40, 4, 16, 20, 28};
constexpr TLayout kElf64{64, 8, 32, 40, 52, 54, 56, 58, 60, 56, 8, 32, 64, 4, 24, 32, 44};

// offset + length, refused when it overflows or passes the file's end.
uint64_t ExtentEnd(uint64_t offset, uint64_t length, uint64_t fileSize, const char* what) {
  // The test is written as a subtraction so that the sum cannot wrap: offset 10 with length 2^64-5
  // fails here instead of summing to 5.
  if (offset > fileSize || length > fileSize - offset)
    NotElf(std::string(what) + " lies outside the file");
  return offset + length;
}

std::vector<uint8_t> ReadTable(const TElfReadAt& readAt, uint64_t offset, uint64_t count,
                               uint64_t entrySize, uint64_t fileSize, const char* what) {
  // The count is checked before the multiplication, so count * entrySize stays at most 64 MiB and
  // cannot overflow; an entry size of zero is divided as 1.
  if (count > kMaxTableBytes / std::max<uint64_t>(entrySize, 1)) NotElf(std::string(what) + " too large");
  ExtentEnd(offset, count * entrySize, fileSize, what);
  std::vector<uint8_t> table(static_cast<size_t>(count * entrySize));
  // An empty table reads nothing, so a count of zero never calls the reader.
  if (!table.empty()) readAt(offset, table.data(), table.size());
  return table;
}

}  // namespace

uint64_t ElfImageEnd(const TElfReadAt& readAt, uint64_t fileSize) {
  uint8_t ident[16];
  // Checked before reading, so the reader is never asked for bytes the file does not have.
  if (fileSize < sizeof ident) NotElf("file too short");
  readAt(0, ident, sizeof ident);
  if (std::memcmp(ident, "\x7f" "ELF", 4) != 0) NotElf("no ELF magic");
  // ident[4] is the ELF class (1 is 32-bit, 2 is 64-bit) and ident[5] the data encoding (1 is
  // little-endian, 2 is big-endian).
  if (ident[4] != 1 && ident[4] != 2) NotElf("unknown class");
  if (ident[5] != 1 && ident[5] != 2) NotElf("unknown byte order");
  const TLayout& l = ident[4] == 2 ? kElf64 : kElf32;
  const bool big = ident[5] == 2;

  if (fileSize < l.headerSize) NotElf("file too short");
  // 64 bytes covers the larger of the two header layouts; only headerSize bytes of it are read.
  uint8_t header[64];
  readAt(0, header, l.headerSize);
  const TFields h(header, l.headerSize, big);
  const uint64_t phoff = h.Get(l.phoff, l.addr);
  const uint64_t shoff = h.Get(l.shoff, l.addr);
  const uint64_t ehsize = h.Get(l.ehsize, 2);
  const uint64_t phentsize = h.Get(l.phentsize, 2);
  uint64_t phnum = h.Get(l.phnum, 2);
  const uint64_t shentsize = h.Get(l.shentsize, 2);
  uint64_t shnum = h.Get(l.shnum, 2);

  // A header-size field smaller than the layout's own size still counts as the layout's size.
  uint64_t end = ExtentEnd(0, std::max<uint64_t>(ehsize, l.headerSize), fileSize, "ELF header");

  // Section header table first: its entry 0 carries the real counts when the header's fields
  // overflow (extended numbering).
  std::vector<uint8_t> sections;
  if (shoff != 0) {
    if (shentsize < l.shdrSize) NotElf("section header entries too small");
    // Extended numbering: e_shnum 0 puts the section count in sh_size of entry 0, and e_phnum
    // 0xFFFF puts the segment count in its sh_info, so entry 0 is read on its own first.
    if (shnum == 0 || phnum == kPnXNum) {
      std::vector<uint8_t> first = ReadTable(readAt, shoff, 1, shentsize, fileSize, "section header table");
      const TFields s0(first.data(), first.size(), big);
      if (shnum == 0) shnum = s0.Get(l.shSize, l.addr);
      if (phnum == kPnXNum) phnum = s0.Get(l.shInfo, 4);
    }
    sections = ReadTable(readAt, shoff, shnum, shentsize, fileSize, "section header table");
    // ReadTable has already checked this extent against the file size, so the sum cannot wrap.
    end = std::max(end, shoff + shnum * shentsize);
  }
  // The shoff test keeps the loop off the empty sections vector when there is no section table.
  for (uint64_t i = 0; i < shnum && shoff != 0; ++i) {
    const TFields s(sections.data() + i * shentsize, static_cast<size_t>(shentsize), big);
    // NOBITS sections such as .bss have an offset and a size but occupy no file bytes, so counting
    // them could push the end past real data.
    if (s.Get(l.shType, 4) == kShtNoBits) continue;
    end = std::max(end, ExtentEnd(s.Get(l.shOffset, l.addr), s.Get(l.shSize, l.addr), fileSize, "section"));
  }

  // Segments are counted only when both the table offset and the count are nonzero.
  if (phoff != 0 && phnum != 0) {
    if (phentsize < l.phdrSize) NotElf("program header entries too small");
    std::vector<uint8_t> segments = ReadTable(readAt, phoff, phnum, phentsize, fileSize, "program header table");
    end = std::max(end, phoff + phnum * phentsize);
    for (uint64_t i = 0; i < phnum; ++i) {
      const TFields p(segments.data() + i * phentsize, static_cast<size_t>(phentsize), big);
      // p_filesz is used, not the memory size, because only bytes present in the file matter.
      end = std::max(end, ExtentEnd(p.Get(l.pOffset, l.addr), p.Get(l.pFilesz, l.addr), fileSize, "segment"));
    }
  }
  return end;
}

// In-memory overload: the callback copies from the buffer and refuses any range past `size`,
// tested by subtraction as in ExtentEnd.
uint64_t ElfImageEnd(const uint8_t* data, size_t size) {
  return ElfImageEnd(
      [data, size](uint64_t offset, void* buffer, size_t length) {
        if (offset > size || length > size - offset) NotElf("read past the end");
        std::memcpy(buffer, data + offset, length);
      },
      size);
}

uint64_t ElfImageEnd(const std::filesystem::path& fileName) {
  // Closer closes the descriptor on every exit, including exceptions.
  const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw EKelvaraException(kErrArchiveOpen, "Error opening " + fileName.string());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Only a regular file has an st_size that bounds the reads.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    throw EKelvaraException(kErrArchiveOpen, "Error opening " + fileName.string());
  return ElfImageEnd(
      [fd, &fileName](uint64_t offset, void* buffer, size_t length) {
        auto* out = static_cast<uint8_t*>(buffer);
        while (length > 0) {
          // pread may return fewer bytes than asked, so the loop continues where it stopped and
          // retries on EINTR; end of file (0) counts as a read error because the caller needs
          // exactly `length` bytes.
          const ssize_t n = ::pread(fd, out, length, static_cast<off_t>(offset));
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) throw EKelvaraException(kErrRead, "Error reading from " + fileName.string());
          out += n;
          offset += static_cast<uint64_t>(n);
          length -= static_cast<size_t>(n);
        }
      },
      static_cast<uint64_t>(st.st_size));
}

}  // namespace kelvara
