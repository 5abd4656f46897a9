// The check that brings an unverified chunk store (an index.db3 and a BLK16.DAT that may not
// belong together) back to verified by what its pages hold and what the folder's archive files
// refer to, never by a time, a count or the index alone.
// The check reads without any lock and judges only the pages the file had when it began; it
// applies its result under the store's writer lock, in one index transaction together with the
// stamp, and only when the page file, the folder's archive files and the index's rows are as
// they were when it began. It never takes the server's maintenance flag.
// Threads: each call works on connections and files of its own; any thread may run it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kelvara {

// What one check of a store found and did.
struct TChunkStoreVerification {
  enum TOutcome {
    Verified,    // applied: the stamp is recorded, the store is verified
    NotNeeded,   // the store was verified already (or holds nothing to check)
    Changed,     // the page file, an archive file or the rows changed meanwhile: try again later
    Busy,        // another writer held the store: try again later
    Stopped,     // an archive file could not be read whole, or `keepGoing` said no
  };
  TOutcome Outcome = NotNeeded;
  int64_t PagesChecked = 0;
  int64_t RowsDropped = 0;
  int64_t PagesKept = 0;
  int64_t PagesFreed = 0;
  // Lines for the monthly log: each archive whose files lost chunks, then the summary; or why
  // the check stopped.
  std::vector<std::string> Lines;
};

// Checks the chunk store of `userFolder` when it is unverified and, when nothing changed
// meanwhile, makes it verified:
// - a chunk row whose page does not hold its chunk (or lies beyond the end) goes with its
//   fileparts rows, and every file entry that had one gets status 1 (its archive keeps its
//   file and catalogue row);
// - a free or unlisted page that an archive file of the folder refers to is kept (out of
//   freeblocks16K, in the kept-pages table); every other free or unlisted page is free;
// - free rows beyond the file's end or on a page a chunk row holds go;
// - the stamp is recorded.
// `keepGoing` is polled between pieces of work; when it turns false the check stops unapplied.
TChunkStoreVerification VerifyChunkStore(const std::filesystem::path& userFolder,
                                         const std::function<bool()>& keepGoing = {});

}  // namespace kelvara
