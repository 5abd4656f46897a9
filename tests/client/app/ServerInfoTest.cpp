// The server information dialog from a real session (encryption on, a bandwidth limit) and
// without one.
#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "client/app/u_serverinfo.h"
#include "code/Tools.h"
#include "server/KelvaraDatabase.h"
#include "support/ServerProcess.h"
#include "support/qt/GuiTestSupport.h"

namespace kelvara {
namespace {

// Encryption and a 128 kbps limit are set before the server starts, so the login session reports
// both and the form reads them from the client.
TEST(ServerInfo, ASessionWithEncryptionAndABandwidthLimitShowsWhatTheServerSaid) {
  test::EnsureApplication();
  test::ServerProcess server;
  server.SetSetting("encryption", "1");
  server.WithConfig([](TKelvaraConfigDatabase& db) {
    db.SetBandwidthLimit("128 kbps");
    db.AddUser("carol", "secret1", kAccountNormal, "desk");
  });
  server.Start();
  test::TEngineSession session(server.Port());
  ASSERT_TRUE(session.Login("carol", "secret1")) << session.FailureText;

  TServerInfoForm form(*session.Client);
  EXPECT_EQ(form.windowTitle(), "KelvaraBackup Server");
  EXPECT_EQ(form.HostEdit->text(), "127.0.0.1");
  EXPECT_EQ(form.PortEdit->text(), QString::number(server.Port()));
  EXPECT_EQ(form.IPEdit->text(), "127.0.0.1");
  ASSERT_NE(session.Client->ServerVersion, 0u);
  // The form shows the version through the same ServerVersionText the test uses.
  EXPECT_EQ(form.VersionEdit->text().toStdString(), ServerVersionText(session.Client->ServerVersion));
  EXPECT_EQ(form.EncryptionEdit->text(), "128-bit AES Encryption");
  // "128 kbps" reaches the client as 128 * 1024, counted in units of 1024.
  EXPECT_EQ(session.Client->BandwidthLimit, 128u * 1024);
  EXPECT_EQ(form.BandwidthEdit->text().toStdString(), FormatTransferRate(128 * 1024));
  EXPECT_TRUE(form.HostEdit->isReadOnly());
}

TEST(ServerInfo, WithoutASessionAddressAndEncryptionAreUnknownAndNone) {
  test::EnsureApplication();
  TQtMainThreadPoster poster;
  TKelvaraCSClient client(poster);
  client.Host = "backup.example";
  // Even with EncryptPackets set, the form shows no encryption when there is no session.
  client.EncryptPackets = true;  // left from an ended session: no session, no encryption
  TServerInfoForm form(client);
  EXPECT_EQ(form.HostEdit->text(), "backup.example");
  // With no session, the form shows port 17017 for a client whose port was never set.
  EXPECT_EQ(form.PortEdit->text(), "17017");
  EXPECT_EQ(form.IPEdit->text(), "Unknown");
  EXPECT_EQ(form.VersionEdit->text(), "Unknown");
  EXPECT_EQ(form.EncryptionEdit->text(), "None");
  EXPECT_EQ(form.BandwidthEdit->text(), "None");
}

TEST(ServerInfo, TheVersionShowsItsFourBytesFromTheMostSignificant) {
  EXPECT_EQ(ServerVersionText(0x01020304), "v1.2.3.4");
  EXPECT_EQ(ServerVersionText(0xFF000A00), "v255.0.10.0");
  EXPECT_EQ(ServerVersionText(0), "Unknown");
}

}  // namespace
}  // namespace kelvara
