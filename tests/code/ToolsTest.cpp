// General tools: size and rate texts, file lookups, paths, folder creation, private temporary
// files, tokenizers and the wildcard matcher.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "code/KelvaraErrors.h"
#include "code/Tools.h"
#include "support/TestSupport.h"

using namespace kelvara;

namespace {

// Points TMPDIR at a private test folder for the lifetime of the object.
class ScopedTmpDir {
 public:
  // Records whether TMPDIR was set and copies its old value before overwriting it, so the
  // destructor can put back exactly the earlier state, including the variable being absent.
  explicit ScopedTmpDir(const std::string& dir) {
    const char* old = std::getenv("TMPDIR");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TMPDIR", dir.c_str(), 1);
  }
  // A TMPDIR that was unset before is removed again rather than set to an empty string, so later
  // tests see the environment they started with.
  ~ScopedTmpDir() {
    if (had_) setenv("TMPDIR", old_.c_str(), 1);
    else unsetenv("TMPDIR");
  }

 private:
  // had_ tells an unset TMPDIR apart from one set to an empty value, which old_ alone could not.
  bool had_ = false;
  std::string old_;
};

// "~", six upper-case hexadecimal digits, then the extension.
bool IsTempName(const std::string& name, const std::string& extension) {
  // The length must be exactly one tilde plus six digits plus the extension; for ".tmp" that is 7
  // + 4 = 11 characters, as in "~0A1B2C.tmp".
  if (name.size() != 7 + extension.size() || name[0] != '~') return false;
  // Only upper-case hexadecimal digits pass; a lower-case "a" is not found in the digit string and
  // rejects the name.
  for (size_t i = 1; i < 7; ++i)
    if (std::string("0123456789ABCDEF").find(name[i]) == std::string::npos) return false;
  // Everything from offset 7 to the end must equal the extension exactly, so a longer or different
  // suffix fails.
  return name.compare(7, std::string::npos, extension) == 0;
}

}  // namespace

TEST(SizeTexts, ExamplesAndUnitBoundaries) {
  struct Case {
    int64_t size;
    const char *longText, *plain, *shortText;
  };
  // The rows sit on the unit boundaries. 1023 still reads in bytes and 1024 is the first KB.
  // 1048575 / 1024 = 1023.999…, which the two-decimal forms round to "1,024.00 KB" while the short
  // form truncates to "1023 KB". The short form keeps two decimals only from MB upward, and -1
  // reads "Unknown" in every form.
  const Case cases[] = {
      {-1, "Unknown", "Unknown", "Unknown"},
      {0, "0 Bytes", "0 Bytes", "0 Bytes"},
      {1023, "1023 Bytes", "1023 Bytes", "1023 Bytes"},
      {1024, "1.00 KB (1,024 Bytes)", "1.00 KB", "1 KB"},
      {1536, "1.50 KB (1,536 Bytes)", "1.50 KB", "1 KB"},
      {1048575, "1,024.00 KB (1,048,575 Bytes)", "1,024.00 KB", "1023 KB"},
      {1048576, "1.00 MB (1,048,576 Bytes)", "1.00 MB", "1.00 MB"},
      {1073741824, "1.00 GB (1,073,741,824 Bytes)", "1.00 GB", "1.00 GB"},
      {2147483648000LL, "2,000.00 GB (2,147,483,648,000 Bytes)", "2,000.00 GB", "2,000.00 GB"},
  };
  // Streaming c.size into each expectation names the failing row in the output.
  for (const Case& c : cases) {
    EXPECT_EQ(FormatByteSizeLong(c.size), c.longText) << c.size;
    EXPECT_EQ(FormatByteSize(c.size), c.plain) << c.size;
    EXPECT_EQ(FormatByteSizeShort(c.size), c.shortText) << c.size;
  }
}

