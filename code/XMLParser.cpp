/*
 * Reads and writes XML settings files as a tree of TXMLTag objects. TXMLParser pulls the file
 * through Source in 1 KiB pieces and finds each tag at the next '<' and '>' outside double quotes.
 * It builds elements recursively and appends each finished element to its parent; the text before
 * an element's first child becomes its value. TXMLTag owns its children through unique_ptr and
 * finds them by case-insensitive name, by a uid written as "@uid:N(Name)", or by a backslash path
 * with an optional attribute condition. TXMLFileWriter turns a tree back into indented CRLF lines,
 * using the five entities that XMLDecodeEntities reads back.
 */
#include "code/XMLParser.h"

#include <sys/random.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <system_error>

#include "code/FileUtils.h"
#include "code/HugeFilestream.h"
#include "code/KelvaraErrors.h"

namespace kelvara {

namespace {

// Names and comparisons fold ASCII only: other bytes are UTF-8 sequences and stay untouched.
char LowerChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Copies the text and lowers only A-Z, so "Ärger" keeps its UTF-8 bytes and only "rger" is
// compared loosely.
std::string Lower(std::string s) {
  for (char& c : s) c = LowerChar(c);
  return s;
}

// Case-insensitive for ASCII letters only; any other byte must match exactly, and texts of
// different byte lengths never match.
bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerChar(a[i]) != LowerChar(b[i])) return false;
  return true;
}

// Drops every byte up to and including the blank (0x20) at both ends, so tabs and control
// characters go too, not only spaces.
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return std::string(s.substr(b, e - b));
}

// Runs of CR, LF and space become one space; leading ones are dropped, a trailing one stays.
std::string Compact(std::string_view s) {
  // Example: "  a\r\n b " gives "a b ": the leading run is dropped, the inner run becomes one
  // blank and the trailing run leaves one blank.
  std::string out;
  out.reserve(s.size());
  bool run = false;
  for (char c : s) {
    if (c == ' ' || c == '\r' || c == '\n') {
      run = true;
      continue;
    }
    if (run && !out.empty()) out.push_back(' ');
    run = false;
    out.push_back(c);
  }
  if (run && !out.empty()) out.push_back(' ');
  return out;
}

// Compact for the text of a tag: a value quoted after "=" keeps every character, as the
// attribute reader takes it, so that a folder "My  Photos" or a filter with two spaces reads
// back as written. The quote rule is the attribute reader's: a double quote or an apostrophe
// opens a value only where a value begins.
std::string CompactTag(std::string_view s) {
  // Example: `a  name = "My  Photos"` gives `a name = "My  Photos"`. A blank run leaves
  // afterEquals as it was, so a quote after "= " still opens a value. A quote that is never closed
  // copies the rest of the text unchanged.
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  bool afterEquals = false;
  while (i < s.size()) {
    const size_t run = s.find_first_not_of(" \r\n", i);
    if (run != i) {
      if (run == std::string_view::npos) {
        if (!out.empty()) out.push_back(' ');
        break;
      }
      if (!out.empty()) out.push_back(' ');
      i = run;
      continue;
    }
    const char c = s[i];
    if (afterEquals && (c == '"' || c == '\'')) {
      const size_t close = s.find(c, i + 1);
      const size_t end = close == std::string_view::npos ? s.size() : close + 1;
      out.append(s.substr(i, end - i));
      i = end;
      afterEquals = false;
      continue;
    }
    afterEquals = c == '=';
    out.push_back(c);
    ++i;
  }
  return out;
}

// The bound must be above zero; a failed getrandom yields 0.
uint32_t RandomBelow(uint32_t bound) {
  uint32_t r = 0;
  if (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
    // Only uniqueness among siblings matters, and the address half still provides it.
    r = 0;
  }
  return r % bound;
}

template <typename T>
bool ParseInteger(const std::string& text, T& value) {
  const char* b = text.data();
  const char* e = b + text.size();
  if (b != e && *b == '+') ++b;
  if (b == e) return false;
  auto [ptr, ec] = std::from_chars(b, e, value);
  return ec == std::errc() && ptr == e;
}

}  // namespace

