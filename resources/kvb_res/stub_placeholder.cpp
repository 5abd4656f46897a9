// Stand-in for the self-extracting archive program in builds that do not make it: the resource
// library carries this file as its stub until the real program exists.
#include <cstdio>

int main() {
  std::fprintf(stderr, "This build carries no self-extracting archive program.\n");
  return 1;
}
