// The "key=value" serializer texts that travel as descriptors (archives, search hits, files,
// folders, IP filters, events, skipped files) and the archive identifier text. The first byte
// picks the reader; the rest is the text. Every read must end in a value or a clean refusal,
// and a text the reader accepted must survive a second round through its writer.
#include <cstdlib>
#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "code/KelvaraStorage.h"
#include "code/KelvaraTypes.h"

namespace {

// Read, write, read again: the second text must equal the first writer's output.
template <class T>
void RoundTrip(const std::string& text) {
  T first;
  first.SetStringValue(text);
  std::string written = first.GetStringValue();
  T second;
  second.SetStringValue(written);
  if (second.GetStringValue() != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvara;
  if (size < 1) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  fuzz::ExpectCleanRefusal([&] {
    switch (data[0] % 9) {
      case 0: {
        TKelvaraObjectSerializer s;
        s.SetText(text);
        for (int key = 1; key <= 99; ++key) {
          s.ReadRawValue(key);
          s.ReadBool(key);
          s.ReadString(key);
          s.ReadEscapedString(key);
          s.ReadWideString(key);
          try {
            s.ReadInteger(key);
          } catch (const EConvertError&) {
          }
          try {
            s.ReadInt64(key);
          } catch (const EConvertError&) {
          }
          try {
            s.ReadDateTime(key);
          } catch (const EConvertError&) {
          }
        }
        break;
      }
      case 1: RoundTrip<TKelvaraArchiveDescriptor>(text); break;
      case 2: RoundTrip<TKelvaraArchiveSearchResult>(text); break;
      case 3: RoundTrip<TKelvaraIPFilter>(text); break;
      case 4: RoundTrip<TKelvaraBackupEvent>(text); break;
      case 5: RoundTrip<TKelvaraSkippedFileInfo>(text); break;
      case 6: RoundTrip<TKelvaraArchiveFileDescriptor>(text); break;
      case 7: RoundTrip<TKelvaraArchiveFolderDescriptor>(text); break;
      default: {
        TKelvaraArchiveID id = StrToArchiveID(text);
        if (!SameArchiveID(StrToArchiveID(ArchiveIDToStr(id)), id)) std::abort();
        break;
      }
    }
  });
  return 0;
}
