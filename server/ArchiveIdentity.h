// Whether an archive file is the archive its catalogue row names. Names are reused (a job's
// archives are named by day and counter), so a row put back from an older copy of the catalogue
// may name a file that now holds another archive; what the header and the row both hold (the
// series, the sequence, the type and the creation date) tells them apart, where the name and
// the size cannot. Readers of an archive file compare the two before they trust its records.
// Pure functions on values and on files opened for the purpose; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "code/DateUtils.h"
#include "code/KelvaraStorage.h"
#include "code/KelvaraTypes.h"

namespace kelvara {

// What an archive file's header and its catalogue row both say of the archive.
struct TArchiveIdentity {
  TKelvaraArchiveID ArchiveID;  // series and sequence
  bool Deduplicated = false;
  TDateTime CreationDate = 0;
};

// The catalogue columns that hold an archive's identity, in the order IdentityOfRow takes them.
inline constexpr const char* kArchiveIdentityColumns =
    "file_id, file_sequence, archivetype, creation_date";

TArchiveIdentity IdentityOfHeader(const TKelvaraArchiveHeader& header);
TArchiveIdentity IdentityOfRow(const TKelvaraArchiveDescriptor& row);
// From the columns of kArchiveIdentityColumns as stored; a file_id that is not 32 hexadecimal
// digits raises EKelvaraException 502, as reading the catalogue's archive list does.
TArchiveIdentity IdentityOfRow(const std::string& fileIdHex, int64_t sequence, int64_t archiveType,
                               double creationDate);

// True when both name the same archive. Creation dates within a millisecond count as equal: a
// row written as decimal text by another program keeps the date, not every bit of it.
bool SameArchive(const TArchiveIdentity& file, const TArchiveIdentity& row);
// Empty when they name the same archive; otherwise both identities, for the log:
// "its header names <file>, its catalogue row <row>".
std::string ArchiveIdentityMismatch(const TArchiveIdentity& file, const TArchiveIdentity& row);

// The identity the header at the start of `archive` gives; the position is left behind the
// header. Nothing when the file is shorter than a header or does not begin with the archive
// magic; any other read failure raises as Read does.
std::optional<TArchiveIdentity> ReadArchiveIdentity(TKelvaraLocalStorageInterface& archive);
// The same for the file `file`, opened read-only for the purpose; a file that cannot be opened
// raises EKelvaraException 201 "Error opening <file>".
std::optional<TArchiveIdentity> ReadArchiveIdentity(const std::filesystem::path& file);

}  // namespace kelvara