// The exact inverse of XMLDecodeEntities for these five characters; every other byte, including
// UTF-8 sequences, is copied unchanged.
std::string XMLEncodeEntities(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Entity names are matched case-insensitively ("&LT;" gives '<'). "&;", an unknown name or a '&'
// with no later ';' throws std::runtime_error, which ParseTag reports as an EXMLParserException.
std::string XMLDecodeEntities(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out.push_back(text[i]);
      continue;
    }
    size_t semi = text.find(';', i + 1);
    if (semi == std::string::npos)
      throw std::runtime_error("XMLDecodeEntities(): unterminated entity");
    std::string name = text.substr(i + 1, semi - i - 1);
    if (!name.empty() && name[0] == '#') {
      // At most four characters after '#' are read, all of which must be decimal digits: "&#65;"
      // gives 'A', while "&#x41;" and "&#300;" throw.
      std::string digits = name.substr(1, 4);
      unsigned code = 0;
      bool ok = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
        return c >= '0' && c <= '9';
      });
      if (ok) code = static_cast<unsigned>(std::stoul(digits));
      // One 8-bit character: a code above 255 has no such character.
      if (!ok || code > 255) throw std::runtime_error("XMLDecodeEntities(): invalid ASCII entity");
      out.push_back(static_cast<char>(code));
    } else {
      std::string lower = Lower(name);
      if (lower == "lt") out.push_back('<');
      else if (lower == "gt") out.push_back('>');
      else if (lower == "amp") out.push_back('&');
      else if (lower == "quot") out.push_back('"');
      else if (lower == "apos") out.push_back('\'');
      else throw std::runtime_error("XMLDecodeEntities(): unknown entity &" + name + ";");
    }
    // Continues after the ';', so the entity's characters are never copied.
    i = semi;
  }
  return out;
}

namespace {
constexpr char kUIDPrefix[] = "@uid:";
constexpr size_t kUIDPrefixSize = sizeof kUIDPrefix - 1;
}  // namespace

// The prefix test is case-sensitive, unlike the name comparisons.
bool IsUIDName(const std::string& name) { return name.compare(0, kUIDPrefixSize, kUIDPrefix) == 0; }

// The number sits between the prefix and the first '(' (or the end): "@uid:42(Folder)" and
// "@uid:42" both give 42. A missing prefix or a non-numeric or out-of-range number throws.
uint32_t UIDFromUIDName(const std::string& name) {
  size_t open = name.find('(', kUIDPrefixSize);
  std::string number = name.substr(kUIDPrefixSize, open == std::string::npos
                                                        ? std::string::npos
                                                        : open - kUIDPrefixSize);
  uint32_t uid = 0;
  if (!IsUIDName(name) || !ParseInteger(number, uid))
    throw std::runtime_error("TXMLTag.GetTagByName: invalid UID");
  return uid;
}

// Everything after the first '(' minus one closing ')': "@uid:42(Folder)" gives "Folder".
std::string NameFromUIDName(const std::string& name) {
  size_t open = name.find('(');
  if (open == std::string::npos) throw std::runtime_error("NameFromUIDName: no name found");
  std::string inner = name.substr(open + 1);
  if (!inner.empty() && inner.back() == ')') inner.pop_back();
  return inner;
}

// ---------------------------------------------------------------------------------------------

TXMLTag::TXMLTag()
    : uid_((RandomBelow(0xFFFF) << 15) |
           static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this) & 0xFFFF)) {}

// Children are owned through unique_ptr, so destroying a tag destroys its whole subtree.
TXMLTag::~TXMLTag() = default;

// Destroys all children and attributes; Name, the text value, uid and sort order are left as they
// are.
void TXMLTag::Clear() {
  children_.clear();
  attributes_.clear();
}

TXMLTag* TXMLTag::AddTag(const std::string& name) {
  // A plain name may not start with '@', so it cannot be mistaken for a "@uid:" name in
  // GetTagByName or ForceTagByPath.
  KELVARA_ASSERT(name.empty() || name[0] != '@');
  auto tag = std::make_unique<TXMLTag>();
  tag->Name = name;
  return AppendTag(std::move(tag));
}

TXMLTag* TXMLTag::AppendTag(std::unique_ptr<TXMLTag>&& tag) {
  // A tag may be appended only once and only while it has no parent.
  KELVARA_ASSERT(tag && tag->appendCount_ == 0 && tag->parent_ == nullptr);
  ++tag->appendCount_;
  tag->parent_ = this;
  TXMLTag* raw = tag.get();
  // The returned pointer stays valid after a sort because only the unique_ptr moves, but the tag's
  // index may change.
  children_.push_back(std::move(tag));
  if (sortOrder_) SortTags();
  return raw;
}

