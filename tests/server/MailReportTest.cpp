// The mail report against a real SMTP server on loopback (aiosmtpd, run by the system Python)
// and the real mail report library from the build's program folder.
#include "server/KelvaraMailReport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "code/DateUtils.h"
#include "code/KelvaraErrors.h"
#include "code/KelvaraStorage.h"
#include "code/threadsockets.h"
#include "server/KelvaraDatabase.h"
#include "support/TestSupport.h"
#include "support/SmtpSink.h"

using namespace kelvara;
namespace fs = std::filesystem;

namespace {

// Folder that LoadMailReportLibrary searches: the KELVARA_BIN environment variable when it is set,
// otherwise "bin" under the working directory. Every test that loads or reloads the library uses
// it, so all of them find the same copy.
fs::path MailBinFolder() {
  const char* bin = std::getenv("KELVARA_BIN");
  return bin ? fs::path(bin) : fs::current_path() / "bin";
}

using test::SmtpSink;

// Builds a report aimed at the sink on loopback, with a 10-second socket timeout, one sender and
// three recipients. The first test shows how they are used: the first recipient becomes the To
// header and the other two become Cc headers, keeping their written form there.
TKelvaraMailReport MailTo(const SmtpSink& sink) {
  TKelvaraMailReport mail;
  mail.SMTPServer = "127.0.0.1";
  mail.SMTPPort = sink.Port();
  mail.SocketTimeout = 10;
  mail.SetSender("reports@example.com");
  mail.Recipients = {"admin@example.com", "Ops Team <ops@example.com>", "boss@example.com"};
  return mail;
}

// Substring check used for every header and body test. The message carries a Date and a Message-ID
// that change from run to run, so it cannot be compared whole.
bool Has(const std::string& text, const std::string& what) {
  return text.find(what) != std::string::npos;
}

}  // namespace

// The sink is started with --auth and without the TLS options, so the client logs in with PLAIN
// over a plain connection. The trailing 0 in the Auth record and "TLS 0" in the envelope confirm
// that no TLS was used.
TEST(MailReport, test_message_arrives_with_headers_recipients_and_plain_credentials) {
  SmtpSink sink({"--auth"});
  ASSERT_GT(sink.Port(), 0);
  TKelvaraMailReport mail = MailTo(sink);
  mail.SMTPUser = "reporter";
  mail.SMTPPassword = "s3cret pass";
  mail.TestMessage = true;
  mail.Send();
  ASSERT_TRUE(mail.Success) << mail.LastError;
  // The Auth record holds the mechanism, user, password and TLS flag, separated by tabs. The space
  // inside the password must arrive unchanged.
  EXPECT_EQ("PLAIN\treporter\ts3cret pass\t0\n", sink.Auth());
  EXPECT_EQ(
      "FROM reports@example.com\nRCPT admin@example.com\nRCPT ops@example.com\n"
      "RCPT boss@example.com\nTLS 0\n",
      sink.Envelope());
  const std::string m = sink.Message();
  // find must return 0, so the message starts with exactly these headers. The sender appears in
  // the angle brackets SetSender adds, and Date follows Subject directly.
  EXPECT_EQ(0u, m.find("From: <reports@example.com>\r\nTo: admin@example.com\r\n"
                       "Cc: Ops Team <ops@example.com>\r\nCc: boss@example.com\r\n"
                       "Subject: KelvaraBackup - Test Message\r\nDate: "))
      << m;
  // These headers are only checked for presence, not order, because the variable Date and
  // Message-ID values come before them. The last one ends with the blank line that separates the
  // headers from the body.
  for (const char* header :
       {"\r\nMessage-ID: <", "\r\nMIME-Version: 1.0\r\n", "\r\nUser-Agent: KelvaraBackup\r\n",
        "\r\nContent-Type: text/html; charset=utf-8\r\n",
        "\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"})
    EXPECT_TRUE(Has(m, header)) << header;
  EXPECT_TRUE(Has(m, "\r\n\r\n<html>This is an e-mail message that was sent to verify your "
                     "KelvaraBackup SMTP configuration.</html>\r\n"));
}

// SMTP dot-stuffing: the client doubles a leading dot on the wire and the server strips it again,
// so the received body must equal Body line for line. An unstuffed lone "." would end the DATA
// phase early, and "last" would be lost.
TEST(MailReport, body_lines_starting_with_a_dot_are_stuffed) {
  SmtpSink sink;
  TKelvaraMailReport mail = MailTo(sink);
  mail.Subject = "dots";
  mail.Body = {"first", ".", ".hidden", "..two", "last"};
  // SendMail sends Subject and Body as given and signals failure by throwing. Send, used
  // elsewhere, records failure in Success and LastError instead.
  mail.SendMail();
  const std::string m = sink.Message();
  EXPECT_TRUE(Has(m, "\r\n\r\nfirst\r\n.\r\n.hidden\r\n..two\r\nlast\r\n")) << m;
}

