/*
 * Checks the snapshot manager and the mount point list. GetSnapshot normalises a volume to end in
 * a slash and asks the CreateInterface factory for one snapshot per volume. It reports through
 * OnTakingSnapshot or OnSnapshotFailed and keeps failed volumes so they are not tried again;
 * ReleaseSnapshots frees the snapshots it took. Writer tests build component lists by hand, link
 * them and check which ones ComponentsForBackup picks. Mount point tests write a mountinfo file
 * into a temporary folder and look paths up against it.
 */
#include "code/KelvaraVSS.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "code/KelvaraMountpoints.h"
#include "support/TestSupport.h"

namespace kelvara {
namespace {

// Collects what the manager's two callbacks were given, in call order: the volume of each snapshot
// being taken, and the message of each failure.
struct Reports {
  std::vector<std::string> taking;
  std::vector<std::string> failed;
};

// Hooks both manager callbacks to push into reports; the lambdas capture reports by reference, so
// it must outlive any later GetSnapshot call on the manager.
void Watch(TKelvaraVSSManager& manager, Reports& reports) {
  manager.OnTakingSnapshot = [&](TKelvaraVSSManager&, const std::string& v) {
    reports.taking.push_back(v);
  };
  manager.OnSnapshotFailed = [&](TKelvaraVSSManager&, const std::string& m) {
    reports.failed.push_back(m);
  };
}

// With no snapshot interface loadable and no CreateInterface set, the three lookups give two
// failures: the repeated "/" is not reported again, and "/home" is reported under its slash-ended
// name.
TEST(KelvaraVSS, WithoutSnapshotServiceEachVolumeFailsOnceAndIsReadLive) {
  EXPECT_EQ(GetVSSApiVersion(), 0);
  EXPECT_FALSE(LoadVSSApi());
  TKelvaraVSSManager manager;
  Reports reports;
  Watch(manager, reports);
  EXPECT_EQ(manager.InterfaceVersion(), 0);
  EXPECT_EQ(manager.GetSnapshot("/"), nullptr);
  EXPECT_EQ(manager.GetSnapshot("/"), nullptr);
  EXPECT_EQ(manager.GetSnapshot("/home"), nullptr);
  EXPECT_TRUE(reports.taking.empty());
  ASSERT_EQ(reports.failed.size(), 2u);
  EXPECT_EQ(reports.failed[0], kVSSNotAvailableMessage);
  // Failed volumes are kept with a trailing slash added, in the order they failed.
  EXPECT_EQ(manager.FailedVolumes(), (std::vector<std::string>{"/", "/home/"}));
}

// Snapshot interface whose CreateSnapshot either throws a fixed message or records the volume and
// a fixed snapshot path; its destructor counts freed instances, so tests can see when the manager
// lets one go.
class FakeSnapshot : public TKelvaraVSSInterface {
 public:
  FakeSnapshot(bool fail, int* released) : fail_(fail), released_(released) {}
  ~FakeSnapshot() override {
    if (released_) ++*released_;
  }
  void Initialize() override {}
  // Writes into fields inherited from the interface; the manager passes the volume already
  // slash-ended, as Volume() then shows "/data/".
  void CreateSnapshot(const std::string& volume) override {
    if (fail_) throw std::runtime_error("No selectable VSS writer found, aborting.");
    volume_ = volume;
    snapshotPath_ = "/snapshots/1/";
  }

