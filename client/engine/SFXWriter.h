// The self-extracting archive file: the extractor stub, then an archive whose header, content,
// folder and file records follow the stub, each file's data deflated (unless it arrives as a
// zlib stream already) and, with a password, Twofish-CBC encrypted from a fresh chaining state
// per file, then the offset records (absolute positions in the whole file) and the end record.
// TKelvaraSFXWriter owns the file while it is written: it lives under a temporary name in the
// target's folder and is renamed into place, mode 0755, only by Finish. One thread per writer.
// Every file record is written with ArcOffset 0 and only the offset records carry positions.
// A selected file the server has no data for (offline) gets an offset record of position 0 and
// size 0; an entry that was not selected gets none, so a reader tells the two apart.
// The session thread's "sfxcreate" handler (DoCreateSFX, WriteSFXFileData) is defined here too:
// a failure to write the file ends the command and keeps the session.
#pragma once

#include <zlib.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "code/FileUtils.h"
#include "code/KelvaraStorage.h"

namespace kelvara {

// The name of the stub program beside the client program, read when the command carries no
// resource library handle (or one that is not the program's loaded library).
inline constexpr char kExtractorStubFileName[] = "kvbextract";

// The stub's bytes: the KVBEXTRACT resource of the program's resource library when `resModule`
// is that library's handle (ResourceLibraryHandle), else the file kExtractorStubFileName beside
// the program. Code 1 when neither can be read.
std::string LoadExtractorStub(int64_t resModule);
// The handle that names the program's loaded resource library in the "sfxcreate" command;
// 0 when none is loaded.
int64_t ResourceLibraryHandle();

class TKelvaraSFXWriter {
 public:
  static constexpr size_t kWindowSize = 16384;  // deflate output window and cipher block

  // An empty password writes an archive without encryption.
  TKelvaraSFXWriter(const std::string& fileName, const std::string& password);
  // Removes the temporary file unless Finish succeeded.
  ~TKelvaraSFXWriter();
  TKelvaraSFXWriter(const TKelvaraSFXWriter&) = delete;
  TKelvaraSFXWriter& operator=(const TKelvaraSFXWriter&) = delete;

  // The stub must be an ELF program whose image ends exactly at its last byte, since the
  // reader looks for the archive right there (code 1 otherwise).
  void WriteExtractorStub(std::string_view stub);
  // The header (Flags get ArchiveFlagEncrypted with a password), the content record and every
  // folder and file record of `selection`, whose file records are first given SequenceNr 1,
  // ArcOffset 0 and FileFlagCompressed (with FileFlagSelfExtractorCompress where the writer
  // deflates them itself).
  void WriteRecords(TKelvaraArchiveHeader& header, TKelvaraFilesAndFolders& selection);

  // One file's data: BeginFile, any number of AddFileData, EndFile (which adds its offset
  // record). Each returns the bytes it wrote to the file.
  void BeginFile(const TKelvaraArchiveFileDescriptor& entry);
  size_t AddFileData(const void* data, size_t length);
  size_t EndFile();
  // The offset record {itemID, 0, 0, 0, zero MD5} of a selected file whose data the server
  // does not have.
  void AddEmptyOffset(int32_t itemID);

  // The offset and end records; flushes and renames the file into place.
  void Finish();

  int64_t Position() const { return written_ + static_cast<int64_t>(buffer_.size()); }
  bool Encrypted() const { return encrypt_; }
  const TKelvaraArchiveOffsetDescriptors& Offsets() const { return offsets_; }

 private:
  void Put(const void* data, size_t length);  // into the file (buffered)
  void Emit(const void* data, size_t length);  // through the cipher when encrypting
  void FlushBuffer();
  void DeflateInto(int flush);
  void EndDeflate();

  AtomicFileWriter file_;
  std::vector<uint8_t> buffer_;
  int64_t written_ = 0;
  bool encrypt_ = false;
  TKelvaraCryptoBuffer crypto_;
  TKelvaraArchiveOffsetDescriptors offsets_;

  // The file being written.
  bool inFile_ = false;
  bool deflating_ = false;
  z_stream zs_{};
  std::vector<uint8_t> window_;
  int32_t itemID_ = 0;
  std::array<uint8_t, 16> md5_{};
  int64_t start_ = 0;
  size_t fileBytes_ = 0;
  size_t emitted_ = 0;  // bytes written by the current Emit calls
};

}  // namespace kelvara