// Builds a real storage folder and event database under a temp folder. It then checks the HTML
// that Send produces from them through the loaded library, including escaping, ordering, the
// period cut-off and the storage usage line.
TEST(MailReport, status_report_from_real_events_lists_them_escaped) {
  // Another test in this process unloads the library and reloads it afterwards. Loading it here
  // keeps this test independent of the order the tests run in.
  ASSERT_TRUE(LoadMailReportLibrary(MailBinFolder())) << MailBinFolder();
  test::TempDir home;
  const fs::path config = home / "config";
  const fs::path storage = home / "storage";
  fs::create_directories(storage / "alice");
  fs::create_directories(storage / "bob" / "deeper");
  // Usage counts only files directly inside a user folder whose extension is kvb in any letter
  // case. one.kvb (1000 bytes) plus two.KVB (24 bytes) gives 1024 bytes in 2 files; notes.txt and
  // deeper/three.kvb are not counted.
  test::WriteFile(storage / "alice" / "one.kvb", std::string(1000, 'a'));
  test::WriteFile(storage / "bob" / "two.KVB", std::string(24, 'b'));
  test::WriteFile(storage / "bob" / "notes.txt", "not an archive");
  test::WriteFile(storage / "bob" / "deeper" / "three.kvb", "too deep");
  {
    // Each block ends its database object's life before the next object and the report open the
    // same config folder. The storage folder setting is stored with a trailing slash.
    TKelvaraConfigDatabase db;
    db.Open(config);
    db.SetGlobal("storagefolder", storage.string() + "/");
  }
  {
    TKelvaraEventDatabase events;
    events.Open(config);
    // TDateTime counts in days, so 0.01 is about 14 minutes. Alice, Bob and Carol fall within the
    // last hour, newest first in that order. Dave's failure, two days old, must fall outside the
    // reported period.
    const TDateTime now = NowDateTime();
    events.AddBackupEvent("alice", "Alice <Docs>", {}, now - 0.01, now - 0.02, 1, 10, 20, 4096,
                          "ws-alice", "10.0.0.5");
    // A skipped file whose name holds &, <, > and an HTML comment marker. It is passed in its
    // string form as Bob's skipped list, which makes his event the partial success. Its name must
    // come out escaped so it cannot break the report's markup.
    TKelvaraArchiveFileDescriptor skipped;
    skipped.FileName = "/home/bob/a&b <!-- EOF -->.pst";
    skipped.FileSize = 512;
    skipped.LastModified = now - 3;
    events.AddBackupEvent("bob", "Bob's mail", {skipped.GetStringValue()}, now - 0.03,
                          now - 0.04, 0, 5, 6, 2048, "ws-bob", "10.0.0.6");
    events.AddFailedEvent("carol", "Carol photos", 1, now - 0.05, "ws-carol", "10.0.0.7",
                          "disk <full>");
    events.AddFailedEvent("dave", "Old failure", 1, now - 2, "ws-dave", "10.0.0.8", "old");
  }

  // GetArchiveUsage is static. It fills both counters from the storage folder alone, without the
  // databases.
  int64_t bytes = 0, files = 0;
  TKelvaraMailReport::GetArchiveUsage(storage, bytes, files);
  EXPECT_EQ(1024, bytes);
  EXPECT_EQ(2, files);

  SmtpSink sink;
  TKelvaraMailReport mail = MailTo(sink);
  mail.ConfigFolder = config;
  mail.Send();
  ASSERT_TRUE(mail.Success) << mail.LastError;
  const std::string m = sink.Message();
  EXPECT_TRUE(Has(m, "\r\nSubject: KelvaraBackup Status Report - ")) << m;
  EXPECT_TRUE(Has(m, "\r\n\r\n<html><head><meta http-equiv=\"Content-Type\""));
  EXPECT_TRUE(Has(m, "class=\"successheader\">Alice &lt;Docs&gt;</td></tr>"));
  EXPECT_TRUE(Has(m, "class=\"successheader\">Bob&#39;s mail</td></tr>"));
  EXPECT_TRUE(Has(m, "<td>/home/bob/a&amp;b &lt;!-- EOF --&gt;.pst</td>"));
  EXPECT_TRUE(Has(m, "class=\"successheader\">Carol photos</td></tr>"));
  EXPECT_TRUE(Has(m, "disk &lt;full&gt;</td></tr>"));
  EXPECT_FALSE(Has(m, "Old failure"));
  // The storage folder is shown without the trailing slash that was stored in the setting.
  EXPECT_TRUE(Has(m, "<td nowrap>" + storage.string() + "</td>"));
  EXPECT_TRUE(Has(m, " in 2 "));
  // Newest first: success, then partial, then failure.
  EXPECT_LT(m.find("Alice &lt;Docs"), m.find("Bob&#39;s mail"));
  // Ordering is checked by the position of each name's first occurrence in the message.
  EXPECT_LT(m.find("Bob&#39;s mail"), m.find("Carol photos"));
  EXPECT_TRUE(Has(m, "</body></html>\r\n"));

  // Only failures and partial successes listed: the success is counted but not shown.
  SmtpSink sink2;
  TKelvaraMailReport failuresOnly = MailTo(sink2);
  failuresOnly.ConfigFolder = config;
  // Turning ListSuccessfulBackups off must remove Alice's successful event from the listing, while
  // Bob's partial success is still listed.
  failuresOnly.ListSuccessfulBackups = false;
  failuresOnly.Send();
  ASSERT_TRUE(failuresOnly.Success) << failuresOnly.LastError;
  const std::string m2 = sink2.Message();
  EXPECT_FALSE(Has(m2, "Alice &lt;Docs"));
  EXPECT_TRUE(Has(m2, "Bob&#39;s mail"));
  // The match includes the exact CRLF and indentation the generated HTML puts between the label
  // cell and its value.
  EXPECT_TRUE(Has(m2, "in this period</td>\r\n        <td>1</td>"));
}