TXMLTag* TXMLTag::GetTag(size_t index) const {
  KELVARA_ASSERT(index < children_.size());
  return children_[index].get();
}

// Case-insensitive compare with the ASCII folding of SameText.
bool TXMLTag::HasName(const std::string& name) const { return SameText(Name, name); }

TXMLTag* TXMLTag::GetTagByName(const std::string& name) const {
  KELVARA_ASSERT(!name.empty());
  // A uid name is looked up by its number alone; the name in parentheses is ignored.
  if (IsUIDName(name)) {
    uint32_t uid = UIDFromUIDName(name);
    for (const auto& child : children_)
      if (child->uid_ == uid) return child.get();
    return nullptr;
  }
  // The first child with a case-insensitively equal name wins when several share it.
  for (const auto& child : children_)
    if (SameText(child->Name, name)) return child.get();
  return nullptr;
}

// Parts are separated by single backslashes, and none may be empty. Example: "Settings\Paths" on
// an empty tag creates both tags and returns "Paths". A missing "@uid:N(Name)" part is created
// with that name and uid N in place of its random uid.
TXMLTag* TXMLTag::ForceTagByPath(const std::string& path) {
  TXMLTag* tag = this;
  size_t pos = 0;
  for (;;) {
    size_t end = path.find('\\', pos);
    std::string part = path.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    KELVARA_ASSERT(!part.empty());
    TXMLTag* next = tag->GetTagByName(part);
    if (!next) {
      if (IsUIDName(part)) {
        auto created = std::make_unique<TXMLTag>();
        created->Name = NameFromUIDName(part);
        created->uid_ = UIDFromUIDName(part);
        next = tag->AppendTag(std::move(created));
      } else {
        next = tag->AddTag(part);
      }
    }
    tag = next;
    if (end == std::string::npos) return tag;
    pos = end + 1;
  }
}

namespace {

// A depth-first search that backtracks. If the rest of the path fails below one matching child,
// later siblings with the same name are tried. Example: "Account<Name=bob>\Folder" looks for a
// Folder under any Account whose Name attribute equals "bob".
bool FindTagBelow(const TXMLTag* from, std::string_view path, TXMLTag*& result) {
  if (!path.empty() && path[0] == '\\') path.remove_prefix(1);
  size_t slash = path.find('\\');
  std::string_view part = path.substr(0, slash);
  std::string_view rest = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);

  std::string name(part);
  bool conditional = false;
  std::string condName, condValue;
  size_t lt = part.find('<');
  if (lt != std::string_view::npos) {
    std::string_view cond = part.substr(lt + 1);
    // The condition's attribute name is trimmed, but its value is compared exactly as written,
    // case-insensitively.
    if (!cond.empty() && cond.back() == '>') cond.remove_suffix(1);
    size_t eq = cond.find('=');
    if (eq == std::string_view::npos)
      throw std::runtime_error("TXMLTag.FindTag: Invalid Tag Format");
    name = std::string(part.substr(0, lt));
    condName = Trim(cond.substr(0, eq));
    condValue = std::string(cond.substr(eq + 1));
    conditional = true;
  }

  for (size_t i = 0; i < from->GetTagCount(); ++i) {
    TXMLTag* child = from->GetTag(i);
    if (!SameText(child->Name, name)) continue;
    if (conditional) {
      std::string value;
      if (!child->GetAttribute(condName, value) || !SameText(value, condValue)) continue;
    }
    if (rest.empty()) {
      result = child;
      return true;
    }
    if (FindTagBelow(child, rest, result)) return true;
  }
  return false;
}

}  // namespace

// On false the tag stays nullptr.
bool TXMLTag::FindTag(const std::string& path, TXMLTag*& tag) const {
  tag = nullptr;
  return FindTagBelow(this, path, tag);
}

TXMLTag* TXMLTag::TagByPath(const std::string& path) const {
  TXMLTag* tag = nullptr;
  return FindTag(path, tag) ? tag : nullptr;
}

// Returns the first case-insensitive match; value is untouched when there is none.
bool TXMLTag::GetAttribute(const std::string& name, std::string& value) const {
  for (const auto& [n, v] : attributes_) {
    if (SameText(n, name)) {
      value = v;
      return true;
    }
  }
  return false;
}

