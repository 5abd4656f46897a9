#include "code/KelvaraErrors.h"

namespace kelvara {

namespace {
std::string AssertionText(const char* file, int line) {
  std::string name = file ? file : "";
  // Name the unit, not the build machine's path to it.
  if (auto slash = name.find_last_of('/'); slash != std::string::npos) name.erase(0, slash + 1);
  return "Assertion failure (" + name + ", line " + std::to_string(line) + ")";
}
}  // namespace

EAssertionFailed::EAssertionFailed(const char* file, int line)
    : std::runtime_error(AssertionText(file, line)) {}

void ThrowAssertionFailed(const char* file, int line) { throw EAssertionFailed(file, line); }

}  // namespace kelvara
