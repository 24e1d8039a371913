#include "conversion/rewrite_group.h"

#include "bitmap/path_parts.h"
#include "system/file_calls.h"
#include "system/mapped_store.h"
#include "system/side_thread.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <iterator>
#include <utility>

namespace {

// A group holds a descriptor per file and data not yet on disk, and so does each group before it
// while its writes and sync run beside. Each syncfs costs about 150 us plus 2 to 30 us a file, so
// hundreds of sprites share one. Bigger files fill a group sooner, so that the chunk loops of
// several groups run side by side on as many cores: 200 images of 512 x 512 pixels take a little
// over half the time they took in groups of 32 MiB with two beside.
constexpr std::size_t kMostGroupedFiles = 512;
constexpr std::size_t kMostGroupsBeside = 4;
constexpr std::int64_t kMostGroupedBytes = std::int64_t{8} << 20;

// A sixteenth of the descriptors the process may hold, so that the group and those beside never
// starve the rest.
std::size_t MostGroupedFiles()
{
    static const std::size_t most = [] {
        rlimit limit{};
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
            return kMostGroupedFiles;
        }
        return std::clamp<std::size_t>(limit.rlim_cur / 16, 1, kMostGroupedFiles);
    }();
    return most;
}

// One syncfs per file system, through one of the group's rewrites, each opened before any was
// written: syncfs reports every write-back error on the file system since the descriptor it is
// given was opened, so one that comes back clean vouches for the whole group there.
using WholeSyncTargets = std::vector<std::pair<dev_t, int>>;  // a file system and a descriptor on it

void AddWholeSyncTarget(WholeSyncTargets& targets, const OpenRewrite& rewrite)
{
    const dev_t device = rewrite.inspection.device;
    if (std::ranges::find(targets, device, &WholeSyncTargets::value_type::first) == targets.end()) {
        targets.emplace_back(device, rewrite.file.Get());
    }
}

WholeSyncs SyncFileSystems(const WholeSyncTargets& targets)
{
    WholeSyncs done;
    for (const auto& [device, fd] : targets) {
        done.emplace_back(device, g_fileCalls.syncFileSystem(fd) == 0);
    }
    return done;
}

bool IsWholeSyncDone(const WholeSyncs& done, const OpenRewrite& rewrite)
{
    return std::ranges::find(done, std::pair{rewrite.inspection.device, true}) != done.end();
}

// Writes each rewrite.
GroupOnDisk Write(const std::vector<OpenRewrite>& rewrites, const std::vector<RecordedSectors>& sectors)
{
    GroupOnDisk done;
    for (std::size_t i = 0; i < rewrites.size(); ++i) {
        done.written.push_back(WriteConversion(rewrites[i], sectors[i], nullptr));
        ReleaseMapping();
    }
    return done;
}

// Syncs the file systems of the rewrites written.
void SyncWrittenFileSystems(const std::vector<OpenRewrite>& rewrites, GroupOnDisk& done)
{
    WholeSyncTargets targets;
    for (std::size_t i = 0; i < rewrites.size(); ++i) {
        if (done.written[i].outcome == Outcome::Converted) {
            AddWholeSyncTarget(targets, rewrites[i]);
        }
    }
    done.syncs = SyncFileSystems(targets);
}

// A file over a record window is written before the walk goes on, as it was when it went on its
// own, so that a stop finds no more begun than the file in hand; only its sync runs beside the
// next files.
bool IsWrittenBeforeTheWalkGoesOn(const std::vector<OpenRewrite>& rewrites)
{
    return rewrites.size() == 1 && BytesWritten(rewrites.front().exchange) > kRecordWindow;
}

}  // namespace

void RewriteGroup::Tell(const std::string& path, const FileResult& result)
{
    if (IsToBeReported(result.outcome)) {
        m_told.push_back({path, result});
    }
}

RewriteGroup::~RewriteGroup()
{
    for (const std::unique_ptr<GroupBeside>& group : m_beside) {
        if (group->thread.joinable()) {
            group->thread.join();
        }
    }
}

Checked RewriteGroup::UseFolder(const std::string& folder, bool recover, bool dropStale)
{
    // The rewrites still open are on the record in use: they are brought to disk before it goes.
    if (m_journal.WouldChangeRecord(folder, recover)) {
        Close();
    }
    const Checked used = m_journal.UseFolder(folder, recover, dropStale);
    TakeWhatTheJournalTold();
    return used;
}

