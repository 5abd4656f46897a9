// Window messages between two real processes: this test and the peer program kvb_window_peer.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>

#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "code/ByteOrder.h"
#include "code/Tools.h"
#include "platform/qt/WindowMessages.h"
#include "platform/qt/WindowPeerMessages.h"

using namespace kelvara;
using namespace kelvara::platform;
using namespace kelvara::test;

namespace {

QCoreApplication& App() {
  static int argc = 1;
  static char name[] = "test_platform_qt";
  static char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  return app;
}

// The peer program, claiming `className`; ready once it printed that it listens.
class Peer {
 public:
  explicit Peer(const std::string& className) {
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start(KVB_WINDOW_PEER, {QString::fromStdString(className)});
    EXPECT_TRUE(process_.waitForStarted());
    while (!process_.canReadLine() && process_.waitForReadyRead(60000)) {
    }
    EXPECT_EQ(process_.readLine().trimmed().toStdString(), "ready");
  }
  ~Peer() {
    if (process_.state() != QProcess::NotRunning) {
      process_.kill();
      process_.waitForFinished();
    }
  }
  HWND Handle() const { return static_cast<HWND>(process_.processId()); }
  QProcess& Process() { return process_; }

 private:
  QProcess process_;
};

std::vector<uint8_t> Frame(uint32_t mark, uint32_t size, uint32_t kind, uint32_t msg, int64_t w, int64_t l) {
  ByteWriter out;
  out.U32(mark);
  out.U32(size);
  out.U32(kind);
  out.U32(msg);
  out.I64(w);
  out.I64(l);
  return out.Take();
}

constexpr uint32_t kMark = 0x4D57564B;

sockaddr_un SocketAddress(HWND window) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = PrivateTempFolder() + std::to_string(window) + ".wnd";
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// Connects to the socket directly, writes `frame`, closes the writing side and answers how many
// bytes came back before the receiver closed (-1 when no connection could be made).
ssize_t WriteRaw(const sockaddr_un& addr, const std::vector<uint8_t>& frame) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return -1;
  // A receiver that drops the connection at once may already be gone: then the write fails
  // and the read below finds nothing, which is what the callers look for.
  (void)::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  ssize_t total = 0;
  char buffer[64];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) total += n;
  ::close(fd);
  return total;
}

}  // namespace

TEST(WindowMessagesTest, send_answers_the_receivers_result_and_the_claim_ends_with_its_process) {
  App();
  const std::string cls = "TWindowTestEcho";
  EXPECT_EQ(FindWindow(cls), 0u);
  {
    Peer peer(cls);
    EXPECT_EQ(FindWindow(cls), peer.Handle());
    EXPECT_TRUE(IsWindow(peer.Handle()));
    EXPECT_FALSE(ClaimWindowClass(cls)) << "the running peer holds the class";
    EXPECT_EQ(SendMessage(peer.Handle(), kMsgEcho, 40, 2), 42);
    EXPECT_EQ(SendMessage(peer.Handle(), kMsgEcho, -7, 0x100000000LL), 0x100000000LL - 7);
    EXPECT_EQ(SendMessage(peer.Handle(), 0x7777, 1, 1), 0) << "an unknown message";

    EXPECT_TRUE(PostMessage(peer.Handle(), kMsgRecord, 0, 77));
    // The post and the following sends travel on separate connections; the sends see it once
    // the peer's loop has taken it up.
    LRESULT recorded = 0;
    for (int i = 0; i < 10000 && recorded != 77; ++i) recorded = SendMessage(peer.Handle(), kMsgLastRecord, 0, 0);
    EXPECT_EQ(recorded, 77);

    EXPECT_EQ(SendMessage(peer.Handle(), kMsgQuit, 0, 0), 1);
    ASSERT_TRUE(peer.Process().waitForFinished());
    EXPECT_EQ(peer.Process().exitCode(), 0);
    EXPECT_EQ(FindWindow(cls), 0u);
    EXPECT_FALSE(IsWindow(peer.Handle()));
    EXPECT_EQ(SendMessage(peer.Handle(), kMsgEcho, 1, 1), 0);
    EXPECT_FALSE(PostMessage(peer.Handle(), kMsgRecord, 0, 1));
  }
  EXPECT_TRUE(ClaimWindowClass(cls)) << "a claim never outlives its process";
  EXPECT_TRUE(ClaimWindowClass(cls)) << "claiming again in the same process";
  EXPECT_EQ(FindWindow(cls), 0u) << "claimed, but nothing listens yet";
  EXPECT_EQ(FindWindow("bad/name"), 0u);
  EXPECT_FALSE(ClaimWindowClass("../escape"));
}

