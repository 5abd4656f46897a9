/*
 * Keeps two history files and swallows their read and write errors. TKelvaraJobHistory holds each
 * job's last run in memory, loads its XML file when constructed, and rewrites the file whole after
 * every change. TKelvaraBackupHistory adds one line per finished run by rewriting only the end of
 * its file, where the closing tag was.
 */
#include "clientservice/KelvaraBackupHistory.h"

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "clientservice/svcconfig.h"
#include "code/KelvaraErrors.h"
#include "code/XMLParser.h"

namespace kelvara {

TKelvaraJobHistory::TKelvaraJobHistory(std::filesystem::path fileName)
    : fileName_(std::move(fileName)) {
  Load();
}

void TKelvaraJobHistory::Load() {
  // Items are cleared first, so a missing file leaves none, and an exception part-way keeps the
  // items read before it.
  items_.clear();
  try {
    std::error_code ec;
    if (!std::filesystem::exists(fileName_, ec)) return;
    TXMLParser parser;
    parser.FileName = fileName_;
    parser.Parse();
    const TXMLTag* root = DocumentElement(parser);
    KELVARA_ASSERT(root != nullptr && root->HasName("history"));
    for (size_t i = 0; i < root->GetTagCount(); ++i) {
      const TXMLTag* job = root->GetTag(i);
      KELVARA_ASSERT(job->HasName("job"));
      Item item;
      // An entry lacking either attribute is skipped without error.
      if (job->GetAttributeInt64("id", item.JobID) &&
          job->GetAttributeDateTime("last_run", item.LastRun))
        items_.push_back(item);
    }
  } catch (const std::exception&) {
    // A damaged history only loses the last-run times; the jobs still run.
  }
}

// Returns the first item with the id; time is left untouched when none matches.
bool TKelvaraJobHistory::GetLastRun(int64_t id, TDateTime& time) const {
  for (const Item& item : items_)
    if (item.JobID == id) {
      time = item.LastRun;
      return true;
    }
  return false;
}

void TKelvaraJobHistory::SetLastRun(TDateTime time, int64_t id) {
  bool found = false;
  for (Item& item : items_)
    if (item.JobID == id) {
      item.LastRun = time;
      found = true;
      break;
    }
  if (!found) items_.push_back({id, time});
  Save();
}

void TKelvaraJobHistory::ForgetLastRun(int64_t id) {
  std::erase_if(items_, [id](const Item& item) { return item.JobID == id; });
  Save();
}

// The whole list is written on each call; a failed write is ignored and the items in memory stay.
void TKelvaraJobHistory::Save() {
  try {
    TXMLTag root;
    root.Name = "history";
    for (const Item& item : items_) {
      TXMLTag* job = root.AddTag("job");
      job->SetAttributeInt64("id", item.JobID);
      job->SetAttributeDateTime("last_run", item.LastRun);
    }
    TXMLFileWriter writer;
    writer.WriteToFile(&root, fileName_);
  } catch (const std::exception&) {
  }
}

std::string TKelvaraBackupHistory::FormatEntry(const std::string& backupName, int32_t status,
                                               const std::string& errorMessage,
                                               uint32_t numFiles, int64_t numBytes,
                                               TDateTime time) {
  std::string stamp;
  DateTimeParts p = DecodeDateTime(time);
  // A year before 1900 gives an empty timestamp attribute.
  if (p.year >= 1900) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.4d-%.2d-%.2d %.2d:%.2d", p.year, p.month, p.day, p.hour,
                  p.minute);
    stamp = buf;
  }
  // The message of any status: a success that left files out carries its summary too.
  std::string message = XMLEncodeEntities(errorMessage);
  char numbers[96];
  // The text starts with the quote that closes the timestamp: 3 files and 1024 bytes give "
  // numfiles="3" numbytes="1024", and errormsg follows after a space.
  std::snprintf(numbers, sizeof numbers, "\" numfiles=\"%u\" numbytes=\"%" PRId64 "\"", numFiles,
                numBytes);
  return "  <backup backupname=\"" + XMLEncodeEntities(backupName) + "\" status=\"" +
         std::to_string(status) + "\" timestamp=\"" + stamp + numbers + " errormsg=\"" +
         message + "\"/>";
}

namespace {

bool WriteAll(int fd, const std::string& data, off_t offset) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, offset + off_t(done));
    // A zero or negative return counts as failure, so a write that makes no progress cannot loop
    // forever.
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

}  // namespace

void TKelvaraBackupHistory::AddEntry(const std::string& backupName, int32_t status,
                                     const std::string& errorMessage, uint32_t numFiles,
                                     int64_t numBytes, TDateTime time) {
  static const std::string kOpen = "<history>";
  static const std::string kClose = "</history>";
  // The file is created when missing; if it cannot be opened the entry is lost without notice.
  int fd = ::open(fileName_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string line = FormatEntry(backupName, status, errorMessage, numFiles, numBytes, time);
  off_t size = ::lseek(fd, 0, SEEK_END);
  if (size >= 0) {
    // Only the last 256 bytes are read: a file of 1000 bytes is read from offset 744.
    off_t start = size > 256 ? size - 256 : 0;
    char buffer[257] = {};
    ssize_t got = ::pread(fd, buffer, 256, start);
    if (got >= 0) {
      // The buffer may hold zero bytes from the file; search the raw bytes, not a C string.
      std::string_view view(buffer, size_t(got));
      std::string tail = line + "\r\n" + kClose + "\r\n";
      // A file that fits in those bytes and lacks the opening tag, whether empty or not, is
      // replaced by a new document holding just this line.
      if (start == 0 && view.find(kOpen) == std::string_view::npos) {
        std::string text = kOpen + "\r\n" + tail;
        // The new text replaces the whole file, so nothing of an old text stays behind it.
        if (WriteAll(fd, text, 0)) (void)::ftruncate(fd, off_t(text.size()));
      } else {
        // The closing tag must lie in the bytes read, or the line is dropped. Found at byte 240 of
        // a read from 744, the line and a new closing tag are written from 984 and the file is cut
        // after them.
        size_t p = view.find(kClose);
        if (p != std::string_view::npos) {
          off_t at = start + off_t(p);
          if (WriteAll(fd, tail, at)) (void)::ftruncate(fd, at + off_t(tail.size()));
        }
      }
    }
  }
  ::close(fd);
}

}  // namespace kelvara
