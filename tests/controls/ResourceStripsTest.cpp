/*
 * Checks that each named icon strip in the resource library loads with its expected icon count and
 * square icon size, that drawing one icon from a strip marks a white image, and that an unknown
 * strip name throws.
 */
#include <QFile>

#include <gtest/gtest.h>

#include "controls/AlphaGraphics.h"
#include "controls/ControlsTestSupport.h"
#include "resources/ResourceLibrary.h"

namespace kelvara {
namespace {

TEST(ResourceStrips, StripsLoadByLowerCaseNameFromTheResourceLibrary) {
  test::EnsureApplication();
  // An earlier test may have loaded the library already; otherwise it is loaded here, and the test
  // stops if neither works.
  ASSERT_TRUE(ResourceLibrary() || LoadResourceLibrary()) << "libkvb_res.so not found";
  struct Strip {
    const char* name;
    int count, size;
  };
  // Most names are lower case; the last entry checks that a mixed-case name loads too.
  const Strip strips[] = {{"alphabuttons", 47, 16}, {"alphabuttonsdisabled", 47, 16},
                          {"jobwizardicons", 8, 16}, {"largeicons", 10, 32},
                          {"smallicons", 6, 32},     {"startbackupicon", 1, 32},
                          {"tabicons", 24, 16},      {"TabIconsDisabled", 24, 16}};
  for (const Strip& s : strips) {
    TAlphaIconProvider provider;
    provider.SetResourceID(s.name);
    EXPECT_EQ(provider.Collection().IconCount(), s.count) << s.name;
    EXPECT_EQ(provider.Collection().IconWidth(), s.size) << s.name;
    EXPECT_EQ(provider.Collection().IconHeight(), s.size) << s.name;
  }
  // An icon drawn from the library's strip changes the picture under it.
  TAlphaIconCollection icons;
  icons.LoadFromResourceName("alphabuttons", -1);
  QImage target(16, 16, QImage::Format_RGB32);
  target.fill(Qt::white);
  icons.DrawIcon(1, target, QRect(0, 0, 16, 16));
  int changed = 0;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) changed += target.pixel(x, y) != QColor(Qt::white).rgb();
  // More than 30 of the 256 pixels must differ from white, so a blank or nearly blank icon fails.
  EXPECT_GT(changed, 30);
  EXPECT_THROW(icons.LoadFromResourceName("nosuchstrip", -1), EKelvaraException);
}

}  // namespace
}  // namespace kelvara
