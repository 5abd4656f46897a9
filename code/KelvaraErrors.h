// The system's exception types that every folder shares: EKelvaraException (code + message)
// and the assertion failure raised by KELVARA_ASSERT when an internal consistency check fails.
// Plain value types; safe to throw from any thread.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace kelvara {

// Error codes of the shared library carried by EKelvaraException.
enum : int32_t {
  kErrGeneral = 1,
  kErrAborted = 99,
  kErrCorruptArchive = 101,
  kErrArchiveOpen = 201,
  kErrWrite = 202,
  kErrRead = 203,
  kErrBadJobFile = 501,
  kErrBadArchiveID = 502,
  kErrMailServer = 901,
};

class EKelvaraException : public std::runtime_error {
 public:
  EKelvaraException(int32_t code, const std::string& message)
      : std::runtime_error(message), code_(code) {}
  int32_t Code() const noexcept { return code_; }

 private:
  int32_t code_;
};

// "Assertion failure (<file>, line <n>)": ends the operation like any other exception.
class EAssertionFailed : public std::runtime_error {
 public:
  EAssertionFailed(const char* file, int line);
};

[[noreturn]] void ThrowAssertionFailed(const char* file, int line);

}  // namespace kelvara

#define KELVARA_ASSERT(cond) \
  do {                       \
    if (!(cond)) ::kelvara::ThrowAssertionFailed(__FILE__, __LINE__); \
  } while (0)
