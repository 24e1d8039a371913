#pragma once

#include "bitmap/outcome.h"
#include "conversion/rewrite_group.h"
#include "journal/state_folder.h"

#include <optional>
#include <string>
#include <vector>

// Moves the colour of the bitmap's top-left pixel to palette index 0, in place: palette entries
// 0 and key trade places, and so do the pixel values 0 and key, so the picture looks the same.
// Anything that is not an 8-bit uncompressed bitmap, or that cannot be rewritten safely, is left
// byte-for-byte as it was. Every rewrite is on record before it starts (see journal/record.h), so
// that a rewrite cut short is finished by the next run and a conversion can be undone.

// Readies the process for rewrites: room for the group's descriptors, and the signals a lease
// break and a file-size limit send. Done by the first rewrite; a program with threads of its own
// does it before it starts them, since the descriptor table then grows without waiting for them.
void PrepareProcessForRewrites();

// Changes nothing: whether a conversion would rewrite the file (an 8-bit bitmap that holds together,
// whose key is not 0), or why not. A file that could not be looked at is told as a conversion
// would tell it: not knowing is not the same as nothing to do.
struct LookResult
{
    bool wouldConvert = false;
    std::optional<FileResult> failure;  // where the file could not be looked at
};
LookResult WouldConvert(const std::string& path);

// How many files an undo found on record, and how many it undid.
struct UndoCount
{
    bool recordRead = false;  // false: why was told
    int onRecord = 0;
    int undone = 0;
};

// The conversions of one run: its group of open rewrites, the record they go on, and every file
// that qualified but could not be converted (or repaired, or undone), in the order met. One thread
// at a time; a run on another folder takes one of its own.
class FolderConversion
{
public:
    // Its records go to the state folder under stateHome. A file whose rewrite writes more than
    // mostRecordedWhole is recorded window by window.
    explicit FolderConversion(std::string stateHome = StateHomeOfEnvironment(),
                              std::int64_t mostRecordedWhole = kMostRecordedWhole)
        : m_group(std::move(stateHome), mostRecordedWhole)
    {
    }

    // Recovers, before a walk of the folder, every rewrite its record holds unfinished: a file a
    // kill or a power cut left part converted is finished, one put back in part is put back the
    // rest of the way, and one another program wrote since is left and told. Files in the folder
    // are then converted on its record.
    void RecoverRewritesCutShort(const std::string& folder);

    // Converts the file and waits until it, and any rewrite still grouped, is on disk.
    FileResult MoveTransparentToZero(const std::string& path);

    // Converts the file but leaves it open in a group whose record and data reach the disk in one
    // sync each, which costs two device flushes for the group instead of two per file. Converted
    // here means the file will be rewritten; it counts as done only after SyncGroupedRewrites.
    // Until then other programs that open it wait for the group's sync (a write lease), and a
    // failure found then is undone and told. The group syncs by itself when it grows large or
    // another program wants one of its files.
    FileResult MoveTransparentToZeroInGroup(const std::string& path);

    // Brings every grouped rewrite to disk and closes it, and lets go of the space held for undoing
    // rewrites on a copy-on-write file system.
    void SyncGroupedRewrites();

    // Syncs, and writes the folder's record anew with only what an undo needs.
    void EndRewrites();

    // Exchanges back every file in the folder whose latest conversion is on record and which is
    // still exactly as that conversion left it; each other file on record is told.
    UndoCount UndoConversions(const std::string& folder);

    // The files told so far.
    const std::vector<UnconvertedFile>& Unconverted() const { return m_unconverted; }

private:
    void TakeWhatTheGroupTold();

    RewriteGroup m_group;
    std::vector<UnconvertedFile> m_unconverted;
};
