/*
 * Encodes and decodes the fixed-size restore records through ByteWriter and ByteReader. Each Write
 * fills exactly its record's kSize bytes, and each Read first passes the payload through
 * PaddedRecord so that a payload shorter than kSize still decodes field by field, with the missing
 * fields read as zeros.
 */
#include "code/KelvaraRestoreRecords.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "code/ByteOrder.h"
#include "code/KelvaraCSRecords.h"
#include "code/KelvaraStorage.h"

namespace kelvara {

std::vector<uint8_t> ArchiveIDPayload(const TKelvaraArchiveID& id) {
  ByteWriter w(kArchiveIDSize);
  WriteArchiveID(w, id);
  return w.Take();
}

TKelvaraArchiveID ArchiveIDFromPayload(const uint8_t* data, size_t length) {
  // PaddedRecord gives a kArchiveIDSize buffer, so ReadArchiveID never reads past a short payload.
  auto raw = PaddedRecord<kArchiveIDSize>(data, length);
  ByteReader r(raw.data(), raw.size());
  return ReadArchiveID(r);
}

bool TKelvaraClientServerArchiveQueryBlock::AllSeries() const {
  // An identifier whose BackupID bytes are all zero asks for every series, whatever the sequence
  // holds.
  return std::all_of(ArchiveID.BackupID.begin(), ArchiveID.BackupID.end(),
                     [](uint8_t b) { return b == 0; });
}

std::vector<uint8_t> TKelvaraClientServerArchiveQueryBlock::Write() const {
  ByteWriter w(kSize);
  WriteArchiveID(w, ArchiveID);
  w.F64(DateFrom);
  w.F64(DateTo);
  return w.Take();
}

TKelvaraClientServerArchiveQueryBlock TKelvaraClientServerArchiveQueryBlock::Read(
    const uint8_t* data, size_t length) {
  auto raw = PaddedRecord<kSize>(data, length);
  ByteReader r(raw.data(), raw.size());
  TKelvaraClientServerArchiveQueryBlock b;
  b.ArchiveID = ReadArchiveID(r);
  b.DateFrom = r.F64();
  b.DateTo = r.F64();
  return b;
}

std::vector<uint8_t> TKelvaraClientServerFileSearchBlock::Write(size_t maxChars) const {
  std::u16string wide = Utf8ToUtf16(Pattern);
  // The pattern is cut at the smallest of its own length, the caller's limit and the 513 units the
  // field holds.
  size_t n = std::min({wide.size(), maxChars, kPatternChars});
  // A kept high surrogate would lose its low half, so it is dropped too. For example, "ab😀" is a,
  // b, D83D, DE00; with maxChars 3, wide[2] is D83D and n becomes 2.
  if (n > 0 && n < wide.size() && wide[n - 1] >= 0xD800 && wide[n - 1] <= 0xDBFF) --n;
  ByteWriter w(kSize);
  for (size_t i = 0; i < n; ++i) w.U16(wide[i]);
  // The pattern area is 1026 bytes. Padding it with zeros puts DateFrom at 1026 whatever n is; at
  // n = 513 no terminator fits.
  w.Zeros(1026 - 2 * n);
  w.F64(DateFrom);
  w.F64(DateTo);
  return w.Take();
}

TKelvaraClientServerFileSearchBlock TKelvaraClientServerFileSearchBlock::Read(const uint8_t* data,
                                                                              size_t length) {
  auto raw = PaddedRecord<kSize>(data, length);
  ByteReader r(raw.data(), raw.size());
  std::u16string wide;
  // Reading stops at the first NUL or after 513 units, matching the unterminated full-length case
  // of Write.
  for (size_t i = 0; i < kPatternChars; ++i) {
    char16_t c = r.U16();
    if (c == 0) break;
    wide.push_back(c);
  }
  TKelvaraClientServerFileSearchBlock b;
  b.Pattern = Utf16ToUtf8(wide);
  // The dates are read from their fixed offset, not from where the pattern loop stopped.
  ByteReader dates(raw.data() + 1026, 16);
  b.DateFrom = dates.F64();
  b.DateTo = dates.F64();
  return b;
}

std::vector<uint8_t> TKelvaraClientServerNoDataInfoBlock::Write() const {
  ByteWriter w(kSize);
  WriteArchiveID(w, ArchiveID);
  // At most 1023 bytes so that a terminator always follows.
  w.FixedString(std::string_view(ArchiveFileName).substr(0, kNameSize - 1), kNameSize);
  return w.Take();
}

TKelvaraClientServerNoDataInfoBlock TKelvaraClientServerNoDataInfoBlock::Read(const uint8_t* data,
                                                                              size_t length) {
  auto raw = PaddedRecord<kSize>(data, length);
  ByteReader r(raw.data(), raw.size());
  TKelvaraClientServerNoDataInfoBlock b;
  b.ArchiveID = ReadArchiveID(r);
  b.ArchiveFileName = r.FixedString(kNameSize);
  return b;
}

}  // namespace kelvara
