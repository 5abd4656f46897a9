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
#include <string>
#include <utility>
#include <vector>

#include "server/KelvaraChunkStorage.h"

namespace kelvara {

class TKelvaraSQLDatabase;

// The catalogue's archives of `user` by file name: row and file size. Empty when the catalogue
// beside the user folders (`storageFolder`) cannot be read, so that every archive file counts
// as unlisted.
std::map<std::string, std::pair<int64_t, int64_t>> CatalogueArchives(
    const std::filesystem::path& storageFolder, const std::string& user);

// Calls `each` for every chunk reference whose list lies in the archive file `archive` (the
// deduplicated files whose data this archive holds). Returns false, calling nothing, for an
// archive that is not deduplicated. An archive whose header, records or reference lists cannot
// be read whole raises EKelvaraException naming the file.
bool ForEachArchiveReference(const std::filesystem::path& archive,
                             const std::function<void(const TChunkReference&, int32_t itemId)>& each);

// The archive files of a user folder (the ".kvb" files), in name order.
std::vector<std::filesystem::path> ArchiveFilesOf(const std::filesystem::path& userFolder);

// The highest page that a deduplicated archive file of `userFolder` which `index` does not list
// refers to; -1 when there is none. An archive counts as listed when the catalogue beside the
// folder has a row of this account with its name and size and the index holds that row's
// entries: a listed archive's pages are chunk rows of the index already. Archives that cannot
// be read whole raise as ForEachArchiveReference does.
int64_t HighestPageOfUnlistedArchives(TKelvaraSQLDatabase& index,
                                      const std::filesystem::path& userFolder);

}  // namespace kelvara
