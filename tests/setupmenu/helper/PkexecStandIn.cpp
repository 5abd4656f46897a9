// A stand-in for pkexec, for tests that run the setup menu as an ordinary user: installed
// setuid root in the test's own folder, executable by the test user's group alone, it does what
// pkexec does once the administrator has agreed: it becomes root wholly, drops the X display and
// runs the command in its own place (the same process, on the same terminal).
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: pkexec <program> [<argument>...]\n");
    return 127;
  }
  if (::setgroups(0, nullptr) != 0 || ::setresgid(0, 0, 0) != 0 || ::setresuid(0, 0, 0) != 0) {
    std::perror("pkexec stand-in: cannot become root");
    return 127;
  }
  ::unsetenv("DISPLAY");
  ::unsetenv("XAUTHORITY");
  ::execvp(argv[1], argv + 1);
  std::perror(argv[1]);
  return 127;
}
