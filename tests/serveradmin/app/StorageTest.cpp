// The Storage page and its dialogs: the values of the real storage folder and of a missing
// one, the capacity bar read from its pixels, the retention dialog's expressions and number
// edit, the folder checks in front of the storage folder dialog, and the disk information of
// a sysfs tree.
#include <gtest/gtest.h>

#include <QTest>

#include <filesystem>

#include "client/app/DialogTestSupport.h"
#include "code/Tools.h"
#include "controls/EnhControls.h"
#include "controls/tabbedheader.h"
#include "server/UploadClient.h"
#include "serveradmin/app/AdminWindowTestSupport.h"
#include "serveradmin/app/SettingsPages.h"
#include "serveradmin/app/diskinfo.h"
#include "serveradmin/app/u_backupretention.h"
#include "serveradmin/app/u_expdate.h"
#include "support/qt/GalleryWriter.h"
#include "support/qt/GuiTestSupport.h"
#include "support/qt/HelpPages.h"
#include "support/qt/MessageBoxHelper.h"
#include "support/qt/WindowTexts.h"

namespace kelvara::test {
namespace {

namespace fs = std::filesystem;

// Drives the Storage page of the administration window and the helpers behind it. One test runs a
// live server and window through the page's values, the guard in front of the folder dialog, a
// retention value that does not parse and a folder that went away. The other tests call the
// free-percent and retention-text helpers directly, read the capacity bar's pixels, drive the
// retention dialog and number edit, and look up mounts and block devices in a mountinfo file and a
// made-up sysfs tree. The window test shares one fixture that holds the server home and the
// service control state.
TGalleryWriter StorageGallery() { return TGalleryWriter::ForProgram("kvbadmin", "dialogs", "Filter, retention and expiry dialogs"); }

TEST(Storage, PageShowsTheRealStorageAndAMissingFolder) {
  TAdminWindowFixture f;
  f.AddAccount("alice", "alice-pw");
  f.StartServer();
  {
    TScriptedClient c(f.Server().Port(), "alice", "alice-pw");
    const std::vector<TUploadFile> files = {{"a.bin", std::vector<uint8_t>(3000, 'a')}};
    // The one uploaded file makes exactly one archive, which is why the archive records value
    // below reads "1".
    ASSERT_TRUE(c.Run([&](TScriptedClient& u) { EXPECT_EQ(u.Backup("Docs", false, files), 1); }).done);
  }
  TKvbAdminForm& w = f.OpenWindow();
  w.TabbedHeader1()->SetActivePage(pgStorage);
  TAdminSettingsPages& s = *w.SettingsPages();
  // The page's values are refreshed here before any of them is read.
  s.RefreshStorageInfo();
  EXPECT_EQ(s.StatusValue->text(), "Active");
  const fs::path folder = w.StorageDB()->StorageFolder();
  // The shown size must equal the formatted byte size of kelvara.db3 itself, not of the whole
  // folder.
  EXPECT_EQ(s.DatabaseSizeValue->text().toStdString(), FormatByteSize(static_cast<int64_t>(fs::file_size(folder / "kelvara.db3"))));
  EXPECT_EQ(s.ArchiveRecordsValue->text(), "1");
  EXPECT_GT(s.DiskTotal(), 0);
  EXPECT_GE(s.DiskFree(), 0);
  EXPECT_TRUE(s.ShowArchivesButton->isVisible());
  // With no stored period the label shows the text of "30d", the same default the retention dialog
  // opens with further down.
  EXPECT_EQ(s.RetentionLabel->text(), "30 Days");
  // The storage's file system is named by its mount point and type, under a caption in this
  // system's words, which the page's help uses too.
  {
    const TWindowTexts shown = ShownTexts(s.StorageDriveValue->parentWidget());
    EXPECT_TRUE(shown.Controls.contains("Storage File System"));
    EXPECT_FALSE(shown.All().join('\n').contains("Drive"));
    EXPECT_TRUE(HelpPageText(ShippedHelpFolder("kvbadmin") + "/storage.html").contains("Storage File System"));
    std::string mountPoint, fileSystem;
    ASSERT_TRUE(GetFolderFileSystem(folder.string(), mountPoint, fileSystem));
    EXPECT_EQ(s.StorageDriveValue->text().toStdString(), mountPoint + " [" + fileSystem + "]");
    EXPECT_FALSE(fileSystem.empty());
  }
  StorageGallery().Shoot("Storage", "storage_active.png", "Storage page of a real storage folder", &w);

  // Folder "Change..." only while the service is stopped.
  int opened = 0;
  // The folder dialog is replaced by a counter, so a click that passes the guard only increments
  // it.
  s.OpenStorageFolderDialog = [&] { ++opened; };
  // PollServiceState runs after each change of service or server state, so the page works from the
  // current state when the button is clicked.
  w.PollServiceState();
  {
    // The answerer presses OK on the box; a seen count of one proves that exactly one message was
    // shown.
    TMessageBoxAnswerer boxes({"OK"});
    QTest::mouseClick(s.ChangeFolderButton, Qt::LeftButton);
    ASSERT_EQ(boxes.Seen().size(), 1u);
    EXPECT_EQ(boxes.Last().Text, "Please stop the KelvaraBackup Service before continuing.");
    EXPECT_EQ(opened, 0);
  }
  // No unit, but the server still runs on this home, as one started by hand would.
  f.Control().Installed = false;
  // The unit is marked as not installed while the fixture's server keeps running, which brings up
  // the second, different refusal.
  w.PollServiceState();
  {
    TMessageBoxAnswerer boxes({"OK"});
    QTest::mouseClick(s.ChangeFolderButton, Qt::LeftButton);
    ASSERT_EQ(boxes.Seen().size(), 1u);
    EXPECT_EQ(boxes.Last().Text, "A KelvaraBackup server is running from this folder outside the service; stop it "
                                 "where it was started.");
    EXPECT_EQ(opened, 0);
  }
  // After the stop the click gets past the guard and the counter goes from 0 to 1.
  f.Server().Stop();  // not found, no server: counts as stopped
  w.PollServiceState();
  QTest::mouseClick(s.ChangeFolderButton, Qt::LeftButton);
  EXPECT_EQ(opened, 1);

  // A stored period that does not parse opens the dialog at the default.
  w.ConfigDB().SetRetentionPeriod("forever");
  // "forever" is no number followed by a unit, so the label shows "?".
  s.ShowRetentionPeriod();
  EXPECT_EQ(s.RetentionLabel->text(), "?");
  WhenModal<TRetPeriodSelectForm>([](TRetPeriodSelectForm* d) {
    EXPECT_EQ(d->GetPeriod(), "30d");
    // The dialog ends with result 2, which is neither QDialog's Accepted (1) nor Rejected (0).
    d->done(2);
  });
  QTest::mouseClick(s.ChangeRetentionButton, Qt::LeftButton);

  // A folder that went away: unavailable, and the bar says so.
  TempDir gone;
  // The database is reopened on a folder that is then deleted, so the configured folder no longer
  // exists on disk.
  w.ReopenStorageDB((gone.path() / "storage").string() + "/");
  fs::remove_all(gone.path() / "storage");
  s.RefreshStorageInfo();
  EXPECT_EQ(s.StatusValue->text(), "Unavailable");
  EXPECT_EQ(s.DatabaseSizeValue->text(), "n/a");
  EXPECT_EQ(s.ArchiveRecordsValue->text(), "n/a");
  EXPECT_EQ(s.StorageDriveValue->text(), "n/a");
  // A total of -1 stands for unknown, and no bar size can be derived from it.
  EXPECT_EQ(s.DiskTotal(), -1);
  EXPECT_FALSE(s.ShowArchivesButton->isVisible());
  StorageGallery().Shoot("Storage", "storage_unavailable.png", "Storage folder unavailable", &w);
}

TEST(Storage, PercentEdgesAndTheGreenPartFromPixels) {
  EXPECT_EQ(DiskFreePercentOf(0, 1000000), 0);
  // One free byte of 1 TiB still yields 1, so any free space shows as at least 1 percent.
  EXPECT_EQ(DiskFreePercentOf(1, int64_t(1) << 40), 1);
  EXPECT_EQ(DiskFreePercentOf(1000, 1000), 100);
  // 999 of 1000 yields 99 rather than rounding to 100, so only a completely free disk reads 100.
  EXPECT_EQ(DiskFreePercentOf(999, 1000), 99);
  EXPECT_EQ(DiskFreePercentOf(500, 1000), 50);
  EXPECT_EQ(RetentionPeriodText("1w"), "1 Week");
  EXPECT_EQ(RetentionPeriodText("30d"), "30 Days");
  EXPECT_EQ(RetentionPeriodText("3x"), "3 ?");
  EXPECT_EQ(RetentionPeriodText("2Y"), "2 Years");
  EnsureApplication();
  for (int percent : {2, 50}) {
    TCapacityBar bar;
    bar.resize(202, 20);
    // The total is 100 GiB and the free part is the same percentage of it, so both numbers agree
    // with the percent argument.
    bar.SetValues(int64_t(100) << 30, (int64_t(100) << 30) * percent / 100, percent);
    const QImage image = bar.grab().toImage();
    int green = 0;
    // Row 15 of the 202-pixel-wide bar is scanned, and a pixel counts as green when its green is
    // above 150 and its red below 150. The expected counts are 5 at 2 percent and 100 at 50
    // percent.
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, 15);
      if (c.green() > 150 && c.red() < 150) ++green;
    }
    EXPECT_EQ(green, percent == 2 ? 5 : 100) << percent;
  }
}

