// TServerInfoForm ("KelvaraBackup Server"): what a client component knows about the server of
// its session: host and port, the peer address, the server's version, whether the link is
// encrypted and the server's bandwidth limit. Filled once at creation from the component the
// caller hands in; the caller only shows it. GUI thread only.
#pragma once

#include <QLineEdit>

#include <cstdint>
#include <string>

#include "controls/KelvaraForm.h"

namespace kelvara {

class TKelvaraCSClient;

// "v" and the four bytes of the version from the most significant, "Unknown" for 0.
std::string ServerVersionText(uint32_t Version);

class TServerInfoForm : public TKelvaraForm {
  Q_OBJECT
 public:
  TServerInfoForm(const TKelvaraCSClient& Client, QWidget* Owner = nullptr);

  QLineEdit* HostEdit;
  QLineEdit* PortEdit;
  QLineEdit* IPEdit;
  QLineEdit* VersionEdit;
  QLineEdit* EncryptionEdit;
  QLineEdit* BandwidthEdit;
};

}  // namespace kelvara
