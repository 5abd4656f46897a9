/*
 * Windows-style helpers mapped onto Linux: integer parsing, number and size texts independent of
 * the locale, UTF-8 conversion that keeps invalid bytes, stat-based file checks, POSIX path
 * helpers, private temporary files, two tokenizers and a wildcard filter. Most W functions forward
 * to their A counterpart with the same UTF-8 string. TTokenizer and TWideTokenizer keep a 1-based
 * position into their text and share the stepping templates; the wide one steps over decoded code
 * points and re-encodes each token. TTextFilter decodes its mask once in SetMask and decodes each
 * name on every Matches call.
 */
#include "code/Tools.h"

#include <fcntl.h>
#include <locale.h>
#include <pwd.h>
#include <sched.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <thread>
#include <vector>

#include "code/KelvaraErrors.h"

#ifndef KELVARA_VERSION_MAJOR
// Version parts default to 0 when the build defines none, so GetFileVersionA then reports 0.0.0.0.
#define KELVARA_VERSION_MAJOR 0
#endif
#ifndef KELVARA_VERSION_MINOR
#define KELVARA_VERSION_MINOR 0
#endif
#ifndef KELVARA_VERSION_PATCH
#define KELVARA_VERSION_PATCH 0
#endif
#ifndef KELVARA_VERSION_TWEAK
#define KELVARA_VERSION_TWEAK 0
#endif

namespace kelvara {

const char* const kUnknownText = "Unknown";

namespace {

template <class T>
T ParseDecimal(const std::string& text) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // After a skipped '+', the check below rejects a following '-', so "+-5" throws instead of
  // parsing as -5.
  if (first != last && *first == '+') ++first;  // from_chars takes "-" but not "+"
  T value{};
  auto [ptr, ec] = std::from_chars(first, last, value, 10);
  // Rejects empty text, out-of-range values and trailing characters; for example "12x" and ""
  // throw, while "+7" gives 7.
  if (first == last || ec != std::errc() || ptr != last || (first != text.data() && *first == '-'))
    throw EConvertError("'" + text + "' is not a valid integer value");
  return value;
}

std::string FormatFixedWidth(double value, int width, int decimals) {
  char buf[400];
  // to_chars formats independently of the locale; a failure gives the text "NAN".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
  std::string text = ec == std::errc() ? std::string(buf, end) : std::string("NAN");
  // Pads on the left up to the width; longer text is never cut.
  if (static_cast<int>(text.size()) < width) text.insert(0, width - text.size(), ' ');
  return text;
}

std::string ScaledSize(int64_t size, bool withBytes) {
  double divisor;
  const char* unit;
  // Sizes below 1 MB are shown in KB, below 1 GB in MB, and otherwise in GB. For example, 1536
  // with bytes gives "1.50 KB (1,536 Bytes)".
  if (size < 1048576) {
    divisor = 1024.0;
    unit = "KB";
  } else if (size < 1073741824) {
    divisor = 1048576.0;
    unit = "MB";
  } else {
    divisor = 1073741824.0;
    unit = "GB";
  }
  std::string text = FormatNumber(static_cast<double>(size) / divisor, 2) + " " + unit;
  if (withBytes) text += " (" + FormatNumber(static_cast<double>(size), 0) + " Bytes)";
  return text;
}

// Unicode lower-casing independent of the process locale; ASCII only if C.UTF-8 is missing.
char32_t FoldCase(char32_t c) {
  // The locale is created once on first use and kept for the life of the process; if it cannot be
  // created, folding falls back to ASCII.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  // U+DC80..U+DCFF hold raw bytes from DecodeUtf8, which must pass through unfolded so they still
  // encode back to the same byte.
  if (c >= 0xDC80 && c <= 0xDCFF) return c;  // a raw byte, not a character
  if (utf8 != static_cast<locale_t>(0)) return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8));
  return (c >= U'A' && c <= U'Z') ? c + 32 : c;
}