TEST(SizeTexts, KiloBytesRoundUpSmallSizesOnly) {
  EXPECT_EQ(FormatKiloBytes(0), "0 KB");
  // Any positive size below 2048 reads "1 KB", so 5 and 2047 both give 1 KB and 2048 gives 2 KB.
  // Every negative size except -1 also reads "1 KB"; only -1 is "Unknown".
  EXPECT_EQ(FormatKiloBytes(5), "1 KB");
  EXPECT_EQ(FormatKiloBytes(2047), "1 KB");
  EXPECT_EQ(FormatKiloBytes(2048), "2 KB");
  EXPECT_EQ(FormatKiloBytes(-5), "1 KB");
  EXPECT_EQ(FormatKiloBytes(-1), "Unknown");
}

TEST(SizeTexts, TransferRateDivisorsAndWidths) {
  // The unit switch happens at 1000 while the divisor is 1024. For example, 1000 / 1024 ≈ 0.98
  // shows "1.0 KB/s", 999999 / 1024 ≈ 976.6 shows "977", and 2000000 / 1048576 ≈ 1.91 shows "1.9
  // MB/s". Whole numbers are right-aligned to three places, as in "  5" and " 20".
  EXPECT_EQ(FormatTransferRate(999), "999 B/s");
  EXPECT_EQ(FormatTransferRate(5), "  5 B/s");
  EXPECT_EQ(FormatTransferRate(1000), "1.0 KB/s");
  EXPECT_EQ(FormatTransferRate(20480), " 20 KB/s");
  EXPECT_EQ(FormatTransferRate(999999), "977 KB/s");
  EXPECT_EQ(FormatTransferRate(2000000), "1.9 MB/s");
  EXPECT_EQ(FormatTransferRate(20971520), " 20 MB/s");
  EXPECT_EQ(FormatTransferRate(-1), "Unknown");
}

TEST(SizeTexts, IgnoreTheProcessNumberLocale) {
  // A German number locale writes "1,50"; the size texts must still read "1.50" and "1,536".
  // Build the locale privately when the system has none installed.
  test::TempDir locales;
  // The locale name is copied into a std::string because the pointer that setlocale returns may be
  // overwritten by the next setlocale call.
  std::string saved = std::setlocale(LC_NUMERIC, nullptr);
  bool switched = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
  if (!switched) {
    // localedef compiles the German locale into the private folder, and its output is discarded.
    std::string cmd = "localedef -i de_DE -f UTF-8 '" + (locales / "de_DE.UTF-8").string() +
                      "' >/dev/null 2>&1";
    // system returns a negative value only when no shell could run. If localedef itself fails, the
    // retried setlocale also fails and switched stays false.
    if (std::system(cmd.c_str()) >= 0) {
      setenv("LOCPATH", locales.path().c_str(), 1);
      switched = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
    }
  }
  // The probe formats a number with printf under the locale that is active at that moment. It is
  // taken before the restore, so the later assertion proves the size and rate texts were made
  // while the decimal comma was in force.
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.2f", 1.5);
  std::string longText = FormatByteSizeLong(1536);
  std::string rate = FormatTransferRate(1000);
  // The locale and LOCPATH are restored before any skip or assertion, so a failed check cannot
  // leave the German number format active for the tests that follow.
  std::setlocale(LC_NUMERIC, saved.c_str());
  unsetenv("LOCPATH");
  if (!switched) GTEST_SKIP() << "no locale with a decimal comma available";
  ASSERT_STREQ(probe, "1,50") << "the locale switch took effect";
  EXPECT_EQ(longText, "1.50 KB (1,536 Bytes)");
  EXPECT_EQ(rate, "1.0 KB/s");
}

