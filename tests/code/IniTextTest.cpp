// The one INI reader and line writer that the installer options and the job hand-off share.
#include <gtest/gtest.h>

#include "code/IniText.h"

using namespace kelvara;

// The text opens with a UTF-8 byte order mark and a comment line, and the key also appears under
// another section first, so the expected value shows that only the named section counts. That
// section's header matches despite its case and inner blanks, the key matches in lower case, and
// blanks and quotes around the value are stripped.
TEST(IniText, ValuesAreFoundInAnyCaseWithBlanksAndQuotesRemoved) {
  const std::string ini =
      "\xEF\xBB\xBF; written by the installer\r\n"
      "[General]\r\nStorageFolder=/not/this\r\n"
      "[ config ]\r\n  storagefolder =  \"/srv/kelvara backup\"  \r\n";
  EXPECT_EQ(ReadIniValue(ini, "Config", "StorageFolder"), "/srv/kelvara backup");
  EXPECT_EQ(ReadIniValue(ini, "Config", "Missing"), "");
  EXPECT_FALSE(HasIniValue(ini, "Config", "Missing"));
  // Only the first equals sign splits the key from the value, so "/a=b" comes back whole.
  EXPECT_EQ(ReadIniValue("[Config]\nStorageFolder=/a=b\n", "Config", "StorageFolder"), "/a=b");
}

TEST(IniText, BooleansAreWholeNumbersWithTheDefaultForAnythingElse) {
  // Each case gives the line written under [Settings], the default passed in, and the expected
  // result. Nonzero whole numbers read true (-1 as well), zero reads false ("00" as well), and an
  // empty value, "yes" or a missing key give back the default.
  struct Case {
    const char* line;
    bool defaultValue;
    bool expected;
  } cases[] = {
      {"Shutdown=1", false, true},  {"Shutdown=0", true, false},   {"Shutdown=-1", false, true},
      {"Shutdown=00", true, false}, {"Shutdown=", true, true},     {"Shutdown=yes", false, false},
      {"Other=1", false, false},    {"Shutdown=1x", true, true},
  };
  for (const Case& c : cases) {
    std::string ini = std::string("[Settings]\r\n") + c.line + "\r\n";
    EXPECT_EQ(ReadIniBool(ini, "Settings", "Shutdown", c.defaultValue), c.expected) << c.line;
  }
  EXPECT_STREQ(IniBool(true), "1");
  EXPECT_STREQ(IniBool(false), "0");
}

TEST(IniText, WrittenLinesReadBackExactlyAndLineBreaksAreRefused) {
  // These values would be altered by the stripping a plain line gets (outer blanks, quotes), or
  // they are empty or hold an equals sign or a tab. Each must read back unchanged from what
  // AppendIniLine wrote.
  const char* values[] = {"/home/a/x.kvbjob", " leading", "trailing ", "\"quoted\"", "'q'", "", "a=b",
                          "\"", "tab\t"};
  for (const char* v : values) {
    std::string ini = "[Settings]\r\n";
    ASSERT_TRUE(AppendIniLine(ini, "Jobfile", v)) << v;
    EXPECT_EQ(ReadIniValue(ini, "Settings", "Jobfile"), v) << ini;
  }
  std::string ini = "[Settings]\r\n";
  // A newline, carriage return or NUL could start a second line, here one that sets Shutdown=1.
  // Each is refused, and the final check shows a refused call leaves the text as it was.
  EXPECT_FALSE(AppendIniLine(ini, "Jobfile", "/a\nShutdown=1"));
  EXPECT_FALSE(AppendIniLine(ini, "Jobfile", "/a\r"));
  // The explicit length 4 keeps the embedded NUL, which the C-string constructor would stop at.
  EXPECT_FALSE(AppendIniLine(ini, "Jobfile", std::string("/a\0b", 4)));
  EXPECT_EQ(ini, "[Settings]\r\n");
}
