// Loads the resource library the way the GUI programs do at start and says what it found.
#include <cstdio>

#include "resources/ResourceLibrary.h"

int main() {
  kelvara::LoadResourceLibraryOrExit();
  std::printf("VersionInfo %d\n", kelvara::ResourceLibrary()->VersionInfo());
  return 0;
}
