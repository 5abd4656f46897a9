// The Qt poster: calls posted from any thread run on the GUI thread, in order, never inline;
// the engine's wait-for-the-main-thread works through it; a throwing call is shown, not lost.
#include <QCoreApplication>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "client/app/QtMainThreadPoster.h"
#include "support/qt/GuiTestSupport.h"
#include "support/qt/MessageBoxHelper.h"

namespace kelvara {
namespace {

// The order vector is touched only on the GUI thread, so it needs no lock; wrongThread is atomic
// because only that check could run elsewhere.
TEST(QtMainThreadPoster, CallsFromAnotherThreadRunOnTheGuiThreadInOrder) {
  test::EnsureApplication();
  TQtMainThreadPoster poster;
  std::vector<int> order;
  std::atomic<bool> wrongThread{false};
  // The GUI thread is captured before the worker starts, for the comparison inside each call.
  QThread* gui = QThread::currentThread();
  std::thread worker([&] {
    for (int i = 0; i < 200; ++i) {
      poster.Post([&, i] {
        if (QThread::currentThread() != gui) wrongThread = true;
        order.push_back(i);
      });
    }
  });
  // After the join all 200 calls are queued; qWaitFor then processes events until each has run.
  worker.join();
  ASSERT_TRUE(QTest::qWaitFor([&] { return order.size() == 200; }, 20000));
  EXPECT_FALSE(wrongThread);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
}

TEST(QtMainThreadPoster, APostFromTheGuiThreadRunsOnlyFromTheEventLoop) {
  test::EnsureApplication();
  TQtMainThreadPoster poster;
  bool ran = false;
  poster.Post([&] { ran = true; });
  // Right after Post on the GUI thread nothing has run yet; only processEvents runs the call.
  EXPECT_FALSE(ran);
  QCoreApplication::processEvents();
  EXPECT_TRUE(ran);
}

TEST(QtMainThreadPoster, ASessionThreadWaitsForItsEventAndGetsTheHandlersException) {
  test::EnsureApplication();
  TQtMainThreadPoster poster;
  auto life = std::make_shared<TKelvaraComponentLife>();
  std::atomic<int> handled{0};
  std::atomic<bool> finished{false}, sawException{false};
  std::thread session([&] {
    // The session thread blocks until the GUI thread runs the call, so the main thread must keep
    // processing events.
    RunOnMainThreadAndWait(poster, life, [&] { ++handled; });
    try {
      RunOnMainThreadAndWait(poster, life, [] { throw std::runtime_error("handler failed"); });
    } catch (const std::runtime_error&) {
      sawException = true;
    }
    finished = true;
  });
  // qWaitFor pumps the events the blocked session thread needs; joining before this would
  // deadlock.
  ASSERT_TRUE(QTest::qWaitFor([&] { return finished.load(); }, 20000));
  // By now finished is set, so the join does not block the event loop.
  session.join();
  EXPECT_EQ(handled, 1);
  EXPECT_TRUE(sawException);
}

TEST(QtMainThreadPoster, AThrowingCallIsShownInAnErrorBox) {
  test::EnsureApplication();
  TQtMainThreadPoster poster;
  test::TMessageBoxAnswerer answerer({"OK"});
  poster.Post([] { throw std::runtime_error("Lost the connection."); });
  ASSERT_TRUE(answerer.WaitForBoxes(1));
  // The box text is the exception's what() message.
  EXPECT_EQ(answerer.Last().Text, "Lost the connection.");
}

}  // namespace
}  // namespace kelvara
