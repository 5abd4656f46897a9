// The archive record reader: the first byte picks either a whole archive file (read from a
// start offset, as behind an extractor) or one record decoded from raw bytes. A damaged archive
// must end in a clean refusal, never in a read past its end or an allocation its counts ask for.
#include "FuzzSupport.h"
#include "code/KelvaraStorage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvara;
  if (size < 1) return 0;
  const uint8_t* body = data + 1;
  const size_t length = size - 1;
  fuzz::ExpectCleanRefusal([&] {
    ByteReader reader(body, length);
    switch (data[0] % 8) {
      case 0: TKelvaraArchiveHeader().Decode(reader); break;
      case 1: TKelvaraArchiveContentDescriptor().Decode(reader); break;
      case 2: TKelvaraArchiveFolderDescriptor().Decode(reader); break;
      case 3: TKelvaraArchiveFileDescriptor().Decode(reader); break;
      case 4: TKelvaraArchiveOffsetDescriptor().Decode(reader); break;
      case 5: TKelvaraArchiveEndOfArchiveBlock().Decode(reader); break;
      default: {
        auto file = fuzz::WriteScratch("input.kvb", body, length);
        // Mode 7 reads the archive behind a 3-byte "program", like a self-extractor.
        const int64_t start = data[0] % 8 == 7 ? 3 : 0;
        TKelvaraFilesAndFolders contents;
        TKelvaraArchiveHeader header;
        contents.LoadFromArchive(file.string(), &header, start, nullptr);
        for (int32_t i = 0; i < contents.Files.Count(); ++i)
          contents.AbsolutePath(*contents.Files.GetItem(i));
        break;
      }
    }
  });
  return 0;
}
