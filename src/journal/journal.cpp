#include "journal/journal.h"

#include "bitmap/link_rule.h"
#include "bitmap/path_parts.h"
#include "journal/identity.h"
#include "journal/put_back.h"
#include "system/file_calls.h"
#include "system/mapped_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <utility>

namespace {

// How long the kernel lets another program wait for a lease before it takes the lease back.
std::chrono::seconds LeaseBreakTime()
{
    std::ifstream setting("/proc/sys/fs/lease-break-time");
    long seconds = 45;
    setting >> seconds;
    return std::chrono::seconds(std::max(seconds, 1L));
}

// The exchange that turns a conversion back: the same pixels, the entries as the conversion left them.
FileExchange Reversed(FileExchange exchange)
{
    std::swap(exchange.entryZero, exchange.entryKey);
    return exchange;
}

// Where the record holds no checksums of a rewrite, none of its file can have been written, and
// its palette entries must read as the rewrite found them. Entries that differ say the record lacks
// what it held once (lost with the note of how far it was synced): what the file holds then cannot
// be told from what it held before. Alike entries tell nothing either way.
bool PaletteAsFound(const OpenRewrite& rewrite)
{
    const FileExchange& exchange = rewrite.exchange;
    if (exchange.entryZero == exchange.entryKey) {
        return true;
    }
    std::array<std::uint8_t, 4> zero{};
    std::array<std::uint8_t, 4> key{};
    const bool read = ReadAt(rewrite.file.Get(), zero, exchange.tableStart).bytes == zero.size()
        && ReadAt(rewrite.file.Get(), key, exchange.tableStart + 4 * std::int64_t{exchange.key}).bytes == key.size();
    return !read || (zero == exchange.entryZero && key == exchange.entryKey);
}

// The bytes must be the conversion's, sector by sector: brought back, they must check out against
// the record of what the conversion found. A window at a time, so that a big file's checksums are
// never all in memory. Nothing where they cannot be read; now, where given, gets the checksums of
// the sectors as they are.
std::optional<bool> HoldsWhatTheConversionLeft(const OpenRewrite& rewrite, const FinishedConversion& conversion,
                                               std::vector<SectorChecksums>* now)
{
    std::uint32_t check = 0;
    const std::int64_t length = rewrite.inspection.length;
    for (std::int64_t begin = 0; begin < length; begin += kRecordWindow) {
        std::vector<SectorChecksums> here;
        std::vector<SectorChecksums> restored;
        const std::int64_t end = std::min(begin + kRecordWindow, length);
        if (!ChecksumsNow(rewrite, begin, end, here, &conversion.rewrite.exchange, &restored)) {
            return std::nullopt;
        }
        for (const SectorChecksums& run : restored) {
            check = ContinueConversionCheck(check, run.crcs);
        }
        if (now != nullptr) {
            now->insert(now->end(), std::make_move_iterator(here.begin()), std::make_move_iterator(here.end()));
        }
    }
    return check == conversion.check;
}

}  // namespace

void Journal::Tell(const std::string& path, const FileResult& result)
{
    if (IsToBeReported(result.outcome)) {
        m_told.push_back({path, result});
    }
}

bool Journal::IsRefused(const std::string& folder) const
{
    return m_refusedFolder && m_refusedFolder->first == folder;
}

bool Journal::WouldChangeRecord(const std::string& folder, bool recover) const
{
    return recover || !(IsRefused(folder) || (m_record.IsOpen() && folder == m_folder));
}

