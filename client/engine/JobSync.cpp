#include "client/engine/JobSync.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "client/engine/KelvaraCSClientThread.h"
#include "code/FileUtils.h"
#include "code/KelvaraCSRecords.h"
#include "code/KelvaraErrors.h"
#include "code/KelvaraPacketCodes.h"
#include "code/Tools.h"

namespace kelvara {

namespace {

constexpr char kJobExtension[] = ".kvbjob";

bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// Whether two names denote the same file; a missing file is the same as nothing.
bool SameFile(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec) && !ec;
}

}  // namespace

bool SameJobStamp(TDateTime a, TDateTime b) {
  return std::llround(a * 86400000.0) == std::llround(b * 86400000.0);
}

TKelvaraJobSync::TKelvaraJobSync(std::string folder,
                                 const TKelvaraTypedList<TKelvaraBackupJob>& local)
    : folder_(std::move(folder)), local_(local), matched_(static_cast<size_t>(local.Count())) {}

void TKelvaraJobSync::AddStamp(uint64_t jobUID, TDateTime lastModified) {
  ++listed_;
  for (int32_t i = 0; i < local_.Count(); ++i) {
    const TKelvaraBackupJob* job = local_.GetItem(i);
    if (static_cast<uint64_t>(job->JobID) != jobUID) continue;
    matched_[static_cast<size_t>(i)] = true;
    if (!SameJobStamp(job->LastModified, lastModified))
      fetches_.push_back(TFetch{jobUID, lastModified, job, std::string()});
    return;
  }
  fetches_.push_back(TFetch{jobUID, lastModified, nullptr, std::string()});
}

std::string TKelvaraJobSync::FreeNameFor(const std::string& base) const {
  for (unsigned n = 2;; ++n) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, " (%u)", n);
    const std::string name = base + suffix;
    if (!Exists(folder_ + name + kJobExtension)) return name;
  }
}

bool TKelvaraJobSync::Apply() {
  bool changed = false;
  // A server that lists no job at all may just have lost its list; its managed jobs stay.
  if (listed_ > 0) {
    for (int32_t i = 0; i < local_.Count(); ++i) {
      const TKelvaraBackupJob* job = local_.GetItem(i);
      if (matched_[static_cast<size_t>(i)] || !job->ReadOnly || job->FileName.empty()) continue;
      if (Exists(job->FileName) && ::unlink(job->FileName.c_str()) == 0) changed = true;
    }
  }
  for (const TFetch& fetch : fetches_)
    if (!fetch.Data.empty() && WriteJob(fetch)) changed = true;
  return changed;
}

bool TKelvaraJobSync::WriteJob(const TFetch& fetch) {
  // The server's text becomes a job through a private temporary job file, as any job file is
  // read; a text that is no job leaves the local file as it was.
  auto job = std::make_unique<TKelvaraBackupJob>();
  const std::string temp = GetTempFileNameA(kJobExtension);
  try {
    WriteFileAtomically(temp, fetch.Data, 0600);
    job->LoadFromFile(temp);
  } catch (const std::exception&) {
    ::unlink(temp.c_str());
    return false;
  }
  ::unlink(temp.c_str());

  const std::string base = JobTitleToFileName(job->Title);
  const std::string target = folder_ + base + kJobExtension;
  const std::string own = fetch.Local != nullptr ? fetch.Local->FileName : std::string();
  // The job's own file may be named differently by the host's list (another spelling of the
  // folder): it is compared as a file, so it is neither moved aside nor deleted after saving.
  const bool ownIsTarget = SameFile(own, target);

  // Another job under the target's name is moved aside under the first free "title (n)".
  if (!ownIsTarget && Exists(target)) {
    const std::string aside = FreeNameFor(base);
    TKelvaraBackupJob other;
    try {
      other.LoadFromFile(target);
      other.Title = aside;
      other.SaveToFile(folder_ + aside + kJobExtension);
    } catch (const std::exception&) {
      // Not readable as a job: kept unchanged under the free name instead.
      std::filesystem::rename(target, folder_ + aside + kJobExtension);
    }
  }

  job->LastRun = fetch.Local != nullptr ? fetch.Local->LastRun : 0;
  // The server's stamp is what the next synchronisation compares with.
  job->LastModified = fetch.Stamp;
  job->SaveToFile(target);
  if (!own.empty() && !ownIsTarget && Exists(own)) ::unlink(own.c_str());
  return true;
}

// ---- session thread: job synchronisation --------------------------------------------------------

void TKelvaraCSClientThread::DoFetchJobs() {
  TKelvaraBackupJobList local;
  std::string folder;
  client_.RunInMainThread([this, &folder, &local] {
    if (client_.OnNeedLocalJobList) client_.OnNeedLocalJobList(client_, folder, local);
  });
  if (folder.empty()) return;

  TKelvaraJobSync sync(IncludeTrailingBackslashA(folder), local);
  SendIntPacket(cmdJobSyncBegin, 0);
  SendStringPacket(cmdJobListQuery, user_name_);
  uint16_t code = 0;
  int32_t count = 0;
  ReceiveIntPacket(code, count);
  if (code != rplJobCount) RaiseInvalidResponse();
  for (int32_t i = 0; i < count; ++i) {
    uint8_t raw[TKelvaraClientServerJobStampBlock::kSize] = {};
    uint32_t length = 0;
    ReceivePacket(code, length, sizeof raw, raw);
    if (code != rplJobStamp) RaiseInvalidResponse();
    const auto stamp = TKelvaraClientServerJobStampBlock::Read(raw, sizeof raw);
    sync.AddStamp(stamp.JobUID, stamp.LastModified);
  }
  bool first = true;
  for (TKelvaraJobSync::TFetch& fetch : sync.Fetches()) {
    if (first) Fire(&TKelvaraCSClient::OnUpdatingJobs);
    first = false;
    SendStringPacket(cmdGetJob, std::to_string(fetch.JobUID));
    ReceiveStringPacket(code, fetch.Data);
    if (code != rplJobData) RaiseInvalidResponse();
    CheckTerminated();
  }
  SendPacket(cmdJobSyncEnd, nullptr, 0);
  // Only now, with every answer in, are local files touched.
  if (sync.Apply()) Fire(&TKelvaraCSClient::OnJobsWereModified);
}

void TKelvaraCSClientThread::DoFetchJobsCommand(const std::string& args) {
  auto a = SplitCommandArguments(args, 2);
  // The server answers the job query only inside a logged-in session.
  LoginExchange(a[0], a[1]);
  DoFetchJobs();
  SendIntPacket(cmdLogout, 0);
  uint16_t code = 0;
  int32_t value = 0;
  ReceiveIntPacket(code, value);  // whatever it is, the session is over
}

}  // namespace kelvara
