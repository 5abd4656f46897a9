// Runs a command as apt-get runs dpkg, for the setup menu's tests: on a pseudo-terminal of its
// own, in a session of its own, the caller's terminal put into raw mode and its input passed on,
// the output passed back; the hang-up ignored meanwhile, and once the terminal is gone (its
// input ends) nothing more passed on, so that a question waits on. Without a terminal the
// command runs as it is.
//   kvb_apt_standin <program> [<argument>...]
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

// Writes all of Data to Fd; false once it cannot.
bool WriteAll(int Fd, const char* Data, ssize_t Size) {
  while (Size > 0) {
    const ssize_t n = ::write(Fd, Data, size_t(Size));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    Data += n;
    Size -= n;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: kvb_apt_standin <program> [<argument>...]\n");
    return 2;
  }
  if (!::isatty(0)) {
    ::execvp(argv[1], argv + 1);
    std::perror(argv[1]);
    return 127;
  }
  ::signal(SIGHUP, SIG_IGN);
  termios saved{};
  ::tcgetattr(0, &saved);
  winsize size{};
  ::ioctl(0, TIOCGWINSZ, &size);
  int master = -1;
  const pid_t child = ::forkpty(&master, nullptr, &saved, &size);
  if (child < 0) {
    std::perror("forkpty");
    return 100;
  }
  if (child == 0) {
    ::signal(SIGHUP, SIG_DFL);
    ::execvp(argv[1], argv + 1);
    std::perror(argv[1]);
    ::_exit(127);
  }
  termios raw = saved;
  ::cfmakeraw(&raw);
  ::tcsetattr(0, TCSANOW, &raw);
  bool input = true;
  char buffer[4096];
  for (;;) {
    pollfd fds[2] = {{master, POLLIN, 0}, {input ? 0 : -1, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) {
      const ssize_t n = ::read(0, buffer, sizeof buffer);
      if (n > 0)
        WriteAll(master, buffer, n);
      else if (n == 0 || errno != EINTR)
        input = false;
    }
    if (fds[0].revents) {
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n > 0)
        WriteAll(1, buffer, n);
      else if (n == 0 || errno != EINTR)
        break;  // the command and everything on its terminal have ended
    }
  }
  ::tcsetattr(0, TCSANOW, &saved);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
