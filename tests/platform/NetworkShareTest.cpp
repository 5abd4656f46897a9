// Share paths: their two written forms, where a mounted share is read (a CIFS mount of the
// mount table, the user's desktop mount), and mounting through a stand-in of the desktop's
// mounter: the questions it asks and the answers it gets on its standard input, a refused
// password, its own failure message, a mounter that hangs, and a system without one.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "platform/NetworkShare.h"
#include "support/ShareStandIn.h"

namespace kelvara::platform {
namespace {

namespace fs = std::filesystem;
using test::TShareStandIn;

TEST(NetworkShare, BothWrittenFormsNameTheSameShareAndOtherPathsNone) {
  struct Case {
    const char* path;
    const char* host;  // null: not a share path
    const char* share;
    const char* rest;
  };
  const Case cases[] = {
      {"//fileserver/projects", "fileserver", "projects", ""},
      {"//fileserver/projects/", "fileserver", "projects", ""},
      {"//fileserver/projects/2026/plans", "fileserver", "projects", "2026/plans"},
      {"\\\\FileServer\\Projects\\2026\\plans\\", "FileServer", "Projects", "2026/plans"},
      {"\\\\fileserver/projects\\2026//plans", "fileserver", "projects", "2026/plans"},
      {"//fileserver", nullptr, nullptr, nullptr},
      {"///projects/x", nullptr, nullptr, nullptr},
      {"//fileserver//projects", nullptr, nullptr, nullptr},
      {"//fileserver/projects/../../etc", nullptr, nullptr, nullptr},
      {"//fileserver/./x", nullptr, nullptr, nullptr},
      {"/home/bob/projects", nullptr, nullptr, nullptr},
      {"\\fileserver\\projects", nullptr, nullptr, nullptr},
      {"", nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::optional<TSharePath> share = ParseSharePath(c.path);
    ASSERT_EQ(share.has_value(), c.host != nullptr);
    if (!share) continue;
    EXPECT_EQ(share->Host, c.host);
    EXPECT_EQ(share->Share, c.share);
    EXPECT_EQ(share->Rest, c.rest);
    EXPECT_EQ(SharePathText(*share),
              "//" + std::string(c.host) + "/" + c.share + (*c.rest ? "/" : "") + c.rest);
  }
}

TEST(NetworkShare, AMountedShareIsReadWhereItsMountIs) {
  TShareStandIn shares;
  const fs::path docs = shares.MountCifs("//FileServer/Docs");
  const fs::path deep = shares.MountCifs("//fileserver/docs/2026");
  const fs::path spaced = shares.MountCifs("//fileserver/my share");
  fs::create_directories(shares.GvfsFolder("nas", "media"));
  fs::create_directories(shares.GvfsFolder("fileserver", "docs"));  // the CIFS mount wins
  // A desktop mount of the same name made by another user's name still is the user's own.
  fs::create_directories(shares.Root() / "runtime" / "gvfs" /
                         "smb-share:domain=WG,server=backup,share=old%20files,user=bob");
  // Only shares count: a local file system whose source looks like a share is no mount of it.
  test::WriteFile(shares.Root() / "mountinfo",
                  test::ReadFile(shares.Root() / "mountinfo") +
                      "200 22 0:90 / /mnt/fake rw - nfs //nas/photos rw\n");
  const TShareMounts mounts = CurrentShareMounts();
  struct Case {
    std::string path;
    std::string where;  // empty: not mounted
  };
  const Case cases[] = {
      {"//fileserver/docs", docs.string()},
      {"\\\\FILESERVER\\DOCS\\letters\\", (docs / "letters").string()},
      {"//fileserver/docs/2026/plans", (deep / "plans").string()},
      {"//fileserver/docs/2026", deep.string()},
      {"//fileserver/docs/20261", (docs / "20261").string()},
      {"//fileserver/my share/x", (spaced / "x").string()},
      {"//NAS/Media/films", (shares.GvfsFolder("nas", "media") / "films").string()},
      {"//backup/old files", (shares.Root() / "runtime" / "gvfs" /
                              "smb-share:domain=WG,server=backup,share=old%20files,user=bob")
                                 .string()},
      {"//nas/photos", ""},
      {"//otherhost/docs", ""},
      {"/home/bob", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(FindMountedSharePath(c.path, mounts), c.where);
    EXPECT_EQ(FindMountedSharePath(c.path), c.where);
  }
}

// A folder inside a desktop mount is named by its share; nothing else is, a CIFS mount point
// included (that is a folder of this system's own).
TEST(NetworkShare, AFolderInsideADesktopMountIsNamedByItsShare) {
  TShareStandIn shares;
  const fs::path cifs = shares.MountCifs("//fileserver/docs");
  const fs::path gvfs = shares.Root() / "runtime" / "gvfs";
  const TShareMounts mounts = CurrentShareMounts();
  struct Case {
    fs::path local;
    std::string share;  // empty: none
  };
  const Case cases[] = {
      {shares.GvfsFolder("nas", "media") / "films", "//nas/media/films"},
      {shares.GvfsFolder("nas", "media"), "//nas/media"},
      {fs::path(shares.GvfsFolder("nas", "media").string() + "/films/../x/"), "//nas/media/x"},
      {gvfs / "smb-share:domain=WG,server=backup,share=old%20files,user=bob" / "a" / "b", "//backup/old files/a/b"},
      {gvfs / "ftp:host=nas" / "films", ""},
      {gvfs, ""},
      {shares.Root() / "runtime" / "gvfs2" / "smb-share:server=nas,share=media", ""},
      {cifs / "letters", ""},
      {"/home/bob", ""},
      {"relative/smb-share:server=nas,share=media", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.local.string());
    EXPECT_EQ(DesktopMountSharePath(c.local.string(), mounts), c.share);
    EXPECT_EQ(DesktopMountSharePath(c.local.string()), c.share);
  }
}

TEST(NetworkShare, TheMounterGetsTheCredentialsOnItsInputAndTheShareAppears) {
  TShareStandIn shares;
  test::TempDir contents;
  test::WriteFile(contents / "plan.txt", "the plan");
  shares.AcceptMount("fileserver", "my projects", "s3cret pass", contents.path());
  const std::string path = "//fileserver/my projects/2026";
  ASSERT_EQ(FindMountedSharePath(path), "");

  const TShareConnectResult result = ConnectNetworkShare(path, "s3cret pass", "WG\\bob");
  EXPECT_EQ(result.Code, kNetworkShareOK) << result.Text;
  EXPECT_TRUE(result.Connected());
  EXPECT_EQ(shares.Calls(), "ARGS [mount] [smb://fileserver/my%20projects]\n"
                            "ANSWERS [bob] [WG] [s3cret pass]\n");
  const fs::path folder = shares.GvfsFolder("fileserver", "my projects");
  EXPECT_EQ(test::ReadFile(folder / "plan.txt"), "the plan");
  EXPECT_EQ(FindMountedSharePath(path), (folder / "2026").string());

  // Mounted now: nothing more is asked.
  EXPECT_EQ(ConnectNetworkShare(path, "", "").Code, kNetworkShareAlreadyAssigned);
  // The server's storage folder is never mounted for the user's desktop: the server would not
  // see it.
  EXPECT_EQ(AddNetworkShareConnection("//fileserver/storage", "pw", "bob"), kNetworkShareNotAvailable);
  EXPECT_EQ(test::Occurrences(shares.Calls(), "ARGS"), 1u);
}

TEST(NetworkShare, ARefusedPasswordTheMountersFailureAndAHangAreTold) {
  TShareStandIn shares;
  test::TempDir contents;
  shares.AcceptMount("fileserver", "docs", "right", contents.path());
  const TShareConnectResult refused = ConnectNetworkShare("//fileserver/docs", "wrong", "bob");
  EXPECT_EQ(refused.Code, kNetworkShareInvalidPassword);
  EXPECT_FALSE(refused.Connected());
  EXPECT_EQ(shares.Calls(), "ARGS [mount] [smb://fileserver/docs]\nANSWERS [bob] [] [wrong]\n");
  EXPECT_FALSE(fs::exists(shares.GvfsFolder("fileserver", "docs")));

  const TShareConnectResult failed = ConnectNetworkShare("//nas/docs", "pw", "bob");
  EXPECT_EQ(failed.Code, kNetworkShareUnreachable);
  EXPECT_EQ(failed.Text, "Failed to mount Windows share: Connection refused");
  EXPECT_EQ(NetworkShareErrorText(failed), failed.Text);

  // gio without the desktop's SMB support gets a hint beside its own words.
  shares.SetMounterScript("echo \"gio: $2: volume doesn’t implement mount\" >&2\nexit 2\n");
  EXPECT_EQ(ConnectNetworkShare("//nas/docs", "pw", "bob").Text,
            "This desktop cannot mount SMB shares (is gvfs-backends installed?): volume doesn’t "
            "implement mount");

  // A question no answer exists for ends the mounter's input; its message is the result.
  shares.SetMounterScript(
      "printf 'Choose an option: '\n"
      "read -r choice || { echo \"gio: $2/: Operation was cancelled\" >&2; exit 2; }\n"
      "exit 0\n");
  const TShareConnectResult asked = ConnectNetworkShare("//fileserver/docs", "pw", "bob");
  EXPECT_EQ(asked.Code, kNetworkShareUnreachable);
  EXPECT_EQ(asked.Text, "Operation was cancelled");

  // Mounted, but no folder of it to read here.
  shares.SetMounterScript("exit 0\n");
  const TShareConnectResult noFolder = ConnectNetworkShare("//fileserver/docs", "pw", "bob");
  EXPECT_EQ(noFolder.Code, kNetworkShareUnreachable);
  EXPECT_NE(noFolder.Text.find("//fileserver/docs was mounted"), std::string::npos);

  const fs::path pidFile = shares.Root() / "hung.pid";
  shares.SetMounterScript("echo $$ > '" + pidFile.string() + "'\nexec sleep 600\n");
  TShareConnectOptions options;
  options.TimeoutMs = 200;
  const TShareConnectResult hung = ConnectNetworkShare("//fileserver/docs", "pw", "bob", options);
  EXPECT_EQ(hung.Code, kNetworkShareTimeout);
  EXPECT_EQ(NetworkShareErrorText(hung),
            "This operation returned because the timeout period expired.");
  // The mounter was ended, not left behind.
  const std::string pid = test::ReadFile(pidFile);
  EXPECT_FALSE(fs::exists("/proc/" + pid.substr(0, pid.find('\n'))));
}

TEST(NetworkShare, WithoutAMounterTheShareMustBeMountedFirst) {
  TShareStandIn shares;
  test::TempDir noGio;
  fs::create_directories(noGio / "bin");
  test::WriteFile(noGio / "bin" / "gio", "#!/bin/sh\nexit 0\n");  // not executable
  EXPECT_EQ(FindShareMounter((noGio / "bin").string() + "::relative"), "");
  EXPECT_EQ(FindShareMounter((noGio / "bin").string() + ":" + shares.Mounter().parent_path().string()),
            shares.Mounter().string());

  TShareConnectOptions options;
  options.Mounter = FindShareMounter((noGio / "bin").string());
  const TShareConnectResult result = ConnectNetworkShare("//fileserver/docs", "pw", "bob", options);
  EXPECT_EQ(result.Code, kNetworkShareNotAvailable);
  EXPECT_EQ(NetworkShareErrorText(result), "The share must be mounted first: gio is not installed.");
  EXPECT_EQ(ConnectNetworkShare("/home/bob", "pw", "bob", options).Code, kNetworkShareBadName);
  // A share mounted meanwhile counts, mounter or not.
  shares.MountCifs("//fileserver/docs");
  EXPECT_TRUE(ConnectNetworkShare("//fileserver/docs", "", "", options).Connected());
  EXPECT_EQ(shares.Calls(), "");
  EXPECT_EQ(NetworkShareErrorText(4242), "Error 4242.");
}

}  // namespace
}  // namespace kelvara::platform
