// Network shares for one test, without a network: a mount table of its own
// (KELVARA_MOUNT_TABLE), the user's desktop mounts in a folder of its own
// ($XDG_RUNTIME_DIR/gvfs) and a stand-in of the desktop's mounter ("gio", first on PATH). The
// object sets the three variables for its life and puts them back when it ends; programs the
// test starts meanwhile inherit them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace kelvara::test {

class TShareStandIn {
 public:
  TShareStandIn();
  ~TShareStandIn();
  TShareStandIn(const TShareStandIn&) = delete;
  TShareStandIn& operator=(const TShareStandIn&) = delete;

  // Adds a CIFS mount of `Source` ("//host/share" or deeper) to the mount table, at a new
  // folder Root()/cifs/<n>, and returns that folder.
  std::filesystem::path MountCifs(const std::string& Source);
  // The folder the desktop shows a mounted share at (made only by a mount).
  std::filesystem::path GvfsFolder(const std::string& Host, const std::string& Share) const;

  // From now on "gio mount smb://<Host>/<Share>" asks, as gio does, "User [..]: ",
  // "Domain [..]: " and "Password: "; with `Password` it mounts: the share's gvfs folder
  // receives a copy of `Contents` and the mounter ends with 0. Another password is asked for
  // again. Any other location fails with "Failed to mount Windows share: Connection refused".
  void AcceptMount(const std::string& Host, const std::string& Share, const std::string& Password,
                   const std::filesystem::path& Contents);
  // The stand-in runs this shell text instead (its arguments are "$@").
  void SetMounterScript(const std::string& Body);
  std::filesystem::path Mounter() const { return bin_ / "gio"; }
  // What the stand-in was given, one line per call: "ARGS [mount] [smb://...]" and, after the
  // questions, "ANSWERS [user] [domain] [password]".
  std::string Calls() const;

  const std::filesystem::path& Root() const { return dir_.path(); }

 private:
  struct TAccepted {
    std::string Host, Share, Password;
    std::filesystem::path Contents;
  };
  void WriteMounter();

  TempDir dir_;
  std::filesystem::path bin_;
  std::filesystem::path table_;
  std::vector<TAccepted> accepted_;
  int cifsMounts_ = 0;
  struct TSaved {
    const char* Name;
    bool Had;
    std::string Value;
  };
  std::vector<TSaved> saved_;
};

}  // namespace kelvara::test