// Both failures SendMail can meet here give kErrMailServer. A refused RCPT carries the server's
// reply word for word as the message, and a port with no listener fails at connect.
TEST(MailReport, server_refusals_and_unreachable_server_give_code_901) {
  SmtpSink sink({"--reject-rcpt"});
  TKelvaraMailReport mail = MailTo(sink);
  mail.Subject = "x";
  mail.Body = {"x"};
  try {
    mail.SendMail();
    FAIL() << "refused recipient accepted";
  } catch (const EKelvaraException& e) {
    EXPECT_EQ(kErrMailServer, e.Code());
    EXPECT_STREQ("550 5.1.1 <admin@example.com>: Recipient address rejected", e.what());
  }

  // A port that nobody listens on.
  TServerThreadSocket listener;
  // The listener reports the port it was bound to and is then closed, so nothing is listening
  // there when the report connects.
  listener.BindAddress = htonl(INADDR_LOOPBACK);
  listener.Listen();
  const int port = listener.Port;
  listener.Close();
  TKelvaraMailReport unreachable;
  unreachable.SMTPServer = "127.0.0.1";
  unreachable.SMTPPort = port;
  unreachable.Recipients = {"a@example.com"};
  unreachable.TestMessage = true;
  // Send does not throw on a connection failure. It sets Success to false and puts host and port
  // into LastError, while SendMail on the same settings throws.
  unreachable.Send();
  EXPECT_FALSE(unreachable.Success);
  EXPECT_EQ("Could not connect to 127.0.0.1:" + std::to_string(port), unreachable.LastError);
  try {
    unreachable.SendMail();
    FAIL();
  } catch (const EKelvaraException& e) {
    EXPECT_EQ(kErrMailServer, e.Code());
  }
}

// A rejected login stops the session before any mail is sent. LastError starts with
// "Authentication failed (" followed by the server's 535 reply, and the sink receives no message.
TEST(MailReport, wrong_credentials_fail_with_the_servers_reply) {
  SmtpSink sink({"--auth"});
  TKelvaraMailReport mail = MailTo(sink);
  mail.SMTPUser = "reporter";
  mail.SMTPPassword = "wrong";
  mail.TestMessage = true;
  mail.Send();
  EXPECT_FALSE(mail.Success);
  EXPECT_EQ(0u, mail.LastError.find("Authentication failed (535")) << mail.LastError;
  EXPECT_EQ("", sink.Message());
}

// A self-signed certificate for localhost, made with the openssl command-line tool, lets the sink
// offer STARTTLS. The client must switch to TLS before it sends credentials, as shown by the 1 in
// the Auth record and "TLS 1" in the envelope.
TEST(MailReport, starttls_is_used_before_credentials_when_offered) {
  test::TempDir keys;
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost"
                          " -keyout '" + (keys / "key.pem").string() + "' -out '" +
                          (keys / "cert.pem").string() + "' >/dev/null 2>&1";
  // The key and certificate paths are single-quoted for the shell. Output is discarded and only
  // the exit status is checked.
  ASSERT_EQ(0, std::system(cmd.c_str()));
  SmtpSink sink({"--auth", "--tls-cert", (keys / "cert.pem").string(), "--tls-key",
                 (keys / "key.pem").string()});
  TKelvaraMailReport mail = MailTo(sink);
  mail.SMTPUser = "reporter";
  mail.SMTPPassword = "s3cret pass";
  mail.TestMessage = true;
  mail.Send();
  ASSERT_TRUE(mail.Success) << mail.LastError;
  EXPECT_EQ("PLAIN\treporter\ts3cret pass\t1\n", sink.Auth());
  EXPECT_TRUE(Has(sink.Envelope(), "TLS 1\n"));
}