// ---- the tokenizer stepping, shared by the byte and the character flavour ----
template <class S>
bool TokenizerHasMore(const S& text, typename S::value_type separator, size_t& position,
                      size_t length, bool strict) {
  // Positions are 1-based: text[position - 1] is the current character.
  if (position >= length) return false;
  if (strict) {
    ++position;
    return true;
  }
  while (position <= length && text[position - 1] == separator) ++position;
  return position <= length;
}

template <class S>
S TokenizerNext(const S& text, typename S::value_type separator, size_t& position, size_t length) {
  if (length == 0 || position > length) return S();
  size_t start = position;
  while (position < length && text[position - 1] != separator) ++position;
  // When stopped on a separator, the token excludes it and position stays on it for HasMore to
  // step over; at the end of the text, the last character is included.
  if (text[position - 1] == separator) return text.substr(start - 1, position - start);
  return text.substr(start - 1, position - start + 1);
}

bool StatPath(const std::string& path, struct stat& st) {
  // An empty path counts as a failure without a system call.
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

[[noreturn]] void ThrowErrno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

}  // namespace

// Fixed-point text with "," between thousands and "." before the decimals, whatever the
// process locale says (Qt programs switch LC_NUMERIC to the user's locale).
std::string FormatNumber(double value, int decimals) {
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
  if (ec != std::errc()) return "NAN";
  std::string text(buf, end);
  size_t digitsBegin = (!text.empty() && text[0] == '-') ? 1 : 0;
  size_t intEnd = text.find('.');
  if (intEnd == std::string::npos) intEnd = text.size();
  std::string out = text.substr(0, digitsBegin);
  for (size_t i = digitsBegin; i < intEnd; ++i) {
    out += text[i];
    size_t left = intEnd - i - 1;
    // A comma follows a digit when a multiple of three digits remains before the point; for
    // example 1234567.5 with 1 decimal gives "1,234,567.5".
    if (left > 0 && left % 3 == 0) out += ',';
  }
  out += text.substr(intEnd);
  // "-0.00" is not a number anyone wants to read.
  if (out.size() > 1 && out[0] == '-' && out.find_first_not_of("-0.,") == std::string::npos)
    out.erase(0, 1);
  return out;
}

// ---- UTF-8 <-> code points; bytes that are not valid UTF-8 map to U+DC80..U+DCFF and back,
// so a name of any bytes survives the round trip unchanged.
std::u32string DecodeUtf8(const std::string& s) {
  std::u32string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp = 0;
    size_t n = 0;
    if (c < 0x80) {
      cp = c;
      n = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      cp = c & 0x1F;
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      cp = c & 0x0F;
      n = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      cp = c & 0x07;
      n = 4;
    }
    bool ok = n > 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong 3- and 4-byte forms, values above U+10FFFF and surrogates are rejected, so real
    // input can never produce the raw-byte range U+DC80..U+DCFF.
    if (ok && ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
               (cp >= 0xD800 && cp <= 0xDFFF)))
      ok = false;
    if (ok) {
      out += cp;
      i += n;
    } else {
      // Only bytes 0x80 to 0xFF reach this branch, since ASCII always decodes, so U+DC00 + c
      // always lands in U+DC80..U+DCFF.
      out += static_cast<char32_t>(0xDC00 + c);
      i += 1;
    }
  }
  return out;
}

std::string EncodeUtf8(const std::u32string& s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t cp : s) {
    if (cp >= 0xDC80 && cp <= 0xDCFF) {
      // A raw-byte code point goes back out as its single original byte, which makes
      // EncodeUtf8(DecodeUtf8(s)) equal to s for any s.
      out += static_cast<char>(cp - 0xDC00);
    } else if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}


// Both throw EConvertError for any text ParseDecimal rejects, including values out of range for
// the type.
int32_t StrToInt(const std::string& text) { return ParseDecimal<int32_t>(text); }
int64_t StrToInt64(const std::string& text) { return ParseDecimal<int64_t>(text); }

