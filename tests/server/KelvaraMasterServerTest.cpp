#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "code/DateUtils.h"
#include "code/KelvaraCS.h"
#include "code/KelvaraErrors.h"
#include "server/KelvaraIPC.h"
#include "server/KelvaraMasterServer.h"
#include "server/KelvaraMasterServerListenThread.h"
#include "support/TestSupport.h"
#include "tests/server/ServerTestSupport.h"

using namespace kelvara;

namespace {

void ExpectSameTime(TDateTime actual, TDateTime expected) {
  // std::tie builds tuples of references, so one EXPECT_EQ compares all seven decoded fields, from
  // year down to millisecond, and prints both tuples if they differ.
  DateTimeParts a = DecodeDateTime(actual), e = DecodeDateTime(expected);
  EXPECT_EQ(std::tie(a.year, a.month, a.day, a.hour, a.minute, a.second, a.millisecond),
            std::tie(e.year, e.month, e.day, e.hour, e.minute, e.second, e.millisecond));
}

uint32_t SharedClientCount() {
  // The read is taken under the IPC lock, as the server's own writes are, so it never sees a count
  // that is only half written.
  IPCLockGuard lock;
  return ReadIPCData(IPCData()).ClientCount;
}

// Pumps the server's main-thread queue until `done` holds (generous bound, no speed claim).
template <typename Pred>
bool PumpUntil(TKelvaraMasterServer& server, Pred done) {
  // Returning false after 30 seconds lets the caller's ASSERT_TRUE fail, instead of leaving a run
  // hung on an event that never comes.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Events that other threads send through the main thread wait in the server's queue until this
    // call runs them, so without it none of the awaited conditions could come true.
    server.ProcessSynchronized();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A thread that waits until it is terminated, as every worker of the server does.
class IdleThread : public TKelvaraServerThread {
 public:
  explicit IdleThread(std::atomic<int>* running) : running_(running) {}

 protected:
  void Execute() override {
    ++*running_;
    while (!Terminated()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    --*running_;
  }

 private:
  std::atomic<int>* running_;
};

// A session on its own thread: it ends when aborted, fires its disconnect event through the
// main thread and removes itself from the client list as its last use of the server.
class FakeSession : public TKelvaraMasterServerClient {
 public:
  // The session joins the client list before its thread exists, so the server counts it as soon as
  // the constructor returns.
  explicit FakeSession(TKelvaraMasterServer& server) : server_(server) {
    server_.AddClient(this);
    thread_ = std::thread([this] {
      while (!aborted_) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      // The disconnect comes first and RemoveClient last, because after RemoveClient the server
      // may stop or be destroyed and must not be touched again.
      server_.FireClientDisconnect(*this);
      server_.RemoveClient(this);
    });
  }
  // The thread only leaves its loop once aborted_ is set, so an AbortSession call, made by the
  // test or by the server's Stop, must come before destruction or this join waits forever.
  ~FakeSession() override { thread_.join(); }
  std::string UserName() const override { return "anna"; }
  std::string PeerAddress() const override { return "127.0.0.1"; }
  void AbortSession() override { aborted_ = true; }

 private:
  TKelvaraMasterServer& server_;
  // aborted_ is atomic because AbortSession writes it on one thread while the session's own thread
  // polls it.
  std::atomic<bool> aborted_{false};
  std::thread thread_;
};

}  // namespace

TEST(CalcExpiryDate, EachRetentionUnitAndMonthEndsThatDoNotExist) {
  struct Case {
    int32_t count;
    char unit;
    TDateTime now, expected;
  };
  const Case cases[] = {
      // 1 March noon + 2 weeks + 30 days is 14 April noon.
      {2, 'w', EncodeDateTime(2027, 3, 1, 12), EncodeDateTime(2027, 4, 14, 12)},
      // Days keep the milliseconds.
      {5, 'd', EncodeDateTime(2027, 3, 1, 12, 0, 0, 250), EncodeDateTime(2027, 4, 5, 12, 0, 0, 250)},
      // One year: the same calendar date a year later, plus 30 days, milliseconds dropped.
      {1, 'y', EncodeDateTime(2027, 6, 10, 8, 3, 9, 500), EncodeDateTime(2028, 7, 10, 8, 3, 9)},
      // Months carry into the year.
      {3, 'm', EncodeDateTime(2027, 11, 15, 23, 59, 59, 999), EncodeDateTime(2028, 3, 16, 23, 59, 59)},
      // 31 January + 1 month has no 31 February: the month's last day, then 30 days.
      {1, 'm', EncodeDateTime(2027, 1, 31, 12), EncodeDateTime(2027, 3, 30, 12)},
      {1, 'm', EncodeDateTime(2028, 1, 31, 12), EncodeDateTime(2028, 3, 30, 12)},
      // 29 February + 1 year falls on 28 February.
      {1, 'y', EncodeDateTime(2028, 2, 29, 6), EncodeDateTime(2029, 3, 30, 6)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + c.unit);
    // Results go through ExpectSameTime, so each case is compared down to the millisecond. For
    // example, 15 November plus 3 months is 15 February 2028, and 30 more days in that leap
    // February reach 16 March.
    ExpectSameTime(TKelvaraMasterServer::CalcExpiryDate(c.count, c.unit, c.now), c.expected);
  }
}

TEST(CalcExpiryDate, UnknownUnitAndUnrepresentableDatesFail) {
  TDateTime now = EncodeDateTime(2027, 3, 1, 12);
  // 'D' is refused although a stored "2W" is read as 'w' (see the settings test below), so
  // CalcExpiryDate itself only takes lower-case units. Two billion years has no representable
  // date.
  for (auto [count, unit] : {std::pair{1, 'x'}, std::pair{1, 'D'}, std::pair{2000000000, 'y'}}) {
    try {
      TKelvaraMasterServer::CalcExpiryDate(count, unit, now);
      ADD_FAILURE() << "no exception for " << count << unit;
    } catch (const EKelvaraClientServerException& e) {
      // These failures are non-fatal with code 1, whereas a bad retention text from
      // ParseRetentionPeriod is fatal.
      EXPECT_EQ(e.Code(), 1);
      EXPECT_FALSE(e.Fatal());
      EXPECT_STREQ(e.what(), "CalcExpiryDate() failed");
    }
  }
}

TEST(MasterServerSettings, RetentionPeriodParsing) {
  int32_t count = 0;
  char unit = 0;
  TKelvaraMasterServer::ParseRetentionPeriod("30d", count, unit);
  EXPECT_EQ(count, 30);
  EXPECT_EQ(unit, 'd');
  TKelvaraMasterServer::ParseRetentionPeriod("12m", count, unit);
  EXPECT_EQ(count, 12);
  EXPECT_EQ(unit, 'm');
  // Each bad case is refused for its own reason: an empty text, no count, a leading letter, a
  // fraction, a leading blank, and a count above the int32 maximum of 2147483647.
  for (const char* bad : {"", "d", "x2w", "2.5w", " 2w", "99999999999d"}) {
    try {
      TKelvaraMasterServer::ParseRetentionPeriod(bad, count, unit);
      ADD_FAILURE() << "accepted \"" << bad << "\"";
    } catch (const EKelvaraClientServerException& e) {
      EXPECT_EQ(e.Code(), 1);
      EXPECT_TRUE(e.Fatal());
      EXPECT_STREQ(e.what(), "Unknown Retention Period Format");
    }
  }
}

// The listener's settings as stored: empty keeps the default, a value is taken only when it is
// an address or a port, and anything else names the setting and its value.
TEST(MasterServerSettings, ListenerAddressAndPortAreTakenOnlyWhenTheyAreWhatTheySay) {
  struct Good {
    const char* localip;
    const char* localport;
    const char* address;
    uint16_t port;
  };
  // The good cases show blanks trimmed from both settings, a leading '+' accepted on the port, and
  // an empty or blank value giving no bind address and port 17017.
  for (const Good& c : {Good{"", "", "", 17017}, Good{"  ", " ", "", 17017},
                        Good{"127.0.0.1", "17386", "127.0.0.1", 17386},
                        Good{" 192.168.1.5 ", " 1 ", "192.168.1.5", 1},
                        Good{"0.0.0.0", "+65535", "0.0.0.0", 65535}}) {
    SCOPED_TRACE(std::string(c.localip) + " / " + c.localport);
    const auto at = TKelvaraListenerSettings::FromSettings(c.localip, c.localport);
    EXPECT_EQ(at.BindAddress, c.address);
    EXPECT_EQ(at.Port, c.port);
  }
  const std::string notPort = "\" is not a port number (1 to 65535).";
  const std::string notAddress = "\" is not an IPv4 address of four numbers separated by dots.";
  struct Bad {
    const char* localip;
    const char* localport;
    std::string message;
  };
  for (const Bad& c : {
           // The message quotes the stored value untrimmed, as with " 17386x" below, while a value
           // such as " 1 " that parses after trimming is accepted.
           Bad{"", "abc", "The setting localport \"abc" + notPort},
           Bad{"", " 17386x", "The setting localport \" 17386x" + notPort},
           Bad{"", "17386.0", "The setting localport \"17386.0" + notPort},
           Bad{"", "0", "The setting localport \"0" + notPort},
           Bad{"", "70000", "The setting localport \"70000" + notPort},
           Bad{"", "-5", "The setting localport \"-5" + notPort},
           Bad{"", "99999999999", "The setting localport \"99999999999" + notPort},
           Bad{"127.0.0.l", "", "The setting localip \"127.0.0.l" + notAddress},
           Bad{"localhost", "17386", "The setting localip \"localhost" + notAddress},
           Bad{"10.1", "", "The setting localip \"10.1" + notAddress},
           Bad{"256.1.1.1", "", "The setting localip \"256.1.1.1" + notAddress},
           Bad{"::1", "", "The setting localip \"::1" + notAddress},
       }) {
    SCOPED_TRACE(std::string(c.localip) + " / " + c.localport);
    try {
      TKelvaraListenerSettings::FromSettings(c.localip, c.localport);
      ADD_FAILURE() << "accepted";
    } catch (const EKelvaraException& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST(MasterServerSettings, StartAndReloadCopyTheStoredSettings) {
  test::PrivateSharedMemory shm;
  test::TempDir dir;
  {
    TKelvaraConfigDatabase db;
    db.Open(dir / "config");
    // The text "2W" is stored in upper case, and the expectations below read it back as count 2
    // with unit 'w'.
    db.SetGlobal("retentionperiod", "2W");
    db.SetBandwidthLimit("2 Mbps");
    db.SetEncryption(true);
    db.SetAllowClientAccounts(false);
    db.SetDefaultAccountType(3);
    db.SetGlobal("storageauthuser", "backup");
    db.SetStorageFolder((dir / "elsewhere").string());
    TKelvaraIPFilters filters;
    auto f = std::make_unique<TKelvaraIPFilter>();
    f->StartRange = "192.168.1.10";
    f->EndRange = "192.168.1.20";
    filters.Add(std::move(f));
    db.SaveIPFilters(filters);
  }
  TKelvaraMasterServer server;
  // Start opens the configuration under "config" in the given folder; that is where events.db3
  // appears.
  server.Start(dir.path());
  EXPECT_TRUE(std::filesystem::exists(dir / "config" / "events.db3"));
  // The storage folder from the settings is kept with a trailing separator, and Start creates it
  // when it is missing.
  EXPECT_EQ(server.StorageFolder(), dir / "elsewhere" / "");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "elsewhere"));
  EXPECT_EQ(server.RetentionCount(), 2);
  EXPECT_EQ(server.RetentionUnit(), 'w');
  TKelvaraServerSettings s = server.Settings();
  // "2 Mbps" is read as 2 × 1024 × 1024 = 2097152.
  EXPECT_EQ(s.BandwidthLimit, 2097152u);
  EXPECT_TRUE(s.Encryption);
  EXPECT_FALSE(s.AllowClientAccounts);
  EXPECT_EQ(s.DefaultAccountType, 3);
  EXPECT_EQ(s.StorageAuthUser, "backup");
  {
    // The filter list is read while the settings lock is held, so a reload on another thread
    // cannot replace it during the read.
    auto lock = server.LockSettings();
    ASSERT_EQ(server.IPFilters().Count(), 1);
    EXPECT_EQ(server.IPFilters().GetItem(0)->EndRange, "192.168.1.20");
  }

  // A reload takes new values; retention and storage folder wait for the next start.
  server.ConfigDatabase().SetBandwidthLimit("2 kbit");
  server.ConfigDatabase().SetGlobal("retentionperiod", "1y");
  server.ConfigDatabase().SaveIPFilters(TKelvaraIPFilters());
  // The reload takes the new bandwidth limit and the now empty filter list, but keeps the
  // retention unit 'w' that Start read.
  server.ReloadSettings();
  EXPECT_EQ(server.Settings().BandwidthLimit, 0u);
  EXPECT_EQ(server.RetentionUnit(), 'w');
  EXPECT_EQ(server.IPFilters().Count(), 0);
}

TEST(MasterServerSettings, UnreadableRetentionPeriodFailsTheStart) {
  test::PrivateSharedMemory shm;
  test::TempDir dir;
  {
    TKelvaraConfigDatabase db;
    db.Open(dir / "config");
    db.SetGlobal("retentionperiod", "two weeks");
  }
  TKelvaraMasterServer server;
  bool online = false;
  server.OnOnline = [&] { online = true; };
  // A retention text that cannot be parsed makes Start throw before OnOnline fires.
  EXPECT_THROW(server.Start(dir.path()), EKelvaraClientServerException);
  EXPECT_FALSE(online);
}

TEST(MasterServer, PublishesVersionAndClientCountInSharedMemory) {
  test::PrivateSharedMemory shm;
  TKelvaraMasterServer server;
  // The version and a client count of zero are in the shared block straight after construction,
  // before any Start.
  EXPECT_NE(server.ServerVersion(), 0u);
  EXPECT_EQ(server.ServerVersion(), TKelvaraMasterServer::ReadServerVersion());
  {
    IPCLockGuard lock;
    TKelvaraIPCData d = ReadIPCData(IPCData());
    EXPECT_EQ(d.ServerVersion, server.ServerVersion());
    EXPECT_EQ(d.ClientCount, 0u);
  }
  {
    // Each AddClient raises the shared count at once, with no pumping; two sessions are below the
    // threshold that MoreThanFourClients reports.
    FakeSession a(server), b(server);
    EXPECT_EQ(SharedClientCount(), 2u);
    EXPECT_EQ(server.ClientCount(), 2);
    EXPECT_FALSE(server.MoreThanFourClients());
    a.AbortSession();
    b.AbortSession();
    // The sessions' threads fire their disconnects through the main thread, so the count only
    // reaches zero while this thread pumps.
    ASSERT_TRUE(PumpUntil(server, [&] { return server.ClientCount() == 0; }));
  }
  EXPECT_EQ(SharedClientCount(), 0u);
}

TEST(MasterServer, StopEndsEverySessionAndThreadBeforeItCountsAsStopped) {
  test::PrivateSharedMemory shm;
  test::TempDir dir;
  std::atomic<int> running{0};
  std::vector<std::string> events;
  TKelvaraMasterServer server;
  for (auto slot : {TKelvaraServerThreadSlot::Statistics, TKelvaraServerThreadSlot::Purge,
                    TKelvaraServerThreadSlot::Listener})
    server.SetThreadFactory(slot, [&](TKelvaraMasterServer&) {
      return std::make_unique<IdleThread>(&running);
    });
  server.OnOnline = [&] { events.push_back("online"); };
  server.OnOffline = [&] { events.push_back("offline"); };
  server.OnClientDisconnect = [&](TKelvaraMasterServerClient& c) {
    events.push_back("disconnect " + c.UserName());
  };

  // Without a storage setting the folder is "storage" under the given folder, created by Start and
  // kept with a trailing separator.
  server.Start(dir.path());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "storage"));
  EXPECT_EQ(server.StorageFolder(), dir / "storage" / "");
  ASSERT_TRUE(PumpUntil(server, [&] { return running == 3; }));
  EXPECT_FALSE(server.AllThreadsStopped());
  {
    FakeSession session(server);
    // The session ends only when it is aborted, so ClientCount reaching zero below shows that Stop
    // aborted it.
    server.Stop();
    server.Stop();  // a second request while stopping does nothing
    ASSERT_TRUE(PumpUntil(server, [&] { return server.AllThreadsStopped(); }));
    EXPECT_EQ(running, 0);
    EXPECT_EQ(server.ClientCount(), 0);
    // JoinThreads follows the point where AllThreadsStopped became true, so the join has no
    // running thread to wait for.
    server.JoinThreads();
    // A session that connects while the server stops is ended as well.
    FakeSession late(server);
    ASSERT_TRUE(PumpUntil(server, [&] { return server.ClientCount() == 0; }));
  }
  // The order of "offline" and the two disconnects is not fixed, so only "online" is checked by
  // position and the others are counted.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], "online");
  EXPECT_EQ(std::count(events.begin(), events.end(), "offline"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "disconnect anna"), 2);

  // Once the listener has ended the server can start again.
  events.clear();
  server.Start(dir.path());
  EXPECT_EQ(events, std::vector<std::string>{"online"});
  ASSERT_TRUE(PumpUntil(server, [&] { return running == 3; }));
}  // the destructor stops and joins what still runs

TEST(MasterServer, WithoutAListenerStopGoesOfflineAtOnce) {
  test::PrivateSharedMemory shm;
  test::TempDir dir;
  int offline = 0;
  TKelvaraMasterServer server;
  server.OnOffline = [&] { ++offline; };
  // A Stop before any Start fires no OnOffline.
  server.Stop();
  EXPECT_EQ(offline, 0) << "a server that never went online does not go offline";
  server.Start(dir.path());
  server.Stop();
  // Here OnOffline has fired by the time Stop returns, without any pumping, and the server no
  // longer reports Stopping.
  EXPECT_EQ(offline, 1);
  EXPECT_TRUE(server.AllThreadsStopped());
  EXPECT_FALSE(server.Stopping());
}

// A listener that cannot listen: it ends at once with the reason its thread carries.
class FailingListener : public TKelvaraServerThread {
 protected:
  // The thread ends at once with an exception whose text reaches OnListenerFailed unchanged.
  void Execute() override { throw std::runtime_error("port 17017 taken"); }
};

TEST(MasterServer, AListenerThatEndsOnItsOwnReportsItsFailureBeforeGoingOffline) {
  test::PrivateSharedMemory shm;
  test::TempDir dir;
  std::atomic<int> running{0};
  std::vector<std::string> events;
  TKelvaraMasterServer server;
  server.SetThreadFactory(TKelvaraServerThreadSlot::Purge, [&](TKelvaraMasterServer&) {
    return std::make_unique<IdleThread>(&running);
  });
  server.SetThreadFactory(TKelvaraServerThreadSlot::Listener, [](TKelvaraMasterServer&) {
    return std::make_unique<FailingListener>();
  });
  server.OnOnline = [&] { events.push_back("online"); };
  server.OnOffline = [&] { events.push_back("offline"); };
  server.OnListenerFailed = [&](const std::string& reason) {
    events.push_back("failed: " + reason);
  };
  server.Start(dir.path());
  ASSERT_TRUE(PumpUntil(server, [&] { return events.size() == 3; }));
  // The failure is reported before "offline", so a handler for OnListenerFailed runs while the
  // server still counts as online.
  EXPECT_EQ(events, (std::vector<std::string>{"online", "failed: port 17017 taken", "offline"}));
  // The owner ends the service: the other threads stop as in any stop.
  server.Stop();
  ASSERT_TRUE(PumpUntil(server, [&] { return server.AllThreadsStopped(); }));
  EXPECT_EQ(running, 0);
  EXPECT_EQ(events.size(), 3u);
}

TEST(MasterServer, AListenerEndedByStopIsNoFailure) {
  test::PrivateSharedMemory shm;
  test::TempDir dir;
  std::atomic<int> running{0};
  int failures = 0;
  TKelvaraMasterServer server;
  server.SetThreadFactory(TKelvaraServerThreadSlot::Listener, [&](TKelvaraMasterServer&) {
    return std::make_unique<IdleThread>(&running);
  });
  server.OnListenerFailed = [&](const std::string&) { ++failures; };
  server.Start(dir.path());
  server.Stop();
  ASSERT_TRUE(PumpUntil(server, [&] { return server.AllThreadsStopped(); }));
  // A listener ended by Stop is a normal end, so OnListenerFailed never fires.
  EXPECT_EQ(failures, 0);
}

TEST(MasterServer, AFactoryThatRefusesFailsTheStartBeforeAnyThreadRuns) {
  test::PrivateSharedMemory shm;
  test::TempDir dir;
  std::atomic<int> made{0}, running{0};
  bool online = false;
  TKelvaraMasterServer server;
  for (auto slot : {TKelvaraServerThreadSlot::Statistics, TKelvaraServerThreadSlot::Purge,
                    TKelvaraServerThreadSlot::ChunkCleanup, TKelvaraServerThreadSlot::Reporting})
    server.SetThreadFactory(slot, [&](TKelvaraMasterServer&) {
      ++made;
      return std::make_unique<IdleThread>(&running);
    });
  server.SetThreadFactory(TKelvaraServerThreadSlot::Listener,
                          [](TKelvaraMasterServer&) -> std::unique_ptr<TKelvaraServerThread> {
                            throw EKelvaraException(1, "no port");
                          });
  server.OnOnline = [&] { online = true; };
  EXPECT_THROW(server.Start(dir.path()), EKelvaraException);
  // All four other factories were called before the listener factory threw, yet running stays 0,
  // so Start had made the threads without running any of them.
  EXPECT_EQ(made, 4);
  EXPECT_FALSE(online);
  // Nothing was started: no reference is set, so nothing can still be on its way to run.
  EXPECT_TRUE(server.AllThreadsStopped());
  EXPECT_EQ(running, 0);
}

TEST(MasterServer, SynchronizeRunsOnTheMainThreadAndCarriesExceptionsBack) {
  test::PrivateSharedMemory shm;
  TKelvaraMasterServer server;
  std::thread::id ranOn;
  std::atomic<bool> done{false};
  std::string error;
  std::thread worker([&] {
    // Synchronize blocks the worker until the main thread runs the callback inside
    // ProcessSynchronized.
    server.Synchronize([&] { ranOn = std::this_thread::get_id(); });
    try {
      // The exception thrown in the callback on the main thread is thrown again from Synchronize
      // on the worker.
      server.Synchronize([] { throw EKelvaraException(1, "handler failed"); });
    } catch (const EKelvaraException& e) {
      error = e.what();
    }
    done = true;
  });
  ASSERT_TRUE(PumpUntil(server, [&] { return done.load(); }));
  worker.join();
  // ranOn is read only after join, so the value written on the main thread is read without a race.
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_EQ(error, "handler failed");
}
