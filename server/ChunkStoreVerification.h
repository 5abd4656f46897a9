// The check that brings an unverified chunk store (an index.db3 and a BLK16.DAT that may not
// belong together) back to verified by what its pages hold and what the folder's archive files
// refer to, never by a time, a count or the index alone; and the release of the pages it kept
// for archive files once no archive file refers to them any more.
// A check begins under the store's writer lock, with no upload open: it notes the page file's
// stamp and page count, the archive files and their times, and opens a read transaction of the
// index. Then, without the lock, it reads the archive files' reference lists and the page file
// once, in page order. While the store is unverified no page below that count is written again
// (no free page is reused, nothing is trimmed or cut, and new chunks go after every page the
// index lists), so whatever changed meanwhile (new pages and rows, chunks released, archive files
// added) is judged afterwards from the index, the new pages and the new files alone: first
// without the lock, then, for what changed last, under it, where the result is applied in one
// index transaction together with the stamp. A read of the page file never holds an upload.
// A check that cannot get the lock keeps what it read for its next call.
// Memory: a byte per page, the rows whose pages do not hold their chunks, and fixed buffers; the
// index's rows are sorted by page through temporary files, never in memory.
// It never takes the server's maintenance flag.
// Threads: a call works on connections and files of its own; one TChunkStoreCheckMemory serves
// one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kelvara {

// What one call of the check found and did.
struct TChunkStoreVerification {
  enum TOutcome {
    Verified,   // applied: the stamp is recorded, the store is verified
    Released,   // a verified store's kept pages were judged again by the archive files
    NotNeeded,  // verified already, and its kept pages rest on archive files as they are
    Changed,    // a file was replaced or the page file cut meanwhile: the next call starts over
    Busy,       // the writer lock stayed taken, or a crash waits to be settled: what was read
                // waits for the next call
    Stopped,    // `keepGoing` said no, or the store cannot be read (said once, until it changes)
  };
  TOutcome Outcome = NotNeeded;
  // The store changed while it was read, and the changes were judged before the result was
  // applied.
  bool CaughtUp = false;
  int64_t PagesChecked = 0;
  int64_t PagesRead = 0;  // pages of the page file read by this call
  int64_t RowsDropped = 0;
  int64_t PagesKept = 0;
  int64_t PagesFreed = 0;
  // Lines for the monthly log: archive files that are not whole archives (each once), archives
  // whose files lost chunks, then the summary; or why the check could not run.
  std::vector<std::string> Lines;
};

// What the check keeps of one store between its calls: a read not yet applied, and the store as
// it was when it could not be read (so that an unchanged store is not read again).
struct TChunkStoreCheckState;
struct TChunkStoreCheckMemory {
  TChunkStoreCheckMemory();
  ~TChunkStoreCheckMemory();
  TChunkStoreCheckMemory(TChunkStoreCheckMemory&&) noexcept;
  TChunkStoreCheckMemory& operator=(TChunkStoreCheckMemory&&) noexcept;
  std::unique_ptr<TChunkStoreCheckState> State;
};

// How long a call waits for the store's writer lock (an upload, a deletion or a trimming holds
// it) when it begins and when it applies.
inline constexpr std::chrono::milliseconds kStoreCheckLockWait{10000};

// Checks the chunk store of `userFolder` when it is unverified and makes it verified:
// - a chunk row whose page does not hold its chunk (or lies beyond the end) goes with its
//   fileparts rows, and every file entry that had one gets status 1 (its archive keeps its
//   file and catalogue row);
// - a free or unlisted page that an archive file of the folder refers to is kept (out of
//   freeblocks16K, in the kept-pages table); every other free or unlisted page is free. An
//   archive file whose records or reference lists cannot be read may refer to any page: every
//   page no chunk row holds is kept while it is there;
// - free rows beyond the file's end or on a page a chunk row holds go;
// - the stamp is recorded, with the archive files the kept pages rest on.
// A verified store whose kept pages rest on archive files that changed since has those files'
// references read again (not its page file): kept pages no file refers to any more are freed.
// `keepGoing` is polled between pieces of work; when it turns false the call stops unapplied.
// Nothing escapes as an exception: a store that cannot be read is Stopped with the reason.
TChunkStoreVerification VerifyChunkStore(const std::filesystem::path& userFolder,
                                         TChunkStoreCheckMemory& memory,
                                         const std::function<bool()>& keepGoing = {},
                                         std::chrono::milliseconds lockWait = kStoreCheckLockWait);
// One call with a memory of its own.
TChunkStoreVerification VerifyChunkStore(const std::filesystem::path& userFolder,
                                         const std::function<bool()>& keepGoing = {});

}  // namespace kelvara
