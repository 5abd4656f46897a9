// Small routines every program uses: byte-size and transfer-rate texts, file lookups, path
// helpers (the "A" and "W" names both take UTF-8 std::string; the separator is "/"), folder
// creation, private temporary files, the logged-on user, two tokenizers and the wildcard matcher.
// Free functions keep no state and are safe from any thread; a TTokenizer, TWideTokenizer or
// TTextFilter object belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "code/DateUtils.h"

namespace kelvara {

// UTF-8 <-> Unicode code points. Bytes that are not valid UTF-8 decode to U+DC80..U+DCFF (one
// per byte) and encode back to the same byte, so a Linux name of any bytes survives unchanged.
std::u32string DecodeUtf8(const std::string& s);
std::string EncodeUtf8(const std::u32string& s);

// The error of a text that does not convert to a number or date; its message is the
// conversion's own ("'x' is not a valid integer value").
class EConvertError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Strict decimal conversions: an optional sign and digits only, within range, else EConvertError.
int32_t StrToInt(const std::string& text);
int64_t StrToInt64(const std::string& text);

// A message as one line: every run of line breaks (CR, LF) becomes one blank, and breaks at the
// start or the end go. For lines of logs and standard error that begin with a time or a name.
std::string OneLineText(const std::string& text);

// ---- size and rate texts (English number format: "," thousands, "." decimals) ----
extern const char* const kUnknownText;  // "Unknown"
// Fixed-point text with the given decimals and the thousands separator ("%1.1n" is 1 decimal).
std::string FormatNumber(double value, int decimals);
std::string FormatByteSizeLong(int64_t size);
std::string FormatByteSize(int64_t size);
std::string FormatByteSizeShort(int64_t size);
std::string FormatKiloBytes(int64_t size);
std::string FormatTransferRate(int32_t bytesPerSecond);
// The hours, minutes and seconds of the time part (whole days ignored): "1 hour 5 minutes",
// "2 hours 0 minutes", "1 minute 0 seconds", "3 minutes 9 seconds", "5 seconds", and
// "< 1 second" below 2 seconds.
std::string DurationToText(TDateTime duration);
// A dotted IPv4 address: "127.0.0.1" always; else three numbers of 1 to 255 (0 to 255 with
// allowZero) each followed by a further part, and a last number of 0 to 255.
bool IsValidIPAddress(const std::string& text, bool allowZero);

// ---- file lookups: neutral results (0, now, false) when the file cannot be read ----
int64_t FileSizeByNameA(const std::string& name);
int64_t FileSizeByNameW(const std::string& name);
TDateTime FileDateByNameA(const std::string& name);
TDateTime FileDateByNameW(const std::string& name);
// Linux files carry no version block: every existing file reports this build's version
// (major, minor in the high 32 bits; release, build in the low 32 bits).
bool GetFileVersionA(const std::string& name, uint64_t& version);
// "major.minor.release.build" (trailing parts may be left out, surrounding white space is
// ignored) packed as major << 24 | minor << 16 | release << 8 | build from the low byte of
// each part, as a file version is. 0 when the text is not such a version.
uint32_t ParsePackedVersion(const std::string& text);
bool FileExistsA(const std::string& name);
bool FileExistsW(const std::string& name);
bool DirectoryExistsA(const std::string& path);
bool DirectoryExistsW(const std::string& path);
// Sets the given times (local date-times) of a file or folder; a missing one stays. Linux keeps
// no creation time, so Creation is accepted and ignored. Nothing happens when the item cannot
// be changed.
void SetFileTimesByName(const std::string& Path, std::optional<TDateTime> Creation,
                        std::optional<TDateTime> LastAccess, std::optional<TDateTime> LastWrite);

// ---- path functions ----
std::string IncludeTrailingBackslashA(const std::string& path);
std::string IncludeTrailingBackslashW(const std::string& path);
std::string ExcludeTrailingBackslashA(const std::string& path);
std::string ExcludeTrailingBackslashW(const std::string& path);
bool IsLocalPathW(const std::string& path);
// Index of the first `ch` before the text's first zero byte; searching for '\0' finds the
// terminator. std::string::npos when absent.
size_t StrScanW(const std::string& text, char ch);
// 1-based index of the last byte of `text` found in `delimiters`; 0 when none.
size_t LastDelimiterW(const std::string& delimiters, const std::string& text);
std::string ExtractFilePathW(const std::string& path);
std::string ExtractFileNameW(const std::string& path);
std::string ExtractFileDriveW(const std::string& path);
// Creates every missing folder of the path; throws std::system_error for the first folder
// that can neither be found nor created (folders made before it stay).
void ForceDirectoriesA(const std::string& path);
void ForceDirectoriesW(const std::string& path);

// ---- other ----
// Fills the buffer from the kernel's random source (getrandom); throws std::system_error.
void GetRandomBytes(void* buffer, size_t size);
// Creates a new empty file "~XXXXXX<extension>" (six upper-case hex digits) in the user's
// private temporary folder and returns its full name. Throws std::system_error on failure.
std::string GetTempFileNameA(const std::string& extension = ".tmp");
// The user's private temporary folder (created with mode 0700 on first use).
std::string PrivateTempFolder();
// The name of the effective user; empty on failure.
std::string GetLoggedOnUserName();

// ---- tokenizers ----
// Positions are 1-based as in the classic tokenizer; see NextToken/HasMoreTokens for the
// exact stepping rules that the command and account-list readers depend on.
class TTokenizer {
 public:
  explicit TTokenizer(const std::string& text);
  static TTokenizer CreateEmpty() { return TTokenizer(std::string()); }

