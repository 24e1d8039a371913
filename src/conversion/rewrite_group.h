#pragma once

#include "bitmap/inspection.h"
#include "bitmap/outcome.h"
#include "conversion/room_and_leases.h"
#include "journal/journal.h"
#include "journal/rewrite_loop.h"
#include "journal/state_folder.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// For each file system, whether its syncfs came back clean.
using WholeSyncs = std::vector<std::pair<dev_t, bool>>;

// How the writes of a group went, rewrite by rewrite, and its syncs.
struct GroupOnDisk
{
    std::vector<FileResult> written;
    WholeSyncs syncs;
};

// Rewrites that share one sync of the record and one sync of their data: hundreds of sprites pay
// for one device flush of each instead of one per file. A file joins the group opened, leased and
// on record, and is written only once the record is on disk. A full group is written and brought to
// disk beside the next groups' inspections; four at most are beside at a time. A file bigger than a
// group's budget fills one alone; one over 32 MiB is written before the walk goes on, only its
// sync beside; a very big one goes on its own, its record synced window by window ahead of its
// writes. A file counts as converted only once its data is on disk; a failure found on the way is
// put back and reported.
class RewriteGroup
{
public:
    // Its records go to the state folder under stateHome. A file whose rewrite writes more than
    // mostRecordedWhole goes on its own, recorded window by window.
    explicit RewriteGroup(std::string stateHome = StateHomeOfEnvironment(),
                          std::int64_t mostRecordedWhole = kMostRecordedWhole)
        : m_journal(std::move(stateHome), mostRecordedWhole)
    {
    }
    // A group still being written beside is waited for; what it leaves unfinished stays on record
    // for the next run to recover.
    ~RewriteGroup();
    RewriteGroup(const RewriteGroup&) = delete;
    RewriteGroup& operator=(const RewriteGroup&) = delete;

    // The journal's record of the folder that the rewrites of files in it go to, with recover and
    // dropStale as Journal::UseFolder takes them. The rewrites still open on another folder's
    // record are brought to disk first.
    Checked UseFolder(const std::string& folder, bool recover, bool dropStale = false);
    const RecordContents& RecordHolds() const { return m_journal.Contents(); }
    void DropStale() { m_journal.DropStale(); }

    // Converts the file, or says why not. Converted means it is rewritten or will be at the
    // group's sync, at which a failure is reported.
    FileResult Convert(const std::string& path);

    // Exchanges back a finished conversion of a file in the folder in use, if it is still exactly
    // as the conversion left it.
    FileResult Undo(const FinishedConversion& conversion);

    // Writes every rewrite in the group and brings it to disk, with the groups still beside.
    void Sync();

    // Gives back the room held for undoing rewrites on a copy-on-write file system.
    void LetGoOfUndoRoom() { m_journal.Room().LetGo(); }

    // Syncs, and lets go of the record and the room held for undoing rewrites.
    void Close();

    // The files each call above found that a person is to hear of, in the order found, since the
    // last take: a file's own refusal, and a grouped file's failure found when its group was synced.
    std::vector<UnconvertedFile> TakeTold() { return std::exchange(m_told, {}); }

private:
    FileResult ConvertOnce(const std::string& path);
    std::int64_t PendingBytesOn(dev_t device) const;
    FileResult BeginRewrite(OpenRewrite rewrite);
    struct GroupBeside;
    bool RecordPending();
    std::unique_ptr<GroupBeside> TakePendingGroup();
    void SyncWritten();
    void WriteAndSyncBeside();
    void FinishOldestGroupBeside();
    void FinishGroupsBesideDone();
    void FinishGroupsBeside();
    bool IsFull() const;
    bool MayBeOurOwnDoing(const FileResult& result) const;
    void Tell(const std::string& path, const FileResult& result);
    void TakeWhatTheJournalTold();

    Journal m_journal;
    RoomAndLeases m_rooms;
    std::vector<UnconvertedFile> m_told;
    InspectionRead m_inspectionRead;  // the latest inspection's, which a rewrite's head points into
    std::vector<OpenRewrite> m_pending;  // on record, not yet written
    std::vector<OpenRewrite> m_written;  // written, not yet known to be on disk
    // Full groups on record, oldest first, each written and brought to disk by a thread of its own
    // (or by the caller, where none could start or the group is synced at once).
    struct GroupBeside
    {
        std::vector<OpenRewrite> rewrites;
        // As recorded for each, its own copy: the record's entries may change while the thread runs.
        std::vector<RecordedSectors> sectors;
        GroupOnDisk done;  // read once the thread is done
        std::atomic<bool> isDone{false};
        std::thread thread;
    };
    std::deque<std::unique_ptr<GroupBeside>> m_beside;
    std::int64_t m_bytes = 0;
};
