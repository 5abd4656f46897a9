// How every benchmark answers its command line: "--help" (or "-h") prints its usage to standard
// output and ends with status 0; an argument it does not take prints the usage to standard error
// and ends with status 2, before anything is generated or started.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kelvara::bench {

inline bool IsHelp(const char* arg) {
  return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0;
}

// A count of megabytes: decimal digits only, not zero.
inline bool IsMegabytes(const char* arg) {
  if (!*arg) return false;
  for (const char* p = arg; *p; ++p)
    if (*p < '0' || *p > '9') return false;
  return std::strtoull(arg, nullptr, 10) > 0;
}

// Prints the usage for a request for help (status 0) or for the argument `wrong` (status 2).
inline int Usage(const char* usage, const char* wrong) {
  if (!wrong) {
    std::fputs(usage, stdout);
    return 0;
  }
  std::fprintf(stderr, "unknown argument: %s\n", wrong);
  std::fputs(usage, stderr);
  return 2;
}

}  // namespace kelvara::bench