  void SetText(const std::string& text);
  void SetSeparator(char separator) { separator_ = separator; }
  char Separator() const { return separator_; }
  void SetStrict(bool strict) { strict_ = strict; }
  bool Strict() const { return strict_; }

  bool HasMoreTokens();
  std::string NextToken();
  int32_t NextTokenAsInteger();
  // NextToken as a 64-bit number; a token that is no number throws EConvertError.
  int64_t NextTokenAsInt64();
  // Steps over the current token without returning it: false when the position is past the
  // end; else the position moves to the next separator at or after it (or the last character).
  bool SkipToken();
  std::string GetRemainder();

 private:
  std::string text_;
  char separator_ = ' ';
  size_t position_ = 1;
  size_t length_ = 0;
  bool strict_ = false;
};

// The same stepping over characters rather than bytes: the text is UTF-8, the separator one
// Unicode character; bytes that are not valid UTF-8 count as one character each and come
// back unchanged in the tokens.
class TWideTokenizer {
 public:
  explicit TWideTokenizer(const std::string& text);
  static TWideTokenizer CreateEmpty() { return TWideTokenizer(std::string()); }

  void SetText(const std::string& text);
  void SetSeparator(char32_t separator) { separator_ = separator; }
  char32_t Separator() const { return separator_; }
  void SetStrict(bool strict) { strict_ = strict; }
  bool Strict() const { return strict_; }

  bool HasMoreTokens();
  std::string NextToken();

 private:
  std::u32string text_;
  char32_t separator_ = U' ';
  size_t position_ = 1;
  size_t length_ = 0;
  bool strict_ = false;
};

// Wildcard matcher: "*" any run of characters (also none), "?" exactly one character.
// The cores this process may run on: its CPU affinity (taskset, a container's cpuset), which
// std::thread::hardware_concurrency() ignores; at least 1. Worker pools size themselves by it.
unsigned UsableCoreCount();

// Ignores case unless CaseSensitive is set; an empty mask matches every name.
class TTextFilter {
 public:
  TTextFilter() = default;
  explicit TTextFilter(const std::string& mask) { SetMask(mask); }

  void SetMask(const std::string& mask);
  const std::string& Mask() const { return maskText_; }
  void SetCaseSensitive(bool on) { caseSensitive_ = on; }
  bool CaseSensitive() const { return caseSensitive_; }

  bool Matches(const std::string& name) const;

 private:
  std::string maskText_;
  std::u32string mask_;
  bool caseSensitive_ = false;
};

}  // namespace kelvara
