/*
 * Sends program events to syslog under the source's name, with each EventType mapped to a syslog
 * priority and an optional event id put in front of the text.
 */
#include "platform/EventLog.h"

#include <syslog.h>

namespace kelvara::platform {

int SyslogPriority(EventType type) {
  switch (type) {
    case EventType::Error: return LOG_ERR;
    case EventType::Warning: return LOG_WARNING;
    case EventType::Information: return LOG_INFO;
  }
  // Reached only for a value outside the three enumerators, which is written at LOG_NOTICE.
  return LOG_NOTICE;
}

EventLog::EventLog(std::string source) : source_(std::move(source)) {
  openlog(source_.c_str(), LOG_PID | LOG_NDELAY, LOG_DAEMON);
}

EventLog::~EventLog() { closelog(); }

void EventLog::Report(EventType type, std::string_view message, uint32_t eventId) {
  std::string text;
  if (eventId != 0) text = "[event " + std::to_string(eventId) + "] ";
  text.append(message);
  // Passing the text through "%s" keeps any '%' in a message literal.
  syslog(LOG_DAEMON | SyslogPriority(type), "%s", text.c_str());
}

}  // namespace kelvara::platform
