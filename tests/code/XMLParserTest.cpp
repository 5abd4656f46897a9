// The XML tree, reader and writer: the job-file format's rules and quirks, its error texts, the
// limits against hostile files, and byte-exact write-back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <set>

#include "code/HugeFilestream.h"
#include "code/KelvaraErrors.h"
#include "code/XMLParser.h"
#include "support/TestSupport.h"

using namespace kelvara;
using kelvara::test::ReadFile;
using kelvara::test::TempDir;
using kelvara::test::WriteFile;

namespace {

// A job file as the writer prints it: declaration, CR LF, four blanks per level, entities.
const char kJobFile[] =
    "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n"
    "<job title=\"Docs &amp; &quot;Mail&quot;\" id=\"1234567890123\" type=\"normal\">\r\n"
    "    <description>Nightly &lt;full&gt; backup of Ann&apos;s B\xc3\xbc" "cher</description>\r\n"
    "    <compression level=\"2\"/>\r\n"
    "    <folders>\r\n"
    "        <folder path=\"/home/ann/Documents\">\r\n"
    "            <include type=\"file\" value=\"*\"/>\r\n"
    "            <exclude type=\"file\" value=\"*.tmp\"/>\r\n"
    "        </folder>\r\n"
    "        <file path=\"/home/ann/.profile\"/>\r\n"
    "    </folders>\r\n"
    "    <schedule interval=\"fixed\" random_delay_minutes=\"10\" last_run=\"2026-12-13 19:30\">\r\n"
    "        <weekday>1</weekday>\r\n"
    "        <weekday>5</weekday>\r\n"
    "        <time>12:00</time>\r\n"
    "    </schedule>\r\n"
    "</job>\r\n";

// Compares name, decoded value, the ordered attribute list and the child count, then recurses
// index by index. The ASSERTs on name and count end this call on a mismatch, so GetTag(i) is never
// asked for a child the other tree lacks.
void ExpectSameTree(const TXMLTag* a, const TXMLTag* b) {
  ASSERT_EQ(a->Name, b->Name);
  EXPECT_EQ(a->Value(), b->Value()) << a->Name;
  EXPECT_EQ(a->Attributes(), b->Attributes()) << a->Name;
  ASSERT_EQ(a->GetTagCount(), b->GetTagCount()) << a->Name;
  for (size_t i = 0; i < a->GetTagCount(); ++i) ExpectSameTree(a->GetTag(i), b->GetTag(i));
}

class XMLFiles : public ::testing::Test {
 protected:
  // Parses `text` from a file; the parser keeps the tree.
  void ParseText(TXMLParser& parser, const std::string& text) {
    // Every parse in a test writes the same in.xml, overwriting the previous text.
    WriteFile(dir_ / "in.xml", text);
    parser.FileName = dir_ / "in.xml";
    parser.Parse();
  }
  // The parse error's text, or "" when the text parses.
  std::string ParseError(const std::string& text) {
    // Only EXMLParserException is turned into its text. Any other exception propagates and fails
    // the test.
    TXMLParser parser;
    try {
      ParseText(parser, text);
    } catch (const EXMLParserException& e) {
      return e.what();
    }
    return "";
  }
  TempDir dir_;
};

TEST_F(XMLFiles, JobFileWritesBackByteIdenticalAndReparsesToSameTree) {
  TXMLParser parser;
  ParseText(parser, kJobFile);
  ASSERT_EQ(parser.GetTagCount(), 1u);
  TXMLTag* job = parser.GetTag(0);
  std::string title;
  // Attribute lookup ignores the case of the name, and the value comes back with its entities
  // decoded.
  ASSERT_TRUE(job->GetAttribute("TITLE", title));
  EXPECT_EQ(title, "Docs & \"Mail\"");
  EXPECT_EQ(job->GetTagByName("description")->Value(),
            "Nightly <full> backup of Ann's B\xc3\xbc" "cher");
  EXPECT_EQ(job->GetTagByName("folders")->Value(), "");  // indentation is not content
  // Paths separate element names with backslashes and go down one level per name.
  TXMLTag* exclude = job->TagByPath("folders\\folder\\exclude");
  ASSERT_NE(exclude, nullptr);
  std::string mask;
  ASSERT_TRUE(exclude->GetAttribute("value", mask));
  EXPECT_EQ(mask, "*.tmp");

  TXMLFileWriter writer;
  writer.WriteToFile(job, dir_ / "out.xml");
  // The writer must reproduce the input byte for byte: the ISO-8859-1 declaration, CR LF line
  // ends, four blanks per level, &apos; for the apostrophe, and the non-ASCII bytes unchanged.
  EXPECT_EQ(ReadFile(dir_ / "out.xml"), kJobFile);

  TXMLParser again;
  again.FileName = dir_ / "out.xml";
  again.Parse();
  ASSERT_EQ(again.GetTagCount(), 1u);
  ExpectSameTree(job, again.GetTag(0));
}

TEST_F(XMLFiles, ReaderRulesOfTheFormat) {
  struct Case {
    const char* input;
    std::function<void(TXMLTag* root)> check;
  } cases[] = {
      {"<a x='1' y=\"2\"/>",
       [](TXMLTag* r) {
         // Single-quoted, double-quoted and, in the next row, unquoted attribute values are all
         // accepted.
         EXPECT_EQ(r->GetTag(0)->Attributes(),
                   (std::vector<TXMLTag::Attribute>{{"x", "1"}, {"y", "2"}}));
       }},
      {"<a x=1 y=2/>",
       [](TXMLTag* r) {
         EXPECT_EQ(r->GetTag(0)->Attributes(),
                   (std::vector<TXMLTag::Attribute>{{"x", "1"}, {"y", "2"}}));
       }},
      {"<A><B>t</B></A>",
       [](TXMLTag* r) {
         // Names are lower-cased by default.
         EXPECT_EQ(r->GetTag(0)->Name, "a");
         EXPECT_EQ(r->GetTag(0)->GetTag(0)->Name, "b");
         EXPECT_EQ(r->GetTag(0)->GetTag(0)->Value(), "t");
       }},
      {"<a>  one\r\n two </a>",
       [](TXMLTag* r) {
         // Value() drops leading whitespace and compacts each run to one blank, keeping a single
         // trailing blank, while RawValue() keeps the text as read.
         EXPECT_EQ(r->GetTag(0)->Value(), "one two ");
         EXPECT_EQ(r->GetTag(0)->RawValue(), "  one\r\n two ");
       }},
      {"<a>first<b/>second</a>", [](TXMLTag* r) { EXPECT_EQ(r->GetTag(0)->Value(), "first"); }},
      {"<a t=\"x>y\"/>",
       [](TXMLTag* r) {
         std::string v;
         ASSERT_TRUE(r->GetTag(0)->GetAttribute("t", v));
         EXPECT_EQ(v, "x>y");
       }},
      {"<?xml version=\"1.0\"?><!-- note --><!DOCTYPE x><a><!-- inner --><b/></a><c/>",
       [](TXMLTag* r) {
         // The declaration, comments and DOCTYPE are skipped, and the file may hold several
         // top-level elements.
         ASSERT_EQ(r->GetTagCount(), 2u);
         EXPECT_EQ(r->GetTag(0)->GetTagCount(), 1u);
         EXPECT_EQ(r->GetTag(1)->Name, "c");
       }},
      {"<a>&#65;&LT;&amp;</a>", [](TXMLTag* r) { EXPECT_EQ(r->GetTag(0)->Value(), "A<&"); }},
      {"<a>x</ A >", [](TXMLTag* r) { EXPECT_EQ(r->GetTag(0)->Value(), "x"); }},
      {"<a\r\n  name=\"v w\"\r\n/>",
       [](TXMLTag* r) {
         std::string v;
         ASSERT_TRUE(r->GetTag(0)->GetAttribute("name", v));
         EXPECT_EQ(v, "v w");
       }},
      // Whitespace inside a quoted value is the value's own; outside, runs still compact.
      {"<a  p=\"/home/u/My  Photos/\"   f='*  x\r\n.tmp'  q=\"it's  \" t = ' a=\"b  c\" '>  x  y </a>",
       [](TXMLTag* r) {
         EXPECT_EQ(r->GetTag(0)->Attributes(),
                   (std::vector<TXMLTag::Attribute>{{"p", "/home/u/My  Photos/"},
                                                    {"f", "*  x\r\n.tmp"},
                                                    {"q", "it's  "},
                                                    {"t", " a=\"b  c\" "}}));
         // Outside the quotes, the runs of blanks before and between attributes are compacted; the
         // element text then reads "x y ".
         EXPECT_EQ(r->GetTag(0)->Value(), "x y ");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    TXMLParser parser;
    ParseText(parser, c.input);
    // Root() holds the top-level elements, and each check reads the first one through GetTag(0).
    ASSERT_GE(parser.GetTagCount(), 1u);
    c.check(parser.Root());
  }
}

TEST_F(XMLFiles, UpperCaseNamesKeptWhenSwitchIsOff) {
  TXMLParser parser;
  parser.LowerCaseNames = false;
  // With lower-casing off, the closing tag "</TITLE>" still closes "<Title>", so matching closing
  // tags ignores case.
  ParseText(parser, "<Job><Title>x</TITLE></Job>");
  EXPECT_EQ(parser.GetTag(0)->Name, "Job");
  EXPECT_EQ(parser.GetTag(0)->GetTag(0)->Name, "Title");
}

TEST_F(XMLFiles, MalformedInputsGiveTheFormatsErrorTexts) {
  // An open tag at the end of the file gives "Unterminated Tag found", while an open element with
  // text gives "unexpected end of file". Hex character references and &#300; are both refused as
  // invalid ASCII entities, and entity errors in attribute values carry the same texts.
  const std::pair<const char*, const char*> cases[] = {
      {"<a></b>", "Unexpected Closing Tag found"},
      {"</a>", "Unexpected Closing Tag found"},
      {"<a", "Unterminated Tag found"},
      {"<>", "Invalid Tag found"},
      {"<  \r\n>", "Invalid Tag found"},
      {"<a><>", "Invalid Tag found"},
      {"<a>text", "unexpected end of file"},
      {"<a><b", "unexpected end of file"},
      {"<a x='1/>", "Invalid Tag Attribute Value (quote missing)"},
      {"<a>&foo;</a>", "XMLDecodeEntities(): unknown entity &foo;"},
      {"<a>&amp</a>", "XMLDecodeEntities(): unterminated entity"},
      {"<a>&#x41;</a>", "XMLDecodeEntities(): invalid ASCII entity"},
      {"<a>&#300;</a>", "XMLDecodeEntities(): invalid ASCII entity"},
      {"<a x=\"&bad;\"/>", "XMLDecodeEntities(): unknown entity &bad;"},
  };
  for (const auto& [input, message] : cases) EXPECT_EQ(ParseError(input), message) << input;
}

TEST_F(XMLFiles, ParseErrorKeepsElementsReadBefore) {
  TXMLParser parser;
  EXPECT_THROW(ParseText(parser, "<a/><b x=\"1\"><c/>"), EXMLParserException);
  // The element "a", completed before the error, stays in the tree, while the unfinished "b" and
  // its child are not kept.
  ASSERT_EQ(parser.GetTagCount(), 1u);
  EXPECT_EQ(parser.GetTag(0)->Name, "a");
  // The next parse starts from an empty root.
  ParseText(parser, "<z/>");
  ASSERT_EQ(parser.GetTagCount(), 1u);
  EXPECT_EQ(parser.GetTag(0)->Name, "z");
}

TEST_F(XMLFiles, MissingFileRaisesTheStreamsOpenError) {
  TXMLParser parser;
  parser.FileName = dir_ / "missing.xml";
  try {
    parser.Parse();
    FAIL() << "no error";
  } catch (const EHugeFileStreamException& e) {
    // The open failure surfaces as the stream's own exception and not as a parse error; this case
    // expects Code() to be 0.
    EXPECT_EQ(e.Code(), 0);
  }
}

TEST_F(XMLFiles, HostileNestingAndSizesAreRefusedWithoutExhaustion) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  // 100000 levels must end in an error text, not a stack overflow.
  EXPECT_EQ(ParseError(deep), "Tags nested too deeply");

  std::string ok;
  // Exactly kXMLMaxDepth levels is still allowed, so the limit is inclusive.
  for (int i = 0; i < kXMLMaxDepth; ++i) ok += "<a>";
  for (int i = 0; i < kXMLMaxDepth; ++i) ok += "</a>";
  EXPECT_EQ(ParseError(ok), "");

  // Going 10 characters past the text or tag limit is enough to be refused.
  EXPECT_EQ(ParseError("<a>" + std::string(kXMLMaxTextSize + 10, 'x') + "</a>"), "Text too long");
  EXPECT_EQ(ParseError("<a v=\"" + std::string(kXMLMaxTagSize + 10, 'x') + "\"/>"),
            "Tag too long");
  // Large but within the limits: still read whole.
  TXMLParser parser;
  ParseText(parser, "<a>" + std::string(1u << 20, 'y') + "</a>");
  EXPECT_EQ(parser.GetTag(0)->Value().size(), 1u << 20);
}

TEST(XMLEntities, EncodeAndDecodeAndPlainErrors) {
  // All five special characters are encoded, and the quotes become &quot; and &apos;.
  EXPECT_EQ(XMLEncodeEntities("<a href=\"x\">'&'</a>"),
            "&lt;a href=&quot;x&quot;&gt;&apos;&amp;&apos;&lt;/a&gt;");
  EXPECT_EQ(XMLDecodeEntities("&#65;&Quot;&APOS;&gt;&#00065;"), std::string("A\"'>\x06", 5));
  EXPECT_EQ(XMLDecodeEntities(XMLEncodeEntities("x<>&\"'y")), "x<>&\"'y");
  try {
    XMLDecodeEntities("a&foo;");
    FAIL();
  } catch (const EXMLParserException&) {
    FAIL() << "outside a parse the error is a plain exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "XMLDecodeEntities(): unknown entity &foo;");
  }
}

TEST(XMLTag, LookupsByNameUidAndPath) {
  TXMLTag root;
  TXMLTag* a = root.AddTag("Alpha");
  // Lookup by name ignores case.
  EXPECT_EQ(root.GetTagByName("ALPHA"), a);
  EXPECT_TRUE(a->HasName("alpha"));
  EXPECT_EQ(root.GetTagByName("beta"), nullptr);

  // A UID name has the form "@uid:<number>(<name>)" and finds the child with that UID.
  std::string uidName = "@uid:" + std::to_string(a->UID()) + "(Alpha)";
  EXPECT_TRUE(IsUIDName(uidName));
  EXPECT_EQ(root.GetTagByName(uidName), a);
  EXPECT_EQ(NameFromUIDName(uidName), "Alpha");
  EXPECT_THROW(
      {
        try {
          // A UID that is not all digits throws. The block checks the message, then rethrows so
          // that EXPECT_THROW still sees the exception.
          root.GetTagByName("@uid:12x(Alpha)");
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "TXMLTag.GetTagByName: invalid UID");
          throw;
        }
      },
      std::runtime_error);
  try {
    NameFromUIDName("@uid:5");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "NameFromUIDName: no name found");
  }