Checked Journal::UseFolder(const std::string& folder, bool recover, bool dropStale)
{
    if (!WouldChangeRecord(folder, recover)) {
        return IsRefused(folder) ? Checked(m_refusedFolder->second) : Checked();
    }
    Close();
    FolderIdentity identity;
    if (!IdentifyFolder(folder, identity, &m_folderOpened)) {
        return Result(Outcome::NoRecord, errno);
    }
    if (Checked refusal = m_record.Open(identity, dropStale); refusal.Failed()) {
        if (refusal.Why().outcome != Outcome::NoRecord) {
            m_refusedFolder = {folder, refusal.Why()};
            Tell(identity.path, refusal.Why());
        }
        return refusal;
    }
    m_folder = folder;
    if (recover) {
        // By id, not a copy of the entries: those of a big file hold a checksum for every sector.
        std::vector<std::uint64_t> ids;
        for (const auto& [id, rewrite] : m_record.Contents().unfinished) {
            ids.push_back(id);
        }
        for (const std::uint64_t id : ids) {
            const auto& unfinished = m_record.Contents().unfinished;
            const auto at = unfinished.find(id);
            if (at == unfinished.end()) {
                continue;
            }
            const RecordedRewrite recorded = at->second.rewrite;
            if (const std::optional<FileResult> told = RecoverUnfinished(recorded, at->second.putBack)) {
                Tell(PathIn(m_folder, recorded.name), *told);
            }
        }
        return Sync();
    }
    return {};
}

void Journal::Close()
{
    m_room.LetGo();
    m_record.Close();
    m_folder.clear();
    m_folderOpened = FileDescriptor();
    m_refusedFolder.reset();
}

void Journal::Begin(OpenRewrite& rewrite, std::uint64_t undoes)
{
    rewrite.recordId = m_record.Begin({
        .name = rewrite.name,
        .inode = rewrite.inspection.inode,
        .birth = rewrite.birth,
        .length = rewrite.inspection.length,
        .exchange = rewrite.exchange,
        .undoes = undoes,
    });
}

const RecordedSectors& Journal::SectorsOf(const OpenRewrite& rewrite) const
{
    static const RecordedSectors none;
    const auto& unfinished = m_record.Contents().unfinished;
    const auto at = unfinished.find(rewrite.recordId);
    return at == unfinished.end() ? none : at->second.sectors;
}

Checked Journal::Sync()
{
    if (!m_record.Sync()) {
        return Result(Outcome::NoRecord, errno);
    }
    return {};
}

Checked Journal::RecordSectors(OpenRewrite& rewrite, std::int64_t begin, std::int64_t end)
{
    // A sector that straddles two windows was recorded with the first, before any write touched it.
    begin = std::max(begin, SectorsOf(rewrite).End() * kSectorSize);
    std::vector<SectorChecksums> checksums;
    if (!ChecksumsNow(rewrite, begin, end, checksums)) {
        return Result(Outcome::Unreadable, EIO);
    }
    for (const SectorChecksums& run : checksums) {
        m_record.AddSectors(rewrite.recordId, run.first, run.crcs);
    }
    return {};
}

Checked Journal::RecordAndSync(OpenRewrite& rewrite, std::int64_t begin, std::int64_t end)
{
    if (const Checked unread = RecordSectors(rewrite, begin, end); unread.Failed()) {
        return Result(Outcome::NoRecord, unread.Why().error);
    }
    return Sync();
}

FileResult Journal::WriteWindowByWindow(OpenRewrite& rewrite, std::int64_t from)
{
    // Another program that opens the file waits for our lease, but only so long: past the
    // lease-break time the kernel takes the lease back (from a process that was stopped, say), and
    // the windows not yet recorded may then hold that program's bytes. The break cannot have begun
    // before the last moment none was noticed.
    const auto now = [] { return std::chrono::steady_clock::now(); };
    auto noneNoticed = now();
    const std::chrono::seconds breakTime = LeaseBreakTime();
    const FileResult written = WriteConversion(rewrite, SectorsOf(rewrite), [&](std::int64_t begin, std::int64_t end) -> Checked {
        if (g_leaseBreakNoticed == 0) {
            noneNoticed = now();
        } else if (rewrite.leased && now() - noneNoticed >= breakTime) {
            return Result(Outcome::ChangedMeanwhile);
        }
        return RecordAndSync(rewrite, begin, end);
    }, from);
    ReleaseMapping();
    return written;
}

