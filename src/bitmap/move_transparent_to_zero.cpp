#include "bitmap/move_transparent_to_zero.h"

#include "bitmap/inspection.h"
#include "bitmap/rewrite_group.h"
#include "bitmap/rewrite_loop.h"
#include "bitmap/undo_room.h"
#include "system/file_calls.h"
#include "system/mapped_store.h"
#include "system/signal_disposition.h"

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

std::vector<UnconvertedFile> g_unconvertedFiles;

namespace {

// The group's descriptors come out of a soft limit that desktop sessions set at 1024; the hard
// limit is usually far higher, and nothing here uses select(), which is what the low limit protects.
constexpr rlim_t kWantedDescriptors = 4096;

void Report(const std::string& path, const FileResult& result)
{
    if (IsToBeReported(result.outcome)) {
        g_unconvertedFiles.push_back({path, result});
    }
}

RewriteGroup g_group(Report);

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

void RecoverRewritesCutShort(const std::string& folder)
{
    PrepareProcessForRewrites();
    // Where the record cannot be had, each file is left untouched, and says so, as the walk meets it.
    g_group.UseFolder(folder, true, true);
}

LookResult WouldConvert(const std::string& path)
{
    Inspection inspection;
    const Refusal refusal = Inspect(path, inspection);
    if (!refusal) {
        return {.wouldConvert = true, .failure = std::nullopt};
    }
    return {.wouldConvert = false, .failure = IsToBeReported(refusal->outcome) ? refusal : std::nullopt};
}

FileResult MoveTransparentToZeroInGroup(const std::string& path)
{
    PrepareProcessForRewrites();
    return g_group.Convert(path);
}

void SyncGroupedRewrites()
{
    g_group.Sync();
    LetGoOfUndoRoom();
}

void EndRewrites()
{
    g_group.Close();
}

FileResult MoveTransparentToZero(const std::string& path)
{
    const std::size_t recorded = g_unconvertedFiles.size();
    const FileResult result = MoveTransparentToZeroInGroup(path);
    SyncGroupedRewrites();
    // A failure found at the sync is the file's last word; it is recorded last.
    if (g_unconvertedFiles.size() > recorded && g_unconvertedFiles.back().name == path) {
        return g_unconvertedFiles.back().result;
    }
    return result;
}

UndoCount UndoConversions(const std::string& folder)
{
    PrepareProcessForRewrites();
    UndoCount count;
    // A record that may not be trusted was told of by the look; one that could not be had is told here.
    if (const Refusal refusal = g_group.UseFolder(folder, true)) {
        if (refusal->outcome == Outcome::NoRecord) {
            FolderIdentity identity;
            Report(IdentifyFolder(folder, identity) ? identity.path : folder, Result(Outcome::RecordNotRead, refusal->error));
        }
        return count;
    }
    count.recordRead = true;
    const auto finished = g_group.Record().Contents().finished;
    count.onRecord = static_cast<int>(finished.size());
    for (const auto& [name, conversion] : finished) {
        const FileResult result = g_group.Undo(conversion);
        Report(folder == "." ? conversion.rewrite.name : folder + "/" + conversion.rewrite.name, result);
        count.undone += result.outcome == Outcome::Undone ? 1 : 0;
    }
    // Those named as changed since can never be undone now.
    g_group.Record().DropStale();
    g_group.Close();
    return count;
}
