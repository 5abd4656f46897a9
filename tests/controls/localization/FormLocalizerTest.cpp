/*
 * Tests the localizer that reads XML documents registered as module resources: unit value lists
 * copied into string tables, values with entities and UTF-8, documents without the localization
 * root, forms with their controls and properties, errors raised while loading, and a stream that
 * reads the raw bytes of a resource. Each test first registers its documents under a name through
 * Register, then loads them by that name.
 */
#include "controls/localization/FormLocalizer.h"

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>
#include <string>

#include "controls/localization/HugeResourceStream.h"

using namespace kelvara;

namespace {

void Register(const std::string& name, const std::string& xml) {
  // The registry keeps a pointer: give each document a lifetime of the whole test program.
  static std::deque<std::string> kept;
  // A deque never moves its elements on push_back, so the pointers handed out for earlier
  // documents stay valid as more are added.
  kept.push_back(xml);
  RegisterModuleResource(name, kept.back().data(), kept.back().size());
}

std::string Values(int from, int to) {
  std::string out;
  // For example, Values(0, 3) gives <value>t0</value><value>t1</value><value>t2</value>.
  for (int i = from; i < to; ++i) out += "<value>t" + std::to_string(i) + "</value>";
  return out;
}

// Wraps a body in the localization root, after an XML declaration, with CRLF line ends.
std::string Doc(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<localization>" + body +
         "</localization>\r\n";
}

}  // namespace

TEST(FormLocalizer, unit_values_replace_only_the_entries_they_have) {
  struct Case {
    const char* name;
    std::string body;
    size_t lastReplaced;  // entries 0 .. lastReplaced-1 become t<i>
  };
  // short40 fills only the 40 values it has; long50 stops at the table's 44 entries; count5000
  // shows that a count above the table fills no more; in caseMerge the later unit, written with
  // upper-case tag and attribute, takes the place of the earlier one; noUnit has no name, so it
  // fills nothing.
  const Case cases[] = {
      {"short40", "<unit name=\"u\" count=\"44\">" + Values(0, 40) + "</unit>", 40},
      {"long50", "<unit name=\"u\" count=\"44\">" + Values(0, 50) + "</unit>", 44},
      {"count5000", "<unit name=\"u\" count=\"5000\">" + Values(0, 44) + "</unit>", 44},
      {"caseMerge",
       "<unit name=\"U\">" + Values(0, 44) + "</unit><UNIT NAME=\"u\">" + Values(0, 3) + "</UNIT>",
       3},
      {"noUnit", "<unit count=\"3\">" + Values(0, 44) + "</unit>", 0},
  };
  for (const Case& c : cases) {
    Register(c.name, Doc(c.body));
    TFormLocalizer localizer;
    localizer.LoadFromString(c.name);
    std::string table[44];
    for (auto& t : table) t = "orig";
    // 43 is the highest index filled, so all 44 entries can be reached.
    localizer.GetUnitStrings("u", table, 43);
    for (size_t i = 0; i < 44; ++i)
      EXPECT_EQ(i < c.lastReplaced ? "t" + std::to_string(i) : std::string("orig"), table[i])
          << c.name << " index " << i;
  }
}

TEST(FormLocalizer, values_keep_blanks_tabs_entities_and_utf8) {
  Register("entities",
           Doc("<unit name=\"html\"><value>&#9; &lt;tr&gt;&lt;td colspan=&quot;2&quot;&gt;A &amp; "
               "B</value><value> Files</value><value>Gr\xC3\xB6\xC3\x9F"
               "e</value></unit>"));
  TFormLocalizer localizer;
  localizer.LoadFromString("ENTITIES");  // resource names ignore case
  std::string table[3];
  // The unit was registered as "html", so unit names also match regardless of case.
  localizer.GetUnitStrings("HTML", table, 2);
  EXPECT_EQ("\t <tr><td colspan=\"2\">A & B", table[0]);
  EXPECT_EQ(" Files", table[1]);
  EXPECT_EQ("Gr\xC3\xB6\xC3\x9F" "e", table[2]);
}

TEST(FormLocalizer, document_without_localization_root_loads_nothing) {
  Register("noroot", "<other><unit name=\"u\"><value>x</value></unit></other>");
  TFormLocalizer localizer;
  localizer.LoadFromString("noroot");
  EXPECT_EQ(0u, localizer.UnitStrings().Count());
  std::string table[1] = {"keep"};
  localizer.GetUnitStrings("u", table, 0);
  EXPECT_EQ("keep", table[0]);
}

TEST(FormLocalizer, forms_keep_controls_and_properties_and_drop_incomplete_entries) {
  // The classless form, the control without a name and the property without a value are dropped;
  // both TLoginForm forms are kept, so FindForm returns the first one.
  Register("forms",
           Doc("<form caption=\"no class\"/>"
               "<form class=\"TLoginForm\" caption=\"Anmelden\">"
               "<control name=\"OkButton\"><property name=\"Caption\" value=\"OK!\"/>"
               "<property name=\"Item1\"/></control><control/>"
               "</form><form class=\"TLoginForm\"/>"));
  TFormLocalizer localizer;
  localizer.LoadFromString("forms");
  ASSERT_EQ(2u, localizer.FormCount());
  TFormLocalizationInfo* form = localizer.FindForm("TLoginForm");
  ASSERT_NE(nullptr, form);
  EXPECT_EQ("Anmelden", form->FormCaption);
  EXPECT_EQ(nullptr, localizer.FindForm("tloginform"));  // class names compare exactly
  ASSERT_EQ(1u, form->Controls.Count());
  TFormLocalizationControlInfo* control = form->Controls.Find("okbutton");
  ASSERT_NE(nullptr, control);
  // Properties are stored as "name=value" strings, and Value finds a name regardless of its case.
  EXPECT_EQ(std::vector<std::string>{"Caption=OK!"}, control->Properties);
  EXPECT_EQ("OK!", control->Value("caption"));

  // Loading again drops the forms loaded before.
  localizer.LoadFromString("forms");
  EXPECT_EQ(2u, localizer.FormCount());
}

TEST(FormLocalizer, load_errors_propagate) {
  // An empty name fails the whole load, while the forms test shows that a control with no name
  // attribute is skipped.
  Register("emptyname", Doc("<form class=\"F\"><control name=\"\"/></form>"));
  Register("badcount", Doc("<unit name=\"u\" count=\"many\"><value>x</value></unit>"));
  TFormLocalizer localizer;
  try {
    localizer.LoadFromString("emptyname");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("no name specified", e.what());
  }
  try {
    localizer.LoadFromString("badcount");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("TXMLTag.GetAttributeInt: attribute is not numeric", e.what());
  }
  try {
    localizer.LoadFromString("missing_resource");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("Resource missing_resource not found", e.what());
  }
}

TEST(HugeResourceStream, reads_and_seeks_the_resource_and_refuses_writes) {
  Register("bytes", "0123456789");
  THugeResourceStream stream("bytes");
  char buf[4];
  EXPECT_EQ(4u, stream.Read(buf, 4));
  EXPECT_EQ("0123", std::string(buf, 4));
  // Seeking 2 before the end of the 10 bytes lands at 8, so a 4-byte read returns only the last 2
  // bytes and the read after it returns 0.
  EXPECT_EQ(8, stream.Seek(TSeekOrigin::soEnd, -2));
  EXPECT_EQ(2u, stream.Read(buf, 4));
  EXPECT_EQ("89", std::string(buf, 2));
  EXPECT_EQ(0u, stream.Read(buf, 4));
  try {
    stream.Write(buf, 1);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("THugeResourceStream.Write: not implemented", e.what());
  }
}