FileResult Journal::Dropped(const OpenRewrite& rewrite, const FileResult& why)
{
    m_record.Drop(rewrite.recordId);
    return why;
}

FileResult Journal::PutBack(OpenRewrite& rewrite, const FileResult& failure)
{
    m_room.LetGo();
    const SectorsBrought brought = BringSectorsToSide(rewrite, SectorsOf(rewrite), Direction::Back, false);
    ReleaseMapping();
    if (brought.sectorsLeft == 0) {
        m_record.Drop(rewrite.recordId);
        return brought.foreign ? Result(Outcome::ChangedMeanwhile) : failure;
    }
    m_record.LeaveToPutBack(rewrite.recordId);
    m_record.Sync();
    return {.outcome = Outcome::NotPutBack, .error = failure.error != 0 ? failure.error : brought.error,
            .sectorsLeft = brought.sectorsLeft};
}

// A close that fails has let go of the descriptor, so the file is opened again to put it back.
FileResult Journal::Finish(OpenRewrite& rewrite, bool wholeSyncDone)
{
    if (!(wholeSyncDone && rewrite.wholeSyncCoversIt) && g_fileCalls.syncData(rewrite.file.Get()) != 0) {
        const FileResult result = PutBack(rewrite, Result(Outcome::NotSaved, errno));
        g_fileCalls.closeFile(rewrite.file.Release());
        return result;
    }
    if (g_fileCalls.closeFile(rewrite.file.Release()) == 0) {
        // A rename over the name breaks no lease: the file converted may no longer be the one there.
        // Where it is, its time is the conversion's, for an undo to recognise it by.
        struct stat named{};
        if (g_fileCalls.statPath(rewrite.path.c_str(), &named) != 0 && !IsGone(errno)) {
            // The file is converted and on disk, but its name cannot be looked at: its entry stays
            // as a rewrite, which the next run finds complete and keeps for an undo.
            return Result(Outcome::Converted);
        }
        if (named.st_ino != rewrite.inspection.inode || named.st_dev != rewrite.inspection.device) {
            m_record.Drop(rewrite.recordId);
            return Result(Outcome::ReplacedMeanwhile);
        }
        m_record.Finish(rewrite.recordId, named.st_mtim, SectorsOf(rewrite).Check());
        return Result(Outcome::Converted);
    }
    const int error = errno;
    rewrite.file = OpenWithoutBlocking(rewrite.path, O_RDWR);
    if (!rewrite.file.IsOpen()) {
        m_record.LeaveToPutBack(rewrite.recordId);
        return {.outcome = Outcome::NotPutBack, .error = error, .sectorsLeft = 1};
    }
    rewrite.leased = g_fileCalls.setLease(rewrite.file.Get(), F_WRLCK) == 0;
    FileResult result = PutBack(rewrite, Result(Outcome::NotSaved, error));
    if (g_fileCalls.closeFile(rewrite.file.Release()) != 0 && result.outcome == Outcome::NotSaved) {
        m_record.LeaveToPutBack(rewrite.recordId);
        result = {.outcome = Outcome::NotPutBack, .error = error, .sectorsLeft = 1};
    }
    return result;
}

