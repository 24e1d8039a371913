#pragma once

#include "bitmap/inspection.h"
#include "bitmap/outcome.h"
#include "bitmap/rewrite_loop.h"
#include "bitmap/undo_room.h"
#include "journal/record.h"
#include "journal/state_folder.h"

#include <sys/statfs.h>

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

// A file whose rewrite writes more than a window goes on its own, recorded window by window.
bool IsRecordedWindowByWindow(const FileExchange& exchange);

// Rewrites that share one sync of the record and one sync of their data: hundreds of sprites pay
// for one device flush of each instead of one per file. A file joins the group opened, leased and
// on record, and is written only once the record is on disk; a big file goes on its own, its record
// synced window by window ahead of its writes. A full group is written and brought to disk beside
// the next groups' inspections; two at most are beside at a time. A file counts as converted
// only once its data is on disk; a failure found on the way is put back and reported.
class RewriteGroup
{
public:
    // Its records go to the state folder under stateHome.
    explicit RewriteGroup(std::string stateHome = StateHomeOfEnvironment()) : m_record(std::move(stateHome)) {}
    // A group still being written beside is waited for; what it leaves unfinished stays on record
    // for the next run to settle.
    ~RewriteGroup();
    RewriteGroup(const RewriteGroup&) = delete;
    RewriteGroup& operator=(const RewriteGroup&) = delete;

    // The record of the folder that the rewrites of files in it go to. settle first brings every
    // rewrite the record holds unfinished to its end (or back), reporting those it cannot;
    // dropStale forgets the finished conversions that no longer match a file. Why the record
    // cannot be had, or nothing. A record that may not be trusted refuses the whole folder: it is
    // reported once, under the folder's real path, and every file of the folder is then left as
    // it is without a word of its own.
    Refusal UseFolder(const std::string& folder, bool settle, bool dropStale = false);
    RewriteRecord& Record() { return m_record; }

    // Converts the file, or says why not. Converted means it is rewritten or will be at the
    // group's sync, at which a failure is reported.
    FileResult Convert(const std::string& path);

    // Exchanges back a finished conversion of a file in the folder in use, if it is still exactly
    // as the conversion left it.
    FileResult Undo(const FinishedConversion& conversion);

    // Writes every rewrite in the group and brings it to disk, with the groups still beside.
    void Sync();

    // Gives back the room held for undoing rewrites on a copy-on-write file system.
    void LetGoOfUndoRoom() { m_undoRoom.LetGo(); }

    // Syncs, and lets go of the record and the room held for undoing rewrites.
    void Close();

    // The files each call above found that a person is to hear of, in the order found, since the
    // last take: a file's own refusal, and a grouped file's failure found when its group was synced.
    std::vector<UnconvertedFile> TakeTold() { return std::exchange(m_told, {}); }

private:
    FileResult ConvertOnce(const std::string& path);
    Refusal OpenForUpdate(const std::string& path, const Inspection& inspection, OpenRewrite& rewrite);
    bool StatFileSystem(int fd, dev_t device, struct statfs& status);
    std::int64_t PendingBytesOn(dev_t device) const;
    FileResult BeginRewrite(OpenRewrite rewrite, std::uint64_t undoes);
    FileResult WriteWindowByWindow(OpenRewrite& rewrite, std::int64_t from);
    bool RecordSectors(OpenRewrite& rewrite, std::int64_t begin, std::int64_t end);
    const RecordedSectors& SectorsOf(const OpenRewrite& rewrite);
    FileResult Dropped(std::uint64_t id, Outcome outcome);
    FileResult PutBack(OpenRewrite& rewrite, const FileResult& failure);
    FileResult Finish(OpenRewrite& rewrite, bool wholeSyncDone);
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
    std::optional<FileResult> RecoverUnfinished(const RecordedRewrite& recorded, bool putBack);
    Refusal OpenRecorded(const RecordedRewrite& recorded, OpenRewrite& rewrite);
    void KeepWhereStillConverted(const FinishedConversion& conversion);

    void Tell(const std::string& path, const FileResult& result);

    std::vector<UnconvertedFile> m_told;
    RewriteRecord m_record;
    UndoRoom m_undoRoom;
    InspectionRead m_inspectionRead;  // the latest inspection's, which a rewrite's head points into
    std::string m_folder;            // as the callers name it
    FileDescriptor m_folderOpened;   // the folder its record speaks of, which recorded names are found in
    std::optional<std::pair<std::string, FileResult>> m_refusedFolder;  // as the callers name it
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
    // The file system of the group's files as the last look found it. Only its free space changes
    // from file to file, and only a copy-on-write file system needs that, so the others are looked
    // at once a group.
    struct FileSystemSeen
    {
        dev_t device;
        struct statfs status;
    };
    std::optional<FileSystemSeen> m_fileSystemSeen;
};
