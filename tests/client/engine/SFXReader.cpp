#include "SFXReader.h"

#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <vector>

#include "code/ElfImage.h"

namespace kelvara::test {

namespace {

std::string ReadAt(std::ifstream& in, int64_t offset, int64_t size) {
  std::string bytes(static_cast<size_t>(size), '\0');
  in.seekg(offset);
  in.read(bytes.data(), size);
  if (in.gcount() != size) throw std::runtime_error("short read");
  return bytes;
}

bool Inflate(const std::string& in, std::string& out) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return false;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::vector<uint8_t> window(32768);
  int r = Z_OK;
  do {
    zs.next_out = window.data();
    zs.avail_out = static_cast<uInt>(window.size());
    r = inflate(&zs, Z_FINISH);
    out.append(reinterpret_cast<char*>(window.data()), window.size() - zs.avail_out);
  } while (r == Z_OK || (r == Z_BUF_ERROR && zs.avail_out == 0));
  inflateEnd(&zs);
  return r == Z_STREAM_END;
}

}  // namespace

void ReadSFX(const std::string& fileName, const std::string& password, TSFXContents& out) {
  out.ArchiveStart = ElfImageEnd(std::filesystem::path(fileName));
  out.Items.LoadFromArchive(fileName, &out.Header, static_cast<int64_t>(out.ArchiveStart), nullptr);
  std::ifstream in(fileName, std::ios::binary);
  TKelvaraCryptoBuffer crypto;
  const bool encrypted = !password.empty();
  if (encrypted) crypto.SetPassword(password);
  bool first = true;
  for (int32_t i = 0; i < out.Items.Files.Count(); ++i) {
    TKelvaraArchiveFileDescriptor* f = out.Items.Files.GetItem(i);
    if (f->IsFolder()) continue;
    if (f->ArcOffset == 0) {  // no offset record, or data offline
      ++out.Skipped;
      continue;
    }
    std::string stored = ReadAt(in, f->ArcOffset, f->CompressedSize);
    if (encrypted) {
      crypto.Reset();
      std::string plain;
      for (size_t at = 0; at < stored.size(); at += TKelvaraCryptoBuffer::kBlockSize) {
        size_t n = std::min(TKelvaraCryptoBuffer::kBlockSize, stored.size() - at);
        crypto.Decrypt(stored.data() + at, n);
        plain.append(reinterpret_cast<const char*>(crypto.Output()), n);
      }
      stored = plain;
    }
    std::string data;
    if (!Inflate(stored, data)) throw ESFXDecompressError(f->FileName, first);
    out.Data[f->GetAbsolutePath()] = data;
    first = false;
  }
}

}  // namespace kelvara::test