// Opens the file a record entry names, leased, as it stands now, under the rule for links that a
// conversion keeps. It must be the file the entry was written for: its inode (where the file system
// keeps inodes), its birth and its length.
Checked Journal::OpenRecorded(const RecordedRewrite& recorded, OpenRewrite& rewrite)
{
    rewrite.path = PathIn(m_folder, recorded.name);
    rewrite.name = recorded.name;
    // In the folder the record was matched to, whatever its path leads to by now.
    const int folder = m_folderOpened.Get();
    const char* const name = recorded.name.c_str();
    struct stat status{};
    if (::fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return IsGone(errno) ? Result(Outcome::Gone) : Result(Outcome::Unreadable, errno);
    }
    struct stat folderStatus{};
    if (S_ISLNK(status.st_mode)
        && (::fstat(folder, &folderStatus) != 0 || !MayFollowLink(folderStatus, status, ::geteuid()))) {
        return Result(Outcome::UntrustedLink);
    }
    if (::fstatat(folder, name, &status, 0) != 0) {
        return IsGone(errno) ? Result(Outcome::Gone) : Result(Outcome::Unreadable, errno);
    }
    if (!S_ISREG(status.st_mode)) {
        return Result(Outcome::Gone);
    }
    rewrite.file = FileDescriptor(g_fileCalls.openAt(folder, name, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0));
    if (const Checked refusal = LeaseOpened(rewrite.file, rewrite.leased, Outcome::Gone); refusal.Failed()) {
        return refusal;
    }
    if (g_fileCalls.statFile(rewrite.file.Get(), &status) != 0) {
        return Result(Outcome::Unreadable, errno);
    }
    rewrite.inspection.device = status.st_dev;
    rewrite.inspection.inode = status.st_ino;
    rewrite.inspection.length = status.st_size;
    rewrite.inspection.modified = status.st_mtim;
    rewrite.inspection.changed = status.st_ctim;
    rewrite.birth = BirthOf(rewrite.file.Get());
    rewrite.exchange = recorded.exchange;
    rewrite.recordId = recorded.id;
    const bool inodesLast = m_record.Folder().fileSystem != 0;
    if (status.st_size != recorded.length || (inodesLast && status.st_ino != recorded.inode)
        || BirthsDiffer(rewrite.birth, recorded.birth)) {
        return Result(Outcome::ChangedSince);
    }
    return {};
}

// Brings a rewrite cut short to where it was going, from the record and the bytes on disk alone.
// A file another program wrote since is left whole as it is. Says nothing of a file that is gone,
// or that went all the way.
std::optional<FileResult> Journal::RecoverUnfinished(const RecordedRewrite& recorded, bool putBack)
{
    const Outcome cutShort = putBack ? Outcome::NotPutBack : Outcome::NotFinished;
    OpenRewrite rewrite;
    if (const Checked refusal = OpenRecorded(recorded, rewrite); refusal.Failed()) {
        if (refusal.Why().outcome == Outcome::Gone) {
            m_record.Drop(recorded.id);
            return std::nullopt;
        }
        if (refusal.Why().outcome == Outcome::ChangedSince) {
            m_record.Drop(recorded.id);
            return Result(Outcome::ChangedAfterCut);
        }
        if (refusal.Why().outcome == Outcome::UntrustedLink) {
            return refusal.Why();
        }
        return FileResult{.outcome = cutShort, .error = refusal.Why().error, .sectorsLeft = 0};
    }
    if (SectorsOf(rewrite).Empty() && !PaletteAsFound(rewrite)) {
        m_record.Drop(recorded.id);
        return Result(Outcome::ChangedAfterCut);
    }
    const Direction side = putBack ? Direction::Back : Direction::Forward;
    const SectorsBrought brought = BringSectorsToSide(rewrite, SectorsOf(rewrite), side, true);
    ReleaseMapping();
    if (brought.foreign) {
        m_record.Drop(recorded.id);
        return Result(Outcome::ChangedAfterCut);
    }
    if (brought.sectorsLeft > 0) {
        return FileResult{.outcome = cutShort, .error = brought.error, .sectorsLeft = brought.sectorsLeft};
    }
    // A big file cut short before its last windows were recorded: those were never written, and
    // are converted now as the run meant to, each window recorded ahead of its writes, from the
    // first sector that the record lacks.
    if (side == Direction::Forward) {
        const std::int64_t from = SectorsOf(rewrite).End() * kSectorSize;
        const Checked onRecord = rewrite.leased ? Checked() : RecordAndSync(rewrite, 0, rewrite.inspection.length);
        if (onRecord.Failed()) {
            return FileResult{.outcome = Outcome::NotFinished, .error = onRecord.Why().error, .sectorsLeft = 0};
        }
        const FileResult rest = WriteWindowByWindow(rewrite, from);
        if (rest.outcome != Outcome::Converted) {
            return FileResult{.outcome = Outcome::NotFinished, .error = rest.error != 0 ? rest.error : EIO, .sectorsLeft = 0};
        }
    }
    // The entry goes off the record only once the bytes it guards are on disk: the run that was
    // cut short may have left them to write back, and this one wrote the rest.
    if (g_fileCalls.syncData(rewrite.file.Get()) != 0) {
        return FileResult{.outcome = cutShort, .error = errno, .sectorsLeft = 0};
    }
    if (side == Direction::Back) {
        m_record.Drop(recorded.id);
        const auto& finished = m_record.Contents().finished;
        if (const auto undone = finished.find(recorded.name);
            recorded.undoes != 0 && undone != finished.end() && undone->second.rewrite.id == recorded.undoes) {
            rewrite.file = FileDescriptor();
            KeepWhereStillConverted(undone->second);
        }
        return std::nullopt;
    }
    struct stat status{};
    const bool stated = g_fileCalls.statFile(rewrite.file.Get(), &status) == 0;
    m_record.Finish(recorded.id, stated ? status.st_mtim : timespec{}, SectorsOf(rewrite).Check());
    return std::nullopt;
}

