/*
 * Loads and saves the client service's configuration: the account, packed into one encoded
 * "authinfo" value, and the jobs. LoadFromFile clears the jobs, then takes the account and each
 * "backup" element in document order; SaveToFile writes both back as a UTF-8 private file. The
 * last two functions serve the service's other XML files.
 */
#include "clientservice/svcconfig.h"

#include <sys/stat.h>

#include <charconv>

#include "code/KelvaraErrors.h"
#include "code/KelvaraUtil.h"
#include "code/XMLParser.h"

namespace kelvara {

namespace {
// Joins the four authinfo fields; a field that itself holds this byte would split into extra
// fields on decoding.
constexpr char kFieldSeparator = 27;  // ESC
}

void TKelvaraClientServiceConfig::Clear() { jobs_.clear(); }

void TKelvaraClientServiceConfig::AddJob(std::unique_ptr<TKelvaraBackupJob> job) {
  for (auto& held : jobs_) {
    // A job with a held id replaces it at the same position.
    if (held->JobID == job->JobID) {
      held = std::move(job);
      return;
    }
  }
  jobs_.push_back(std::move(job));
}

void TKelvaraClientServiceConfig::SaveToFile(const std::filesystem::path& fileName) const {
  TXMLTag root;
  root.Name = "config";
  if (!Host.empty())
    root.AddTag("authinfo")->SetAttribute("value", EncodeAuthInfo(Host, UserName, Password, Port));
  for (const auto& job : jobs_) job->SaveToXML(root.AddTag("backup"));
  TXMLFileWriter writer;
  writer.UTF8 = true;
  writer.PrivateFile = true;
  writer.WriteToFile(&root, fileName);
}

void TKelvaraClientServiceConfig::ClearAccount() {
  Host.clear();
  UserName.clear();
  Password.clear();
  Port = kClientServiceDefaultPort;
}

std::string TKelvaraClientServiceConfig::EncodeAuthInfo(const std::string& host,
                                                        const std::string& user,
                                                        const std::string& password,
                                                        uint16_t port) {
  std::string plain = host + kFieldSeparator + user + kFieldSeparator + password +
                      kFieldSeparator + std::to_string(port);
  return EncodeJobPassword(plain);
}

void TKelvaraClientServiceConfig::DecodeAuthInfo(const std::string& value) {
  // Fields are taken one after the other, so a short value keeps what came before the fault.
  try {
    std::string plain = DecodeJobPassword(value);
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
      // Each separator ends a field and the rest after the last is the final field, so text
      // without a separator gives only the host, and the lookup of field 1 throws.
      size_t pos = plain.find(kFieldSeparator, start);
      if (pos == std::string::npos) {
        fields.push_back(plain.substr(start));
        break;
      }
      fields.push_back(plain.substr(start, pos - start));
      start = pos + 1;
    }
    auto field = [&](size_t i) -> const std::string& {
      if (i >= fields.size()) throw EKelvaraException(1, "authinfo");
      return fields[i];
    };
    Host = field(0);
    UserName = field(1);
    Password = field(2);
    const std::string& portText = field(3);
    unsigned port = 0;
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // Rejects an empty or non-numeric port, trailing characters and values above 65535; "70000",
    // for example, is refused with Host, UserName and Password already set and Port unchanged.
    if (ec != std::errc() || end != portText.data() + portText.size() || port > 0xFFFF)
      throw EKelvaraException(1, "authinfo");
    Port = static_cast<uint16_t>(port);
  } catch (const std::exception&) {
  }
}

void TKelvaraClientServiceConfig::LoadFromFile(const std::filesystem::path& fileName) {
  // Jobs are cleared before the existence check, so a missing file leaves no jobs from an earlier
  // load.
  jobs_.clear();
  std::error_code ec;
  if (!std::filesystem::exists(fileName, ec)) {
    ClearAccount();
    return;
  }
  TXMLParser parser;
  parser.FileName = fileName;
  parser.Parse();
  const TXMLTag* root = DocumentElement(parser);
  if (root == nullptr || !root->HasName("config"))
    throw EKelvaraException(1, "Invalid Configuration File.");
  std::string value;
  const TXMLTag* auth = root->GetTagByName("authinfo");
  if (auth != nullptr && auth->GetAttribute("value", value)) {
    DecodeAuthInfo(value);
  } else {
    ClearAccount();
  }
  for (size_t i = 0; i < root->GetTagCount(); ++i) {
    const TXMLTag* child = root->GetTag(i);
    if (!child->HasName("backup")) continue;
    auto job = std::make_unique<TKelvaraBackupJob>();
    // Jobs loaded before a throwing one stay in jobs_; unlike AddJob, repeated job ids are kept.
    job->LoadFromXML(child);  // a failure frees the job and passes on
    jobs_.push_back(std::move(job));
  }
}

const TXMLTag* DocumentElement(const TXMLParser& parser) {
  for (size_t i = 0; i < parser.GetTagCount(); ++i) {
    const std::string& name = parser.GetTag(i)->Name;
    // Skips names beginning with '?' (the XML declaration) or '!' (comments, doctype).
    if (!name.empty() && name[0] != '?' && name[0] != '!') return parser.GetTag(i);
  }
  return nullptr;
}

bool IsPrivateFile(const std::filesystem::path& fileName, unsigned& mode) {
  struct stat st {};
  mode = 0;
  // A stat failure for any reason, not only a missing file, reports private with mode 0.
  if (::stat(fileName.c_str(), &st) != 0) return true;
  mode = st.st_mode & 07777;
  return (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

}  // namespace kelvara
