// Serializer key tables of the archive's folder and file descriptors.
#include <gtest/gtest.h>

#include <string>

#include "code/KelvaraStorage.h"

using namespace kelvara;

TEST(StorageKeyTables, FolderDescriptorRoundTrips) {
  TKelvaraArchiveFolderDescriptor f;
  f.ItemID = 4;
  f.Path = "/home/ann/Fotos 2024/Café";
  f.Description = "holiday \\ pictures";
  // Keys 1 to 3 carry ItemID, Path and Description, each line ending in CR LF; the non-ASCII path
  // and the lone backslash appear on the wire unchanged, since neither holds a line break.
  EXPECT_EQ(f.GetStringValue(), "1=4\r\n2=/home/ann/Fotos 2024/Café\r\n3=holiday \\ pictures\r\n");
  TKelvaraArchiveFolderDescriptor back;
  back.SetStringValue(f.GetStringValue());
  EXPECT_EQ(back.ItemID, f.ItemID);
  EXPECT_EQ(back.Path, f.Path);
  EXPECT_EQ(back.Description, f.Description);
}

TEST(StorageKeyTables, FileDescriptorRoundTripsIncludingNameWithLineBreak) {
  TKelvaraArchiveFileDescriptor d;
  d.ItemID = 17;
  d.FileName = "sub/odd\nname\r.txt";  // legal on Linux; must not split its line
  d.FileSize = 6000000000LL;
  d.LastModified = EncodeDateTime(2024, 7, 1, 12, 30, 45, 999);
  d.CreationDate = EncodeDateTime(2001, 1, 1);
  d.Status = 1;
  d.FolderID = 3;
  d.Flags = 0x401;
  d.SequenceNr = 12;
  // The digest bytes run 0xF0, 0xF1 up to 0xFF, so key 10 must read as 32 upper-case hex digits,
  // F0F1 through FF, with no separators.
  for (size_t i = 0; i < d.FileMD5.size(); ++i) d.FileMD5[i] = static_cast<uint8_t>(0xF0 + i);
  d.CompressedSize = 123;
  d.StreamSize = 456;
  d.ArcOffset = 4399 + 19;

  std::string text = d.GetStringValue();
  size_t lines = 0;
  // Counts CR LF pairs only; 13 means one line per key, and the round trip below shows that the
  // bare LF and CR in FileName came back inside their value.
  for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2)) ++lines;
  EXPECT_EQ(lines, 13u);
  EXPECT_NE(text.find("\r\n10=F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF\r\n"), std::string::npos) << text;

  TKelvaraArchiveFileDescriptor back;
  back.SetStringValue(text);
  EXPECT_EQ(back.ItemID, d.ItemID);
  EXPECT_EQ(back.FileName, d.FileName);
  EXPECT_EQ(back.FileSize, d.FileSize);
  EXPECT_EQ(back.LastModified, d.LastModified);
  EXPECT_EQ(back.CreationDate, d.CreationDate);
  EXPECT_EQ(back.Status, d.Status);
  EXPECT_EQ(back.FolderID, d.FolderID);
  EXPECT_EQ(back.Flags, d.Flags);
  EXPECT_EQ(back.SequenceNr, d.SequenceNr);
  EXPECT_EQ(back.FileMD5, d.FileMD5);
  EXPECT_EQ(back.CompressedSize, d.CompressedSize);
  EXPECT_EQ(back.StreamSize, d.StreamSize);
  EXPECT_EQ(back.ArcOffset, d.ArcOffset);
}

TEST(StorageKeyTables, FileDescriptorReadsLowerCaseDigestAndRejectsBadOne) {
  TKelvaraArchiveFileDescriptor d;
  std::string text = d.GetStringValue();
  size_t at = text.find("10=");
  std::string lower = text;
  // The 32 digits after "10=" become mixed-case hex; byte 6 is the pair "cd", read as 0xCD, so
  // lower-case digits are accepted as well.
  lower.replace(at + 3, 32, "0123456789abcdef0123456789ABCDEF");
  TKelvaraArchiveFileDescriptor back;
  back.SetStringValue(lower);
  EXPECT_EQ(back.FileMD5[6], 0xCD);
  std::string bad = text;
  // Text that is not 32 hex digits makes SetStringValue throw EConvertError.
  bad.replace(at + 3, 32, "not a digest");
  EXPECT_THROW(back.SetStringValue(bad), EConvertError);
}

TEST(StorageLists, FoldersAndFilesOwnTheirDescriptors) {
  TKelvaraBackupFolders folders;
  TKelvaraBackupFiles files;
  folders.Add(std::make_unique<TKelvaraArchiveFolderDescriptor>())->ItemID = 1;
  files.Add(std::make_unique<TKelvaraArchiveFileDescriptor>())->FolderID = 1;
  // The file is tied to its folder only by the FolderID value matching the folder's ItemID.
  EXPECT_EQ(folders.GetItem(0)->ItemID, files.GetItem(0)->FolderID);
  // Delete hands the descriptor back as a unique_ptr, so it stays usable after the list has let it
  // go.
  std::unique_ptr<TKelvaraArchiveFileDescriptor> taken = files.Delete(0);
  EXPECT_EQ(files.Count(), 0);
  EXPECT_EQ(taken->FolderID, 1);
}