FileResult RewriteGroup::Undo(const FinishedConversion& conversion)
{
    const FileResult result = m_journal.Undo(conversion);
    TakeWhatTheJournalTold();
    // Nothing of ours is open now: a break noticed was of a lease let go since.
    g_leaseBreakNoticed = 0;
    return result;
}

void RewriteGroup::TakeWhatTheJournalTold()
{
    std::ranges::move(m_journal.TakeTold(), std::back_inserter(m_told));
}

std::int64_t RewriteGroup::PendingBytesOn(dev_t device) const
{
    std::int64_t bytes = 0;
    const auto add = [&bytes, device](const std::vector<OpenRewrite>& rewrites) {
        for (const OpenRewrite& rewrite : rewrites) {
            bytes += rewrite.inspection.device == device ? rewrite.spaceTaken : 0;
        }
    };
    add(m_pending);
    for (const std::unique_ptr<GroupBeside>& group : m_beside) {
        add(group->rewrites);
    }
    return bytes;
}

FileResult RewriteGroup::Convert(const std::string& path)
{
    // Another program waits for one of our files: let the group go before starting another.
    if (g_leaseBreakNoticed != 0) {
        Sync();
    }
    FinishGroupsBesideDone();
    FileResult result = ConvertOnce(path);
    if (MayBeOurOwnDoing(result)) {
        Sync();
        result = ConvertOnce(path);
    }
    Tell(path, result);
    if (IsFull()) {
        WriteAndSyncBeside();
    }
    return result;
}

FileResult RewriteGroup::ConvertOnce(const std::string& path)
{
    Inspection inspection;
    if (const Checked refusal = Inspect(path, inspection, m_inspectionRead); refusal.Failed()) {
        return refusal.Why();
    }
    if (const Checked refusal = UseFolder(FolderOf(path), false); refusal.Failed()) {
        // The folder's own refusal was told once, for the folder.
        return refusal.Why().outcome == Outcome::NoRecord ? refusal.Why() : Result(Outcome::LeftWithItsFolder);
    }
    OpenRewrite rewrite;
    const auto pendingBytesOn = [this](dev_t device) { return PendingBytesOn(device); };
    const Checked opened = m_rooms.OpenForUpdate(path, inspection, pendingBytesOn, m_journal.Room(), rewrite);
    if (opened.Failed()) {
        return opened.Why();
    }
    return BeginRewrite(std::move(rewrite));
}

FileResult RewriteGroup::BeginRewrite(OpenRewrite rewrite)
{
    m_journal.Begin(rewrite, 0);
    if (!m_journal.RecordsWindowByWindow(rewrite.exchange)) {
        if (const Checked unread = m_journal.RecordSectors(rewrite, 0, rewrite.inspection.length); unread.Failed()) {
            return m_journal.Dropped(rewrite, unread.Why());
        }
        m_bytes += BytesWritten(rewrite.exchange);  // the room it takes from the group's budget
        rewrite.inspection.head = {};  // the next inspection reads over it
        m_pending.push_back(std::move(rewrite));
        return Result(Outcome::Converted);
    }
    // A big file goes on its own, recorded window by window ahead of its writes. Where no lease
    // guards it, all of it is recorded first: another program may write it any time, and only
    // what was recorded before that can tell its bytes from ours.
    Sync();
    if (!rewrite.leased) {
        const Checked recorded = m_journal.RecordAndSync(rewrite, 0, rewrite.inspection.length);
        if (recorded.Failed()) {
            return m_journal.Dropped(rewrite, recorded.Why());
        }
    }
    const FileResult written = m_journal.WriteWindowByWindow(rewrite, 0);
    if (written.outcome != Outcome::Converted) {
        return m_journal.PutBack(rewrite, written);
    }
    m_written.push_back(std::move(rewrite));
    SyncWritten();
    return Result(Outcome::Converted);
}

bool RewriteGroup::RecordPending()
{
    // Nothing of a file may reach its disk before its record has.
    if (m_pending.empty()) {
        return true;
    }
    const Checked synced = m_journal.Sync();
    if (!synced.Failed()) {
        return true;
    }
    for (const OpenRewrite& rewrite : m_pending) {
        Tell(rewrite.path, synced.Why());
    }
    m_pending.clear();
    m_bytes = 0;
    return false;
}

