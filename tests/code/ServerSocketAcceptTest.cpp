#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "code/threadsockets.h"

namespace kelvara {
namespace {

int ConnectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// Out of descriptors is a passing state of a busy server, not the end of its listener.
TEST(ServerThreadSocket, AcceptOutOfDescriptorsKeepsListeningAndSucceedsLater) {
  TServerThreadSocket server;
  server.BindAddress = htonl(INADDR_LOOPBACK);
  server.Listen();
  const int peer = ConnectTo(server.Port);

  // Sanitizer builds check an exception object's type with a pipe on first sight; meeting the
  // type once here keeps that check from needing a descriptor at the limit.
  try {
    throw EThreadSocketException(kSockAcceptError);
  } catch (const EThreadSocketException&) {
  }

  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  std::vector<int> fillers;
  int highest = peer;
  for (int fd = 0; fd < 4096; ++fd)
    if (fcntl(fd, F_GETFD) != -1) highest = std::max(highest, fd);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(highest + 8);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  for (;;) {
    int fd = ::dup(peer);
    if (fd < 0) break;
    fillers.push_back(fd);
  }

  bool transient = false;
  try {
    server.Accept();
  } catch (const EThreadSocketException& e) {
    transient = e.Code() == kSockAcceptError;
  }
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_TRUE(transient);
  ASSERT_TRUE(server.Listening());

  auto accepted = server.Accept();  // the queued connection is still there
  EXPECT_TRUE(accepted->Connected());
  ::close(peer);
}

// A bound socket that does not listen holds the port without letting anyone connect: a check
// that the port can be had must not look like a server that is online. A port another socket
// listens on is refused to the bind, with the system's reason.
TEST(ServerThreadSocket, BindHoldsThePortWithoutListeningAndMeetsAListenerAsAListenWould) {
  TServerThreadSocket bound;
  bound.BindAddress = htonl(INADDR_LOOPBACK);
  bound.Bind();
  ASSERT_NE(bound.Port, 0);
  EXPECT_FALSE(bound.Listening());
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(bound.Port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(errno, ECONNREFUSED);
  ::close(fd);
  bound.Close();

  TServerThreadSocket listener;
  listener.BindAddress = htonl(INADDR_LOOPBACK);
  listener.Listen();
  ASSERT_TRUE(listener.Listening());
  TServerThreadSocket probe;
  probe.BindAddress = htonl(INADDR_LOOPBACK);
  probe.Port = listener.Port;
  EXPECT_THROW(probe.Bind(), EThreadSocketException);
  EXPECT_EQ(probe.SystemError(), EADDRINUSE);
  EXPECT_FALSE(probe.Listening());
}

}  // namespace
}  // namespace kelvara