FileResult Journal::Undo(const FinishedConversion& conversion)
{
    OpenRewrite rewrite;
    if (const Checked refusal = OpenRecorded(conversion.rewrite, rewrite); refusal.Failed()) {
        return refusal.Why();
    }
    const Inspection& now = rewrite.inspection;
    if (!SameTime(now.modified, conversion.modified)) {
        return Result(Outcome::ChangedSince);
    }
    // A big file is recorded as its conversion was, window by window ahead of the writes (all of it
    // first where no lease guards it); a smaller one from the checksums the check reads.
    const bool big = RecordsWindowByWindow(conversion.rewrite.exchange);
    std::vector<SectorChecksums> before;
    const std::optional<bool> holds = HoldsWhatTheConversionLeft(rewrite, conversion, big ? nullptr : &before);
    if (!holds) {
        return Result(Outcome::Unreadable, EIO);
    }
    if (!*holds) {
        return Result(Outcome::ChangedSince);
    }
    rewrite.exchange = Reversed(conversion.rewrite.exchange);
    Begin(rewrite, conversion.rewrite.id);
    FileResult written;
    if (!big) {
        for (const SectorChecksums& run : before) {
            m_record.AddSectors(rewrite.recordId, run.first, run.crcs);
        }
        if (const Checked unsynced = Sync(); unsynced.Failed()) {
            return Dropped(rewrite, unsynced.Why());
        }
        written = WriteConversion(rewrite, SectorsOf(rewrite), nullptr);
        ReleaseMapping();
    } else {
        const Checked recorded = rewrite.leased ? Checked() : RecordAndSync(rewrite, 0, now.length);
        if (recorded.Failed()) {
            return Dropped(rewrite, recorded.Why());
        }
        written = WriteWindowByWindow(rewrite, 0);
    }
    if (written.outcome != Outcome::Converted) {
        const FileResult putBack = PutBack(rewrite, written);
        rewrite.file = FileDescriptor();
        KeepWhereStillConverted(conversion);
        return putBack;
    }
    if (const FileResult finished = Finish(rewrite, false); finished.outcome != Outcome::Converted) {
        KeepWhereStillConverted(conversion);
        return finished;
    }
    return Result(Outcome::Undone);
}

// An undo that failed and was put back leaves the conversion's bytes under a new time: kept under
// it, the conversion can still be undone, where the bytes check out against it.
void Journal::KeepWhereStillConverted(const FinishedConversion& conversion)
{
    OpenRewrite rewrite;
    if (OpenRecorded(conversion.rewrite, rewrite).Failed()) {
        return;
    }
    if (HoldsWhatTheConversionLeft(rewrite, conversion, nullptr).value_or(false)) {
        FinishedConversion kept = conversion;
        kept.modified = rewrite.inspection.modified;
        m_record.Keep(kept);
    }
}