TEST(Storage, RetentionDialogExpressionsAndTheNumberEdit) {
  EnsureApplication();
  TRetPeriodSelectForm d;
  const struct {
    const char* text;
    int number, unit, max;
  } good[] = {{"365d", 365, 0, 1000}, {"2y", 2, 3, 10}, {"30D", 30, 0, 1000}, {"6m", 6, 2, 1000}};
  for (const auto& c : good) {
    d.SetPeriod(c.text);
    EXPECT_EQ(d.PeriodEdit->text().toInt(), c.number) << c.text;
    EXPECT_EQ(d.UnitCombobox->currentIndex(), c.unit) << c.text;
    EXPECT_EQ(d.PeriodEdit->Max(), c.max) << c.text;
  }
  d.SetPeriod("2y");
  EXPECT_EQ(d.GetPeriod(), "2y");
  // Each bad text lacks a unit, puts it first, has a space, is empty or doubles the unit; each
  // must throw that exact message instead of returning.
  for (const char* bad : {"30", "d30", "30 d", "", "30dd"}) {
    try {
      d.SetPeriod(bad);
      ADD_FAILURE() << bad;
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "Invalid Expression for Retention Period!");
    }
  }
  d.show();
  d.SetPeriod("30d");
  StorageGallery().Shoot("Retention", "retention.png", "Retention Period", &d);
  // Years allow 10 at most: the number follows the new maximum.
  d.UnitCombobox->setCurrentIndex(3);
  // In Qt, setCurrentIndex does not emit activated, so the signal is emitted by hand to run the
  // dialog's handler.
  emit d.UnitCombobox->activated(3);
  // The number was 30 from "30d"; under the new maximum of 10 it is lowered to 10.
  EXPECT_EQ(d.PeriodEdit->text(), "10");

  TUpDownEdit e;
  e.SetMin(1);
  e.SetMax(100);
  e.show();
  e.setText("50");
  EXPECT_EQ(e.LastValid(), 50);
  e.selectAll();
  // Typing 250 over the selected text is clamped to the maximum of 100.
  QTest::keyClicks(&e, "250");
  EXPECT_EQ(e.text(), "100");
  EXPECT_EQ(e.Position(), 100);
  e.setText("abc");  // not a number: back to the last valid one
  EXPECT_EQ(e.text(), "100");
  // 0 is below the minimum of 1 and is raised to it. The Up key then steps from 1 to 2.
  e.setText("0");
  EXPECT_EQ(e.text(), "1");
  QTest::keyClick(&e, Qt::Key_Up);
  EXPECT_EQ(e.Position(), 2);

  TExpiryDateForm x;
  // A fixed date keeps the gallery picture the same on every run.
  x.DatePicker->setDate(QDate(2026, 12, 31));
  x.show();
  StorageGallery().Shoot("Expiry", "expdate.png", "Set Expiry Date", &x);
}