 private:
  bool fail_;
  int* released_;
};

TEST(KelvaraVSS, SnapshotIsTakenOncePerVolumeAndReleasedTogether) {
  int released = 0;
  TKelvaraVSSManager manager;
  Reports reports;
  Watch(manager, reports);
  // Each factory call makes a fresh snapshot that succeeds and bumps released when destroyed.
  manager.CreateInterface = [&] { return std::make_unique<FakeSnapshot>(false, &released); };
  TKelvaraVSSInterface* first = manager.GetSnapshot("/data");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->Volume(), "/data/");
  // Looking up "/data/" after "/data" returns the same object, because both normalise to "/data/".
  EXPECT_EQ(manager.GetSnapshot("/data/"), first);
  // Linux names are case-sensitive: another case is another volume.
  EXPECT_NE(manager.GetSnapshot("/DATA"), first);
  // Each distinct volume is announced once, when its snapshot is created, and nothing is reported
  // for the repeated lookup.
  EXPECT_EQ(reports.taking, (std::vector<std::string>{"/data/", "/DATA/"}));
  manager.ReleaseSnapshots();
  // One ReleaseSnapshots call destroys both snapshots.
  EXPECT_EQ(released, 2);
}

TEST(KelvaraVSS, FailedSnapshotIsReportedOnceAndNotRetried) {
  int released = 0;
  int made = 0;
  TKelvaraVSSManager manager;
  Reports reports;
  Watch(manager, reports);
  // Counts factory calls so the test can prove the failed volume is not retried.
  manager.CreateInterface = [&] {
    ++made;
    return std::make_unique<FakeSnapshot>(true, &released);
  };
  EXPECT_EQ(manager.GetSnapshot("/data"), nullptr);
  EXPECT_EQ(manager.GetSnapshot("/data"), nullptr);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(released, 1);  // the failed object is freed at once
  // The exception text from CreateSnapshot is what the failure callback receives.
  EXPECT_EQ(reports.failed, (std::vector<std::string>{"No selectable VSS writer found, aborting."}));
}

// Builds one writer component for the link tests; path becomes its LogicalPath, and in these lists
// a child's path is the parent's path followed by the parent's name.
std::unique_ptr<TVSSWriterComponent> Component(const std::string& path, const std::string& name,
                                               bool selectable) {
  auto c = std::make_unique<TVSSWriterComponent>();
  c->LogicalPath = path;
  c->Name = name;
  c->Selectable = selectable;
  return c;
}

// Lists component names in the order ComponentsForBackup returned them, for whole-vector
// comparison.
std::vector<std::string> Names(const std::vector<const TVSSWriterComponent*>& list) {
  std::vector<std::string> names;
  for (auto* c : list) names.push_back(c->Name);
  return names;
}

TEST(KelvaraVSS, WriterComponentsChosenByTheirLinkChains) {
  TVSSWriter none;
  none.Components.push_back(Component("/", "a", false));
  none.Components.push_back(Component("/a/", "b", false));
  none.Components.push_back(Component("/a/b/", "c", false));
  none.LinkComponents();
  // After linking, "a" (at "/") points to "b", whose logical path "/a/" is a's path plus a's name.
  EXPECT_EQ(none.Components[0]->Link, none.Components[1].get());
  // Nothing selectable anywhere: every component is added.
  EXPECT_EQ(Names(none.ComponentsForBackup()), (std::vector<std::string>{"a", "b", "c"}));

  TVSSWriter deep;
  deep.Components.push_back(Component("/", "a", false));
  deep.Components.push_back(Component("/a/", "b", false));
  deep.Components.push_back(Component("/a/b/", "c", true));
  deep.LinkComponents();
  // "a" and "b" lead to a selectable component further down, so only that one is added.
  EXPECT_EQ(Names(deep.ComponentsForBackup()), (std::vector<std::string>{"c"}));
}

// Three nested mounts; the fifth mountinfo field is the mount point, so the list holds "/", "/mnt"
// and "/mnt/data", and found mount points come back slash-ended.
TEST(KelvaraMountPoints, InnermostMountPointWinsOnWholeComponents) {
  test::TempDir dir;
  test::WriteFile(dir / "mountinfo",
                  "1 0 8:1 / / rw - ext4 /dev/a rw\n"
                  "2 1 8:2 / /mnt rw - ext4 /dev/b rw\n"
                  "3 2 8:3 / /mnt/data rw - ext4 /dev/c rw\n");
  TKelvaraMountPointList list((dir / "mountinfo").string());
  std::string mp;
  ASSERT_TRUE(list.FindMountPoint("/mnt/data/docs/x", mp));
  EXPECT_EQ(mp, "/mnt/data/");
  ASSERT_TRUE(list.FindMountPoint("/mnt/data", mp));
  EXPECT_EQ(mp, "/mnt/data/");
  // Shares "/mnt/data" as text but not as a whole path component, so the next mount out wins.
  ASSERT_TRUE(list.FindMountPoint("/mnt/database", mp));
  EXPECT_EQ(mp, "/mnt/");
  ASSERT_TRUE(list.FindMountPoint("/home/u", mp));
  EXPECT_EQ(mp, "/");
  // A path not starting with a slash matches no mount point, even though "/" is mounted.
  EXPECT_FALSE(list.FindMountPoint("relative/path", mp));
}

// The mountinfo file is read on the first lookup and kept: a later mount of /srv written to the
// file is not seen, and the list still holds one entry.
TEST(KelvaraMountPoints, RootIsScannedOnlyOnce) {
  test::TempDir dir;
  test::WriteFile(dir / "mountinfo", "1 0 8:1 / / rw - ext4 /dev/a rw\n");
  TKelvaraMountPointList list((dir / "mountinfo").string());
  std::string mp;
  ASSERT_TRUE(list.FindMountPoint("/srv/a", mp));
  test::WriteFile(dir / "mountinfo",
                  "1 0 8:1 / / rw - ext4 /dev/a rw\n2 1 8:2 / /srv rw - ext4 /dev/b rw\n");
  ASSERT_TRUE(list.FindMountPoint("/srv/a", mp));
  EXPECT_EQ(mp, "/");
  EXPECT_EQ(list.MountPoints().size(), 1u);
}

}  // namespace
}  // namespace kelvara