// ---- size and rate texts ----

std::string FormatByteSizeLong(int64_t size) {
  // -1 is the unknown marker in every size and rate formatter here.
  if (size == -1) return kUnknownText;
  if (size < 1024) return std::to_string(size) + " Bytes";
  return ScaledSize(size, true);
}

std::string OneLineText(const std::string& text) {
  std::string line;
  line.reserve(text.size());
  bool inBreak = false;
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      inBreak = true;
      continue;
    }
    // Any run of CR and LF becomes one space, and breaks before the first character or at the end
    // vanish; for example "\r\nA\r\n\r\nB\n" gives "A B".
    if (inBreak && !line.empty()) line += ' ';
    inBreak = false;
    line += c;
  }
  return line;
}

std::string DurationToText(TDateTime duration) {
  const DateTimeParts t = DecodeDateTime(duration);
  const std::string h = std::to_string(t.hour), m = std::to_string(t.minute),
                    s = std::to_string(t.second);
  // Hours and minutes are shown when hours are present, minutes and seconds below an hour; for
  // example parts of 0 h 1 min 30 s give "1 minute 30 seconds".
  if (t.hour == 1) return "1 hour " + m + " minutes";
  if (t.hour > 1) return h + " hours " + m + " minutes";
  if (t.minute == 1) return "1 minute " + s + " seconds";
  if (t.minute > 1) return m + " minutes " + s + " seconds";
  // Fewer than two seconds, one second included, reads "< 1 second".
  if (t.second >= 2) return s + " seconds";
  return "< 1 second";
}

bool IsValidIPAddress(const std::string& text, bool allowZero) {
  // The loopback address is accepted before any parsing.
  if (text == "127.0.0.1") return true;
  size_t pos = text.find_first_not_of('.');
  if (pos == std::string::npos) return false;
  const auto number = [](const std::string& part, int32_t& value) {
    try {
      value = StrToInt(part);
      return true;
    } catch (const EConvertError&) {
      return false;
    }
  };
  for (int i = 0; i < 3; ++i) {
    const size_t dot = text.find('.', pos);
    if (dot == std::string::npos) return false;  // no further part
    int32_t value = 0;
    if (!number(text.substr(pos, dot - pos), value)) return false;
    // The first three parts must each be followed by a dot and lie in 1..255, or 0..255 with
    // allowZero; the fourth part always accepts 0.
    if (value < (allowZero ? 0 : 1) || value > 255) return false;
    pos = dot + 1;
  }
  int32_t value = 0;
  if (!number(text.substr(pos), value)) return false;
  return value >= 0 && value <= 255;
}

std::string FormatByteSize(int64_t size) {
  if (size == -1) return kUnknownText;
  if (size < 1024) return std::to_string(size) + " Bytes";
  return ScaledSize(size, false);
}

std::string FormatByteSizeShort(int64_t size) {
  if (size == -1) return kUnknownText;
  if (size < 1024) return std::to_string(size) + " Bytes";
  // Below 1 MB, whole KB without decimals are shown, unlike FormatByteSize; for example 1536 gives
  // "1 KB".
  if (size < 1048576) return FormatKiloBytes(size);
  return ScaledSize(size, false);
}

std::string FormatKiloBytes(int64_t size) {
  if (size == -1) return kUnknownText;
  if (size < 0 || (size >= 1 && size <= 1023)) return "1 KB";
  // Integer division rounds down: 2047 gives "1 KB" and 2048 gives "2 KB".
  return std::to_string(size / 1024) + " KB";
}

