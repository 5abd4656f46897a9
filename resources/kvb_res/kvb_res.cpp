// The resource library: pictures, icon strips, the job-file icons, the event-log message table,
// the version block and the self-extracting archive stub, carried byte for byte as built by
// kvbresgen (and as the stub program was linked). It has no logic: VersionInfo and the resource
// directory are its only exports. KVB_RES_DIR and KVB_STUB_FILE come from the build.
#include "resources/IncBin.h"
#include "resources/ResourceDirectory.h"

// Everything KVB_INCBIN defines is hidden; only what carries this attribute is exported, which
// here is the directory and VersionInfo.
#define KVB_EXPORT __attribute__((visibility("default")))

// Each line embeds one file at build time and defines the labels kvbres_<sym> and
// kvbres_<sym>_end; the assembler stops the build when a file is missing. The symbol must match
// the one used in kEntries below, because that is how an entry finds its bytes and, for named
// entries, its name.
KVB_INCBIN(DIALOG_HEADER_FILL, KVB_RES_DIR "/DIALOG_HEADER_FILL.bmp")
KVB_INCBIN(DIALOG_HEADER_RIGHT, KVB_RES_DIR "/DIALOG_HEADER_RIGHT.bmp")
KVB_INCBIN(HEADERFILL, KVB_RES_DIR "/HEADERFILL.bmp")
KVB_INCBIN(HEADERLOGO, KVB_RES_DIR "/HEADERLOGO.bmp")
KVB_INCBIN(DROPSHADOW, KVB_RES_DIR "/DROPSHADOW.bmp")
KVB_INCBIN(JOBWIZARDHEADER, KVB_RES_DIR "/JOBWIZARDHEADER.bmp")
KVB_INCBIN(ALPHABUTTONS, KVB_RES_DIR "/ALPHABUTTONS.tga")
KVB_INCBIN(ALPHABUTTONSDISABLED, KVB_RES_DIR "/ALPHABUTTONSDISABLED.tga")
KVB_INCBIN(JOBWIZARDICONS, KVB_RES_DIR "/JOBWIZARDICONS.tga")
KVB_INCBIN(JOBWIZARDICONSDISABLED, KVB_RES_DIR "/JOBWIZARDICONSDISABLED.tga")
KVB_INCBIN(LARGEICONS, KVB_RES_DIR "/LARGEICONS.tga")
KVB_INCBIN(SMALLICONS, KVB_RES_DIR "/SMALLICONS.tga")
KVB_INCBIN(STARTBACKUPICON, KVB_RES_DIR "/STARTBACKUPICON.tga")
KVB_INCBIN(STARTBACKUPICONDISABLED, KVB_RES_DIR "/STARTBACKUPICONDISABLED.tga")
KVB_INCBIN(TABICONS, KVB_RES_DIR "/TABICONS.tga")
KVB_INCBIN(TABICONSDISABLED, KVB_RES_DIR "/TABICONSDISABLED.tga")
KVB_INCBIN(KVBEXTRACT, KVB_STUB_FILE)
KVB_INCBIN(GROUPICON1, KVB_RES_DIR "/GROUPICON1.grp")
KVB_INCBIN(GROUPICON5, KVB_RES_DIR "/GROUPICON5.grp")
KVB_INCBIN(ICON1, KVB_RES_DIR "/ICON1.ico")
KVB_INCBIN(ICON2, KVB_RES_DIR "/ICON2.ico")
KVB_INCBIN(ICON3, KVB_RES_DIR "/ICON3.ico")
KVB_INCBIN(ICON4, KVB_RES_DIR "/ICON4.ico")
KVB_INCBIN(ICON5, KVB_RES_DIR "/ICON5.ico")
KVB_INCBIN(ICON6, KVB_RES_DIR "/ICON6.ico")
KVB_INCBIN(ICON7, KVB_RES_DIR "/ICON7.ico")
KVB_INCBIN(ICON8, KVB_RES_DIR "/ICON8.ico")
KVB_INCBIN(MESSAGETABLE, KVB_RES_DIR "/MESSAGETABLE.bin")
KVB_INCBIN(VERSION, KVB_RES_DIR "/VERSION.bin")

