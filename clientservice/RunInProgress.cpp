/*
 * Saves, loads and removes the running job's record as one XML element "run". Load demands every
 * attribute Save always writes, throwing code 1 otherwise; the previous last start, written only
 * when there was one, is optional.
 */
#include "clientservice/RunInProgress.h"

#include "clientservice/svcconfig.h"
#include "code/FileUtils.h"
#include "code/KelvaraErrors.h"
#include "code/XMLParser.h"

namespace kelvara {

namespace {

// A date the record can hold: the attribute form keeps none before 1900.
bool GetRecordDate(const TXMLTag& tag, const std::string& name, TDateTime& value) {
  // A date that parses to a year before 1900 counts as absent: a required start like that makes
  // the record damaged, and an optional previous last run like that reads as none.
  return tag.GetAttributeDateTime(name, value) && DecodeDateTime(value).year >= 1900;
}

}  // namespace

void TRunInProgressFile::Save(const TRunInProgress& run) {
  TXMLTag root;
  root.Name = "run";
  root.SetAttributeInt64("job", run.JobID);
  root.SetAttribute("title", run.Title);
  root.SetAttributeDateTime("started", run.Started);
  root.SetAttribute("log", run.LogFile);
  root.SetAttributeBool("log_append", run.LogAppend);
  if (run.HadLastRun) root.SetAttributeDateTime("previous_last_run", run.PreviousLastRun);
  TXMLFileWriter writer;
  writer.UTF8 = true;
  writer.PrivateFile = true;
  writer.WriteToFile(&root, fileName_);
}

bool TRunInProgressFile::Load(TRunInProgress& run) const {
  std::error_code ec;
  if (!std::filesystem::exists(fileName_, ec)) return false;
  TXMLParser parser;
  parser.FileName = fileName_;
  parser.Parse();
  const TXMLTag* root = DocumentElement(parser);
  std::string append;
  if (root == nullptr || !root->HasName("run") || !root->GetAttributeInt64("job", run.JobID) ||
      !root->GetAttribute("title", run.Title) ||
      !GetRecordDate(*root, "started", run.Started) ||
      !root->GetAttribute("log", run.LogFile) || !root->GetAttribute("log_append", append))
    throw EKelvaraException(1, "The record " + fileName_.string() + " is damaged.");
  // Any text but exactly "true" reads as false.
  run.LogAppend = append == "true";
  run.HadLastRun = GetRecordDate(*root, "previous_last_run", run.PreviousLastRun);
  return true;
}

void TRunInProgressFile::Remove() {
  std::error_code ec;
  // The folder is flushed only after an actual removal; a missing record, or a failed removal
  // whose error lands in ec, does nothing.
  if (std::filesystem::remove(fileName_, ec)) SyncFolder(fileName_.parent_path());
}

}  // namespace kelvara