std::string FormatTransferRate(int32_t bytesPerSecond) {
  if (bytesPerSecond == -1) return kUnknownText;
  double divisor = 1.0;
  const char* suffix = " B/s";
  // Above 999999 B/s the unit is MB/s, above 999 it is KB/s. For example, 1500 is 1.46 and shows
  // as "1.5 KB/s", while 20480 shows as " 20 KB/s".
  if (bytesPerSecond > 999999) {
    divisor = 1048576.0;
    suffix = " MB/s";
  } else if (bytesPerSecond > 999) {
    divisor = 1024.0;
    suffix = " KB/s";
  }
  double value = bytesPerSecond / divisor;
  if (divisor == 1.0 || value >= 10.0) return FormatFixedWidth(value, 3, 0) + suffix;
  return FormatFixedWidth(value, 1, 1) + suffix;
}

// ---- file lookups ----

int64_t FileSizeByNameA(const std::string& name) {
  struct stat st;
  // Missing, unreadable and directory paths all give 0, so 0 does not tell an empty file from a
  // missing one.
  if (!StatPath(name, st) || S_ISDIR(st.st_mode)) return 0;
  return static_cast<int64_t>(st.st_size);
}

int64_t FileSizeByNameW(const std::string& name) { return FileSizeByNameA(name); }

