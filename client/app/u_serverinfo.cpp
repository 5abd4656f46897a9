/*
 * Builds a read-only dialog that shows what a client component knows about its server, plus the
 * text form of a packed server version. The constructor lays out six labelled fields and fills
 * each one once from the component it is given. Nothing updates the fields after that.
 */
#include "client/app/u_serverinfo.h"

#include <QFormLayout>
#include <QLabel>

#include "client/app/common/DialogFrame.h"
#include "client/app/common/ModalResult.h"
#include "client/engine/KelvaraCSClient.h"
#include "code/Tools.h"
#include "controls/ReadOnlyField.h"

namespace kelvara {

std::string ServerVersionText(uint32_t Version) {
  if (Version == 0) return kUnknownText;
  return "v" + std::to_string(Version >> 24) + "." + std::to_string((Version >> 16) & 0xFF) + "." +
         std::to_string((Version >> 8) & 0xFF) + "." + std::to_string(Version & 0xFF);
}

TServerInfoForm::TServerInfoForm(const TKelvaraCSClient& Client, QWidget* Owner)
    : TKelvaraForm(Owner) {
  setWindowTitle(QStringLiteral("KelvaraBackup Server"));
  const TDialogFrame frame = BuildDialogFrame(this, QStringLiteral("KelvaraBackup Server Information"));
  auto* form = new QFormLayout(frame.Body);
  form->setContentsMargins(20, 16, 20, 16);
  form->setHorizontalSpacing(16);
  form->setVerticalSpacing(8);
  auto field = [&](const char* label) {
    auto* edit = new TReadOnlyField(frame.Body);
    edit->setMinimumWidth(240);
    form->addRow(PlainLabel(QString::fromLatin1(label), frame.Body), edit);
    return edit;
  };
  HostEdit = field("Host Name");
  PortEdit = field("Port Number");
  IPEdit = field("IP Address");
  VersionEdit = field("Server Version");
  EncryptionEdit = field("Network Encryption");
  BandwidthEdit = field("Bandwidth Limit");
  AddFooterButton(frame, QStringLiteral("&Close"), mrOK, true, true);
  // Localize runs while only the fixed labels and the button exist. The server values are filled
  // in after it.
  Localize();

  HostEdit->setText(QString::fromStdString(Client.Host));
  PortEdit->setText(QString::number(Client.Port));
  const std::string peer = Client.PeerAddress();
  IPEdit->setText(peer.empty() ? QString::fromLatin1(kUnknownText) : QString::fromStdString(peer));
  VersionEdit->setText(QString::fromStdString(ServerVersionText(Client.ServerVersion)));
  // The dialog reports encryption only when a session exists and packet encryption is on. If
  // either is false, it shows "None".
  EncryptionEdit->setText(Client.HasSession() && Client.EncryptPackets
                              ? QStringLiteral("128-bit AES Encryption")
                              : QStringLiteral("None"));
  // A limit of 0 means no limit. Any other limit is cast to int32_t and formatted as a transfer
  // rate.
  BandwidthEdit->setText(
      Client.BandwidthLimit == 0
          ? QStringLiteral("None")
          : QString::fromStdString(FormatTransferRate(static_cast<int32_t>(Client.BandwidthLimit))));
}

}  // namespace kelvara
