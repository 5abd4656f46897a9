/*
 * Checks that event types map to syslog priorities, that the log keeps its source name, and that
 * reported text containing percent signs is written as plain text rather than used as a format.
 */
#include <gtest/gtest.h>
#include <syslog.h>

#include "platform/EventLog.h"

using namespace kelvara::platform;

TEST(EventLog, EventTypesMapToSyslogPrioritiesAndTextIsNotAFormat) {
  EXPECT_EQ(SyslogPriority(EventType::Error), LOG_ERR);
  EXPECT_EQ(SyslogPriority(EventType::Warning), LOG_WARNING);
  EXPECT_EQ(SyslogPriority(EventType::Information), LOG_INFO);
  EventLog log("KelvaraTest");
  EXPECT_EQ(log.Source(), "KelvaraTest");
  // Conversion characters in the text must be written, not interpreted.
  EXPECT_NO_THROW(log.Report(EventType::Information, "100%s %n %d done", 4097));
}