TDateTime FileDateByNameA(const std::string& name) {
  if (name.empty()) return NowDateTime();
  // O_NONBLOCK stops the open from waiting, for example on a FIFO with no writer. Any failure
  // gives the current time instead of a file date.
  int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return NowDateTime();
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0;
  ::close(fd);
  if (!ok) return NowDateTime();
  return UnixToDateTime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

TDateTime FileDateByNameW(const std::string& name) { return FileDateByNameA(name); }

bool GetFileVersionA(const std::string& name, uint64_t& version) {
  struct stat st;
  if (!StatPath(name, st) || !S_ISREG(st.st_mode)) return false;
  // The version is this build's version, not one read from the file, which only has to be an
  // existing regular file. Each part keeps 16 bits, packed with major highest.
  version = (static_cast<uint64_t>(KELVARA_VERSION_MAJOR & 0xFFFF) << 48) |
            (static_cast<uint64_t>(KELVARA_VERSION_MINOR & 0xFFFF) << 32) |
            (static_cast<uint64_t>(KELVARA_VERSION_PATCH & 0xFFFF) << 16) |
            static_cast<uint64_t>(KELVARA_VERSION_TWEAK & 0xFFFF);
  return true;
}

bool FileExistsA(const std::string& name) {
  struct stat st;
  // Anything that is not a directory counts, devices and sockets included.
  return StatPath(name, st) && !S_ISDIR(st.st_mode);
}

bool FileExistsW(const std::string& name) { return FileExistsA(name); }

bool DirectoryExistsA(const std::string& path) {
  struct stat st;
  return StatPath(path, st) && S_ISDIR(st.st_mode);
}

bool DirectoryExistsW(const std::string& path) { return DirectoryExistsA(path); }

void SetFileTimesByName(const std::string& Path, std::optional<TDateTime> /*Creation*/,
                        std::optional<TDateTime> LastAccess, std::optional<TDateTime> LastWrite) {
  if (Path.empty()) return;
  timespec times[2];
  // UTIME_OMIT leaves a time unchanged when the caller passes none; creation time has no POSIX
  // counterpart and is ignored.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_nsec = UTIME_OMIT;
  if (LastAccess) times[0] = DateTimeToUnix(*LastAccess);
  if (LastWrite) times[1] = DateTimeToUnix(*LastWrite);
  // Failures leave the item as it was, which is all a caller could do about them.
  (void)::utimensat(AT_FDCWD, Path.c_str(), times, 0);
}

// ---- path functions ----
// The Windows forms map onto POSIX paths: "/" is the separator and the root "/" plays the part
// of a drive root; "//server/share" is kept as the network form (POSIX leaves a leading "//"
// to the system), so a server root "//server/" keeps its slash like a UNC root does.

std::string IncludeTrailingBackslashA(const std::string& path) {
  // An empty path becomes "/"; the W form below keeps an empty path empty instead.
  if (path.empty() || path.back() != '/') return path + "/";
  return path;
}

std::string IncludeTrailingBackslashW(const std::string& path) {
  if (path.empty()) return path;
  return IncludeTrailingBackslashA(path);
}

std::string ExcludeTrailingBackslashA(const std::string& path) {
  // Strips one trailing slash but keeps "/" and a server root; for example "/a/b/" gives "/a/b",
  // while "//srv/" stays as it is.
  if (path.size() < 2 || path.back() != '/') return path;
  if (path.size() > 2 && path.compare(0, 2, "//") == 0 &&
      path.find('/', 2) == path.size() - 1)
    return path;  // "//server/": a network root
  return path.substr(0, path.size() - 1);
}

std::string ExcludeTrailingBackslashW(const std::string& path) {
  return ExcludeTrailingBackslashA(path);
}

bool IsLocalPathW(const std::string& path) {
  // Relative paths count as local; only the network form "//" and empty text do not.
  return !path.empty() && path.compare(0, 2, "//") != 0;
}

size_t StrScanW(const std::string& text, char ch) {
  // The first NUL ends the text as in a C string; asking for NUL returns that end position.
  size_t end = text.find('\0');
  if (end == std::string::npos) end = text.size();
  if (ch == '\0') return end;
  size_t pos = text.find(ch);
  return pos < end ? pos : std::string::npos;
}

size_t LastDelimiterW(const std::string& delimiters, const std::string& text) {
  // Returns the 1-based position of the last delimiter, which is the length of the prefix up to
  // and including it, or 0 when there is none; for example "/a/b.txt" gives 3.
  for (size_t i = text.size(); i > 0; --i) {
    char c = text[i - 1];
    if (c != '\0' && delimiters.find(c) != std::string::npos) return i;
  }
  return 0;
}

std::string ExtractFilePathW(const std::string& path) {
  // Keeps the trailing slash: "/a/b.txt" gives "/a/" and "b.txt" gives "".
  return path.substr(0, LastDelimiterW("/", path));
}

std::string ExtractFileNameW(const std::string& path) {
  return path.substr(LastDelimiterW("/", path));
}

std::string ExtractFileDriveW(const std::string& path) {
  if (path.size() < 2 || path.compare(0, 2, "//") != 0) return std::string();
  size_t serverEnd = path.find('/', 2);
  if (serverEnd == std::string::npos) return path;
  size_t shareEnd = path.find('/', serverEnd + 1);
  // Gives "//server/share" without a trailing slash, or the whole path when it has no further
  // slash after the server or share.
  return shareEnd == std::string::npos ? path : path.substr(0, shareEnd);
}

void ForceDirectoriesA(const std::string& path) {
  if (path.empty()) ThrowErrno(ENOENT, "ForceDirectories: empty path");
  if (DirectoryExistsA(path)) return;
  std::string root = ExtractFileDriveW(path);
  // push_back rather than assigning "/": GCC 12's -O2 inlining of the assignment raises a false
  // -Wrestrict (GCC bug 105329).
  if (root.empty() && path[0] == '/') root.push_back('/');
  else if (!root.empty()) root += '/';
  // Builds the path one component at a time from the root, so doubled slashes are skipped; a
  // relative path starts from the current folder.
  std::string current = root;
  size_t pos = root.size();
  while (pos < path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    if (next > pos) {
      current += path.substr(pos, next - pos);
      if (!DirectoryExistsA(current) && ::mkdir(current.c_str(), 0777) != 0) {
        int err = errno;
        // EEXIST with a directory now in place means someone created it between the check and
        // mkdir, which is not treated as an error.
        if (!(err == EEXIST && DirectoryExistsA(current))) ThrowErrno(err, current);
      }
      current += '/';
    }
    pos = next + 1;
  }
}

void ForceDirectoriesW(const std::string& path) { ForceDirectoriesA(path); }

// ---- other ----

void GetRandomBytes(void* buffer, size_t size) {
  auto* p = static_cast<uint8_t*>(buffer);
  while (size > 0) {
    // getrandom may return fewer bytes than asked, or fail with EINTR, so the loop keeps asking
    // until the buffer is full.
    ssize_t n = ::getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowErrno(errno, "getrandom");
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
}

std::string PrivateTempFolder() {
  const char* env = std::getenv("TMPDIR");
  // A relative or unset TMPDIR is ignored in favour of /tmp.
  std::string base = (env != nullptr && env[0] == '/') ? env : "/tmp";
  // There is one folder per effective user id, for example "/tmp/kelvara-1000".
  std::string folder = IncludeTrailingBackslashA(base) + "kelvara-" + std::to_string(::geteuid());
  if (::mkdir(folder.c_str(), 0700) != 0) {
    int err = errno;
    if (err != EEXIST) ThrowErrno(err, folder);
    // Someone may have made the name first in a shared folder: use it only when it is our
    // own real folder, and close it to others.
    struct stat st;
    if (::lstat(folder.c_str(), &st) != 0) ThrowErrno(errno, folder);
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
      ThrowErrno(EPERM, folder + " is not a private folder of this user");
    if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) ThrowErrno(errno, folder);
  }
  return folder + "/";
}

std::string GetTempFileNameA(const std::string& extension) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string folder = PrivateTempFolder();
  for (int attempt = 0; attempt < 1000; ++attempt) {
    uint32_t r;
    GetRandomBytes(&r, sizeof r);
    // Kept below 0xFFFFFF so the name has six hex digits, for example "~00A3F1.tmp" for the
    // extension ".tmp".
    r %= 0xFFFFFF;
    std::string name = folder + "~";
    for (int shift = 20; shift >= 0; shift -= 4) name += kHex[(r >> shift) & 0xF];
    name += extension;
    // O_EXCL makes the check and the creation one step: nobody can slip a file or link in
    // between, and the name is ours once this succeeds.
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      ::close(fd);
      return name;
    }
    // Only a name clash retries; any other error throws at once, and after 1000 clashes the folder
    // is reported as having no free name.
    if (errno != EEXIST) ThrowErrno(errno, name);
  }
  ThrowErrno(EEXIST, folder + ": no free temporary name");
}

