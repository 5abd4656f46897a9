/*
 * Keeps one program-wide map from upper-cased resource names to byte spans, and serves a span as a
 * seekable, read-only stream. That lets the XML parser read an embedded resource the same way it
 * reads a file. ParseResource and FindTopLevelTag wrap parsing such a stream and looking up a
 * top-level element.
 */
#include "controls/localization/HugeResourceStream.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <stdexcept>
#include <utility>

#include "code/XMLParser.h"

namespace kelvara {

namespace {

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A function-local static exists before its first use, so registrations made during static
// initialisation of other files never find the map unconstructed.
std::map<std::string, std::pair<const uint8_t*, size_t>>& Registry() {
  static std::map<std::string, std::pair<const uint8_t*, size_t>> registry;
  return registry;
}

}  // namespace

void RegisterModuleResource(const std::string& name, const void* data, size_t size) {
  // Both sides are upper-cased, so lookups ignore case. Registering a name again replaces the
  // earlier span.
  Registry()[Upper(name)] = {static_cast<const uint8_t*>(data), size};
}

THugeResourceStream::THugeResourceStream(const std::string& resourceName)
    : THugeFileStream(std::filesystem::path()) {
  auto it = Registry().find(Upper(resourceName));
  if (it == Registry().end()) throw std::runtime_error("Resource " + resourceName + " not found");
  data_ = it->second.first;
  size_ = it->second.second;
  SetReadOnly(true);
}

size_t THugeResourceStream::Read(void* buffer, size_t count) {
  int64_t pos = Position();
  // A position at or past the end, which Seek permits, reads 0 bytes, and that means end of
  // stream.
  if (pos < 0 || static_cast<uint64_t>(pos) >= size_) return 0;
  // Example: with size_ 100, position 90 and count 32, n is 10 and the position ends at 100.
  size_t n = std::min(count, size_ - static_cast<size_t>(pos));
  std::copy_n(data_ + pos, n, static_cast<uint8_t*>(buffer));
  SetPositionField(pos + static_cast<int64_t>(n));
  return n;
}

int64_t THugeResourceStream::Seek(TSeekOrigin origin, int64_t offset) {
  int64_t base = 0;
  if (origin == TSeekOrigin::soCurrent) base = Position();
  if (origin == TSeekOrigin::soEnd) base = static_cast<int64_t>(size_);
  int64_t pos = base + offset;
  // Only negative targets fail; a target beyond size_ is kept, and later reads return 0.
  if (pos < 0) throw EHugeFileStreamException(hfeSeek, "resource");
  SetPositionField(pos);
  return pos;
}

size_t THugeResourceStream::Write(const void*, size_t) {
  throw std::runtime_error("THugeResourceStream.Write: not implemented");
}

void ParseResource(TXMLParser& parser, const std::string& resourceName) {
  THugeResourceStream stream(resourceName);
  parser.ParseStream(stream);
}

TXMLTag* FindTopLevelTag(const TXMLParser& parser, const std::string& name) {
  for (size_t i = 0; i < parser.GetTagCount(); ++i) {
    TXMLTag* tag = parser.GetTag(i);
    if (tag->HasName(name)) return tag;
  }
  return nullptr;
}

}  // namespace kelvara
