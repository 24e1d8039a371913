#include "conversion/move_transparent_to_zero.h"

#include "bitmap/inspection.h"
#include "bitmap/path_parts.h"
#include "journal/rewrite_loop.h"
#include "system/file_calls.h"
#include "system/mapped_store.h"
#include "system/signal_disposition.h"

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <iterator>

namespace {

// The group's descriptors come out of a soft limit that desktop sessions set at 1024; the hard
// limit is usually far higher, and nothing here uses select(), which is what the low limit protects.
constexpr rlim_t kWantedDescriptors = 4096;

extern "C" void NoteLeaseBreak(int)
{
    g_leaseBreakNoticed = 1;
}

}  // namespace

// A lease break is announced with SIGIO, whose default action ends the process; a file-size limit
// sends SIGXFSZ, which would end it in the middle of a file. Ignored, the limit becomes a failed
// write that is put back. A handler the caller set for SIGXFSZ is kept.
void PrepareProcessForRewrites()
{
    static const bool prepared = [] {
        rlimit descriptors{};
        if (getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur < kWantedDescriptors) {
            descriptors.rlim_cur = std::min(descriptors.rlim_max, kWantedDescriptors);
            setrlimit(RLIMIT_NOFILE, &descriptors);
        }

        struct sigaction notice{};
        notice.sa_handler = NoteLeaseBreak;
        sigemptyset(&notice.sa_mask);
        notice.sa_flags = SA_RESTART;
        if (sigaction(SIGIO, &notice, nullptr) != 0) {
            // Unheard, a lease break would end the process in the middle of a file: no lease is
            // taken, and each write is checked first, as on a file system that offers none.
            g_fileCalls.setLease = [](int, int) {
                errno = EINVAL;
                return -1;
            };
        }

        if (DispositionOf(SIGXFSZ) == SignalDisposition::Default) {
            std::signal(SIGXFSZ, SIG_IGN);
        }

        PrepareMappedStores();
        return true;
    }();
    (void)prepared;
}

LookResult WouldConvert(const std::string& path)
{
    Inspection inspection;
    InspectionRead read;
    const Checked inspected = Inspect(path, inspection, read);
    if (!inspected.Failed()) {
        return {.wouldConvert = true, .failure = std::nullopt};
    }
    const FileResult& why = inspected.Why();
    return {.wouldConvert = false, .failure = IsToBeReported(why.outcome) ? std::optional(why) : std::nullopt};
}

void FolderConversion::TakeWhatTheGroupTold()
{
    std::ranges::move(m_group.TakeTold(), std::back_inserter(m_unconverted));
}

void FolderConversion::RecoverRewritesCutShort(const std::string& folder)
{
    PrepareProcessForRewrites();
    // Where the record cannot be had, each file is left untouched, and says so, as the walk meets it.
    (void)m_group.UseFolder(folder, true, true);
    TakeWhatTheGroupTold();
}

FileResult FolderConversion::MoveTransparentToZeroInGroup(const std::string& path)
{
    PrepareProcessForRewrites();
    const FileResult result = m_group.Convert(path);
    TakeWhatTheGroupTold();
    return result;
}

void FolderConversion::SyncGroupedRewrites()
{
    m_group.Sync();
    m_group.LetGoOfUndoRoom();
    TakeWhatTheGroupTold();
}

void FolderConversion::EndRewrites()
{
    m_group.Close();
    TakeWhatTheGroupTold();
}

FileResult FolderConversion::MoveTransparentToZero(const std::string& path)
{
    // The group is synced first, so that what its second sync tells is of this file alone: a
    // failure found there is the file's last word.
    SyncGroupedRewrites();
    const FileResult result = MoveTransparentToZeroInGroup(path);
    const std::size_t toldAtItsStep = m_unconverted.size();
    SyncGroupedRewrites();
    return m_unconverted.size() > toldAtItsStep ? m_unconverted.back().result : result;
}

UndoCount FolderConversion::UndoConversions(const std::string& folder)
{
    PrepareProcessForRewrites();
    UndoCount count;
    // A record that may not be trusted was told of by the look; one that could not be had is told here.
    if (const Checked refusal = m_group.UseFolder(folder, true); refusal.Failed()) {
        TakeWhatTheGroupTold();
        if (refusal.Why().outcome == Outcome::NoRecord) {
            FolderIdentity identity;
            m_unconverted.push_back({IdentifyFolder(folder, identity) ? identity.path : folder,
                                     Result(Outcome::RecordNotRead, refusal.Why().error)});
        }
        return count;
    }
    TakeWhatTheGroupTold();
    count.recordRead = true;
    const auto finished = m_group.RecordHolds().finished;
    count.onRecord = static_cast<int>(finished.size());
    for (const auto& [name, conversion] : finished) {
        const FileResult result = m_group.Undo(conversion);
        TakeWhatTheGroupTold();
        if (IsToBeReported(result.outcome)) {
            m_unconverted.push_back({PathIn(folder, conversion.rewrite.name), result});
        }
        count.undone += result.outcome == Outcome::Undone ? 1 : 0;
    }
    // Those named as changed since can never be undone now.
    m_group.DropStale();
    EndRewrites();
    return count;
}
