// Every packet code of the backup protocol, shared by the server, the client engine and the
// remote administration component. A packet is the 8-byte TKelvaraPacketHeader (code in it)
// followed by its payload; block-stream codes are used by TKelvaraNetworkThread itself.
// Constants only; no state.
#pragma once

#include <cstdint>

namespace kelvara {

// Direction: C backup client, A administration tool, S server. u32 = 4-byte integer payload,
// (u32 0) = 4-byte payload whose value is not used.
// S to C, A: u32 server version; u32 0 as the answer to cmdReloadSettings
inline constexpr uint16_t rplServerReady = 0x1000;
inline constexpr uint16_t rplQueuePosition = 0x1001;  // S to C: u32 position in the waiting queue
inline constexpr uint16_t rplLoginRefused = 0x1002;  // S to C, A: u32 TKelvaraLoginRefusal
inline constexpr uint16_t rplAccountExists = 0x1003;  // S to C: (u32 0)
// S to C, A: u32 account type (0 in administration sessions)
inline constexpr uint16_t rplLoginAccepted = 0x1004;
inline constexpr uint16_t rplAccountCreated = 0x1005;  // S to C: (u32 0)
inline constexpr uint16_t rplPasswordChanged = 0x1007;  // S to C: (u32 0)
inline constexpr uint16_t rplPasswordRefused = 0x1008;  // S to C: (u32 0)
inline constexpr uint16_t rplAccountCreationDisabled = 0x1009;  // S to C: (u32 0)
inline constexpr uint16_t rplServerInfo = 0x1010;  // S to C: TKelvaraClientServerServerInfoBlock
// S to C: u32 number of rplArchiveItem that follow
inline constexpr uint16_t rplArchiveCount = 0x1050;
// S to C: serializer text of TKelvaraArchiveDescriptor
inline constexpr uint16_t rplArchiveItem = 0x1051;
inline constexpr uint16_t rplArchiveNotFound = 0x1052;  // S to C: (u32 0)
inline constexpr uint16_t rplFolderCount = 0x1053;  // S to C: u32 count
// S to C: serializer text of TKelvaraArchiveFolderDescriptor
inline constexpr uint16_t rplFolderItem = 0x1054;
inline constexpr uint16_t rplFileCount = 0x1055;  // S to C: u32 count
// S to C: serializer text of TKelvaraArchiveFileDescriptor
inline constexpr uint16_t rplFileItem = 0x1056;
inline constexpr uint16_t rplArchiveReadError = 0x1058;  // S to C: (u32 0)
// S to C: u32, low byte 1 deduplicated series, 0 normal
inline constexpr uint16_t rplArchiveType = 0x1059;
// S to C: u32 packed version of the offered client setup, 0 none
inline constexpr uint16_t rplClientVersion = 0x1080;
// S to C: u32 size; the file bytes follow without framing
inline constexpr uint16_t rplClientDownload = 0x1081;
// S to C: u32 0 no setup file, 1 file cannot be opened
inline constexpr uint16_t rplClientUnavailable = 0x1082;
inline constexpr uint16_t rplInvalidCommand = 0x1099;  // S to C, A: (u32 0); the session ends
// S to C: TKelvaraArchiveID of the existing series, sequence 0
inline constexpr uint16_t rplBackupIDFound = 0x1101;
inline constexpr uint16_t rplBackupIDNew = 0x1102;  // S to C: new TKelvaraArchiveID, sequence 1
inline constexpr uint16_t rplSequence = 0x1201;  // S to C: u32 sequence number, 0 none
inline constexpr uint16_t rplProtocolVersion = 0x1222;  // S to C, A: u32 ProtocolVersion
inline constexpr uint16_t rplFilesReceived = 0x1301;  // S to C: (u32 0)
// S to C: u32 file item id; known to clients, sent by no server path
inline constexpr uint16_t rplResendFile = 0x1302;
inline constexpr uint16_t rplBackupRegistered = 0x1313;  // S to C: u32 1 registered, 0 failed
inline constexpr uint16_t rplBackupAccepted = 0x1400;  // S to C: (u32 0)
inline constexpr uint16_t rplStorageFull = 0x1401;  // S to C: (u32 0)
// S to C: TKelvaraClientServerChunkBatchBlock with Needed filled
inline constexpr uint16_t rplChunkNeeds = 0x1410;
inline constexpr uint16_t rplRestoreAccepted = 0x1500;  // S to C: (u32 0)
inline constexpr uint16_t rplRestoreArchiveNotFound = 0x1501;  // S to C: (u32 0)
// S to C: u32 file item id; a block stream follows when the file has data
inline constexpr uint16_t rplRestoreFileData = 0x1502;
// S to C: u32 file item id; a raw TKelvaraClientServerNoDataInfoBlock follows
inline constexpr uint16_t rplRestoreFileOffline = 0x1503;
inline constexpr uint16_t rplRestoreDone = 0x1504;  // S to C: (u32 0)
inline constexpr uint16_t rplArchiveDeleted = 0x1570;  // S to C: (u32 0)
inline constexpr uint16_t rplArchiveDeleteFailed = 0x1571;  // S to C: (u32 0)
inline constexpr uint16_t rplDescriptionSet = 0x1572;  // S to C: (u32 0)
inline constexpr uint16_t rplSearchCount = 0x1701;  // S to C: u32 count (at most 500)
// S to C: serializer text of TKelvaraArchiveSearchResult
inline constexpr uint16_t rplSearchItem = 0x1702;
inline constexpr uint16_t rplJobCount = 0x1801;  // S to C: u32 number of rplJobStamp that follow
// S to C: TKelvaraClientServerJobStampBlock (16 bytes)
inline constexpr uint16_t rplJobStamp = 0x1802;
inline constexpr uint16_t rplJobData = 0x1803;  // S to C: job XML text, empty when unknown
// S to C: u32 bytes per second for this transfer, 0 unlimited
inline constexpr uint16_t rplBandwidthLimit = 0x1900;
inline constexpr uint16_t blkAnnounce = 0x1901;  // both: TKelvaraBlockHeader and the raw block
inline constexpr uint16_t rplLogoutDone = 0x1999;  // S to C: (u32 0)
inline constexpr uint16_t cmdLogin = 0x2000;  // C to S: TKelvaraClientServerLoginBlock
inline constexpr uint16_t cmdCreateAccount = 0x2001;  // C to S: TKelvaraClientServerLoginBlock
inline constexpr uint16_t cmdChangePassword = 0x2002;  // C to S: TKelvaraClientServerLoginBlock
inline constexpr uint16_t cmdSessionOpen = 0x2005;  // C, A to S: TKelvaraClientServerSessionBlock
// C to S: TKelvaraClientServerArchiveQueryBlock (36 bytes)
inline constexpr uint16_t cmdListArchives = 0x2010;
inline constexpr uint16_t cmdGetArchiveContents = 0x2011;  // C to S: TKelvaraArchiveID
// C to S: TKelvaraClientServerBackupStartBlock (1045 bytes)
inline constexpr uint16_t cmdBeginBackup = 0x2012;
// C to S: serializer text of TKelvaraArchiveFolderDescriptor
inline constexpr uint16_t cmdBackupFolder = 0x2013;
// C to S: serializer text of TKelvaraArchiveFileDescriptor
inline constexpr uint16_t cmdBackupFile = 0x2014;
inline constexpr uint16_t cmdEndOfFiles = 0x2015;  // C to S: (u32 0)
inline constexpr uint16_t cmdFindBackupID = 0x2016;  // C to S: text: job name
inline constexpr uint16_t cmdGetLastSequence = 0x2017;  // C to S: TKelvaraArchiveID
// C to S: u32 file item id; a block stream and cmdFileMD5 follow
inline constexpr uint16_t cmdFileStream = 0x2018;
inline constexpr uint16_t cmdEndOfChunks = 0x2020;  // C to S: (u32 0)
inline constexpr uint16_t cmdNewBackupID = 0x2021;  // C to S: none used
// C to S: TKelvaraClientServerSequenceQueryBlock (24 bytes)
inline constexpr uint16_t cmdGetSequenceBefore = 0x2022;
inline constexpr uint16_t cmdAbortBackup = 0x2023;  // C to S: (u32 0)
inline constexpr uint16_t cmdSkipFile = 0x2024;  // C to S: u32 file item id
// C to S: TKelvaraClientServerChunkBatchBlock (340 bytes)
inline constexpr uint16_t cmdChunkBatch = 0x2026;
// C to S: TKelvaraClientServerChunkDataBlock (9 bytes); the chunk bytes follow without framing
inline constexpr uint16_t cmdChunkData = 0x2027;
// The bytes of one chunk of a deduplicated upload: what the client cuts a file into and what
// one page of the server's chunk store holds.
inline constexpr uint32_t kChunkSize = 16384;
inline constexpr uint16_t cmdDedupeFile = 0x2028;  // C to S: u32 file item id
inline constexpr uint16_t cmdFileSize = 0x2029;  // C to S: u64 file size
inline constexpr uint16_t cmdFileCount = 0x2030;  // C to S: u32 number of cmdBackupFile that follow
// C to S: u32 number of cmdBackupFolder that follow
inline constexpr uint16_t cmdFolderCount = 0x2031;
// C to S: TKelvaraArchiveID and the description text
inline constexpr uint16_t cmdSetDescription = 0x2033;
inline constexpr uint16_t cmdGetBaseContents = 0x2038;  // C to S: TKelvaraArchiveID
inline constexpr uint16_t cmdJobSyncBegin = 0x2040;  // C to S: (u32 0)
inline constexpr uint16_t cmdJobListQuery = 0x2041;  // C to S: text: user name
inline constexpr uint16_t cmdJobSyncEnd = 0x2042;  // C to S: empty
inline constexpr uint16_t cmdGetJob = 0x2043;  // C to S: text: job uid in decimal
inline constexpr uint16_t cmdBeginRestore = 0x2050;  // C to S: TKelvaraArchiveID
inline constexpr uint16_t cmdRestoreFile = 0x2051;  // C to S: u32 file item id
inline constexpr uint16_t cmdEndRestoreList = 0x2052;  // C to S: (u32 0)
inline constexpr uint16_t cmdFileMD5 = 0x2057;  // C to S: 16-byte MD5
inline constexpr uint16_t cmdDeleteArchive = 0x2060;  // C to S: TKelvaraArchiveID
inline constexpr uint16_t cmdGetArchiveType = 0x2065;  // C to S: TKelvaraArchiveID
// C to S: TKelvaraClientServerFileSearchBlock (1042 bytes)
inline constexpr uint16_t cmdSearchFiles = 0x2070;
inline constexpr uint16_t cmdGetClientVersion = 0x2080;  // C to S: (u32 0)
inline constexpr uint16_t cmdDownloadClient = 0x2081;  // C to S: (u32 0)
inline constexpr uint16_t cmdBandwidthQuery = 0x2090;  // C to S: (u32 0)
inline constexpr uint16_t cmdKeepAlive = 0x2099;  // C, A to S: (u32 0); no answer
inline constexpr uint16_t cmdProtocolVersion = 0x2222;  // C, A to S: u32 ProtocolVersion
inline constexpr uint16_t cmdLogout = 0x2500;  // C to S: (u32 0)
inline constexpr uint16_t blkCRCError = 0x2997;  // both: (u32 0)
inline constexpr uint16_t blkAcknowledge = 0x2998;  // both: (u32 0)
inline constexpr uint16_t blkAbort = 0x2999;  // both: (u32 0)
inline constexpr uint16_t cmdListUsers = 0x3001;  // A, C to S: (u32 0)
inline constexpr uint16_t rplUserCount = 0x3002;  // S to A, C: u32 count
inline constexpr uint16_t rplUserItem = 0x3003;  // S to A, C: text: account line
inline constexpr uint16_t cmdAddUser = 0x3010;  // A to S: TKelvaraClientServerLoginBlock
inline constexpr uint16_t rplUserAdded = 0x3011;  // S to A: (u32 0)
inline constexpr uint16_t rplUserExists = 0x3012;  // S to A: (u32 0)
inline constexpr uint16_t cmdEditUser = 0x3020;  // A to S: TKelvaraClientServerLoginBlock
inline constexpr uint16_t rplUserUpdated = 0x3021;  // S to A: (u32 0)
inline constexpr uint16_t rplUserNotFound = 0x3022;  // S to A: (u32 0)
inline constexpr uint16_t cmdGetIPFilters = 0x3030;  // A to S: (u32 0)
inline constexpr uint16_t rplIPFilterCount = 0x3031;  // S to A: u32 count
inline constexpr uint16_t rplIPFilterItem = 0x3032;  // S to A: serializer text of TKelvaraIPFilter
inline constexpr uint16_t cmdSetIPFilters = 0x3040;  // A to S: (u32 0)
inline constexpr uint16_t cmdIPFilterCount = 0x3041;  // A to S: u32 count
inline constexpr uint16_t cmdIPFilterItem = 0x3042;  // A to S: serializer text of TKelvaraIPFilter
inline constexpr uint16_t cmdGetSetting = 0x3051;  // A to S: text: setting name
inline constexpr uint16_t cmdSetSetting = 0x3052;  // A to S: text: setting name
inline constexpr uint16_t datSettingValue = 0x3053;  // both: text: setting value
inline constexpr uint16_t cmdImpersonate = 0x3060;  // C to S: text: user name
inline constexpr uint16_t rplImpersonated = 0x3061;  // S to C: (u32 0)
// A to S: TKelvaraClientServerEventQueryBlock (8 bytes)
inline constexpr uint16_t cmdGetEvents = 0x3070;
inline constexpr uint16_t rplEventCount = 0x3071;  // S to A: u32 count
inline constexpr uint16_t rplEventItem = 0x3072;  // S to A: serializer text of TKelvaraBackupEvent
inline constexpr uint16_t cmdGetSkippedFiles = 0x3080;  // A to S: u64 event id
inline constexpr uint16_t rplSkippedFileCount = 0x3081;  // S to A: u32 count
// S to A: serializer text of TKelvaraSkippedFileInfo
inline constexpr uint16_t rplSkippedFileItem = 0x3082;
inline constexpr uint16_t cmdGetJobs = 0x3090;  // A to S: (u32 0)
inline constexpr uint16_t rplJobListCount = 0x3091;  // S to A: u32 count
inline constexpr uint16_t datJobXML = 0x3092;  // both: text: job XML
inline constexpr uint16_t datJobMembers = 0x3093;  // both: text: job members
inline constexpr uint16_t cmdSetJobMembers = 0x3094;  // A to S: u64 job uid
inline constexpr uint16_t rplJobChangeDone = 0x3095;  // S to A: (u32 0)
inline constexpr uint16_t cmdAddJob = 0x3096;  // A to S: (u32 0)
inline constexpr uint16_t cmdUpdateJob = 0x3097;  // A to S: (u32 0)
inline constexpr uint16_t cmdDeleteJob = 0x3098;  // A to S: u64 job uid
inline constexpr uint16_t cmdReloadSettings = 0x3099;  // A to S: (u32 0)

}  // namespace kelvara