namespace {

using kelvara::KvbResourceEntry;

// The stringized symbol becomes the resource name, so a named resource is always the upper-case
// symbol; Find matches it in any case. The id stays 0 and the language is German.
#define KVB_NAMED(type, sym) {type, 0, kelvara::kLangGerman, 0, #sym, kvbres_##sym, kvbres_##sym##_end}
// The name is null, so such an entry is reached only by number (or "#<n>"), never by name.
#define KVB_NUMBERED(type, id, lang, sym) {type, id, lang, 0, nullptr, kvbres_##sym, kvbres_##sym##_end}

// Numbers may repeat across types (ICON 1, GROUP_ICON 1, MESSAGETABLE 1, VERSION 1) because every
// lookup also matches the type. The groups 1 and 5 list the images ICON1 to ICON4 and ICON5 to
// ICON8 by these numbers, so the icon ids here must stay in step with kvbresgen's IconGroup calls.
const KvbResourceEntry kEntries[] = {
    KVB_NAMED(kelvara::RT_BITMAP, DIALOG_HEADER_FILL),
    KVB_NAMED(kelvara::RT_BITMAP, DIALOG_HEADER_RIGHT),
    KVB_NAMED(kelvara::RT_BITMAP, HEADERFILL),
    KVB_NAMED(kelvara::RT_BITMAP, HEADERLOGO),
    KVB_NAMED(kelvara::RT_BITMAP, DROPSHADOW),
    KVB_NAMED(kelvara::RT_BITMAP, JOBWIZARDHEADER),
    KVB_NAMED(kelvara::RT_RCDATA, ALPHABUTTONS),
    KVB_NAMED(kelvara::RT_RCDATA, ALPHABUTTONSDISABLED),
    KVB_NAMED(kelvara::RT_RCDATA, JOBWIZARDICONS),
    KVB_NAMED(kelvara::RT_RCDATA, JOBWIZARDICONSDISABLED),
    KVB_NAMED(kelvara::RT_RCDATA, LARGEICONS),
    KVB_NAMED(kelvara::RT_RCDATA, SMALLICONS),
    KVB_NAMED(kelvara::RT_RCDATA, STARTBACKUPICON),
    KVB_NAMED(kelvara::RT_RCDATA, STARTBACKUPICONDISABLED),
    KVB_NAMED(kelvara::RT_RCDATA, TABICONS),
    KVB_NAMED(kelvara::RT_RCDATA, TABICONSDISABLED),
    KVB_NAMED(kelvara::RT_RCDATA, KVBEXTRACT),
    KVB_NUMBERED(kelvara::RT_GROUP_ICON, 1, kelvara::kLangGerman, GROUPICON1),
    KVB_NUMBERED(kelvara::RT_GROUP_ICON, 5, kelvara::kLangGerman, GROUPICON5),
    KVB_NUMBERED(kelvara::RT_ICON, 1, kelvara::kLangGerman, ICON1),
    KVB_NUMBERED(kelvara::RT_ICON, 2, kelvara::kLangGerman, ICON2),
    KVB_NUMBERED(kelvara::RT_ICON, 3, kelvara::kLangGerman, ICON3),
    KVB_NUMBERED(kelvara::RT_ICON, 4, kelvara::kLangGerman, ICON4),
    KVB_NUMBERED(kelvara::RT_ICON, 5, kelvara::kLangGerman, ICON5),
    KVB_NUMBERED(kelvara::RT_ICON, 6, kelvara::kLangGerman, ICON6),
    KVB_NUMBERED(kelvara::RT_ICON, 7, kelvara::kLangGerman, ICON7),
    KVB_NUMBERED(kelvara::RT_ICON, 8, kelvara::kLangGerman, ICON8),
    KVB_NUMBERED(kelvara::RT_MESSAGETABLE, 1, kelvara::kLangNeutral, MESSAGETABLE),
    KVB_NUMBERED(kelvara::RT_VERSION, 1, kelvara::kLangGerman, VERSION),
};

}  // namespace

extern "C" {

// A const object at namespace scope has internal linkage unless it is declared extern; this
// declaration gives the definition below external linkage and default visibility so dlsym can find
// it.
KVB_EXPORT extern const kelvara::KvbResourceDirectoryData KvbResourceDirectory;
// The count is taken from the array, so adding an entry needs no other change. The version must be
// 1, or Load rejects the library.
const kelvara::KvbResourceDirectoryData KvbResourceDirectory = {
    1, sizeof(kEntries) / sizeof(kEntries[0]), kEntries};

// Load requires this export to exist but does not check the value it returns.
KVB_EXPORT int VersionInfo() { return 1; }

}  // extern "C"
