/*
 * Tests the password-handling helpers and the remembered-login store. The helpers covered are the
 * reversible byte scramble, the stored, job and storage-share password forms, account-name checks,
 * install-dir lookup, and cached-password encryption with its padding rule. The RememberedLogin
 * fixture points the registry at a temporary folder through KELVARA_REGISTRY, so each
 * TKelvaraAuthCache Save and Load works on a private store. StoredPassword and InnerText let tests
 * inspect what Save wrote, first the raw value and then its decrypted plain text.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <filesystem>
#include <string>

#include "code/Base64.h"
#include "code/DCPsha1.h"
#include "code/DCPtwofish.h"
#include "code/KelvaraAuthCache.h"
#include "code/KelvaraErrors.h"
#include "code/KelvaraUtil.h"
#include "platform/Registry.h"
#include "support/TestSupport.h"

using namespace kelvara;
using kelvara::platform::TRegistry;

namespace {

// Every byte value from 0 to 255 once, NUL included, so round trips also cover bytes that string
// or text handling could drop.
std::string AllBytes() {
  std::string s;
  for (int c = 0; c < 256; ++c) s += static_cast<char>(c);
  return s;
}

// A private registry folder per test, so remembered logins never leak between tests.
class RememberedLogin : public ::testing::Test {
 protected:
  // Keeps the previous value so TearDown can put it back; setenv's last argument 1 overwrites any
  // existing value.
  void SetUp() override {
    const char* old = getenv("KELVARA_REGISTRY");
    saved_ = old ? old : "";
    setenv("KELVARA_REGISTRY", dir_.path().c_str(), 1);
  }
  void TearDown() override { setenv("KELVARA_REGISTRY", saved_.c_str(), 1); }

  // Returns the raw Password value as Save wrote it (encrypted and Base64-encoded), not the
  // password itself.
  std::string StoredPassword() {
    TRegistry reg(platform::HKEY_CURRENT_USER);
    EXPECT_TRUE(reg.OpenKeyReadOnly("Software\\KelvaraBackup"));
    return reg.ReadString("Password");
  }

  test::TempDir dir_;
  std::string saved_;
};

// The plain text inside a cached password, to check the padding rule.
std::string InnerText(const std::string& stored, const std::string& phrase) {
  // Undoes the outer layers of a cached password: Base64-decode, then Twofish-decrypt with a key
  // set from the phrase through TDCP_sha1, leaving the "length:text" form with any padding.
  TDCP_twofish cipher;
  cipher.InitStr<TDCP_sha1>(phrase);
  return cipher.DecryptString(Base64DecodeStr(stored));
}

TEST(PasswordScramble, ScrambleBufferTwiceRestoresTheField) {
  std::array<uint8_t, 64> field{};
  for (size_t i = 0; i < field.size(); ++i) field[i] = static_cast<uint8_t>(i * 7);
  auto copy = field;
  // The scramble is its own inverse, so the second call below must restore the copy exactly.
  ScrambleBuffer(field.data(), 64);
  EXPECT_NE(field, copy);
  ScrambleBuffer(field.data(), 64);
  EXPECT_EQ(field, copy);
  // Only the first count bytes change.
  ScrambleBuffer(field.data(), 10);
  EXPECT_TRUE(std::equal(field.begin() + 10, field.end(), copy.begin() + 10));
  // A count of 64 succeeds above and 65 throws, which puts the limit at 64 bytes.
  EXPECT_THROW(ScrambleBuffer(field.data(), 65), EAssertionFailed);
}

TEST(PasswordScramble, StoredAndJobFormsRoundTripEveryByte) {
  std::string all = AllBytes();
  EXPECT_EQ(UnscramblePassword(ScramblePassword(all.substr(0, 64))), all.substr(0, 64));
  // Only the first 64 characters of an account password are kept.
  EXPECT_EQ(UnscramblePassword(ScramblePassword(all)), all.substr(0, 64));
  // The stored form must not be plain Base64 of the password.
  EXPECT_NE(ScramblePassword("secret"), Base64EncodeStr("secret"));

  // Unlike the stored form, the job form keeps all 256 bytes, and the empty string maps to itself
  // both ways.
  EXPECT_EQ(DecodeJobPassword(EncodeJobPassword(all)), all);
  EXPECT_EQ(EncodeJobPassword(""), "");
  EXPECT_EQ(DecodeJobPassword(""), "");
  EXPECT_NE(EncodeJobPassword("secret"), Base64EncodeStr("secret"));
}

TEST(PasswordScramble, StorageSharePasswordIsUtf8AndRoundTrips) {
  std::string all = AllBytes();
  std::string stored = EncodeStorageSharePassword(all);
  // Each scrambled byte is one Latin-1 character: bytes above 0x7F take two UTF-8 bytes.
  EXPECT_GT(stored.size(), all.size());
  EXPECT_EQ(DecodeStorageSharePassword(stored), all);
  EXPECT_EQ(DecodeStorageSharePassword(EncodeStorageSharePassword("pa55word")), "pa55word");
  // Characters that cannot come from the encoder turn into "?" (then unscrambled), not a crash.
  EXPECT_EQ(DecodeStorageSharePassword("\xE2\x82\xAC").size(), 1u);
  EXPECT_EQ(DecodeStorageSharePassword("\xC3").size(), 1u);
}

TEST(PasswordScramble, AccountNamesAreStrictAsciiSoTheyStaySafeFolderNames) {
  struct Case {
    const char* name;
    bool valid;
  } cases[] = {{"ab", true},     {"a1b2", true},    {"Alice42", true}, {"a", false},
               {"1abc", false},  {"a b", false},    {"", false},       {"a.b", false},
               {"a/b", false},   {"..", false},     {"a_b", false},    {"ab\xC3\xA9", false},
               {"\xC3\xA9t", false}, {"ab\n", false}, {"a-b", false}};
  // From the cases: at least two characters, a letter first, then only ASCII letters and digits;
  // space, dot, slash, underscore, hyphen, newline and non-ASCII bytes are all refused.
  for (const auto& c : cases) EXPECT_EQ(IsValidAccountName(c.name), c.valid) << c.name;
}

TEST_F(RememberedLogin, InstallDirComesFromTheMachineKeyWithTrailingSlash) {
  // The fixture's fresh registry has no InstallDir value, so the result is empty.
  EXPECT_EQ(GetProductInstallDir(), "");
  TRegistry reg(platform::HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(reg.OpenKey("Software\\KelvaraBackup", true));
  reg.WriteString("InstallDir", "/opt/kelvara");
  // A missing trailing slash is added; the next check shows an existing one is not doubled.
  EXPECT_EQ(GetProductInstallDir(), "/opt/kelvara/");
  reg.WriteString("InstallDir", "/opt/kelvara/");
  EXPECT_EQ(GetInstallDir("KelvaraBackup"), "/opt/kelvara/");
  reg.WriteString("InstallDir", std::string(1024, 'x'));
  // A 1024-character value is rejected and gives the empty string.
  EXPECT_EQ(GetProductInstallDir(), "");
  EXPECT_EQ(GetInstallDir("Other"), "");
}

TEST(CachedPassword, ShortPasswordsArePaddedTo40AndLongOnesAreNot) {
  std::string phrase = kDefaultAuthCachePassPhrase;
  ASSERT_EQ(phrase.size(), 75u);
  // Inner text "12:abcdefghijkl" is 15 characters, so 25 padding characters from '@' to 'Y' bring
  // it to 40.
  std::string inner = InnerText(EncryptCachedPassword("abcdefghijkl", phrase), phrase);
  ASSERT_EQ(inner.size(), 40u);
  EXPECT_EQ(inner.substr(0, 15), "12:abcdefghijkl");
  for (char c : inner.substr(15)) EXPECT_TRUE(c >= '@' && c <= 'Y') << c;

  std::string long45(45, 'p');
  // "45:" plus 45 characters is 48, already over 40, so nothing is added.
  EXPECT_EQ(InnerText(EncryptCachedPassword(long45, phrase), phrase), "45:" + long45);
  EXPECT_EQ(DecryptCachedPassword(EncryptCachedPassword(long45, phrase), phrase), long45);
  EXPECT_EQ(EncryptCachedPassword("", phrase), "");
}

TEST(CachedPassword, DamagedTextDecryptsToEmpty) {
  std::string phrase = kDefaultAuthCachePassPhrase;
  auto encryptInner = [&](const std::string& inner) {
    TDCP_twofish cipher;
    cipher.InitStr<TDCP_sha1>(phrase);
    return Base64EncodeStr(cipher.EncryptString(inner));
  };
  // The length prefix is checked: no colon, a non-numeric or negative length, or a length longer
  // than the text each give "", while text past a valid length is dropped.
  EXPECT_EQ(DecryptCachedPassword(encryptInner("no colon here"), phrase), "");
  EXPECT_EQ(DecryptCachedPassword(encryptInner("x5:abcde"), phrase), "");
  EXPECT_EQ(DecryptCachedPassword(encryptInner("99:short"), phrase), "");
  EXPECT_EQ(DecryptCachedPassword(encryptInner("-1:abc"), phrase), "");
  EXPECT_EQ(DecryptCachedPassword(encryptInner("3:abcXYZ"), phrase), "abc");
  EXPECT_EQ(DecryptCachedPassword("!!!not base64!!!", phrase), "");
  // A different pass phrase must not yield the password.
  EXPECT_NE(DecryptCachedPassword(EncryptCachedPassword("secret", phrase), "other"), "secret");
}

// With no stored key, Load keeps port 17017, RememberPassword true and empty strings.
TEST_F(RememberedLogin, MissingKeyLeavesTheDefaults) {
  TKelvaraAuthCache cache;
  cache.Load();
  EXPECT_EQ(cache.ServerPort, 17017);
  EXPECT_TRUE(cache.RememberPassword);
  EXPECT_EQ(cache.ServerName, "");
  EXPECT_EQ(cache.Account, "");
  EXPECT_EQ(cache.Password, "");
}

TEST_F(RememberedLogin, RememberedLoginRoundTripsWithRandomPadding) {
  TKelvaraAuthCache cache;
  cache.ServerName = "backup.lan";
  cache.Account = "alice";
  cache.Password = "s3cret";
  cache.ServerPort = 18018;
  cache.Save();
  std::string first = StoredPassword();
  cache.Save();
  std::string second = StoredPassword();
  // The same password saved twice gives different stored text, from the random padding; both still
  // decrypt to it.
  EXPECT_NE(first, second);
  EXPECT_EQ(first.find("s3cret"), std::string::npos);
  EXPECT_EQ(DecryptCachedPassword(first, kDefaultAuthCachePassPhrase), "s3cret");
  EXPECT_EQ(DecryptCachedPassword(second, kDefaultAuthCachePassPhrase), "s3cret");

  TKelvaraAuthCache loaded;
  loaded.Load();
  EXPECT_EQ(loaded.ServerName, "backup.lan");
  EXPECT_EQ(loaded.Account, "alice");
  EXPECT_EQ(loaded.Password, "s3cret");
  EXPECT_EQ(loaded.ServerPort, 18018);
  EXPECT_TRUE(loaded.RememberPassword);
}

TEST_F(RememberedLogin, RememberOffStoresAnEmptyPassword) {
  TKelvaraAuthCache cache;
  cache.Account = "alice";
  cache.Password = "s3cret";
  cache.RememberPassword = false;
  cache.Save();
  EXPECT_EQ(StoredPassword(), "");
  TKelvaraAuthCache loaded;
  loaded.Password = "typed";
  // Load overwrites the Password set before it, so the empty stored value replaces "typed".
  loaded.Load();
  EXPECT_EQ(loaded.Password, "");
  EXPECT_FALSE(loaded.RememberPassword);
  EXPECT_EQ(loaded.Account, "alice");
}

TEST_F(RememberedLogin, PortZeroAndAbsentValuesReadAsDefaults) {
  TRegistry reg(platform::HKEY_CURRENT_USER);
  ASSERT_TRUE(reg.OpenKey("Software\\KelvaraBackup", true));
  reg.WriteInteger("ServerPort", 0);
  reg.WriteString("Password", "garbage");
  TKelvaraAuthCache cache;
  cache.ServerPort = 1;
  cache.Load();
  // A stored port of 0 reads as 17017, and a password that fails to decrypt reads as empty without
  // turning RememberPassword off.
  EXPECT_EQ(cache.ServerPort, 17017);
  EXPECT_TRUE(cache.RememberPassword);
  EXPECT_EQ(cache.Password, "");
}

TEST_F(RememberedLogin, PassPhraseSettingReplacesTheBuiltInDefault) {
  EXPECT_EQ(GetAuthCachePassPhrase(), kDefaultAuthCachePassPhrase);
  {
    TRegistry reg(platform::HKEY_CURRENT_USER);
    ASSERT_TRUE(reg.OpenKey("Software\\KelvaraBackup", true));
    reg.WriteString(kAuthCachePassPhraseValue, "site pass phrase");
  }
  EXPECT_EQ(GetAuthCachePassPhrase(), "site pass phrase");
  TKelvaraAuthCache cache;
  cache.Password = "s3cret";
  cache.Save();
  EXPECT_EQ(DecryptCachedPassword(StoredPassword(), "site pass phrase"), "s3cret");
  EXPECT_NE(DecryptCachedPassword(StoredPassword(), kDefaultAuthCachePassPhrase), "s3cret");
  TKelvaraAuthCache loaded;
  loaded.Load();
  EXPECT_EQ(loaded.Password, "s3cret");
}

// Without KELVARA_REGISTRY the remembered login lies where the client's docs say: the key
// Software\KelvaraBackup in the private file $XDG_CONFIG_HOME/kelvara/registry, the password
// encrypted.
TEST_F(RememberedLogin, LiesInTheUsersStoreFileTheClientDocsName) {
  const char* oldXdg = getenv("XDG_CONFIG_HOME");
  const std::string savedXdg = oldXdg ? oldXdg : "";
  // With KELVARA_REGISTRY unset the store falls back to its default location under
  // XDG_CONFIG_HOME, redirected here into the temp folder; XDG_CONFIG_HOME is restored right after
  // Save.
  unsetenv("KELVARA_REGISTRY");
  setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
  TKelvaraAuthCache cache;
  cache.ServerName = "backup.lan";
  cache.Account = "alice";
  cache.Password = "s3cret";
  cache.Save();
  if (oldXdg) setenv("XDG_CONFIG_HOME", savedXdg.c_str(), 1);
  else unsetenv("XDG_CONFIG_HOME");
  const std::filesystem::path store = dir_.path() / "config" / "kelvara" / "registry";
  ASSERT_TRUE(std::filesystem::is_regular_file(store));
  // Mode must be exactly 0600: owner read and write, nothing for group or others.
  EXPECT_EQ(std::filesystem::status(store).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const std::string stored = test::ReadFile(store);
  // Server and account are stored as readable text; only the password is hidden.
  EXPECT_NE(stored.find("alice"), std::string::npos);
  EXPECT_NE(stored.find("backup.lan"), std::string::npos);
  EXPECT_EQ(stored.find("s3cret"), std::string::npos);
  // The documentation must name this same path, so the docs and the code cannot drift apart
  // unnoticed.
  const std::string docs = test::ReadFile(std::filesystem::path(KELVARA_SOURCE_ROOT) / "docs" / "client.md");
  EXPECT_NE(docs.find("`$XDG_CONFIG_HOME/kelvara/registry`"), std::string::npos);
}

}  // namespace