// A sysfs tree with a disk on each bus: dev/block/<major>:<minor> links to the device folder.
void MakeDevice(const fs::path& root, const std::string& number, const std::string& path,
                const std::string& vendor, const std::string& model, bool partition) {
  const fs::path device = root / path;
  // For a partition, vendor and model are written beside the parent disk folder, not the
  // partition, so a lookup has to climb from the partition to find them.
  const fs::path disk = partition ? device.parent_path() : device;
  fs::create_directories(device);
  fs::create_directories(disk / "device");
  if (partition) WriteFile(device / "partition", "1\n");
  if (!vendor.empty()) WriteFile(disk / "device" / "vendor", vendor);
  if (!model.empty()) WriteFile(disk / "device" / "model", model);
  fs::create_directories(root / "dev" / "block");
  // The major:minor link points at the partition folder itself, the way the real dev/block does.
  fs::create_symlink(device, root / "dev" / "block" / number);
}

TEST(Storage, TheFileSystemOfAFolderIsItsDeepestMount) {
  TempDir dir;
  // In mountinfo, \040 encodes a space in the mount point. /mnt/backup is mounted twice, and the
  // later nfs4 line is the one expected to win.
  WriteFile(dir / "mountinfo",
            "22 1 253:1 / / rw,relatime shared:1 - ext4 /dev/vda1 rw\n"
            "30 22 8:17 / /srv rw - xfs /dev/sdb1 rw\n"
            "31 30 8:33 / /srv/data\\040disk rw - btrfs /dev/sdc1 rw\n"
            "32 22 8:49 / /srv/database rw - ext4 /dev/sdd1 rw\n"
            "33 22 0:30 / /mnt/backup rw - tmpfs tmpfs rw\n"
            "34 33 0:31 / /mnt/backup rw - nfs4 nas:/export rw\n");
  const struct {
    const char* folder;
    const char* mountPoint;
    const char* fileSystem;
  } cases[] = {{"/var/lib/kelvarabackup/storage", "/", "ext4"},
               {"/srv/data disk/kvb", "/srv/data disk", "btrfs"},
               {"/srv/datab/kvb", "/srv", "xfs"},
               {"/srv/database", "/srv/database", "ext4"},
               {"/mnt/backup/kvb/", "/mnt/backup", "nfs4"}};
  for (const auto& c : cases) {
    // Both outputs are preset to "x" to prove that each call overwrites them.
    std::string mountPoint = "x", fileSystem = "x";
    EXPECT_TRUE(GetFolderFileSystem(c.folder, mountPoint, fileSystem, (dir / "mountinfo").string())) << c.folder;
    EXPECT_EQ(mountPoint, c.mountPoint) << c.folder;
    EXPECT_EQ(fileSystem, c.fileSystem) << c.folder;
  }
  std::string mountPoint, fileSystem;
  // An unreadable mountinfo file yields false and leaves both outputs empty.
  EXPECT_FALSE(GetFolderFileSystem("/srv", mountPoint, fileSystem, (dir / "none").string()));
  EXPECT_TRUE(mountPoint.empty() && fileSystem.empty());
}

