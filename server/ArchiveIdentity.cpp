/*
 * Builds an archive's identity (series and sequence, whether it is deduplicated, creation date)
 * from its header or its catalogue row, compares the two, and writes a description of both for the
 * log when they differ. ReadArchiveIdentity reads the header from the start of a file that is open
 * or opened for the purpose.
 */
#include "server/ArchiveIdentity.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "code/KelvaraErrors.h"
#include "server/KelvaraDatabase.h"

namespace kelvara {

namespace {

// One millisecond in days.
constexpr double kDateTolerance = 1.0 / static_cast<double>(kMSecsPerDay);

std::string DateText(TDateTime date) {
  char text[40];
  // A date from a damaged header may be anything; only a plausible one is decoded.
  if (!std::isfinite(date) || std::fabs(date) > 3.0e6) {
    std::snprintf(text, sizeof text, "%g", date);
    return text;
  }
  const DateTimeParts p = DecodeDateTime(date);
  std::snprintf(text, sizeof text, "%.4d-%.2d-%.2d %.2d:%.2d:%.2d.%.3d", p.year, p.month, p.day,
                p.hour, p.minute, p.second, p.millisecond);
  return text;
}

std::string Describe(const TArchiveIdentity& id) {
  return "series " + TKelvaraStorageDatabase::ArchiveIDToHex(id.ArchiveID) + ", sequence " +
         std::to_string(id.ArchiveID.Sequence) + ", " +
         (id.Deduplicated ? "deduplicated" : "normal") + ", created " + DateText(id.CreationDate);
}

}  // namespace

TArchiveIdentity IdentityOfHeader(const TKelvaraArchiveHeader& header) {
  // Deduplicated is taken from the header's flag bit, while a row records it as an archive type.
  return {header.ArchiveID, (header.Flags & ArchiveFlagDeduplicated) != 0, header.CreationDate};
}

TArchiveIdentity IdentityOfRow(const TKelvaraArchiveDescriptor& row) {
  return {row.ArchiveID, row.ArchiveType == kArchiveTypeDedupe, row.CreationDate};
}

TArchiveIdentity IdentityOfRow(const std::string& fileIdHex, int64_t sequence, int64_t archiveType,
                               double creationDate) {
  TArchiveIdentity id;
  // The sequence is taken from its own column and narrowed to int32, replacing whatever
  // HexToArchiveID set.
  id.ArchiveID = TKelvaraStorageDatabase::HexToArchiveID(fileIdHex);
  id.ArchiveID.Sequence = static_cast<int32_t>(sequence);
  id.Deduplicated = archiveType == kArchiveTypeDedupe;
  id.CreationDate = creationDate;
  return id;
}

bool SameArchive(const TArchiveIdentity& file, const TArchiveIdentity& row) {
  // Written as "not greater" so that a date that is not a number never matches.
  return SameArchiveID(file.ArchiveID, row.ArchiveID) && file.Deduplicated == row.Deduplicated &&
         std::fabs(file.CreationDate - row.CreationDate) <= kDateTolerance;
}

std::string ArchiveIdentityMismatch(const TArchiveIdentity& file, const TArchiveIdentity& row) {
  if (SameArchive(file, row)) return {};
  return "its header names " + Describe(file) + ", its catalogue row " + Describe(row);
}

std::optional<TArchiveIdentity> ReadArchiveIdentity(TKelvaraLocalStorageInterface& archive) {
  TKelvaraArchiveHeader header;
  // Seeking to 0 makes the result independent of where the storage was positioned.
  archive.Seek(0);
  try {
    header.ReadFromStorage(archive);
  } catch (const EKelvaraShortRead&) {
    return std::nullopt;
  }
  if (header.Magic != kArchiveMagic) return std::nullopt;
  return IdentityOfHeader(header);
}

std::optional<TArchiveIdentity> ReadArchiveIdentity(const std::filesystem::path& file) {
  TKelvaraLocalStorageInterface archive;
  archive.OpenForRead(file.string(), 0);
  return ReadArchiveIdentity(archive);
}

}  // namespace kelvara
