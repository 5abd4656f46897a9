// What the deployment and remote window tests share: making a job in the job editor as a user
// does (a title and one folder chosen through the folder dialog), the deployed jobs an account
// receives through the client engine's fetch, the job file a title leaves in the private
// temporary folder, and the gallery page of the administration tool's job dialogs.
#pragma once

#include <QString>

#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "support/qt/GalleryWriter.h"

namespace kelvara {
class TJobDetailForm;
}

namespace kelvara::test {

// Replaces the editor's title by typing and adds Folder through "Add &Folder...".
void MakeJobInEditor(TJobDetailForm* Editor, const QString& Title, const std::filesystem::path& Folder);
// Answers the editor's close question with No when it asks, and cancels it.
void CancelEditor(TJobDetailForm* Editor);

// The titles of the deployed jobs User receives from the server on Port (fetched into a fresh
// folder through the client engine).
std::set<std::string> FetchDeployedTitles(uint16_t Port, const std::string& User, const std::string& Password);

// The job file the administration editors write for Title.
std::filesystem::path TemporaryJobFile(const std::string& Title);

TGalleryWriter& AdminJobsGallery();

// Processes events until Done or 60 s passed.
bool WaitUntil(const std::function<bool()>& Done);

}  // namespace kelvara::test
