/*
 * Serializes and parses the fixed-size handshake records field by field through ByteWriter and
 * ByteReader. Each Write emits the fields in declaration order. Each Read first copies the
 * received bytes into a zero-filled array of the record's kSize with PaddedRecord, so a short
 * payload decodes with zeros in its missing trailing fields. Text fields travel as raw 64-byte
 * arrays with no length prefix, and TextFieldToString and StringToTextField convert them at the
 * edges. Read and Write of a record must list the same fields in the same order, or every later
 * offset shifts.
 */
#include "code/KelvaraCSRecords.h"

#include <algorithm>
#include <cstring>

#include "code/ByteOrder.h"

namespace kelvara {

namespace {

// All 64 bytes are written, including the NULs after the text, so the field keeps its fixed width
// on the wire.
void WriteField(ByteWriter& w, const TKelvaraTextField& f) { w.Bytes(f.data(), f.size()); }

// Consumes exactly the field's 64 bytes, so the next field starts 64 bytes further on.
TKelvaraTextField ReadField(ByteReader& r) {
  TKelvaraTextField f{};
  r.Bytes(f.data(), f.size());
  return f;
}

}  // namespace

std::string TextFieldToString(const TKelvaraTextField& field) {
  // std::find gives field.end() when there is no NUL, so all 64 characters are taken; "abc"
  // followed by NULs gives "abc".
  const char* end = std::find(field.begin(), field.end(), '\0');
  return std::string(field.begin(), end);
}

void StringToTextField(std::string_view text, TKelvaraTextField& field) {
  // Clearing first leaves nothing of an earlier value behind a shorter text: "ab" written over
  // "abcdef" leaves "ab" and 62 zeros.
  field.fill('\0');
  std::memcpy(field.data(), text.data(), std::min(text.size(), field.size()));
}

std::vector<uint8_t> TKelvaraClientServerSessionBlock::Write() const {
  ByteWriter w;
  w.U8(IsAdmin);
  WriteField(w, AdminPassword);
  return w.Take();
}

TKelvaraClientServerSessionBlock TKelvaraClientServerSessionBlock::Read(const uint8_t* data,
                                                                        size_t length) {
  // A 1-byte payload, for example, yields IsAdmin from that byte and an all-zero AdminPassword.
  auto raw = PaddedRecord<kSize>(data, length);
  ByteReader r(raw.data(), raw.size());
  TKelvaraClientServerSessionBlock b;
  b.IsAdmin = r.U8();
  b.AdminPassword = ReadField(r);
  return b;
}

std::vector<uint8_t> TKelvaraClientServerLoginBlock::Write() const {
  ByteWriter w;
  WriteField(w, UserName);
  WriteField(w, Password);
  WriteField(w, Description);
  WriteField(w, NewPassword);
  w.U32(AccountType);
  return w.Take();
}

TKelvaraClientServerLoginBlock TKelvaraClientServerLoginBlock::Read(const uint8_t* data,
                                                                    size_t length) {
  auto raw = PaddedRecord<kSize>(data, length);
  ByteReader r(raw.data(), raw.size());
  TKelvaraClientServerLoginBlock b;
  b.UserName = ReadField(r);
  b.Password = ReadField(r);
  b.Description = ReadField(r);
  b.NewPassword = ReadField(r);
  b.AccountType = r.U32();
  return b;
}

std::vector<uint8_t> TKelvaraClientServerServerInfoBlock::Write() const {
  ByteWriter w;
  w.U32(AllowClientAccounts);
  // The char is sent as a single byte, which keeps RetentionCount at offset 5.
  w.U8(static_cast<uint8_t>(RetentionUnit));
  w.U32(RetentionCount);
  w.U32(ServerVersion);
  w.U32(BandwidthLimit);
  w.U8(EncryptPackets);
  // The 16 raw bytes of InitVector end the record at offset 34.
  w.Bytes(InitVector.data(), InitVector.size());
  return w.Take();
}

TKelvaraClientServerServerInfoBlock TKelvaraClientServerServerInfoBlock::Read(const uint8_t* data,
                                                                              size_t length) {
  auto raw = PaddedRecord<kSize>(data, length);
  ByteReader r(raw.data(), raw.size());
  TKelvaraClientServerServerInfoBlock b;
  b.AllowClientAccounts = r.U32();
  // Read back as one byte and cast to char, mirroring Write.
  b.RetentionUnit = static_cast<char>(r.U8());
  b.RetentionCount = r.U32();
  b.ServerVersion = r.U32();
  b.BandwidthLimit = r.U32();
  b.EncryptPackets = r.U8();
  r.Bytes(b.InitVector.data(), b.InitVector.size());
  return b;
}

std::vector<uint8_t> TKelvaraClientServerJobStampBlock::Write() const {
  ByteWriter w;
  w.U64(JobUID);
  // The day count goes out as an 8-byte float, so fractions of a day survive.
  w.F64(LastModified);
  return w.Take();
}

TKelvaraClientServerJobStampBlock TKelvaraClientServerJobStampBlock::Read(const uint8_t* data,
                                                                          size_t length) {
  auto raw = PaddedRecord<kSize>(data, length);
  ByteReader r(raw.data(), raw.size());
  TKelvaraClientServerJobStampBlock b;
  b.JobUID = r.U64();
  b.LastModified = r.F64();
  return b;
}

std::vector<uint8_t> TKelvaraClientServerEventQueryBlock::Write() const {
  ByteWriter w;
  w.U32(DayFrom);
  w.U32(DayTo);
  return w.Take();
}

TKelvaraClientServerEventQueryBlock TKelvaraClientServerEventQueryBlock::Read(
    const uint8_t* data, size_t length) {
  auto raw = PaddedRecord<kSize>(data, length);
  ByteReader r(raw.data(), raw.size());
  TKelvaraClientServerEventQueryBlock b;
  b.DayFrom = r.U32();
  b.DayTo = r.U32();
  return b;
}

}  // namespace kelvara
