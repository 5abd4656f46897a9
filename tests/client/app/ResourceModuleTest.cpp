// The resource module: the icon strips of the built resource library with the counts their
// shapes give, and the two image lists compiled into the client.
#include <gtest/gtest.h>

#include "client/app/u_resources.h"
#include "code/ByteOrder.h"
#include "controls/AlphaGraphics.h"
#include "controls/ImListPicture.h"
#include "resources/ResourceLibrary.h"
#include "support/qt/GuiTestSupport.h"

namespace kelvara {
namespace {

TEST(ResourceModule, StripsComeFromTheLibraryAndImageListsFromTheClient) {
  test::EnsureApplication();
  ASSERT_TRUE(ResourceLibrary() || LoadResourceLibrary());
  TResourceModule module;
  EXPECT_EQ(ResourceModule(), &module);

  const std::pair<const char*, TAlphaIconProvider*> strips[] = {
      {"alphabuttons", module.AlphaNormalIcons},
      {"alphabuttonsdisabled", module.AlphaDisabledIcons},
      {"startbackupicon", module.BigAlphaIcons},
      {"startbackupicondisabled", module.BigDisabledAlphaIcons},
      {"largeicons", module.BigIconList},
  };
  for (const auto& [name, provider] : strips) {
    SCOPED_TRACE(name);
    // The strip's own header: width at byte 12, height at byte 14; one icon per square.
    const auto data = ResourceLibrary()->Find(name, RT_RCDATA);
    ASSERT_TRUE(data.has_value());
    ByteReader header(data->Data, data->Size);
    header.Skip(12);
    const int width = header.U16();
    const int height = header.U16();
    EXPECT_EQ(provider->ResourceID(), name);
    EXPECT_EQ(provider->Collection().IconHeight(), height);
    EXPECT_EQ(provider->Collection().IconCount(), width / height);
    EXPECT_GT(provider->Collection().IconCount(), 0);
  }

  EXPECT_EQ(module.MiniIconImageList->Count(), 3);
  EXPECT_EQ(module.MiniIconImageList->Width(), 8);
  EXPECT_EQ(module.MiniIconImageList->Height(), 8);
  EXPECT_EQ(module.FileIconImageList->Count(), 15);
  EXPECT_EQ(module.FileIconImageList->Width(), 16);
  EXPECT_EQ(module.FileIconImageList->Height(), 16);
}

}  // namespace
}  // namespace kelvara
