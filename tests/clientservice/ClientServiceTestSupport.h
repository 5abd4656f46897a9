// Helpers of the client service tests: a private shared-memory prefix per test process (what
// was made under it goes with it), and writers for config.xml.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "clientservice/ClientIPC.h"
#include "clientservice/svcconfig.h"
#include "code/XMLParser.h"
#include "platform/SharedMemory.h"
#include "support/TestSupport.h"

namespace kelvara::test {

class PrivateClientIPC {
 public:
  PrivateClientIPC() : shm_(ShmPrefix("kvbcltest")) {}

 private:
  ScopedShmPrefix shm_;
};

// Writes config.xml (mode 0600) with the account and the jobs; an empty host leaves out
// "authinfo".
inline void WriteConfig(const std::filesystem::path& file, const std::string& host,
                        uint16_t port, const std::string& user, const std::string& password,
                        const std::vector<const TKelvaraBackupJob*>& jobs) {
  TXMLTag root;
  root.Name = "config";
  if (!host.empty())
    root.AddTag("authinfo")->SetAttribute(
        "value", TKelvaraClientServiceConfig::EncodeAuthInfo(host, user, password, port));
  for (const TKelvaraBackupJob* job : jobs) job->SaveToXML(root.AddTag("backup"));
  TXMLFileWriter writer;
  writer.NewFileMode = 0600;
  writer.WriteToFile(&root, file);
  ::chmod(file.c_str(), 0600);
}

}  // namespace kelvara::test
