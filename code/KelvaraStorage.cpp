#include "code/KelvaraStorage.h"

namespace kelvara {

namespace {

// The digest text is 32 upper-case hexadecimal digits; reading takes either case.
std::string DigestToHex(const std::array<uint8_t, 16>& digest) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (uint8_t b : digest) {
    text += kHex[b >> 4];
    text += kHex[b & 0x0F];
  }
  return text;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::array<uint8_t, 16> HexToDigest(const std::string& text) {
  std::array<uint8_t, 16> digest{};
  bool ok = text.size() == 32;
  for (size_t i = 0; ok && i < 16; ++i) {
    int hi = HexValue(text[2 * i]), lo = HexValue(text[2 * i + 1]);
    ok = hi >= 0 && lo >= 0;
    if (ok) digest[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  if (!ok) throw EConvertError("\"" + text + "\" is not a valid MD5 digest string.");
  return digest;
}

}  // namespace

std::string TKelvaraArchiveFolderDescriptor::GetStringValue() const {
  TKelvaraObjectSerializer s;
  s.WriteInteger(1, ItemID);
  s.WriteWideString(2, Path);
  s.WriteString(3, Description);
  return s.GetText();
}

void TKelvaraArchiveFolderDescriptor::SetStringValue(const std::string& text) {
  TKelvaraObjectSerializer s;
  s.SetText(text);
  ItemID = s.ReadInteger(1);
  Path = s.ReadWideString(2);
  Description = s.ReadString(3);
}

std::string TKelvaraArchiveFileDescriptor::GetStringValue() const {
  TKelvaraObjectSerializer s;
  s.WriteInteger(1, ItemID);
  s.WriteWideString(2, FileName);
  s.WriteInt64(3, FileSize);
  s.WriteDateTime(4, LastModified);
  s.WriteDateTime(5, CreationDate);
  s.WriteInteger(6, Status);
  s.WriteInteger(7, FolderID);
  s.WriteInteger(8, Flags);
  s.WriteInteger(9, SequenceNr);
  s.WriteString(10, DigestToHex(FileMD5));
  s.WriteInt64(11, CompressedSize);
  s.WriteInt64(12, StreamSize);
  s.WriteInt64(13, ArcOffset);
  return s.GetText();
}

void TKelvaraArchiveFileDescriptor::SetStringValue(const std::string& text) {
  TKelvaraObjectSerializer s;
  s.SetText(text);
  ItemID = s.ReadInteger(1);
  FileName = s.ReadWideString(2);
  FileSize = s.ReadInt64(3);
  LastModified = s.ReadDateTime(4);
  CreationDate = s.ReadDateTime(5);
  Status = s.ReadInteger(6);
  FolderID = s.ReadInteger(7);
  Flags = s.ReadInteger(8);
  SequenceNr = s.ReadInteger(9);
  FileMD5 = HexToDigest(s.ReadString(10));
  CompressedSize = s.ReadInt64(11);
  StreamSize = s.ReadInt64(12);
  ArcOffset = s.ReadInt64(13);
}

}  // namespace kelvara