std::string GetLoggedOnUserName() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* result = nullptr;
  while (true) {
    int rc = ::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &result);
    // Doubles the buffer on ERANGE, up to 1 MB. Beyond that, or when the user has no entry, the
    // result is empty.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || result == nullptr || pw.pw_name == nullptr) return std::string();
    return pw.pw_name;
  }
}

// ---- TTokenizer ----

TTokenizer::TTokenizer(const std::string& text) { SetText(text); }

void TTokenizer::SetText(const std::string& text) {
  text_ = text;
  length_ = text_.size();
  // Starts at 1 because the stepping templates read text[position - 1].
  position_ = 1;
}

bool TTokenizer::HasMoreTokens() {
  return TokenizerHasMore(text_, separator_, position_, length_, strict_);
}

std::string TTokenizer::NextToken() { return TokenizerNext(text_, separator_, position_, length_); }

int32_t TTokenizer::NextTokenAsInteger() {
  std::string token = NextToken();
  // An empty token asserts here, whereas NextTokenAsInt64 leaves an empty token to StrToInt64 to
  // throw.
  KELVARA_ASSERT(!token.empty());
  return StrToInt(token);
}

int64_t TTokenizer::NextTokenAsInt64() { return StrToInt64(NextToken()); }

bool TTokenizer::SkipToken() {
  if (position_ > length_) return false;
  while (position_ < length_ && text_[position_ - 1] != separator_) ++position_;
  return true;
}

