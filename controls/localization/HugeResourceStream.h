// Read-only streams over resources embedded in the module (program or shared library) that
// holds this code: a module registers its embedded byte arrays by name at load time, and
// THugeResourceStream reads one of them through the THugeFileStream interface, so the XML
// parser reads a resource as it reads a file. The registry is filled before use (static
// initialisation) and only read afterwards; one stream belongs to one thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "code/HugeFilestream.h"

namespace kelvara {

class TXMLParser;
class TXMLTag;

// Adds a resource of this module; names compare without regard to letter case. The bytes
// must outlive every stream over them (embedded arrays do).
void RegisterModuleResource(const std::string& name, const void* data, size_t size);

class THugeResourceStream : public THugeFileStream {
 public:
  // Throws std::runtime_error "Resource <name> not found" for a name not registered.
  explicit THugeResourceStream(const std::string& resourceName);
  size_t Read(void* buffer, size_t count) override;
  int64_t Seek(TSeekOrigin origin, int64_t offset) override;
  // Throws std::runtime_error "THugeResourceStream.Write: not implemented".
  size_t Write(const void* buffer, size_t count) override;

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// Clears the parser's tree and reads every top-level element of the named resource.
void ParseResource(TXMLParser& parser, const std::string& resourceName);
// The first top-level element whose name equals `name` without regard to letter case.
TXMLTag* FindTopLevelTag(const TXMLParser& parser, const std::string& name);

}  // namespace kelvara
