/* The C interface of the mail report library (libkvbmailreport.so): seven procedures that append
   the HTML fragments of the server's status report, line by line with CR LF, to a text sink of
   the caller. Texts are UTF-8; dates are day counts since 1899-12-30 (local time). No procedure
   lets an exception or error out: a sink that reports a failure ends the procedure, and the
   caller learns of it from its own sink context. Calls on one sink come from one thread. */
#ifndef KELVARA_MAILREPORT_API_H
#define KELVARA_MAILREPORT_API_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The caller's open text file: `write` receives each line with its CR LF and returns 0 when
   the bytes were written; any other result stops the procedure that is writing. */
typedef struct KvbReportTextFile {
  void* context;
  int (*write)(void* context, const char* data, size_t length);
} KvbReportTextFile;

/* One skipped file of a partially successful backup. */
typedef struct KvbSkippedFile {
  const char* fileName; /* UTF-8 */
  double fileDate;
  int64_t fileSize;
} KvbSkippedFile;

typedef void (*TPrintReportHeader)(KvbReportTextFile* file, double reportDate);
typedef void (*TPrintReportFooter)(KvbReportTextFile* file);
typedef void (*TPrintBackupSummary)(KvbReportTextFile* file, double periodStart, double periodEnd,
                                    int32_t successCount, int32_t partialCount,
                                    int32_t failedCount);
typedef void (*TPrintStorageStatus)(KvbReportTextFile* file, const char* serverName,
                                    const char* storageLocation, int64_t capacity,
                                    int64_t freeSpace, int64_t archiveCount,
                                    int64_t allocatedSpace);
typedef void (*TPrintSuccessfulBackupJob)(KvbReportTextFile* file, const char* jobName,
                                          uint8_t backupType, double created, double duration,
                                          const char* userName, const char* clientHost,
                                          const char* clientIP, int64_t archiveSize,
                                          int32_t totalFiles, int32_t transmittedFiles);
typedef void (*TPrintPartialSuccessBackupJob)(KvbReportTextFile* file, const char* jobName,
                                              uint8_t backupType, double created,
                                              double duration, const char* userName,
                                              const char* clientHost, const char* clientIP,
                                              int64_t archiveSize, int32_t totalFiles,
                                              int32_t transmittedFiles,
                                              const KvbSkippedFile* skippedFiles,
                                              int32_t skippedCount);
typedef void (*TPrintFailedBackupJob)(KvbReportTextFile* file, const char* jobName,
                                      uint8_t backupType, double attempted, const char* userName,
                                      const char* clientHost, const char* clientIP,
                                      const char* errorMessage);

/* The library's file name, looked up beside the program. */
#define KVB_MAILREPORT_LIBRARY "libkvbmailreport.so"

#ifdef __cplusplus
}
#endif

#endif
