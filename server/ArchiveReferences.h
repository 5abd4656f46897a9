// What the archive files of a user folder refer to in the folder's chunk page file: the reader
// of an archive's chunk reference lists, the listing of the folder's archive files, and the
// highest page that the archives the index does not list refer to (below which a crash is never
// cut back). They read files only; nothing here writes.
// Threads: each call works on files and connections of its own; any thread may call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "server/ArchiveIdentity.h"
#include "server/KelvaraChunkStorage.h"

namespace kelvara {

class TKelvaraSQLDatabase;

// An archive as the catalogue lists it.
struct TCatalogueArchive {
  int64_t Row = 0;
  int64_t FileSize = 0;
  std::optional<TArchiveIdentity> Identity;  // none for a row whose series cannot be read
};
// The catalogue's archives of `user` by file name. Empty when the catalogue beside the user
// folders (`storageFolder`) cannot be read, so that every archive file counts as unlisted.
std::map<std::string, TCatalogueArchive> CatalogueArchives(
    const std::filesystem::path& storageFolder, const std::string& user);

// What one archive file gave when its chunk references were read.
struct TArchiveReferenceRead {
  enum TKind {
    NoReferences,  // a normal archive, or a file too short to hold a file record
    Deduplicated,  // every reference list of the files whose data it holds was read
    Damaged,       // its records or reference lists cannot be read: it may refer to any page
    Gone,          // the file is no longer there
  };
  TKind Kind = NoReferences;
  bool Opened = true;  // false when the file could not be opened (Gone, or Damaged)
  std::optional<TArchiveIdentity> Identity;  // what its header says, when the header is intact
  // Why the file is not a whole archive, for the log ("it is empty", "its header is damaged;
  // ..."); empty for a whole one.
  std::string Problem;
};

// Reads the chunk references of `archive`, calling `each` for every reference of the
// deduplicated files whose data the archive holds (an inherited file's list lies in the archive
// of its sequence, which is read for its own sake). Only what is needed is read: a normal
// archive by its header (and its end record, which tells whether it was cut short); a file
// whose header is damaged by its file records, which tell whether it holds deduplicated files.
// Memory stays at a fixed buffer and a few bytes per deduplicated file. A damaged file may have
// had some of its references told before its damage showed. Never throws for what the file
// holds; a read error of the disk makes it Damaged.
TArchiveReferenceRead ReadArchiveReferences(const std::filesystem::path& archive,
                                            const std::function<void(const TChunkReference&)>& each);

// The archive files of a user folder (the ".kvb" files), in name order. A folder that cannot
// be listed whole raises EKelvaraException: an archive left out would go unprotected.
std::vector<std::filesystem::path> ArchiveFilesOf(const std::filesystem::path& userFolder);

// The highest page that a deduplicated archive file of `userFolder` which `index` does not list
// refers to; -1 when there is none. An archive counts as listed when the catalogue beside the
// folder has a row of this account with its name and size, whose archive its header names, and
// the index holds that row's entries: a listed archive's pages are chunk rows of the index
// already. A file of a listed name that holds another archive (names are reused by day and
// counter) counts as unlisted. A damaged archive that
// may refer to any page raises EKelvaraException naming the file.
int64_t HighestPageOfUnlistedArchives(TKelvaraSQLDatabase& index,
                                      const std::filesystem::path& userFolder);

}  // namespace kelvara
