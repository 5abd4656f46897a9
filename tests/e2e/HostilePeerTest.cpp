// The real kelvarasvc against peers that do not follow the protocol: random bytes, cut and
// oversize packets, a client that trickles one byte a second, a thousand connections that never
// speak, and more connections than the server has descriptors. Throughout, a well-behaved
// client must be served, and once the hostile peers are gone the server's threads and open
// descriptors must come back to where they were.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "code/ByteOrder.h"
#include "code/KelvaraPacketCodes.h"
#include "server/AccountPassword.h"
#include "server/KelvaraDatabase.h"
#include "support/ServerProcess.h"

namespace kelvara {
namespace {

using test::ServerProcess;
using test::ServerTestClient;
using Bytes = std::vector<uint8_t>;

size_t CountEntries(const std::filesystem::path& dir) {
  std::error_code ec;
  size_t n = 0;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// Threads, and descriptors in two groups: database files, and everything else (sockets, pipes,
// logs). SQLite may keep a closed connection's descriptor open for reuse while another
// connection of the process holds a lock on the same file, and the worker threads open their
// catalogue connections on their own schedule, so database descriptors get some slack;
// everything else must come back exactly.
struct Usage {
  size_t threads = 0;
  size_t fds = 0;
  size_t databaseFds = 0;
  size_t otherFds() const { return fds - databaseFds; }
};
constexpr size_t kDatabaseSlack = 4;

// What the server's descriptors point at, for a failure message.
std::string DescribeDescriptors(pid_t pid) {
  std::string out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
    out += "  " + e.path().filename().string() + " -> " + std::filesystem::read_symlink(e.path(), ec).string() + "\n";
  return out;
}

Usage UsageOf(pid_t pid) {
  std::filesystem::path proc = "/proc/" + std::to_string(pid);
  Usage u{CountEntries(proc / "task"), 0, 0};
  std::error_code ec;
  for (std::filesystem::directory_iterator it(proc / "fd", ec), end; !ec && it != end; it.increment(ec)) {
    ++u.fds;
    std::error_code lec;
    if (std::filesystem::read_symlink(it->path(), lec).string().find(".db3") != std::string::npos)
      ++u.databaseFds;
  }
  return u;
}

// A plain TCP connection that sends whatever the test gives it.
class RawPeer {
 public:
  explicit RawPeer(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      int e = errno;
      ::close(fd_);
      throw std::runtime_error(std::string("connect: ") + std::strerror(e));
    }
  }
  ~RawPeer() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  void Send(const Bytes& b) {
    // The server may already have closed: a failed send is part of what is tested.
    (void)::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
  }
  // True when the server closes the connection within `seconds` (what it sent first is read
  // and dropped).
  bool ClosedByServerWithin(int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    uint8_t buf[4096];
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
    return false;
  }
  // The next bytes the server sends, up to `size`, within `seconds`.
  Bytes Receive(size_t size, int seconds) {
    Bytes out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (out.size() < size && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      uint8_t buf[256];
      ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, size - out.size()), 0);
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }

