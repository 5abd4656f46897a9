// The XML parser over any file: it must build a tree or refuse the file cleanly, and the
// attribute readers must take any value. A tree it built must print and parse again to a tree
// of the same shape, so that the writer escapes whatever values the parser let in. Names are
// written as they are (nothing can escape them), so only trees whose element and attribute
// names are XML names take the second round.
#include <cctype>
#include <cstdlib>

#include "FuzzSupport.h"

namespace {

using kelvara::TXMLTag;

bool IsXMLName(const std::string& name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    bool ok = std::isalpha(c) || c == '_' || c == ':' || c >= 0x80 ||
              (i > 0 && (std::isdigit(c) || c == '-' || c == '.'));
    if (!ok) return false;
  }
  return true;
}

bool NamesAreXMLNames(const TXMLTag* tag, bool root) {
  // Declarations and comments ("?xml", "!--") are kept as tags of their own.
  const bool special = !tag->Name.empty() && (tag->Name[0] == '?' || tag->Name[0] == '!');
  if (!root && !IsXMLName(special ? tag->Name.substr(1) : tag->Name)) return false;
  for (const auto& [name, value] : tag->Attributes())
    if (!IsXMLName(name)) return false;
  for (size_t i = 0; i < tag->GetTagCount(); ++i)
    if (!NamesAreXMLNames(tag->GetTag(i), false)) return false;
  return true;
}

size_t Walk(const TXMLTag* tag) {
  size_t n = 1;
  for (const auto& [name, value] : tag->Attributes()) {
    int32_t i = 0;
    int64_t l = 0;
    kelvara::TDateTime d = 0;
    // A value that is not a number is refused with a plain error by design.
    try {
      tag->GetAttributeInt(name, i);
    } catch (const std::runtime_error&) {
    }
    try {
      tag->GetAttributeInt64(name, l);
    } catch (const std::runtime_error&) {
    }
    tag->GetAttributeDateTime(name, d);
  }
  for (size_t i = 0; i < tag->GetTagCount(); ++i) n += Walk(tag->GetTag(i));
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvara;
  auto file = fuzz::WriteScratch("input.xml", data, size);
  fuzz::ExpectCleanRefusal([&] {
    TXMLParser parser;
    parser.FileName = file;
    parser.Parse();
    size_t count = Walk(parser.Root());
    if (!NamesAreXMLNames(parser.Root(), true)) return;

    TXMLFileWriter writer;
    writer.WriteDeclaration = false;
    writer.UTF8 = true;
    auto again = fuzz::Scratch() / "again.xml";
    writer.WriteToFile(parser.Root(), again, true);
    TXMLParser reread;
    reread.FileName = again;
    try {
      reread.Parse();
    } catch (const EXMLParserException&) {
      std::abort();  // the writer printed something its own parser refuses
    }
    if (Walk(reread.Root()) != count) std::abort();
  });
  return 0;
}