TEST(WindowMessagesTest, a_receiver_sends_back_inside_its_handler_while_posts_wait) {
  App();
  Peer peer("TWindowTestNested");
  const std::string ownClass = "TWindowTestSelf";
  ASSERT_TRUE(ClaimWindowClass(ownClass));
  int posted = 0;
  LPARAM postedValue = 0;
  TMessageWindow self([&](UINT msg, WPARAM, LPARAM lParam) -> LRESULT {
    if (msg == kMsgNested) return posted * 1000 + lParam * 2;
    if (msg == kMsgPosted) {
      ++posted;
      postedValue = lParam;
    }
    return 0;
  });
  ASSERT_TRUE(self.Listen());
  EXPECT_EQ(FindWindow(ownClass), self.Handle());
  EXPECT_EQ(self.Handle(), static_cast<HWND>(::getpid()));

  // The peer's handler sends to us while our send waits: our handler runs nested.
  EXPECT_EQ(SendMessage(peer.Handle(), kMsgCallBack, self.Handle(), 21), 43);

  // The peer posts to us and then sends: the send is served at once, the post only after our
  // own send has returned.
  EXPECT_EQ(SendMessage(peer.Handle(), kMsgPostAndSend, self.Handle(), 5), 10) << "post not held";
  EXPECT_EQ(posted, 0);
  while (posted == 0) App().processEvents(QEventLoop::WaitForMoreEvents);
  EXPECT_EQ(posted, 1);
  EXPECT_EQ(postedValue, 5);

  // To the own process: a send calls the handler at once, a post waits for the loop.
  EXPECT_EQ(SendMessage(self.Handle(), kMsgNested, 0, 4), 1008);
  EXPECT_TRUE(PostMessage(self.Handle(), kMsgPosted, 0, 9));
  EXPECT_EQ(posted, 1);
  while (posted == 1) App().processEvents(QEventLoop::WaitForMoreEvents);
  EXPECT_EQ(postedValue, 9);
}

TEST(WindowMessagesTest, a_receiver_that_dies_inside_its_handler_gives_zero) {
  App();
  const std::string cls = "TWindowTestDies";
  Peer peer(cls);
  HWND handle = peer.Handle();
  EXPECT_EQ(SendMessage(handle, kMsgDie, 0, 0), 0);
  ASSERT_TRUE(peer.Process().waitForFinished());
  EXPECT_EQ(peer.Process().exitCode(), 7);
  EXPECT_EQ(FindWindow(cls), 0u);
  EXPECT_FALSE(IsWindow(handle));
}

// A program that ends takes its socket file with it. One killed before it could leaves the
// file behind; whoever meets it next (a message to the dead window, another program starting
// to listen) removes it.
TEST(WindowMessagesTest, no_socket_file_outlives_its_program) {
  App();
  auto exists = [](HWND window) {
    return ::access((PrivateTempFolder() + std::to_string(window) + ".wnd").c_str(), F_OK) == 0;
  };
  auto killed = [&](const std::string& cls) {
    Peer peer(cls);
    const HWND handle = peer.Handle();
    peer.Process().kill();
    EXPECT_TRUE(peer.Process().waitForFinished());
    return handle;
  };
  {
    Peer peer("TWindowTestQuits");
    const HWND handle = peer.Handle();
    ASSERT_TRUE(exists(handle));
    EXPECT_EQ(SendMessage(handle, kMsgQuit, 0, 0), 1);
    ASSERT_TRUE(peer.Process().waitForFinished());
    EXPECT_FALSE(exists(handle));
  }
  const HWND met = killed("TWindowTestKilledMet");
  ASSERT_TRUE(exists(met)) << "a killed program cannot remove its file";
  EXPECT_FALSE(IsWindow(met));
  EXPECT_FALSE(exists(met));
  const HWND swept = killed("TWindowTestKilledSwept");
  ASSERT_TRUE(exists(swept));
  {
    Peer next("TWindowTestSweeps");
    EXPECT_FALSE(exists(swept));
    EXPECT_TRUE(exists(next.Handle())) << "a live window keeps its file";
  }
}

TEST(WindowMessagesTest, malformed_frames_are_dropped_unanswered) {
  App();
  Peer peer("TWindowTestFrames");
  const sockaddr_un addr = SocketAddress(peer.Handle());
  std::vector<uint8_t> shortFrame = Frame(kMark, 32, 1, kMsgEcho, 1, 1);
  shortFrame.resize(20);
  struct Case {
    const char* what;
    std::vector<uint8_t> frame;
  } cases[] = {
      {"wrong mark", Frame(0x12345678, 32, 1, kMsgEcho, 1, 1)},
      {"wrong size", Frame(kMark, 4096, 1, kMsgEcho, 1, 1)},
      {"unknown kind", Frame(kMark, 32, 3, kMsgEcho, 1, 1)},
      {"cut short", shortFrame},
  };
  for (const Case& c : cases) EXPECT_EQ(WriteRaw(addr, c.frame), 0) << c.what;
  EXPECT_EQ(WriteRaw(addr, Frame(kMark, 32, 1, kMsgEcho, 1, 1)), 24) << "a good frame is answered";
  EXPECT_EQ(SendMessage(peer.Handle(), kMsgHandled, 0, 0), 1) << "only the good frame reached the handler";
}

TEST(WindowMessagesTest, a_peer_of_another_user_is_dropped_unanswered) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  App();
  Peer peer("TWindowTestOtherUser");
  const sockaddr_un addr = SocketAddress(peer.Handle());
  const std::vector<uint8_t> frame = Frame(kMark, 32, 1, kMsgEcho, 1, 1);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Another user that can still reach the private folder: only the peer check stands between.
    const uid_t nobody = 65534;
    if (::prctl(PR_SET_KEEPCAPS, 1) != 0 || ::setgroups(0, nullptr) != 0 ||
        ::setresgid(nobody, nobody, nobody) != 0 || ::setresuid(nobody, nobody, nobody) != 0)
      ::_exit(10);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    data[0].effective = data[0].permitted = 1u << CAP_DAC_OVERRIDE;
    if (::syscall(SYS_capset, &header, data) != 0) ::_exit(11);
    ssize_t answered = WriteRaw(addr, frame);
    ::_exit(answered == 0 ? 0 : answered < 0 ? 12 : 13);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10/11: could not become another user, 12: no connection, 13: answered";
  EXPECT_EQ(SendMessage(peer.Handle(), kMsgHandled, 0, 0), 0) << "the foreign frame reached the handler";
}
