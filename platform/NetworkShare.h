// Stands in for the Windows network calls on share paths. A share path names a share as
// "//host/share/..." or, in job files written elsewhere, "\\host\share\...". Linux reads such a
// path where the share is mounted: a CIFS mount of the mount table (/proc/self/mountinfo, or
// the file KELVARA_MOUNT_TABLE names) or the user's own share mount of the desktop (gvfs, in
// $XDG_RUNTIME_DIR/gvfs, else /run/user/<uid>/gvfs). ConnectNetworkShare stands in for
// WNetAddConnection2W with a disk resource: it asks the desktop's mounter ("gio mount
// smb://host/share", gio found on PATH) and gives it the user name and password on its
// standard input, never on its command line; without gio it says that the share must be
// mounted first. Every call stands alone and may run on any thread; ConnectNetworkShare waits
// for the mounter, at most the time-out it is given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kelvara::platform {

// Result codes of the Windows facility that callers tell apart.
inline constexpr uint32_t kNetworkShareOK = 0;
inline constexpr uint32_t kNetworkShareAlreadyAssigned = 85;
inline constexpr uint32_t kNetworkShareInvalidPassword = 86;
inline constexpr uint32_t kNetworkShareRemembered = 1202;
// The share cannot be connected here: no mounter is installed.
inline constexpr uint32_t kNetworkShareNotAvailable = 50;
inline constexpr uint32_t kNetworkShareBadName = 67;
// The mounter failed; the result's text is its own message.
inline constexpr uint32_t kNetworkShareUnreachable = 1231;
inline constexpr uint32_t kNetworkShareTimeout = 1460;

// A share path taken apart.
struct TSharePath {
  std::string Host;
  std::string Share;
  std::string Rest;  // the folders below the share joined by "/", without a "/" at either end
};

// The parts of "//host/share[/rest]" or "\\host\share[\rest]" (either separator may follow);
// nothing for any other path, for an empty host or share and for a "." or ".." part.
std::optional<TSharePath> ParseSharePath(const std::string& Path);
// "//host/share".
std::string ShareRoot(const TSharePath& Share);
// "//host/share/rest": the form the archive records for a share path, whichever form the job
// wrote it in.
std::string SharePathText(const TSharePath& Share);

// Where mounted shares are looked for.
struct TShareMounts {
  std::string MountTable;  // a file in the form of /proc/self/mountinfo
  std::string GvfsFolder;  // the folder of the user's desktop mounts
};
// KELVARA_MOUNT_TABLE (else /proc/self/mountinfo) and $XDG_RUNTIME_DIR/gvfs (else
// /run/user/<uid>/gvfs).
TShareMounts CurrentShareMounts();

// The local folder at which a share path is read: the mount point of a CIFS mount of its share
// (the one whose source lies deepest along the path) followed by the rest of the path, else
// the user's gvfs folder of that share followed by the rest; host and share names compare
// without regard to case. Empty when the share is not mounted or the path names no share.
std::string FindMountedSharePath(const std::string& Path, const TShareMounts& Mounts);
std::string FindMountedSharePath(const std::string& Path);

// The share path ("//host/share/rest") of a folder inside the user's desktop mount of a share
// (its gvfs folder), the way back from FindMountedSharePath; empty for any other path. A folder
// chosen inside such a mount is named by its share, which stays valid when the mount goes.
std::string DesktopMountSharePath(const std::string& LocalPath, const TShareMounts& Mounts);
std::string DesktopMountSharePath(const std::string& LocalPath);

// The mounter (an executable "gio") found along SearchPath (a list like PATH); empty when none.
std::string FindShareMounter(const std::string& SearchPath);
// The same along the PATH of this process.
std::string FindShareMounter();

struct TShareConnectResult {
  uint32_t Code = kNetworkShareOK;
  std::string Text;  // what went wrong, in words; empty after a success
  bool Connected() const {
    return Code == kNetworkShareOK || Code == kNetworkShareAlreadyAssigned ||
           Code == kNetworkShareRemembered;
  }
};

struct TShareConnectOptions {
  std::string Mounter = FindShareMounter();  // empty: none installed
  int TimeoutMs = 60000;
  TShareMounts Mounts = CurrentShareMounts();
};

// Connects the share of Path (a share path) with the user name and password: answers
// kNetworkShareAlreadyAssigned when it is mounted already, kNetworkShareOK when the mounter
// mounted it and its folder can be read here, kNetworkShareInvalidPassword when the mounter
// asked for the password again, kNetworkShareNotAvailable without a mounter, and else the
// mounter's own message. A user name "DOMAIN\user" answers the mounter's domain question.
TShareConnectResult ConnectNetworkShare(const std::string& Path, const std::string& Password,
                                        const std::string& UserName,
                                        const TShareConnectOptions& Options = {});
// The connection of the server's storage folder on a share (the administration tool's). The
// server reads its storage folder as a folder of this system, where a mount of the user's
// desktop would not reach it: such a share must be mounted by the system (a CIFS entry in
// /etc/fstab), so this answers kNetworkShareNotAvailable and mounts nothing.
uint32_t AddNetworkShareConnection(const std::string& RemoteName, const std::string& Password,
                                   const std::string& UserName);

// The text of a result code; "Error <code>." for a code without a text of its own.
std::string NetworkShareErrorText(uint32_t Code);
// The result's own text when it has one, else that of its code.
std::string NetworkShareErrorText(const TShareConnectResult& Result);

}  // namespace kelvara::platform