TEST(Storage, DiskInformationFromASysfsTree) {
  TempDir sys;
  // Padded vendor and model texts are trimmed and joined with one space. The bus is read from the
  // device path: usb gives USB and ata gives IDE.
  MakeDevice(sys.path(), "8:17", "devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb/sdb1",
             "SanDisk ", " Ultra Fit      \n", true);
  MakeDevice(sys.path(), "8:0", "devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda",
             "ATA     ", "Samsung SSD 860\n", false);
  MakeDevice(sys.path(), "259:1", "devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1/nvme0n1p1",
             "", "WD Blue SN570 1TB   \n", true);
  // A virtual md device has no vendor or model, so its name becomes the model and its bus is RAID.
  MakeDevice(sys.path(), "9:0", "devices/virtual/block/md0", "", "", false);
  // A virtio disk's vendor file holds the PCI vendor id and it has no model file.
  MakeDevice(sys.path(), "253:1", "devices/pci0000:00/0000:00:04.0/virtio1/block/vda/vda1",
             "0x1af4\n", "", true);
  MakeDevice(sys.path(), "254:0", "devices/virtual/block/dm-0", "", "", false);
  const struct {
    unsigned major, minor;
    bool ok;
    const char* model;
    const char* bus;
  } cases[] = {{8, 17, true, "SanDisk Ultra Fit", "USB"},
               {8, 0, true, "ATA Samsung SSD 860", "IDE"},
               {259, 1, true, "WD Blue SN570 1TB", "Unknown"},
               {9, 0, true, "md0", "RAID"},
               {253, 1, true, "vda", "Unknown"},
               {254, 0, true, "dm-0", "Unknown"},
               {8, 99, false, "", ""},
               {0, 45, false, "", ""}};
  for (const auto& c : cases) {
    std::string model = "x", bus = "x";
    EXPECT_EQ(GetBlockDeviceInfo(c.major, c.minor, model, bus, sys.path()), c.ok) << c.major << ":" << c.minor;
    EXPECT_EQ(model, c.model) << c.major << ":" << c.minor;
    EXPECT_EQ(bus, c.bus) << c.major << ":" << c.minor;
  }
  // The real folder answers from the real sysfs: a bus type whenever it finds the disk.
  TempDir real;
  std::string model, bus;
  // The answer depends on the machine. When a disk is found, its model must never be a raw vendor
  // id starting with "0x", the same as in the virtio case.
  if (GetDiskDeviceInfo(real.path().string(), model, bus)) {
    EXPECT_FALSE(bus.empty());
    EXPECT_FALSE(model.empty());
    EXPECT_NE(model.rfind("0x", 0), 0u) << model;
  }
  else EXPECT_TRUE(model.empty() && bus.empty());
  EXPECT_FALSE(GetDiskDeviceInfo("/nonexistent-kelvara-folder", model, bus));
  EXPECT_FALSE(GetDiskDeviceInfo("/proc", model, bus));  // no block device
}

}  // namespace
}  // namespace kelvara::test
