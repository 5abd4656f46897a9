// A client component for the dialog tests: its events reach the GUI thread through the Qt
// poster (so they also arrive while a dialog runs modally), and the finishing ones are written
// down for the test to wait for.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "client/app/QtMainThreadPoster.h"
#include "client/engine/KelvaraCSClient.h"

namespace kelvara::test {

struct TGuiClient {
  TQtMainThreadPoster Poster;
  std::unique_ptr<TKelvaraCSClient> Client = std::make_unique<TKelvaraCSClient>(Poster);
  std::vector<std::string> Log;
  bool Shutdown = false;

  explicit TGuiClient(uint16_t Port);
  ~TGuiClient();
  bool Has(const std::string& Prefix) const;
  // Processes events until a line starting with Prefix was written (false after two minutes).
  bool WaitFor(const std::string& Prefix);
  bool Login(const std::string& User, const std::string& Password);
  bool List();
  bool View(const TKelvaraArchiveID& ID);
  const TKelvaraArchiveDescriptor* Find(const TKelvaraArchiveID& ID);
};

}  // namespace kelvara::test