void TXMLTag::SetAttribute(const std::string& name, const std::string& value) {
  // Attributes are "name=value" lines: a name that is empty or holds "=" cannot be stored.
  if (name.empty() || name.find('=') != std::string::npos)
    throw std::runtime_error("error in TXMLTag.SetAttribute");
  // Replaces the value of an existing attribute, keeping its original spelling and position, so
  // written files keep their attribute order.
  for (auto& [n, v] : attributes_) {
    if (SameText(n, name)) {
      v = value;
      return;
    }
  }
  attributes_.emplace_back(name, value);
}

bool TXMLTag::GetAttributeInt(const std::string& name, int32_t& value) const {
  std::string text;
  if (!GetAttribute(name, text)) return false;
  // Throws when the attribute exists but is not a whole decimal number within int32 range; absence
  // alone returns false.
  if (!ParseInteger(text, value))
    throw std::runtime_error("TXMLTag.GetAttributeInt: attribute is not numeric");
  return true;
}

void TXMLTag::SetAttributeInt(const std::string& name, int32_t value) {
  SetAttribute(name, std::to_string(value));
}

bool TXMLTag::GetAttributeInt64(const std::string& name, int64_t& value) const {
  std::string text;
  if (!GetAttribute(name, text)) return false;
  if (!ParseInteger(text, value))
    throw std::runtime_error("TXMLTag.GetAttributeInt64: attribute is not numeric");
  return true;
}

void TXMLTag::SetAttributeInt64(const std::string& name, int64_t value) {
  SetAttribute(name, std::to_string(value));
}

void TXMLTag::SetAttributeBool(const std::string& name, bool value) {
  SetAttribute(name, value ? "true" : "false");
}

bool TXMLTag::GetAttributeDateTime(const std::string& name, TDateTime& value) const {
  std::string text;
  // Reads "YYYY-MM-DD HH:MM" at fixed positions. The separator characters and anything after the
  // minutes are not checked, and seconds are zero. Texts shorter than 16 characters, such as the
  // empty one that SetAttributeDateTime writes, read as absent.
  if (!GetAttribute(name, text) || text.size() < 16) return false;
  const auto field = [&text](size_t pos, size_t len, int& out) {
    return ParseInteger(text.substr(pos, len), out) &&
           std::all_of(text.begin() + static_cast<ptrdiff_t>(pos),
                       text.begin() + static_cast<ptrdiff_t>(pos + len),
                       [](char c) { return c >= '0' && c <= '9'; });
  };
  int year, month, day, hour, minute;
  // The digit check rejects the '+' that ParseInteger would allow inside a field.
  if (!field(0, 4, year) || !field(5, 2, month) || !field(8, 2, day) || !field(11, 2, hour) ||
      !field(14, 2, minute))
    return false;
  TDateTime t;
  // An invalid date such as month 13 returns false and leaves value unchanged.
  if (!TryEncodeDateTime(year, month, day, hour, minute, 0, 0, t)) return false;
  value = t;
  return true;
}

void TXMLTag::SetAttributeDateTime(const std::string& name, TDateTime value) {
  DateTimeParts p = DecodeDateTime(value);
  // Years before 1900 are stored as an empty text, which GetAttributeDateTime reports as absent.
  if (p.year < 1900) {
    SetAttribute(name, "");
    return;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4d-%.2d-%.2d %.2d:%.2d", p.year, p.month, p.day, p.hour,
                p.minute);
  SetAttribute(name, buf);
}

// Replaces all attributes. Example: `a=x y b="p q" c=z` gives a="x y", b="p q" and c="z". Names
// are not checked as SetAttribute checks them, and duplicate names are all kept, though
// GetAttribute sees only the first. Text after the last value that holds no '=' is dropped.
void TXMLTag::SetAttributesText(const std::string& text) {
  attributes_.clear();
  size_t pos = 0;
  for (;;) {
    size_t eq = text.find('=', pos);
    if (eq == std::string::npos) return;
    std::string name = Trim(std::string_view(text).substr(pos, eq - pos));
    size_t v = eq + 1;
    while (v < text.size() && text[v] == ' ') ++v;
    std::string value;
    if (v < text.size() && (text[v] == '"' || text[v] == '\'')) {
      size_t close = text.find(text[v], v + 1);
      if (close == std::string::npos)
        throw EXMLParserException("Invalid Tag Attribute Value (quote missing)");
      value = text.substr(v + 1, close - v - 1);
      pos = close + 1;
    } else {
      size_t nextEq = text.find('=', v);
      if (nextEq == std::string::npos) {
        value = Trim(std::string_view(text).substr(v));
        pos = text.size();
      } else {
        // The unquoted value ends at the last space before the next attribute's name.
        size_t space = text.rfind(' ', nextEq);
        // When no blank lies between the value's start and the next '=', the value runs up to that
        // '=' and the next name starts empty.
        if (space == std::string::npos || space < v) space = nextEq;  // no name: take all
        value = text.substr(v, space - v);
        pos = space;
      }
    }
    // Values are entity-decoded here; names are taken as they stand.
    attributes_.emplace_back(std::move(name), XMLDecodeEntities(value));
  }
}

