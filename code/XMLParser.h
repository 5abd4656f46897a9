// The system's own small XML machinery, whose quirks are part of the job-file format: an element
// tree (TXMLTag, which owns its children), a reader that builds the tree from a file
// (TXMLParser, owner of the root "(Root)") and a writer that prints a tree as an indented file
// with CR LF line ends (TXMLFileWriter). Bytes are kept as they are (callers store UTF-8).
// A tree belongs to one thread at a time; the unit keeps no shared state.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "code/DateUtils.h"

namespace kelvara {

class THugeFileStream;

// Any error while a file is parsed arrives as this exception with the error's text.
class EXMLParserException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Limits that keep a hostile file (a deployed job comes from another machine) from exhausting
// memory or the stack. Within them every rule of the format holds unchanged.
constexpr int kXMLMaxDepth = 256;                  // nesting of elements
constexpr size_t kXMLMaxTagSize = 1u << 20;        // bytes between "<" and ">"
constexpr size_t kXMLMaxTextSize = 16u << 20;      // bytes of text between two tags

// "<" ">" "&" '"' "'" as entities; nothing else changes.
std::string XMLEncodeEntities(const std::string& text);
// Resolves lt, gt, amp, quot, apos (any case) and "&#" decimal codes; throws std::runtime_error.
std::string XMLDecodeEntities(const std::string& text);

// Names of the form "@uid:" number "(" name ")" designate a child by its UID.
bool IsUIDName(const std::string& name);
uint32_t UIDFromUIDName(const std::string& name);
std::string NameFromUIDName(const std::string& name);

class TXMLTag {
 public:
  using Attribute = std::pair<std::string, std::string>;  // name, decoded value

  TXMLTag();
  ~TXMLTag();
  TXMLTag(const TXMLTag&) = delete;
  TXMLTag& operator=(const TXMLTag&) = delete;

  std::string Name;

  // Frees all children and empties the attributes.
  void Clear();
  // Creates, appends and returns a child; the name must not begin with "@".
  TXMLTag* AddTag(const std::string& name);
  // Takes ownership of a tag that was never appended before.
  // A refused tag stays with the caller.
  TXMLTag* AppendTag(std::unique_ptr<TXMLTag>&& tag);

  TXMLTag* GetTag(size_t index) const;
  size_t GetTagCount() const { return children_.size(); }
  bool HasName(const std::string& name) const;  // ignoring case
  // First child of that name (ignoring case), or the child with the UID of a UID name.
  TXMLTag* GetTagByName(const std::string& name) const;
  // Walks a backslash-separated path of child names, creating each missing child.
  TXMLTag* ForceTagByPath(const std::string& path);
  // A backslash-separated path whose parts may carry a condition: name<attribute=value>.
  bool FindTag(const std::string& path, TXMLTag*& tag) const;
  TXMLTag* TagByPath(const std::string& path) const;

  bool GetAttribute(const std::string& name, std::string& value) const;
  void SetAttribute(const std::string& name, const std::string& value);
  bool GetAttributeInt(const std::string& name, int32_t& value) const;
  void SetAttributeInt(const std::string& name, int32_t value);
  bool GetAttributeInt64(const std::string& name, int64_t& value) const;
  void SetAttributeInt64(const std::string& name, int64_t value);
  void SetAttributeBool(const std::string& name, bool value);
  // "yyyy-mm-dd hh:nn" read by fixed columns; false when absent, empty or malformed.
  bool GetAttributeDateTime(const std::string& name, TDateTime& value) const;
  // Empty for dates before 1900.
  void SetAttributeDateTime(const std::string& name, TDateTime value);
  // Parses the attribute part of a start tag; throws EXMLParserException.
  void SetAttributesText(const std::string& text);
  size_t GetAttributeCount() const { return attributes_.size(); }
  const std::vector<Attribute>& Attributes() const { return attributes_; }

  // The text content, whitespace compacted; RawValue is the same text before compaction.
  const std::string& Value() const { return value_; }
  void SetValue(const std::string& value) { value_ = value; }
  const std::string& RawValue() const { return rawValue_; }
  void SetRawValue(const std::string& value) { rawValue_ = value; }

  uint32_t UID() const { return uid_; }
  TXMLTag* Parent() const { return parent_; }

  // Lower-case child names; children are kept in this order, other names last.
  void SetSortOrder(const std::vector<std::string>& order);
  void SortTags();

  // Off: the writer skips this tag with its subtree.
  bool WriteEnabled() const { return writeEnabled_; }
  void SetWriteEnabled(bool value) { writeEnabled_ = value; }

 private:
  friend class TXMLParser;

  std::vector<Attribute> attributes_;
  std::vector<std::unique_ptr<TXMLTag>> children_;
  std::string value_;
  uint32_t uid_;
  std::optional<std::vector<std::string>> sortOrder_;
  bool writeEnabled_ = true;
  std::string rawValue_;
  TXMLTag* parent_ = nullptr;
  int appendCount_ = 0;
};

class TXMLParser {
 public:
  TXMLParser();
  ~TXMLParser();
  TXMLParser(const TXMLParser&) = delete;
  TXMLParser& operator=(const TXMLParser&) = delete;

  std::filesystem::path FileName;
  // On by default: element names are lower-cased.
  bool LowerCaseNames = true;

  // Clears the root, then reads every top-level element of FileName (when it is set).
  void Parse();
  // The same over an already opened stream, read from its position.
  void ParseStream(THugeFileStream& stream);

  TXMLTag* Root() const { return root_.get(); }
  TXMLTag* GetTag(size_t index) const { return root_->GetTag(index); }
  size_t GetTagCount() const { return root_->GetTagCount(); }

 private:
  class Source;
  // Reads one element into `parent`; false when no further "<" exists.
  bool ParseTag(Source& source, TXMLTag* parent, int depth);

  std::unique_ptr<TXMLTag> root_;
};

class TXMLFileWriter {
 public:
  // On by default: the file opens with an XML declaration.
  bool WriteDeclaration = true;
  // Off by default: the declaration names ISO-8859-1; on, UTF-8.
  bool UTF8 = false;
  // Mode of a file that does not exist yet; an existing file keeps its own.
  mode_t NewFileMode = 0644;
  // On, for files that hold a password: a new file is 0600 and an existing one keeps only its
  // owner's bits (a read-only file stays read-only, but no longer for others).
  bool PrivateFile = false;

  // Writes the tag (or only its children) as a whole new file: written beside the target and
  // renamed over it, so a failure leaves the old file as it was.
  void WriteToFile(const TXMLTag* tag, const std::filesystem::path& fileName,
                   bool childrenOnly = false);

 private:
  void WriteTag(std::string& out, const TXMLTag* tag);
  void WriteLine(std::string& out, const std::string& text);

  bool writing_ = false;
  int indent_ = -4;
  std::string spaces_;
};

}  // namespace kelvara