TEST(StrToInt, AcceptsSignAndDigitsOnly) {
  EXPECT_EQ(StrToInt("+5"), 5);
  // INT32_MIN is accepted exactly, while 2147483648, one past INT32_MAX, must throw, as must
  // blanks, hex, exponents, a lone sign and a doubled sign.
  EXPECT_EQ(StrToInt("-2147483648"), INT32_MIN);
  EXPECT_EQ(StrToInt64("9223372036854775807"), INT64_MAX);
  for (const char* bad : {"", " 5", "5 ", "2147483648", "0x10", "+-1", "-", "1e3"})
    EXPECT_THROW(StrToInt(bad), EConvertError) << bad;
  try {
    StrToInt("abc");
  } catch (const EConvertError& e) {
    // The message quotes the rejected text in single quotes.
    EXPECT_STREQ(e.what(), "'abc' is not a valid integer value");
  }
}

TEST(FileLookups, SizeDateAndExistence) {
  test::TempDir dir;
  std::string file = (dir / "data.bin").string();
  test::WriteFile(file, "12345");
  // Access and modification times are both set to the same seconds and nanoseconds. The date
  // lookup can then be compared with the exact conversion, including the 0.25 s fraction.
  timespec times[2] = {{1700000000, 250000000}, {1700000000, 250000000}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  std::string missing = (dir / "missing").string();

  EXPECT_EQ(FileSizeByNameA(file), 5);
  EXPECT_EQ(FileSizeByNameW(file), 5);
  // A missing file and a folder both report size 0 instead of throwing.
  EXPECT_EQ(FileSizeByNameA(missing), 0);
  EXPECT_EQ(FileSizeByNameA(dir.path().string()), 0);

  // TDateTime counts days, so a tolerance of 1e-9 days is about 86 microseconds and keeps the
  // sub-second part significant.
  EXPECT_NEAR(FileDateByNameW(file), UnixToDateTime(1700000000, 250000000), 1e-9);
  // 1.0 / 86400 * 5 is five seconds expressed in days.
  EXPECT_NEAR(FileDateByNameA(missing), NowDateTime(), 1.0 / 86400 * 5)
      << "an unreadable file reports the current time";

  EXPECT_TRUE(FileExistsA(file));
  // FileExists is false for a folder. DirectoryExists accepts a trailing slash and rejects a
  // regular file and the empty string.
  EXPECT_FALSE(FileExistsW(dir.path().string()));
  EXPECT_FALSE(FileExistsA(missing));
  EXPECT_TRUE(DirectoryExistsA(dir.path().string()));
  EXPECT_TRUE(DirectoryExistsW(dir.path().string() + "/"));
  EXPECT_FALSE(DirectoryExistsA(file));
  EXPECT_FALSE(DirectoryExistsA(""));

  // The two outputs start with different values, so the later equality holds only if both calls
  // wrote their result.
  uint64_t version = 0, other = 1;
  EXPECT_TRUE(GetFileVersionA(file, version));
  // On Linux, /proc/self/exe is the running test binary, which gives a second file from the same
  // build.
  EXPECT_TRUE(GetFileVersionA("/proc/self/exe", other));
  EXPECT_EQ(version, other) << "every file of the build reports the build's version";
  EXPECT_NE(version, 0u);
  EXPECT_FALSE(GetFileVersionA(missing, version));
}

TEST(PathFunctions, SlashFormsOfTheDriveAndShareRules) {
  EXPECT_EQ(IncludeTrailingBackslashA("/a"), "/a/");
  EXPECT_EQ(IncludeTrailingBackslashA("/a/"), "/a/");
  // The A and W variants differ on empty input: A yields "/" while W leaves "" unchanged.
  EXPECT_EQ(IncludeTrailingBackslashA(""), "/");
  EXPECT_EQ(IncludeTrailingBackslashW(""), "");
  EXPECT_EQ(IncludeTrailingBackslashW("x"), "x/");

  struct Case {
    const char *in, *out;
  };
  // Only a slash after the drive part is removed. "/" and the share root "//server/" keep theirs,
  // while "//server/share/" loses its slash.
  for (const Case& c : {Case{"/", "/"}, Case{"/a/", "/a"}, Case{"/home/ann/", "/home/ann"},
                        Case{"/home/ann", "/home/ann"}, Case{"//server/", "//server/"},
                        Case{"//server/share/", "//server/share"}, Case{"", ""}}) {
    EXPECT_EQ(ExcludeTrailingBackslashA(c.in), c.out) << c.in;
    EXPECT_EQ(ExcludeTrailingBackslashW(c.in), c.out) << c.in;
  }

  // For a double-slash path the drive covers the server and share names, or just the server when
  // no share follows. A local path has an empty drive.
  EXPECT_EQ(ExtractFileDriveW("//srv/share/folder/file"), "//srv/share");
  EXPECT_EQ(ExtractFileDriveW("//srv/share"), "//srv/share");
  EXPECT_EQ(ExtractFileDriveW("//srv"), "//srv");
  EXPECT_EQ(ExtractFileDriveW("/home/ann"), "");

  EXPECT_EQ(ExtractFilePathW("/home/ann/file.txt"), "/home/ann/");
  EXPECT_EQ(ExtractFileNameW("/home/ann/file.txt"), "file.txt");
  EXPECT_EQ(ExtractFilePathW("file.txt"), "");
  EXPECT_EQ(ExtractFileNameW("/home/ann/"), "");

  // LastDelimiterW is 1-based: in "/a.b/c" the last '/' or '.' is the '/' at index 4, reported as
  // 5, and 0 means none. StrScanW is 0-based, stops at the first NUL and finds that terminator
  // itself.
  EXPECT_EQ(LastDelimiterW("/.", "/a.b/c"), 5u);
  EXPECT_EQ(LastDelimiterW("x", "abc"), 0u);
  EXPECT_EQ(StrScanW("abcb", 'b'), 1u);
  EXPECT_EQ(StrScanW("abc", '\0'), 3u) << "the terminator is found";
  EXPECT_EQ(StrScanW(std::string("ab\0c", 4), 'c'), std::string::npos) << "nothing after it";

  // Absolute and relative local paths count as local, while a share path and the empty string do
  // not.
  EXPECT_TRUE(IsLocalPathW("/home"));
  EXPECT_TRUE(IsLocalPathW("relative"));
  EXPECT_FALSE(IsLocalPathW("//server/share"));
  EXPECT_FALSE(IsLocalPathW(""));
}

TEST(ForceDirectories, CreatesEveryMissingLevelAndReportsTheFailingOne) {
  test::TempDir dir;
  // The trailing slash checks that the last level is still created and not taken as a file name.
  std::string deep = (dir / "a/b/c").string() + "/";
  ForceDirectoriesA(deep);
  EXPECT_TRUE(DirectoryExistsA(deep));
  // A second call on a tree that already exists must not throw.
  ForceDirectoriesW(deep);  // existing: nothing to do

  std::string file = (dir / "plain").string();
  test::WriteFile(file, "x");
  // A regular file in the middle of the path blocks creation. The system_error must carry a
  // non-zero errno and name the file's path, which is the level that failed.
  try {
    ForceDirectoriesW(file + "/sub/more");
    FAIL() << "created a folder below a file";
  } catch (const std::system_error& e) {
    EXPECT_NE(e.code().value(), 0);
    EXPECT_NE(std::string(e.what()).find(file), std::string::npos) << e.what();
  }
  EXPECT_FALSE(DirectoryExistsA(file + "/sub"));
  // An empty path throws instead of silently doing nothing.
  EXPECT_THROW(ForceDirectoriesA(""), std::system_error);
}

TEST(TempFileName, CreatesUniqueFileInPrivateFolder) {
  test::TempDir dir;
  // TMPDIR points at the test folder, so the private folder is created inside it and removed along
  // with it.
  ScopedTmpDir tmp(dir.path().string());
  std::string a = GetTempFileNameA();
  std::string b = GetTempFileNameA();
  std::string bat = GetTempFileNameA(".bat");
  EXPECT_NE(a, b);

  // The private folder sits under TMPDIR and is named after the effective uid; for uid 1000 it
  // would be "<tmp>/kelvara-1000/".
  std::string folder = (dir / ("kelvara-" + std::to_string(geteuid()))).string() + "/";
  EXPECT_EQ(PrivateTempFolder(), folder);
  EXPECT_EQ(ExtractFilePathW(a), folder);
  EXPECT_TRUE(IsTempName(ExtractFileNameW(a), ".tmp")) << a;
  EXPECT_TRUE(IsTempName(ExtractFileNameW(bat), ".bat")) << bat;

  struct stat st;
  ASSERT_EQ(lstat(folder.c_str(), &st), 0);
  // The folder must be mode 0700, and the returned file must already exist as an empty regular
  // file with no group or other permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(lstat(a.c_str(), &st), 0) << "the name is returned with its file already made";
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST(TempFileName, ClosesAnOpenFolderAndRefusesALinkInItsPlace) {
  test::TempDir dir;
  ScopedTmpDir tmp(dir.path().string());
  std::string folder = (dir / ("kelvara-" + std::to_string(geteuid()))).string();
  ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
  // The folder is chmod'ed after mkdir because the umask could have reduced the 0777 given to
  // mkdir. The call must then tighten a pre-existing open folder to 0700.
  ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
  GetTempFileNameA();
  struct stat st;
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  test::TempDir elsewhere;
  // The folder is replaced by a symlink to another folder. The call must throw and create nothing
  // in the link's target.
  std::filesystem::remove_all(folder);
  ASSERT_EQ(symlink(elsewhere.path().c_str(), folder.c_str()), 0);
  EXPECT_THROW(GetTempFileNameA(), std::system_error);
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
}

TEST(LoggedOnUser, NameFromThePasswordDatabase) {
  struct passwd* pw = getpwuid(geteuid());
  ASSERT_NE(pw, nullptr);
  // The name must match the password-database entry for the effective uid.
  EXPECT_EQ(GetLoggedOnUserName(), pw->pw_name);
}

namespace {

std::vector<std::string> AllTokens(TTokenizer& t) {
  std::vector<std::string> out;
  // In strict mode the first token is read without asking HasMoreTokens first, so the result
  // always has at least one entry. In normal mode HasMoreTokens is checked before every read.
  if (t.Strict()) {
    out.push_back(t.NextToken());
    while (t.HasMoreTokens()) out.push_back(t.NextToken());
  } else {
    while (t.HasMoreTokens()) out.push_back(t.NextToken());
  }
  return out;
}

using Tokens = std::vector<std::string>;

}  // namespace

// The default separator is a blank. Normal mode treats a run of separators as one and drops
// leading and trailing ones, while strict mode yields an empty token between two adjacent
// separators.
TEST(Tokenizer, NormalModeSkipsRunsStrictModeYieldsEmptyTokens) {
  TTokenizer one("a b");
  EXPECT_EQ(AllTokens(one), (Tokens{"a", "b"}));
  TTokenizer two("a  b");
  EXPECT_EQ(AllTokens(two), (Tokens{"a", "b"}));
  TTokenizer strict("a  b");
  strict.SetStrict(true);
  EXPECT_EQ(AllTokens(strict), (Tokens{"a", "", "b"}));
  TTokenizer padded("  lead trail  ");
  EXPECT_EQ(AllTokens(padded), (Tokens{"lead", "trail"}));
  // An empty tokenizer reports no tokens, and NextToken then returns "" instead of throwing.
  TTokenizer empty = TTokenizer::CreateEmpty();
  EXPECT_FALSE(empty.HasMoreTokens());
  EXPECT_EQ(empty.NextToken(), "");
}

TEST(Tokenizer, StrictAccountLineKeepsSeparatorsInTheRemainder) {
  // The fields are 7, 1, bob, empty, empty, then a remainder. Three semicolons after "bob" give
  // two empty fields.
  TTokenizer t("7;1;bob;;;desc;with;semicolons");
  t.SetSeparator(';');
  t.SetStrict(true);
  EXPECT_EQ(t.NextTokenAsInteger(), 7);
  ASSERT_TRUE(t.HasMoreTokens());
  EXPECT_EQ(t.NextTokenAsInteger(), 1);
  ASSERT_TRUE(t.HasMoreTokens());
  EXPECT_EQ(t.NextToken(), "bob");
  ASSERT_TRUE(t.HasMoreTokens());
  EXPECT_EQ(t.NextToken(), "");
  ASSERT_TRUE(t.HasMoreTokens());
  EXPECT_EQ(t.NextToken(), "");
  ASSERT_TRUE(t.HasMoreTokens());
  // GetRemainder returns everything still unread, including its separators, and afterwards nothing
  // remains, so a second call yields "".
  EXPECT_EQ(t.GetRemainder(), "desc;with;semicolons");
  EXPECT_FALSE(t.HasMoreTokens());
  EXPECT_EQ(t.GetRemainder(), "");
}

TEST(Tokenizer, IntegerTokensFailOnEmptyOrNonNumeric) {
  // With '\r' as the separator in strict mode, the fields are "12", "" and "3x".
  TTokenizer t("12\r\r3x");
  t.SetSeparator('\r');
  t.SetStrict(true);
  EXPECT_EQ(t.NextTokenAsInteger(), 12);
  ASSERT_TRUE(t.HasMoreTokens());
  // An empty field throws EAssertionFailed, while a non-numeric field ("3x") throws EConvertError;
  // the two failures use different exception types.
  EXPECT_THROW(t.NextTokenAsInteger(), EAssertionFailed);
  ASSERT_TRUE(t.HasMoreTokens());
  EXPECT_THROW(t.NextTokenAsInteger(), EConvertError);
}

TEST(Tokenizer, SkipTokenAndInt64Tokens) {
  TTokenizer t("9000000000;;x;5");
  t.SetSeparator(';');
  t.SetStrict(true);
  // 9000000000 is beyond the 32-bit range, which is why the Int64 reader is used here.
  EXPECT_EQ(t.NextTokenAsInt64(), 9000000000);
  ASSERT_TRUE(t.HasMoreTokens());
  // SkipToken returns true for an empty field as well, because an empty field still counts as
  // consumed.
  EXPECT_TRUE(t.SkipToken());  // the empty field
  ASSERT_TRUE(t.HasMoreTokens());
  // The failed conversion still consumes "x": only one field is left afterwards, and skipping it
  // ends the input.
  EXPECT_THROW(t.NextTokenAsInt64(), EConvertError);
  ASSERT_TRUE(t.HasMoreTokens());
  EXPECT_TRUE(t.SkipToken());  // the last character
  EXPECT_FALSE(t.HasMoreTokens());
  TTokenizer empty("");
  // On empty input SkipToken reports false because there was nothing to skip.
  EXPECT_FALSE(empty.SkipToken());
}

TEST(FileTimes, SetFileTimesByNameSetsTheGivenTimesOnly) {
  test::TempDir dir;
  const auto file = dir.path() / "f.txt";
  test::WriteFile(file, "x");
  const TDateTime write = EncodeDateTime(2020, 5, 17, 10, 30, 15);
  const TDateTime access = EncodeDateTime(2021, 1, 2, 3, 4, 5);
  // The third time argument sets the access time and the fourth sets the modification time;
  // std::nullopt leaves that time unchanged. Only whole seconds are compared.
  SetFileTimesByName(file.string(), std::nullopt, access, write);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, DateTimeToUnix(write).tv_sec);
  EXPECT_EQ(st.st_atim.tv_sec, DateTimeToUnix(access).tv_sec);
  // A missing time stays as it was; a missing file changes nothing.
  SetFileTimesByName(file.string(), write, std::nullopt, EncodeDateTime(2019, 1, 1));
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, DateTimeToUnix(access).tv_sec);
  EXPECT_EQ(st.st_mtim.tv_sec, DateTimeToUnix(EncodeDateTime(2019, 1, 1)).tv_sec);
  // A missing file is neither created nor made to throw.
  SetFileTimesByName((dir.path() / "missing").string(), std::nullopt, access, write);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

TEST(WideTokenizer, SplitsOnACharacterNotAByte) {
  TWideTokenizer t("Grüße→Welt→ok");
  // The separator is a character that takes several bytes in UTF-8. Splitting must treat it as one
  // character and leave the multi-byte letters in the tokens intact.
  t.SetSeparator(U'→');
  std::vector<std::string> out;
  while (t.HasMoreTokens()) out.push_back(t.NextToken());
  EXPECT_EQ(out, (Tokens{"Grüße", "Welt", "ok"}));

  TWideTokenizer strict("ä  ö");
  strict.SetStrict(true);
  // The first strict token is read without asking first, as in AllTokens, and the two blanks yield
  // an empty middle token.
  out = {strict.NextToken()};
  while (strict.HasMoreTokens()) out.push_back(strict.NextToken());
  EXPECT_EQ(out, (Tokens{"ä", "", "ö"}));

  TWideTokenizer raw(std::string("a\xff b"));  // not UTF-8: bytes come back unchanged
  out.clear();
  while (raw.HasMoreTokens()) out.push_back(raw.NextToken());
  EXPECT_EQ(out, (Tokens{std::string("a\xff"), "b"}));
}

TEST(TextFilter, WildcardTable) {
  struct Case {
    const char* mask;
    const char* name;
    bool caseSensitive;
    bool matches;
  };
  // For example, in "x.tmp.tmp" the first ".tmp" found after the star leaves ".tmp" unmatched. The
  // star must then grow to cover "x.tmp". A mask "?" needs exactly one character, "?*?" needs at
  // least two, and an empty mask matches every name. Case folding covers non-ASCII letters as
  // well.
  const Case cases[] = {
      // Names a literal-after-star matcher got wrong: the star must be able to retry.
      {"*.tmp", "x.tmp.tmp", false, true},
      {"*.bak", "a.b.bak", false, true},
      {"*ab", "aab", false, true},
      {"*ab*cd", "xxabyyabzzcd", false, true},
      {"a*a*a", "aaaa", false, true},
      {"*.txt", "notes.TXT", false, true},
      {"*.txt", "notes.TXT", true, false},
      {"*", "", false, true},
      {"*", "anything", false, true},
      {"", "anything", false, true},
      {"", "", false, true},
      {"a?c", "abc", false, true},
      {"a?c", "ac", false, false},
      {"a?c", "abbc", false, false},
      {"?", "", false, false},
      {"*A", "xa", false, true},  // the case rule holds after a star as everywhere else
      {"*A", "xa", true, false},
      {"*A", "xA", true, true},
      {"*.doc", "file.docx", false, false},
      {"abc", "ab", false, false},
      {"ab", "abc", false, false},
      {"Ä*", "äpfel", false, true},
      {"*.JPG", "Ärger.jpg", false, true},
      {"~$*", "~$report.docx", false, true},
      {"?*?", "ab", false, true},
      {"?*?", "a", false, false},
      {"**x", "yyx", false, true},
      {"thumbs.db", "Thumbs.db", false, true},
  };
  // Each row builds a new filter, so one row's case setting cannot carry over to the next.
  for (const Case& c : cases) {
    TTextFilter f(c.mask);
    f.SetCaseSensitive(c.caseSensitive);
    EXPECT_EQ(f.Matches(c.name), c.matches)
        << "mask \"" << c.mask << "\" name \"" << c.name << "\" case " << c.caseSensitive;
  }
}

TEST(TextFilter, ManyStarsStayFast) {
  // A naive backtracking matcher takes exponential time here; this one is linear per star.
  TTextFilter f("*a*a*a*a*a*a*a*a*a*a*b");
  EXPECT_FALSE(f.Matches(std::string(200, 'a')));
}