  // ForceTagByPath creates each missing level, so "b" is placed under the existing "alpha" instead
  // of a new sibling.
  TXMLTag* c = root.ForceTagByPath("alpha\\b\\c");
  EXPECT_EQ(c->Parent()->Parent(), a);
  EXPECT_EQ(root.ForceTagByPath("Alpha\\B\\C"), c);  // found again, not created twice
  EXPECT_EQ(a->GetTagCount(), 1u);
  // A UID segment creates a child with the given name and exactly that UID. Asking for the same
  // path again finds that child.
  TXMLTag* u = root.ForceTagByPath("alpha\\@uid:4242(item)");
  EXPECT_EQ(u->Name, "item");
  EXPECT_EQ(u->UID(), 4242u);
  EXPECT_EQ(root.ForceTagByPath("alpha\\@uid:4242(item)"), u);
  // In C++ source "\\\\" is two backslashes, which leaves an empty segment in the path, and that
  // is rejected.
  EXPECT_THROW(root.ForceTagByPath("alpha\\\\c"), EAssertionFailed);
  EXPECT_THROW(root.AddTag("@x"), EAssertionFailed);
  EXPECT_THROW(root.GetTagByName(""), EAssertionFailed);
}

TEST(XMLTag, UidsOfSiblingsDiffer) {
  TXMLTag root;
  std::set<uint32_t> uids;
  // Each of the 64 same-named siblings gets a different UID.
  for (int i = 0; i < 64; ++i) uids.insert(root.AddTag("t")->UID());
  EXPECT_EQ(uids.size(), 64u);
}