// Each case puts a CR or LF into one configured text: the sender, a recipient or the subject.
// SendMail must refuse with kErrGeneral before anything reaches the server.
TEST(MailReport, configured_texts_with_line_breaks_and_missing_recipients_are_refused) {
  SmtpSink sink;
  struct Case {
    const char* sender;
    const char* recipient;
    const char* subject;
  };
  const Case cases[] = {
      {"a@example.com\r\nRCPT TO:<x@evil>", "b@example.com", "s"},
      {"a@example.com", "b@example.com>\nRCPT TO:<x@evil", "s"},
      {"a@example.com", "b@example.com", "s\r\nBcc: x@evil"},
  };
  // One sink serves all three cases. Since none of them may send, the empty message checked
  // afterwards covers them all.
  for (const Case& c : cases) {
    TKelvaraMailReport mail = MailTo(sink);
    mail.SetSender(c.sender);
    mail.Recipients = {c.recipient};
    mail.Subject = c.subject;
    try {
      mail.SendMail();
      ADD_FAILURE() << "accepted " << c.sender << c.recipient << c.subject;
    } catch (const EKelvaraException& e) {
      EXPECT_EQ(kErrGeneral, e.Code());
    }
  }
  EXPECT_EQ("", sink.Message());

  // A default report has no recipients, and SendMail refuses it with a fixed message.
  TKelvaraMailReport none;
  try {
    none.SendMail();
    FAIL();
  } catch (const EKelvaraException& e) {
    EXPECT_STREQ("No email recipients specified.", e.what());
  }

  // SetSender wraps a bare address in angle brackets, keeps the "Name <address>" form as given,
  // and leaves an empty sender empty.
  TKelvaraMailReport senders;
  senders.SetSender("plain@example.com");
  EXPECT_EQ("<plain@example.com>", senders.Sender());
  senders.SetSender("Name <n@example.com>");
  EXPECT_EQ("Name <n@example.com>", senders.Sender());
  senders.SetSender("");
  EXPECT_EQ("", senders.Sender());
}

// Without the library, BuildReport and a status-report Send fail with the same message, yet a test
// message still goes out. The library is reloaded at the end so later tests in this process can
// build reports.
TEST(MailReport, without_the_library_the_report_fails_but_the_test_message_goes) {
  UnloadMailReportLibrary();
  test::TempDir home;
  TKelvaraMailReport report;
  try {
    report.BuildReport(home / "config", home / "report.html");
    FAIL();
  } catch (const EKelvaraException& e) {
    EXPECT_EQ(kErrGeneral, e.Code());
    EXPECT_STREQ("mail reporting DLL was not loaded.", e.what());
  }
  SmtpSink sink;
  TKelvaraMailReport mail = MailTo(sink);
  mail.ConfigFolder = home / "config";
  mail.Send();
  EXPECT_FALSE(mail.Success);
  EXPECT_EQ("mail reporting DLL was not loaded.", mail.LastError);
  mail.TestMessage = true;
  mail.Send();
  EXPECT_TRUE(mail.Success) << mail.LastError;
  EXPECT_TRUE(LoadMailReportLibrary(MailBinFolder()));
}

// With --no-ehlo the sink refuses EHLO and the client falls back to HELO. The client then sends
// without logging in although credentials are set, so the Auth record stays empty.
TEST(MailReport, server_refusing_ehlo_gets_helo_and_no_authentication) {
  SmtpSink sink({"--auth", "--no-ehlo"});
  TKelvaraMailReport mail = MailTo(sink);
  mail.SMTPUser = "reporter";
  mail.SMTPPassword = "s3cret pass";
  mail.TestMessage = true;
  mail.Send();
  ASSERT_TRUE(mail.Success) << mail.LastError;
  EXPECT_EQ("", sink.Auth());
  EXPECT_TRUE(Has(sink.Message(), "Subject: KelvaraBackup - Test Message\r\n"));
}

// The report path lies in a folder that does not exist. The thrown message starts with "Failed to
// create a backup report (" followed by details.
TEST(MailReport, report_that_cannot_be_written_fails_with_the_report_error) {
  ASSERT_TRUE(LoadMailReportLibrary(MailBinFolder()));
  test::TempDir home;
  TKelvaraMailReport report;
  try {
    report.BuildReport(home / "config", home / "missing-folder" / "report.html");
    FAIL();
  } catch (const EKelvaraException& e) {
    EXPECT_EQ(kErrGeneral, e.Code());
    EXPECT_EQ(0u, std::string(e.what()).find("Failed to create a backup report (")) << e.what();
  }
}
