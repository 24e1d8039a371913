#pragma once

#include "bitmap/inspection.h"
#include "bitmap/outcome.h"
#include "journal/record.h"
#include "journal/rewrite_loop.h"
#include "journal/state_folder.h"
#include "journal/undo_room.h"
#include "system/file_descriptor.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The write-ahead journal of one folder's rewrites at a time: its record, and what the record is
// for around the writes. A rewrite goes on record before its first write, and its file is then
// finished on disk or put back; what a kill or a power cut left unfinished is recovered, and a
// finished conversion can be undone. It is given each file open and leased, and never knows how
// the files it is given are grouped or when their data is synced.
class Journal
{
public:
    // Its records go to the state folder under stateHome. An undo of a file whose rewrite writes
    // more than mostRecordedWhole is recorded window by window.
    explicit Journal(std::string stateHome, std::int64_t mostRecordedWhole = kMostRecordedWhole)
        : m_record(std::move(stateHome)), m_mostRecordedWhole(mostRecordedWhole)
    {
    }

    // Whether the rewrite is recorded a window ahead of each window's first write, not whole before
    // its first.
    bool RecordsWindowByWindow(const FileExchange& exchange) const
    {
        return BytesWritten(exchange) > m_mostRecordedWhole;
    }

    // Whether using the folder would let go of the record in use, or take it anew.
    bool WouldChangeRecord(const std::string& folder, bool recover) const;

    // The record of the folder that the rewrites of files in it go to. recover first brings every
    // rewrite the record holds unfinished to its end (or back), telling of those it cannot;
    // dropStale forgets the finished conversions that no longer match a file. Why the record
    // cannot be had, or nothing. A record that may not be trusted refuses the whole folder: it is
    // told once, under the folder's real path, and every file of the folder is then left as it is
    // without a word of its own. Any record in use before is let go of first.
    Checked UseFolder(const std::string& folder, bool recover, bool dropStale = false);
    const RecordContents& Contents() const { return m_record.Contents(); }
    // Forgets the finished conversions named as changed since.
    void DropStale() { m_record.DropStale(); }
    // Brings what is on record to disk, or says why it could not (NoRecord, with the errno).
    Checked Sync();
    // Writes the record anew with only what an undo needs, and lets go of it.
    void Close();

    // Puts the rewrite on record, undoing a finished conversion where undoes is its id.
    void Begin(OpenRewrite& rewrite, std::uint64_t undoes);
    // Puts on record the checksums of the rewrite's sectors within [begin, end) as the file holds
    // them now, or says why they could not be read (Unreadable).
    Checked RecordSectors(OpenRewrite& rewrite, std::int64_t begin, std::int64_t end);
    // The same, and brought to disk; why not is NoRecord.
    Checked RecordAndSync(OpenRewrite& rewrite, std::int64_t begin, std::int64_t end);
    const RecordedSectors& SectorsOf(const OpenRewrite& rewrite) const;
    // Nothing of the rewrite was written: its entry goes, and why is the result.
    FileResult Dropped(const OpenRewrite& rewrite, const FileResult& why);
    // Writes a big file from a sector on, each window's sectors recorded and synced ahead of its
    // writes.
    FileResult WriteWindowByWindow(OpenRewrite& rewrite, std::int64_t from);
    // A rewrite that failed goes back to how it was, as far as the disk allows; the rest stays on
    // record for the next run.
    FileResult PutBack(OpenRewrite& rewrite, const FileResult& failure);
    // The rewrite's data was written: its file is closed, and it is on disk if the sync (unless a
    // whole sync of its file system came back clean) and the close both say so, or else put back.
    FileResult Finish(OpenRewrite& rewrite, bool wholeSyncDone);

    // Exchanges back a finished conversion of a file in the folder in use, if it is still exactly
    // as the conversion left it, and brings it to disk.
    FileResult Undo(const FinishedConversion& conversion);

    // The room a copy-on-write file system keeps for putting a rewrite back, let go of first.
    UndoRoom& Room() { return m_room; }

    // What the calls above found that a person is to hear of, since the last take.
    std::vector<UnconvertedFile> TakeTold() { return std::exchange(m_told, {}); }

private:
    void Tell(const std::string& path, const FileResult& result);
    bool IsRefused(const std::string& folder) const;  // its record refused it, and it is still in use
    std::optional<FileResult> RecoverUnfinished(const RecordedRewrite& recorded, bool putBack);
    Checked OpenRecorded(const RecordedRewrite& recorded, OpenRewrite& rewrite);
    void KeepWhereStillConverted(const FinishedConversion& conversion);

    RewriteRecord m_record;
    std::int64_t m_mostRecordedWhole;
    UndoRoom m_room;
    std::string m_folder;           // as the callers name it
    FileDescriptor m_folderOpened;  // the folder its record speaks of, which recorded names are found in
    std::optional<std::pair<std::string, FileResult>> m_refusedFolder;  // as the callers name it
    std::vector<UnconvertedFile> m_told;
};