TEST(XMLTag, FindTagWithConditionsTriesEachMatchInOrder) {
  TXMLTag root;
  TXMLTag* j1 = root.AddTag("job");
  j1->SetAttribute("id", "1");
  TXMLTag* j2 = root.AddTag("job");
  j2->SetAttribute("ID", "Two");
  TXMLTag* j3 = root.AddTag("job");
  j3->SetAttribute("id", "two");
  TXMLTag* sched = j3->AddTag("schedule");

  TXMLTag* found = nullptr;
  // The path may start with a backslash. The condition <id=two> matches j2's "ID"="Two" because
  // attribute name and value are compared ignoring case.
  EXPECT_TRUE(root.FindTag("\\job<id=two>", found));
  EXPECT_EQ(found, j2);  // attribute name and value both ignore case
  // j2 has no schedule: the search goes on with the next match.
  EXPECT_EQ(root.TagByPath("job<id=two>\\schedule"), sched);
  // Blanks around the attribute name inside the condition are accepted.
  EXPECT_EQ(root.TagByPath("job< id =1>"), j1);
  EXPECT_EQ(root.TagByPath("job<id=3>"), nullptr);
  EXPECT_EQ(root.TagByPath("job\\schedule"), sched);
  try {
    // A condition without '=' throws.
    root.TagByPath("job<id>");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "TXMLTag.FindTag: Invalid Tag Format");
  }
}