// The order is stored in lower case but existing children are not re-sorted; it takes effect at
// the next AppendTag or SortTags.
void TXMLTag::SetSortOrder(const std::vector<std::string>& order) {
  std::vector<std::string> lowered;
  lowered.reserve(order.size());
  for (const auto& n : order) lowered.push_back(Lower(n));
  sortOrder_ = std::move(lowered);
}

void TXMLTag::SortTags() {
  if (!sortOrder_) return;
  const std::vector<std::string>& order = *sortOrder_;
  const auto rank = [&order](const std::unique_ptr<TXMLTag>& t) {
    std::string lower = Lower(t->Name);
    auto it = std::find(order.begin(), order.end(), lower);
    return static_cast<size_t>(it - order.begin());  // names not in the order come last
  };
  // stable_sort keeps the original order among equal ranks. Example with order {"b","a"}: children
  // a, c, b become b, a, c.
  std::stable_sort(children_.begin(), children_.end(),
                   [&rank](const auto& a, const auto& b) { return rank(a) < rank(b); });
}

// ---------------------------------------------------------------------------------------------

// The file's bytes, read in 1024-byte pieces, with the quote-aware search of the format.
// Offsets are absolute from the start of the parse; bytes before the parser's cursor are
// dropped as it advances, so memory stays within the tag and text limits.
class TXMLParser::Source {
 public:
  // Keeps a reference to the stream, which must outlive this Source.
  explicit Source(THugeFileStream& stream) : stream_(stream) {}

  // Advanced by ParseTag past each tag it consumes; Release drops only bytes before it.
  int64_t pos = 0;  // where parsing continues

  // The offset of the next `c` outside double quotes (quote state fresh for each search),
  // or -1 at the end of the file.
  int64_t FindChar(char c, int64_t from, size_t limit, const char* tooLong) {
    bool quoted = false;
    for (int64_t at = from;; ++at) {
      // Checked before each byte, so up to limit + 1 bytes from `from` are scanned before the
      // error.
      if (static_cast<size_t>(at - from) > limit) throw EXMLParserException(tooLong);
      // Loads further pieces until the offset is buffered; only the end of the file gives -1.
      while (at >= start_ + static_cast<int64_t>(buf_.size()))
        if (!Load()) return -1;
      char b = buf_[static_cast<size_t>(at - start_)];
      // Only double quotes shield the searched character; apostrophes do not. A lone double quote
      // in element text therefore hides every '<' up to the next double quote.
      if (b == '"') quoted = !quoted;
      else if (b == c && !quoted) return at;
    }
  }

  // Both offsets must be at or after start_, that is, not yet dropped by Release.
  std::string Take(int64_t from, int64_t to) const {
    return buf_.substr(static_cast<size_t>(from - start_), static_cast<size_t>(to - from));
  }

  void Release() {
    int64_t drop = std::min<int64_t>(pos - start_, static_cast<int64_t>(buf_.size()));
    // Bytes are erased from the front only in blocks of more than 64 KiB, so a file of many small
    // tags is not shifted once per tag.
    if (drop > 65536) {
      buf_.erase(0, static_cast<size_t>(drop));
      start_ += drop;
    }
  }

 private:
  bool Load() {
    char piece[1024];
    // Fills at most 1024 bytes; a read of 0 is taken as the end of the file.
    size_t n = stream_.Read(piece, sizeof piece);
    if (n == 0) return false;
    buf_.append(piece, n);
    return true;
  }

  THugeFileStream& stream_;
  std::string buf_;
  int64_t start_ = 0;
};

