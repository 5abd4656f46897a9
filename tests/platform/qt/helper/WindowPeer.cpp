// The other program of the window-message tests: claims the class given as its argument,
// listens, prints "ready" and answers the messages of WindowPeerMessages.h.
#include <QCoreApplication>
#include <QTimer>

#include <unistd.h>

#include <cstdio>

#include "platform/qt/WindowMessages.h"
#include "platform/qt/WindowPeerMessages.h"

using namespace kelvara::platform;
using namespace kelvara::test;

// Exit code 2 means a missing argument or a class already claimed, and 3 means Listen failed. Any
// first line other than "ready" fails the test's Peer.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc < 2 || !ClaimWindowClass(argv[1])) {
    std::printf("claim failed\n");
    return 2;
  }
  int64_t handled = 0;
  LPARAM lastRecord = 0;
  TMessageWindow window([&](UINT msg, WPARAM wParam, LPARAM lParam) -> LRESULT {
    // handled is counted before the switch, so it includes the current message; kMsgHandled
    // answers handled - 1 to leave itself out.
    ++handled;
    switch (msg) {
      case kMsgEcho:
        return wParam + lParam;
      case kMsgCallBack:
        // The nested send runs while this handler is still active, so the test's handler runs
        // inside the test's own pending send.
        return SendMessage(static_cast<HWND>(wParam), kMsgNested, 0, lParam) + 1;
      case kMsgPostAndSend:
        PostMessage(static_cast<HWND>(wParam), kMsgPosted, 0, lParam);
        return SendMessage(static_cast<HWND>(wParam), kMsgNested, 0, lParam);
      case kMsgRecord:
        lastRecord = lParam;
        return 0;
      case kMsgLastRecord:
        return lastRecord;
      case kMsgHandled:
        return handled - 1;
      // _exit ends the process without answering, and the sender then gets 0.
      case kMsgDie:
        ::_exit(7);
      case kMsgQuit:
        // The quit is queued for the event loop, so the handler can still return 1 before the loop
        // ends.
        QTimer::singleShot(0, &app, &QCoreApplication::quit);
        return 1;
      default:
        return 0;
    }
  });
  if (!window.Listen()) {
    std::printf("listen failed\n");
    return 3;
  }
  std::printf("ready\n");
  // stdout is a pipe here and so fully buffered; without the flush the Peer would not see "ready".
  std::fflush(stdout);
  return app.exec();
}
