#pragma once

#include "bitmap/file_exchange.h"
#include "bitmap/outcome.h"
#include "journal/identity.h"
#include "journal/recorded_sectors.h"
#include "journal/state_folder.h"
#include "system/file_descriptor.h"

#include <ctime>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

// The write-ahead record of the rewrites in one folder. Before a byte of a file may reach its disk,
// the record holds on disk which file it is, its key, and a checksum of every sector the rewrite
// touches, so that after a kill or a power cut the bytes on disk alone tell how far the rewrite got.
// A finished conversion stays on record, in a few tens of bytes, for as long as the file is as it
// left it: that is what an undo needs. Records live outside the user's folders, under
// $XDG_STATE_HOME/transparency (~/.local/state/transparency by default), one file per folder.

// A file whose rewrite is on record.
struct RecordedRewrite
{
    std::uint64_t id = 0;
    std::string name;  // in the folder: one path component
    std::uint64_t inode = 0;
    std::uint64_t birth = 0;  // BirthOf the file; 0 where unknown
    std::int64_t length = 0;
    FileExchange exchange;
    std::uint64_t undoes = 0;  // the finished conversion an undo turns back; 0 for a conversion
};

// A conversion that finished, and how to tell that the file is still as it left it.
struct FinishedConversion
{
    RecordedRewrite rewrite;
    timespec modified{};      // the file's modification time once converted
    std::uint32_t check = 0;  // Crc32c over the sectors' checksums before the conversion, in order
};

// A rewrite the record saw begin and not end: cut short, or failed and still to be put back.
struct UnfinishedRewrite
{
    RecordedRewrite rewrite;
    RecordedSectors sectors;  // what the record holds; sectors it lacks were never written
    bool putBack = false;                  // it is to go back to how it was, not on to the end
};

// What the record of a folder says: the latest finished conversion of each name (the one an undo
// turns back), and the unfinished rewrites by id, oldest first.
struct RecordContents
{
    std::map<std::string, FinishedConversion> finished;
    std::map<std::uint64_t, UnfinishedRewrite> unfinished;
};

class RewriteRecord
{
public:
    // Kept in the state folder under stateHome.
    explicit RewriteRecord(std::string stateHome = StateHomeOfEnvironment()) : m_stateHome(std::move(stateHome)) {}
    RewriteRecord(const RewriteRecord&) = delete;
    RewriteRecord& operator=(const RewriteRecord&) = delete;

    // Takes the record of the folder for this process (a second process on the same folder is
    // refused) and reads it, less the finished conversions that no longer match a file when
    // dropStale is set. Why it cannot be used, or nothing: NoRecord with the errno where there is
    // no place to keep it or another process holds it; one of the Record and StateFolder outcomes
    // where what is on disk may not be trusted. A record is applied only where it provably belongs
    // to the folder: by its file system, inode and birth, or by its path where the file system's id
    // changed; a record of another folder is left as it is, for its own disk.
    Checked Open(const FolderIdentity& folder, bool dropStale = false);
    bool IsOpen() const { return m_lock.IsOpen(); }
    const FolderIdentity& Folder() const { return m_folder; }

    // What the record holds: what it held when it was opened, and the entries since.
    const RecordContents& Contents() const { return m_contents; }

    // Entries, held until Sync writes them.
    std::uint64_t Begin(RecordedRewrite rewrite);
    void AddSectors(std::uint64_t id, std::int64_t first, std::span<const std::uint32_t> crcs);
    void Finish(std::uint64_t id, const timespec& modified, std::uint32_t check);
    void Drop(std::uint64_t id);
    void LeaveToPutBack(std::uint64_t id);
    // The conversion as its file now holds it, under the time it has now.
    void Keep(const FinishedConversion& conversion);

    // Brings every entry so far to disk. False with errno set when it could not.
    bool Sync();

    // Forgets the finished conversions that no longer match a file in the folder (gone, renamed,
    // or changed since): nothing can undo those. One whose undo was cut short is settled first.
    void DropStale();

    // Writes the record anew with only what is still needed: the finished conversions and the
    // unfinished rewrites. A record with neither is removed. Then lets go of it.
    bool Close();

private:
    Checked Read(const std::string& ownName);
    Checked Take(const std::string& ownName, bool whole, std::int64_t wholeEnd);
    bool Append(std::span<const std::uint8_t> frame);
    bool WriteHeld();
    bool Rewrite(bool nameMustLast);
    void UseFile(std::shared_ptr<const FileDescriptor> file, std::int64_t end);
    void NoteSyncedEnd();
    // A run of checksums whose frame is among those held, at that offset of them.
    struct HeldRun
    {
        std::uint64_t id = 0;
        std::size_t run = 0;
        std::size_t at = 0;
    };
    void WrittenAt(const HeldRun& run, std::int64_t frameAt);

    FolderIdentity m_folder;
    std::string m_stateHome;
    StateFolder m_state;
    std::string m_name;  // in the record folder
    FileDescriptor m_lock;
    std::shared_ptr<const FileDescriptor> m_file;  // shared with the runs of checksums read back from it
    std::int64_t m_end = 0;  // of the last whole frame written
    std::uint64_t m_fileInode = 0;
    std::uint64_t m_fileBirth = 0;
    bool m_torn = false;  // a write came back short and could not be cut off, or a sync failed
    std::vector<std::uint8_t> m_held;
    std::vector<HeldRun> m_heldRuns;
    std::uint64_t m_nextId = 1;
    bool m_folderSyncNeeded = false;
    bool m_unsynced = false;  // written since the last sync
    RecordContents m_contents;
    std::vector<std::string> m_merged;  // older records of the same folder, removed once rewritten
};