// The root only holds the top-level elements; its name never reaches a file when it is written
// with childrenOnly.
TXMLParser::TXMLParser() : root_(std::make_unique<TXMLTag>()) { root_->Name = "(Root)"; }

TXMLParser::~TXMLParser() = default;

void TXMLParser::Parse() {
  // Cleared first, so an empty FileName leaves an empty tree and not the previous one.
  root_->Clear();
  if (FileName.empty()) return;
  THugeFileStream stream(FileName);
  stream.SetReadOnly(true);
  stream.Open(false);
  ParseStream(stream);
}

void TXMLParser::ParseStream(THugeFileStream& stream) {
  root_->Clear();
  Source source(stream);
  // Each top-level element is parsed at depth 1; the loop ends at the first search that finds no
  // further '<'.
  while (ParseTag(source, root_.get(), 1)) {
  }
}

// Returns false only when no '<' follows source.pos; every other outcome appends one element,
// skips one declaration or comment, or throws.
bool TXMLParser::ParseTag(Source& source, TXMLTag* parent, int depth) {
  static const char kTagTooLong[] = "Tag too long";
  static const char kTextTooLong[] = "Text too long";
  try {
    source.Release();
    // Any text before the tag, including text between top-level elements, is skipped.
    int64_t open = source.FindChar('<', source.pos, kXMLMaxTextSize, kTextTooLong);
    if (open < 0) return false;
    int64_t close = source.FindChar('>', open + 1, kXMLMaxTagSize, kTagTooLong);
    if (close < 0) throw EXMLParserException("Unterminated Tag found");
    if (close == open + 1) throw EXMLParserException("Invalid Tag found");
    // The tag ends at the first '>' outside double quotes, so a comment holding such a '>' is
    // skipped only up to it.
    std::string text = CompactTag(source.Take(open + 1, close));
    source.pos = close + 1;
    // The name is read from the first character above a blank (see Trim), so a declaration or
    // comment behind control characters is recognised as one too; else it became an element
    // named "?x" that the writer prints as a declaration, read back as nothing.
    size_t first = 0;
    while (first < text.size() && static_cast<unsigned char>(text[first]) <= ' ') ++first;
    text.erase(0, first);
    if (text.empty()) throw EXMLParserException("Invalid Tag found");
    if (text[0] == '/') throw EXMLParserException("Unexpected Closing Tag found");
    if (text[0] == '?' || text[0] == '!') return true;  // declaration, comment, document type
    // Declarations and comments are skipped before the depth check, so they are never counted as
    // nesting.
    if (depth > kXMLMaxDepth) throw EXMLParserException("Tags nested too deeply");

    bool empty = text.back() == '/';
    if (empty) text.pop_back();
    // CompactTag turned every CR/LF run into one blank, so the name ends at the first blank of any
    // kind of line break.
    size_t space = text.find(' ');
    auto tag = std::make_unique<TXMLTag>();
    tag->Name = Trim(std::string_view(text).substr(0, space));
    if (LowerCaseNames) tag->Name = Lower(tag->Name);
    tag->SetAttributesText(space == std::string::npos ? std::string() : text.substr(space + 1));

    if (!empty) {
      const std::string lowerName = Lower(tag->Name);
      bool first = true;
      for (;;) {
        source.Release();
        // Each turn finds the next tag inside the element: a child, a comment, or the closing tag.
        int64_t childOpen = source.FindChar('<', source.pos, kXMLMaxTextSize, kTextTooLong);
        if (childOpen < 0) throw EXMLParserException("unexpected end of file");
        int64_t childClose = source.FindChar('>', childOpen + 1, kXMLMaxTagSize, kTagTooLong);
        if (childClose < 0) throw EXMLParserException("unexpected end of file");
        if (first) {
          // Only the text before the first child is the element's content.
          tag->rawValue_ = XMLDecodeEntities(source.Take(source.pos, childOpen));
          if (!tag->rawValue_.empty()) tag->value_ = Compact(tag->rawValue_);
          first = false;
        }
        std::string inner = CompactTag(source.Take(childOpen + 1, childClose));
        // Closing names compare case-insensitively and ignore blanks: "</ Folder >" closes
        // "folder".
        if (!inner.empty() && inner[0] == '/' && Lower(Trim(inner.substr(1))) == lowerName) {
          source.pos = childClose + 1;
          break;
        }
        // A child, or a foreign closing tag that the child reader rejects.
        source.pos = childOpen;
        // The rewound '<' is always found again, so this call appends a child or throws; its
        // result needs no check.
        ParseTag(source, tag.get(), depth + 1);
      }
    }
    // The element joins its parent only once complete, so an error drops it with its subtree, and
    // a parent's sort order sees the final child.
    parent->AppendTag(std::move(tag));
    return true;
  } catch (const EXMLParserException&) {
    throw;
  } catch (const EHugeFileStreamException&) {
    throw;  // the file's own error, as reading any file reports it
  } catch (const std::runtime_error& e) {
    throw EXMLParserException(e.what());
  }
}