std::string TTokenizer::GetRemainder() {
  std::string rest;
  if (position_ < length_) rest = text_.substr(position_ - 1);
  // Moving to the end makes the following token calls see nothing further.
  if (position_ < length_) position_ = length_;
  return rest;
}

// ---- TWideTokenizer ----

TWideTokenizer::TWideTokenizer(const std::string& text) { SetText(text); }

void TWideTokenizer::SetText(const std::string& text) {
  // Works on decoded code points, so a multi-byte character is one unit; raw bytes come back
  // unchanged through EncodeUtf8.
  text_ = DecodeUtf8(text);
  length_ = text_.size();
  position_ = 1;
}

bool TWideTokenizer::HasMoreTokens() {
  return TokenizerHasMore(text_, separator_, position_, length_, strict_);
}

std::string TWideTokenizer::NextToken() {
  return EncodeUtf8(TokenizerNext(text_, separator_, position_, length_));
}

// ---- TTextFilter ----

void TTextFilter::SetMask(const std::string& mask) {
  maskText_ = mask;
  // Decoded once here, so Matches decodes only the name on each call.
  mask_ = DecodeUtf8(mask);
}

bool TTextFilter::Matches(const std::string& name) const {
  if (mask_.empty()) return true;
  std::u32string text = DecodeUtf8(name);
  std::u32string mask = mask_;
  if (!caseSensitive_) {
    // Both sides are folded on every call, so case-insensitive matching relies on FoldCase and,
    // without C.UTF-8, covers ASCII only.
    for (char32_t& c : text) c = FoldCase(c);
    for (char32_t& c : mask) c = FoldCase(c);
  }
  // Greedy match that backtracks to the last star: each star retries with one more character,
  // so every alignment is tried without exponential work.
  const size_t n = text.size(), m = mask.size();
  size_t p = 0, k = 0;
  size_t starK = std::u32string::npos, starP = 0;
  while (p < n) {
    // '?' matches any one code point; any other mask character must equal the text's.
    if (k < m && mask[k] != U'*' && (mask[k] == U'?' || mask[k] == text[p])) {
      ++k;
      ++p;
    } else if (k < m && mask[k] == U'*') {
      starK = k++;
      starP = p;
    } else if (starK != std::u32string::npos) {
      // On a mismatch after a star, the star takes one more character and matching resumes just
      // after it; for example "a*c" against "abbc" retries at p=2, then at 3, and matches.
      k = starK + 1;
      p = ++starP;
    } else {
      return false;
    }
  }
  while (k < m && mask[k] == U'*') ++k;
  return k == m;
}

uint32_t ParsePackedVersion(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r\n");
  size_t end = text.find_last_not_of(" \t\r\n");
  // Empty or whitespace-only text gives 0.
  if (begin == std::string::npos) return 0;
  const std::string v = text.substr(begin, end - begin + 1);
  uint32_t parts[4] = {0, 0, 0, 0};
  size_t count = 0;
  size_t pos = 0;
  while (pos <= v.size()) {
    size_t dot = v.find('.', pos);
    if (dot == std::string::npos) dot = v.size();
    const std::string part = v.substr(pos, dot - pos);
    // More than four parts, an empty part, a part of over five digits or any non-digit makes the
    // whole result 0; for example "1.2.3." fails on its empty last part.
    if (count == 4 || part.empty() || part.size() > 5) return 0;
    uint32_t n = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return 0;
      n = n * 10 + static_cast<uint32_t>(c - '0');
    }
    if (n > 0xFFFF) return 0;
    parts[count++] = n & 0xFF;
    pos = dot + 1;
  }
  // The parts are packed one byte each with major highest, missing parts counting as 0; for
  // example "1.2.3" gives 0x01020300.
  return (parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3];
}

unsigned UsableCoreCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts only the CPUs this process may run on, which can be fewer than the machine has, for
  // example under taskset.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  // Falls back to the library's count, raised to at least 1 because hardware_concurrency may
  // report 0.
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace kelvara
