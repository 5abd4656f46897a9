// Stands in for the Windows event log: a program's event source writes to syslog under the
// source's name (facility daemon). Messages go out as data, never as a format string.
// One EventLog per process at a time (syslog's ident is process-wide); Report may be called
// from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvara::platform {

enum class EventType { Error, Warning, Information };

// The syslog priority an event type is written with.
int SyslogPriority(EventType type);

class EventLog {
 public:
  explicit EventLog(std::string source);
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // Writes one entry. A non-zero event id (the Windows message number) is put in front of the
  // text as "[event <id>] ", since syslog has no field for it.
  void Report(EventType type, std::string_view message, uint32_t eventId = 0);

  const std::string& Source() const { return source_; }

 private:
  std::string source_;  // syslog keeps a pointer to the ident, so it lives here
};

}  // namespace kelvara::platform
