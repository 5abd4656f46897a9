// Helpers shared by the fuzz targets: a scratch file for parsers that only read files, and the
// one place that says which exceptions are a parser's clean refusal of bad input. Anything else
// that escapes a target (std::bad_alloc, std::out_of_range, a sanitizer report) is a fault.
// Each target runs on one thread; the scratch file is private to the process.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>

#include "code/ByteOrder.h"
#include "code/HugeFilestream.h"
#include "code/KelvaraCS.h"
#include "code/KelvaraErrors.h"
#include "code/Tools.h"
#include "code/XMLParser.h"
#include "code/threadsockets.h"

namespace kelvara::fuzz {

// A file in a private temporary folder, removed when the process ends.
class ScratchFolder {
 public:
  ScratchFolder() {
    // In memory where there is a tmpfs: the parsers that write files flush them to disk.
    std::error_code ec;
    std::filesystem::path base =
        std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm")
                                                      : std::filesystem::temp_directory_path();
    std::string tmpl = (base / "kelvara-fuzz-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  ~ScratchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline const std::filesystem::path& Scratch() {
  static ScratchFolder folder;
  return folder.path();
}

// Writes the input to `name` in the scratch folder and returns its path.
inline std::filesystem::path WriteScratch(const char* name, const uint8_t* data, size_t size) {
  std::filesystem::path p = Scratch() / name;
  FILE* f = std::fopen(p.c_str(), "wb");
  if (!f) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
  return p;
}

// Runs `body`; the exceptions a parser raises for input it refuses are swallowed, any other
// escapes and ends the run as a fault.
template <class F>
void ExpectCleanRefusal(F&& body) {
  try {
    body();
  } catch (const EKelvaraException&) {
  } catch (const EKelvaraClientServerException&) {
  } catch (const EThreadSocketException&) {
  } catch (const EXMLParserException&) {
  } catch (const EConvertError&) {
  } catch (const ETruncatedData&) {
  } catch (const EZlibError&) {
  } catch (const EHugeFileStreamException&) {
  } catch (const EAssertionFailed&) {
    // The readers' own limit checks (a text longer than its field allows) are assertions.
  } catch (const std::runtime_error& e) {
    // The XML attribute readers raise a plain error with these texts by design.
    const std::string text = e.what();
    if (text != "TXMLTag.GetAttributeInt: attribute is not numeric" &&
        text != "TXMLTag.GetAttributeInt64: attribute is not numeric")
      throw;
  }
}

}  // namespace kelvara::fuzz
