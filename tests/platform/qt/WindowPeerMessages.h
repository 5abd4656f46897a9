// The messages that the window-message tests exchange with their peer program.
#pragma once

#include <cstdint>

namespace kelvara::test {

enum : uint32_t {
  kMsgEcho = 0x401,        // answers wParam + lParam
  kMsgCallBack = 0x402,    // sends kMsgNested (0, lParam) to window wParam, answers its result + 1
  kMsgNested = 0x403,      // the test's own message inside a send
  kMsgPostAndSend = 0x404, // posts kMsgPosted (0, lParam) to window wParam, then sends kMsgNested
  kMsgPosted = 0x405,      // the test's own posted message
  kMsgRecord = 0x406,      // posted to the peer: remembers lParam
  kMsgLastRecord = 0x407,  // answers the last remembered lParam
  kMsgHandled = 0x408,     // answers how many messages the peer handled before this one
  kMsgDie = 0x409,         // the peer ends at once, inside the handler
  kMsgQuit = 0x40A,        // answers 1, then the peer ends normally
};

}  // namespace kelvara::test