TEST(XMLTag, AttributesIntsBooleansAndDates) {
  TXMLTag t;
  t.SetAttribute("Name", "a");
  t.SetAttribute("NAME", "b");  // replaces, keeps the first spelling
  EXPECT_EQ(t.GetAttributeCount(), 1u);
  EXPECT_EQ(t.Attributes()[0], (TXMLTag::Attribute{"Name", "b"}));
  // An attribute name containing '=' is refused.
  EXPECT_THROW(t.SetAttribute("a=b", "x"), std::runtime_error);

  int32_t n = 0;
  // An absent attribute returns false and leaves no exception, while a present but non-numeric one
  // throws.
  EXPECT_FALSE(t.GetAttributeInt("count", n));
  t.SetAttributeInt("count", -42);
  EXPECT_TRUE(t.GetAttributeInt("count", n));
  EXPECT_EQ(n, -42);
  t.SetAttribute("bad", "12a");
  try {
    t.GetAttributeInt("bad", n);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "TXMLTag.GetAttributeInt: attribute is not numeric");
  }
  int64_t big = 0;
  t.SetAttributeInt64("id", 1234567890123LL);
  EXPECT_TRUE(t.GetAttributeInt64("id", big));
  EXPECT_EQ(big, 1234567890123LL);
  try {
    t.GetAttributeInt64("bad", big);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "TXMLTag.GetAttributeInt64: attribute is not numeric");
  }
  t.SetAttributeBool("on", true);
  std::string s;
  t.GetAttribute("on", s);
  EXPECT_EQ(s, "true");

  // Dates are written as "YYYY-MM-DD hh:mm", so the 59 seconds are lost, and reading the value
  // back gives a time with zero seconds.
  t.SetAttributeDateTime("when", EncodeDateTime(2026, 3, 9, 7, 5, 59));
  t.GetAttribute("when", s);
  EXPECT_EQ(s, "2026-03-09 07:05");
  TDateTime d = 0;
  EXPECT_TRUE(t.GetAttributeDateTime("when", d));
  EXPECT_EQ(d, EncodeDateTime(2026, 3, 9, 7, 5, 0));  // seconds are not kept
  // A date this early is written as an empty value.
  t.SetAttributeDateTime("old", EncodeDateTime(1899, 12, 31));
  t.GetAttribute("old", s);
  EXPECT_EQ(s, "");
  // Each malformed form returns false and leaves the output untouched; d stays 7.
  for (const char* bad : {"", "2026-13-01 00:00", "2026-01-01 0x:00", "2026-01-01", "abcd-01-01 00:00"}) {
    t.SetAttribute("d", bad);
    d = 7;
    EXPECT_FALSE(t.GetAttributeDateTime("d", d)) << bad;
    EXPECT_EQ(d, 7);
  }
  EXPECT_FALSE(t.GetAttributeDateTime("absent", d));
}