void RewriteGroup::SyncWritten()
{
    // The groups beside may still be writing under their leases, and must see a break noticed so
    // far; once they are done nothing more is written, and every lease is let go below.
    FinishGroupsBeside();
    g_leaseBreakNoticed = 0;
    m_rooms.ForgetFileSystems();
    WholeSyncTargets targets;
    for (const OpenRewrite& rewrite : m_written) {
        AddWholeSyncTarget(targets, rewrite);
    }
    const WholeSyncs done = SyncFileSystems(targets);
    for (OpenRewrite& rewrite : m_written) {
        Tell(rewrite.path, m_journal.Finish(rewrite, IsWholeSyncDone(done, rewrite)));
    }
    m_written.clear();
}

// The pending files as a group of their own, its record on disk; nothing where the record could not
// be synced, and the files were told so.
std::unique_ptr<RewriteGroup::GroupBeside> RewriteGroup::TakePendingGroup()
{
    if (!RecordPending()) {
        return nullptr;
    }
    auto group = std::make_unique<GroupBeside>();
    group->rewrites = std::exchange(m_pending, {});
    m_bytes = 0;
    for (const OpenRewrite& rewrite : group->rewrites) {
        group->sectors.push_back(m_journal.SectorsOf(rewrite));
    }
    return group;
}

// The group's records are on disk; its writes and its sync go on beside the next group's files,
// which may be inspected and recorded meanwhile: the thread beside touches nothing but these
// rewrites and the checksums recorded for them. The leases stay until it is done, so a break
// noticed meanwhile is left for the next file's look to answer.
void RewriteGroup::WriteAndSyncBeside()
{
    while (m_beside.size() >= kMostGroupsBeside) {
        FinishOldestGroupBeside();
    }
    m_rooms.ForgetFileSystems();
    std::unique_ptr<GroupBeside> group = TakePendingGroup();
    if (!group) {
        return;
    }
    const bool writtenHere = IsWrittenBeforeTheWalkGoesOn(group->rewrites);
    if (writtenHere) {
        group->done = Write(group->rewrites, group->sectors);
    }
    const auto bringToDisk = [writtenHere](GroupBeside& beside) {
        if (!writtenHere) {
            beside.done = Write(beside.rewrites, beside.sectors);
        }
        SyncWrittenFileSystems(beside.rewrites, beside.done);
    };
    group->thread = StartSideThread([&beside = *group, bringToDisk] {
        bringToDisk(beside);
        beside.isDone.store(true, std::memory_order_release);
    });
    if (!group->thread.joinable()) {
        bringToDisk(*group);
    }
    m_beside.push_back(std::move(group));
}

void RewriteGroup::FinishOldestGroupBeside()
{
    GroupBeside& group = *m_beside.front();
    if (group.thread.joinable()) {
        group.thread.join();
    }
    for (std::size_t i = 0; i < group.rewrites.size(); ++i) {
        OpenRewrite& rewrite = group.rewrites[i];
        const FileResult& written = group.done.written[i];
        Tell(rewrite.path, written.outcome == Outcome::Converted
                               ? m_journal.Finish(rewrite, IsWholeSyncDone(group.done.syncs, rewrite))
                               : m_journal.PutBack(rewrite, written));
    }
    m_beside.pop_front();
}

// Lets go of the groups beside that are on disk by now, oldest first, without waiting for any.
void RewriteGroup::FinishGroupsBesideDone()
{
    while (!m_beside.empty()
           && (!m_beside.front()->thread.joinable() || m_beside.front()->isDone.load(std::memory_order_acquire))) {
        FinishOldestGroupBeside();
    }
}

void RewriteGroup::FinishGroupsBeside()
{
    while (!m_beside.empty()) {
        FinishOldestGroupBeside();
    }
}

void RewriteGroup::Sync()
{
    if (m_pending.empty() && m_written.empty() && m_beside.empty()) {
        return;
    }
    // The pending files are written here and now while the groups beside go on, and finished after
    // them below.
    if (std::unique_ptr<GroupBeside> group = TakePendingGroup()) {
        group->done = Write(group->rewrites, group->sectors);
        SyncWrittenFileSystems(group->rewrites, group->done);
        m_beside.push_back(std::move(group));
    }
    SyncWritten();
}

void RewriteGroup::Close()
{
    Sync();
    m_journal.Close();
    TakeWhatTheJournalTold();
}

// Our own group can be what stands in the way.
bool RewriteGroup::MayBeOurOwnDoing(const FileResult& result) const
{
    return !(m_pending.empty() && m_written.empty() && m_beside.empty()) && RoomAndLeases::MayBeOurOwnDoing(result);
}

bool RewriteGroup::IsFull() const
{
    return m_pending.size() >= MostGroupedFiles() || m_bytes >= kMostGroupedBytes;
}