// ---------------------------------------------------------------------------------------------

void TXMLFileWriter::WriteLine(std::string& out, const std::string& text) {
  // The cached blank run only grows. Negative indents write no blanks.
  if (spaces_.size() < static_cast<size_t>(indent_)) spaces_.assign(static_cast<size_t>(indent_), ' ');
  out.append(spaces_, 0, static_cast<size_t>(std::max(indent_, 0)));
  out += text;
  // Lines always end in CRLF.
  out += "\r\n";
}

void TXMLFileWriter::WriteTag(std::string& out, const TXMLTag* tag) {
  // A tag that is not write-enabled is left out together with all its children.
  if (!tag->WriteEnabled()) return;
  indent_ += 4;
  std::string head = "<" + tag->Name;
  // Names are written as they are; values are double-quoted and entity-encoded, which
  // SetAttributesText decodes on reading.
  for (const auto& [name, value] : tag->Attributes())
    head += " " + name + "=\"" + XMLEncodeEntities(value) + "\"";
  std::string value = XMLEncodeEntities(tag->Value());
  if (tag->GetTagCount() == 0) {
    if (value.empty())
      WriteLine(out, head + "/>");
    else
      WriteLine(out, head + ">" + value + "</" + tag->Name + ">");
  } else {
    // One trailing CRLF is dropped, because the children follow on their own lines.
    if (value.size() >= 2 && value.compare(value.size() - 2, 2, "\r\n") == 0)
      value.resize(value.size() - 2);
    WriteLine(out, head + ">" + value);
    for (size_t i = 0; i < tag->GetTagCount(); ++i) WriteTag(out, tag->GetTag(i));
    WriteLine(out, "</" + tag->Name + ">");
  }
  indent_ -= 4;
}

void TXMLFileWriter::WriteToFile(const TXMLTag* tag, const std::filesystem::path& fileName,
                                 bool childrenOnly) {
  // Guards against a nested write on the same writer; Done resets the flag on every exit,
  // exceptions included.
  KELVARA_ASSERT(!writing_);
  KELVARA_ASSERT(tag != nullptr);
  writing_ = true;
  struct Done {
    TXMLFileWriter* w;
    ~Done() { w->writing_ = false; }
  } done{this};

  std::string out;
  // Only the declaration names the encoding; the bytes in `out` are written without conversion.
  if (WriteDeclaration) {
    out += UTF8 ? "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                : "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";
    out += "\r\n";
  }
  // WriteTag adds 4 before writing, so the first written level starts in column 0.
  indent_ = -4;
  // Writes each child as a top-level element, as for the parser's "(Root)" tag, which itself is no
  // element.
  if (childrenOnly) {
    for (size_t i = 0; i < tag->GetTagCount(); ++i) WriteTag(out, tag->GetTag(i));
  } else {
    WriteTag(out, tag);
  }

  // A new file gets 0600 when private, else NewFileMode. An existing file keeps its permission
  // bits, limited to the owner's for a private file.
  mode_t mode = PrivateFile ? 0600 : NewFileMode;
  struct stat st {};
  if (::stat(fileName.c_str(), &st) == 0) mode = st.st_mode & (PrivateFile ? 0700 : 07777);
  std::unique_ptr<AtomicFileWriter> file;
  try {
    // A failure to create the output is reported like a stream's open error, with the file name
    // and the system error number.
    file = std::make_unique<AtomicFileWriter>(fileName, mode);
  } catch (const std::system_error& e) {
    throw EHugeFileStreamException(hfeOpen, fileName.string(), e.code().value());
  }
  try {
    file->Write(out);
    // Write and Commit failures are reported as write errors in the same form.
    file->Commit();
  } catch (const std::system_error& e) {
    throw EHugeFileStreamException(hfeWrite, fileName.string(), e.code().value());
  }
}

}  // namespace kelvara