TEST(XMLTag, SortOrderPlacesKnownNamesFirstAndAppendOnlyOnce) {
  TXMLTag root;
  // Children whose names appear in the list are placed in list order, ignoring case, and all
  // others follow in the order they were added. "extra" therefore ends up last even though it was
  // added first.
  root.SetSortOrder({"Title", "folders", "schedule"});
  root.AddTag("extra");
  root.AddTag("schedule");
  root.AddTag("TITLE");
  root.AddTag("folders");
  std::vector<std::string> names;
  for (size_t i = 0; i < root.GetTagCount(); ++i) names.push_back(root.GetTag(i)->Name);
  EXPECT_EQ(names, (std::vector<std::string>{"TITLE", "folders", "schedule", "extra"}));

  auto loose = std::make_unique<TXMLTag>();
  TXMLTag* raw = loose.get();
  TXMLTag other;
  other.AppendTag(std::move(loose));
  std::unique_ptr<TXMLTag> alias(raw);
  // A tag that already has a parent is refused with EAssertionFailed, and root's child count stays
  // at 4.
  EXPECT_THROW(root.AppendTag(std::move(alias)), EAssertionFailed);
  (void)alias.release();  // still owned by `other`; the refused append took nothing
  EXPECT_EQ(root.GetTagCount(), 4u);
}