 private:
  int fd_ = -1;
};

Bytes Packet(uint16_t code, uint32_t length, const Bytes& payload) {
  ByteWriter w;
  w.U16(0x00C5);
  w.U16(code);
  w.U32(length);
  Bytes b = w.Take();
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

Bytes IntPacket(uint16_t code, int32_t value) {
  ByteWriter w;
  w.I32(value);
  return Packet(code, 4, w.Take());
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class HostilePeer : public ::testing::Test {
 protected:
  void StartServer() {
    server.WithConfig([&](TKelvaraConfigDatabase& db) {
      for (const char* name : {"alice", "bob"})
        db.Database().ExecSQL(
            "insert into users (user_name, password, accounttype) values (?, ?, 2)",
            {std::string(name), HashAccountPassword("pw", 1000)});
    });
    // With the storage folder in place from the start, the purge thread opens its catalogue
    // connection at once rather than some rounds later in the middle of a test.
    std::filesystem::create_directories(server.Home() / "storage");
    server.Start();
    // Settle: one full session, so that whatever the first login opens for good is counted.
    ExpectServed("alice");
    ASSERT_TRUE(ServerProcess::WaitUntil([&] { return server.ClientCount() == 0; }));
    // The worker threads open their database connections at their own pace: the baseline is
    // taken once the counts have held still for two seconds.
    baseline = UsageOf(server.Pid());
    for (int still = 0, round = 0; still < 8 && round < 80; ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      Usage now = UsageOf(server.Pid());
      still = now.threads == baseline.threads && now.fds == baseline.fds ? still + 1 : 0;
      baseline = now;
    }
    baselineFds = DescribeDescriptors(server.Pid());
  }

  void ExpectServed(const std::string& user) {
    ServerTestClient c(server.Port());
    ASSERT_EQ(c.LoginClient(user, "pw"), -1) << server.ErrorOutput().substr(0, 2000);
    EXPECT_TRUE(c.Logout());
  }

  // Threads and descriptors fall back to the baseline once every session has ended.
  void ExpectBackToBaseline() {
    ASSERT_TRUE(server.Running()) << server.ErrorOutput().substr(0, 2000);
    EXPECT_TRUE(ServerProcess::WaitUntil([&] { return server.ClientCount() == 0; }))
        << "client count stays at " << server.ClientCount();
    Usage now;
    EXPECT_TRUE(ServerProcess::WaitUntil([&] {
      now = UsageOf(server.Pid());
      return now.threads <= baseline.threads && now.otherFds() <= baseline.otherFds() &&
             now.databaseFds <= baseline.databaseFds + kDatabaseSlack;
    })) << "threads " << now.threads << " (were " << baseline.threads << "), descriptors "
        << now.fds << " (were " << baseline.fds << ")\nbefore:\n" << baselineFds << "now:\n"
        << DescribeDescriptors(server.Pid());
  }

  ServerProcess server;
  Usage baseline;
  std::string baselineFds;
};

TEST_F(HostilePeer, GarbageCutAndOversizePacketsEndOnlyTheirOwnSessions) {
  StartServer();
  const Bytes version = IntPacket(cmdProtocolVersion, 10);
  const Bytes session = Packet(cmdSessionOpen, 65, Bytes(65, 0));
  struct Case {
    const char* name;
    Bytes bytes;
    bool serverCloses;  // the server must end the session by itself, without the peer closing
  };
  std::vector<Case> cases = {
      {"bad marker", Concat({{0xC6, 0x00}, {0x00, 0x20, 4, 0, 0, 0, 10, 0, 0, 0}}), true},
      {"oversize version packet", Packet(cmdProtocolVersion, 0xFFFFFFFF, {}), true},
      {"oversize session block", Concat({version, Packet(cmdSessionOpen, 0x7FFFFFFF, Bytes(100, 1))}), true},
      {"oversize login block", Concat({version, session, Packet(cmdLogin, 261, Bytes(261, 'a'))}), true},
      {"wrong first command", IntPacket(cmdLogin, 0), true},
      {"short login block", Concat({version, session, Packet(cmdLogin, 3, {'b', 'o', 'b'})}), true},
      {"cut header", Bytes{0xC5, 0x00, 0x00}, false},
      {"cut payload", Concat({version, Packet(cmdSessionOpen, 65, Bytes(20, 0))}), false},
      {"version then nothing", version, false},
  };
  std::mt19937 rng(20);
  for (int i = 0; i < 6; ++i) {
    Bytes random(1 + rng() % 8192);
    for (auto& b : random) b = static_cast<uint8_t>(rng());
    if (i % 2 == 1) {  // a valid start, then noise
      random.insert(random.begin(), session.begin(), session.end());
      random.insert(random.begin(), version.begin(), version.end());
    }
    cases.push_back({"random bytes", random, false});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      RawPeer peer(server.Port());
      peer.Send(c.bytes);
      if (c.serverCloses) {
        EXPECT_TRUE(peer.ClosedByServerWithin(10));
      } else {
        // Whatever the server makes of it, the next well-behaved client is served meanwhile.
        ExpectServed("bob");
      }
    }
    ExpectServed("alice");
  }
  ExpectBackToBaseline();
  EXPECT_EQ(server.Stop(), 0);
}

TEST_F(HostilePeer, GarbageAfterLoginEndsThatSessionAndTheAccountCanLogInAgain) {
  StartServer();
  std::mt19937 rng(7);
  for (int i = 0; i < 4; ++i) {
    ServerTestClient c(server.Port());
    ASSERT_EQ(c.LoginClient("bob", "pw"), -1);
    Bytes noise(64 + rng() % 4096);
    for (auto& b : noise) b = static_cast<uint8_t>(rng());
    if (i % 2 == 0) noise[0] = 0xC5, noise[1] = 0x00;  // a marker, then a random code and length
    c.SendRawData(noise.data(), noise.size());
    EXPECT_TRUE(c.ClosedByServer());
    ExpectServed("alice");
  }
  ExpectServed("bob");
  ExpectBackToBaseline();
}

TEST_F(HostilePeer, ClientSendingOneByteASecondDoesNotHoldUpOthers) {
  StartServer();
  const Bytes version = IntPacket(cmdProtocolVersion, 10);
  auto slowPeer = std::make_unique<RawPeer>(server.Port());
  RawPeer& slow = *slowPeer;
  std::atomic<int> served{0};
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i + 1 < version.size() && i < 4; ++i) {
    slow.Send(Bytes{version[i]});
    // Others come and go while the slow one is in the middle of a packet.
    const auto next = start + std::chrono::seconds(i + 1);
    while (std::chrono::steady_clock::now() < next) {
      ExpectServed(served % 2 == 0 ? "alice" : "bob");
      ++served;
    }
  }
  EXPECT_GE(served.load(), 4);
  // The slow packet completed late is still answered as it should be.
  slow.Send(Bytes(version.begin() + 4, version.end()));
  Bytes reply = slow.Receive(12, 10);
  ASSERT_EQ(reply.size(), 12u);
  ByteReader r(reply.data(), reply.size());
  EXPECT_EQ(r.U16(), 0x00C5);
  EXPECT_EQ(r.U16(), rplProtocolVersion);
  EXPECT_EQ(r.U32(), 4u);
  EXPECT_EQ(r.U32(), 10u);
  slowPeer.reset();
  ExpectBackToBaseline();
}

// Raises this process's descriptor limit to at least `want` when the hard limit allows; returns
// the soft limit in force.
rlim_t RaiseDescriptorLimit(rlim_t want) {
  rlimit l{};
  getrlimit(RLIMIT_NOFILE, &l);
  if (l.rlim_cur < want) {
    l.rlim_cur = std::min(want, l.rlim_max);
    setrlimit(RLIMIT_NOFILE, &l);
    getrlimit(RLIMIT_NOFILE, &l);
  }
  return l.rlim_cur;
}

TEST_F(HostilePeer, ThousandSilentConnectionsQueueTheNextClientUntilTheyGo) {
  constexpr int kSilent = 1000;
  if (RaiseDescriptorLimit(kSilent + 200) < kSilent + 200)
    GTEST_SKIP() << "the descriptor limit does not allow " << kSilent << " connections";
  server.SetEnv("KELVARA_QUEUE_INTERVAL", "1");
  StartServer();
  std::vector<std::unique_ptr<RawPeer>> silent;
  for (int i = 0; i < kSilent; ++i) silent.push_back(std::make_unique<RawPeer>(server.Port()));
  ASSERT_TRUE(ServerProcess::WaitUntil([&] { return server.ClientCount() == kSilent; }))
      << "client count " << server.ClientCount() << ", threads " << UsageOf(server.Pid()).threads
      << "\n" << server.ErrorOutput().substr(0, 2000);
  // The listener lists a connection before it starts the connection's thread.
  EXPECT_TRUE(ServerProcess::WaitUntil(
      [&] { return UsageOf(server.Pid()).threads >= baseline.threads + kSilent; }))
      << UsageOf(server.Pid()).threads << " threads, " << baseline.threads << " before";

  // Every connection counts against the session limit of 1000, so a well-behaved client is told
  // its place in the queue, and is let in once the silent ones are gone.
  ServerTestClient c(server.Port());
  c.Connect();
  ASSERT_EQ(c.SendVersion(), ProtocolVersion);
  c.OpenSession(false);
  auto [code, position] = c.ReceiveReply();
  EXPECT_EQ(code, rplQueuePosition);
  EXPECT_EQ(position, 1u);
  silent.clear();
  for (;;) {
    auto [next, value] = c.ReceiveReply();
    if (next == rplServerReady) break;
    ASSERT_EQ(next, rplQueuePosition);
  }
  c.SendLoginBlock(cmdLogin, "alice", "pw");
  EXPECT_EQ(c.ReceiveReply().first, rplLoginAccepted);
  EXPECT_EQ(c.ReceiveRaw(64).first, rplServerInfo);
  EXPECT_TRUE(c.Logout());
  ExpectBackToBaseline();
  EXPECT_EQ(server.Stop(), 0);
}

TEST_F(HostilePeer, RunningOutOfDescriptorsRefusesConnectionsButKeepsListening) {
  // The server gets a limit of 128 descriptors and three times as many connections. Running
  // out at any step of taking a connection (the accept, the connection's own abort event)
  // used to end the listener for good.
#if defined(__SANITIZE_ADDRESS__)
  // UBSan checks an object's dynamic type by probing its memory through a pipe: with every
  // descriptor in use the probe fails and the sound std::system_error that a failed thread
  // creation throws reads as an object with a bad vptr, which ends the server.
  GTEST_SKIP() << "the sanitizers need descriptors of their own; the ordinary build runs this test";
#endif
  RaiseDescriptorLimit(1024);
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  rlimit low = saved;
  low.rlim_cur = 128;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  try {
    StartServer();
  } catch (...) {
    setrlimit(RLIMIT_NOFILE, &saved);
    throw;
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  if (HasFatalFailure()) return;

  std::vector<std::unique_ptr<RawPeer>> flood;
  for (int i = 0; i < 384; ++i) {
    try {
      flood.push_back(std::make_unique<RawPeer>(server.Port()));
    } catch (const std::exception&) {
      break;  // the listen backlog is full: the kernel refuses more
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_TRUE(server.Running()) << server.ErrorOutput().substr(0, 2000);
  flood.clear();
  EXPECT_TRUE(ServerProcess::WaitUntil([&] { return server.ClientCount() == 0; }))
      << "client count stays at " << server.ClientCount();
  ExpectServed("alice");
  ExpectBackToBaseline();
  EXPECT_EQ(server.Stop(), 0);
}

}  // namespace
}  // namespace kelvara