TEST_F(XMLFiles, WriterLayoutSwitchesAndDeclarations) {
  TXMLTag root;
  root.Name = "config";
  root.SetValue("head\r\n");
  root.AddTag("keep")->SetValue("v & w");
  TXMLTag* hidden = root.AddTag("hidden");
  hidden->AddTag("inner");
  hidden->SetWriteEnabled(false);
  // The apostrophe in the attribute value must come out as &apos;.
  root.AddTag("empty")->SetAttribute("a", "it's");

  TXMLFileWriter writer;
  writer.UTF8 = true;
  // The UTF8 switch changes only the encoding named in the declaration. The disabled "hidden"
  // subtree is left out together with its child, and the root's own value follows its start tag
  // directly.
  writer.WriteToFile(&root, dir_ / "c.xml");
  EXPECT_EQ(ReadFile(dir_ / "c.xml"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
            "<config>head\r\n"
            "    <keep>v &amp; w</keep>\r\n"
            "    <empty a=\"it&apos;s\"/>\r\n"
            "</config>\r\n");

  writer.WriteDeclaration = false;
  // The third argument true writes only the children, without the root element, and they start at
  // column 0. With WriteDeclaration off, no declaration line comes first.
  writer.WriteToFile(&root, dir_ / "c.xml", true);
  EXPECT_EQ(ReadFile(dir_ / "c.xml"),
            "<keep>v &amp; w</keep>\r\n"
            "<empty a=\"it&apos;s\"/>\r\n");
}

TEST_F(XMLFiles, WriterReplacesLongerFileWholeAndKeepsItsMode) {
  WriteFile(dir_ / "j.xml", std::string(5000, 'z'));
  ::chmod((dir_ / "j.xml").c_str(), 0600);
  TXMLTag t;
  t.Name = "job";
  TXMLFileWriter writer;
  writer.WriteToFile(&t, dir_ / "j.xml");
  // The 5000-byte old content must be gone completely, with no tail of 'z' after the short new
  // text.
  EXPECT_EQ(ReadFile(dir_ / "j.xml"),
            "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n<job/>\r\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "j.xml").c_str(), &st), 0);
  // The file keeps the 0600 mode it had before the write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing but the file itself is left in the folder.
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir_.path())) ++entries;
  EXPECT_EQ(entries, 1u);

  // A target folder that does not exist raises the stream exception.
  EXPECT_THROW(writer.WriteToFile(&t, dir_ / "no" / "such" / "x.xml"), EHugeFileStreamException);
}

TEST_F(XMLFiles, WrittenTreeReadsBackWithSameNamesAttributesAndValues) {
  TXMLTag root;
  root.Name = "History";
  for (int i = 0; i < 3; ++i) {
    TXMLTag* job = root.AddTag("Job");
    job->SetAttributeInt64("id", 1000 + i);
    // The note holds all five special characters, so the round trip exercises every entity.
    job->SetAttribute("note", "a<b> & \"c\" 'd'");
    job->AddTag("Text")->SetValue("x  y");
  }
  TXMLFileWriter writer;
  writer.WriteToFile(&root, dir_ / "h.xml");
  TXMLParser parser;
  parser.FileName = dir_ / "h.xml";
  parser.Parse();
  ASSERT_EQ(parser.GetTagCount(), 1u);
  TXMLTag* back = parser.GetTag(0);
  EXPECT_EQ(back->Name, "history");  // names come back lower-cased
  ASSERT_EQ(back->GetTagCount(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    // Attribute names and values come back identical, including the quotes and angle brackets, in
    // the same order.
    EXPECT_EQ(back->GetTag(i)->Attributes(), root.GetTag(i)->Attributes());
    EXPECT_EQ(back->GetTag(i)->GetTag(0)->Value(), "x y");  // runs of blanks compact on reading
  }
}

}  // namespace
