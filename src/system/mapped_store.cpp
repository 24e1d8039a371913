#include "system/mapped_store.h"

#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>

namespace {

// Mapped a window at a time, so that a file of any size takes a bounded part of the address space.
constexpr std::int64_t kWindowSize = std::int64_t{8} << 20;
constexpr std::size_t kPageSize = 4096;  // or a fraction of the page: only page ends matter
constexpr std::int64_t kReadPiece = std::int64_t{256} << 10;

struct MappedWindow
{
    int fd = -1;
    std::int64_t begin = 0;
    std::size_t size = 0;
    std::uint8_t* bytes = nullptr;
};

thread_local MappedWindow g_window;  // a rewrite's, and each thread has one rewrite at a time

// A store into the mapping past the file's end raises SIGBUS; the handler jumps back to the store.
// A fault's SIGBUS goes to the thread that faulted, so per thread: a fault in one of Qt's threads
// while this one stores meets the earlier action instead of jumping into another thread's stack.
// Constant-initialised in the executable, they are read in the handler without any allocation.
thread_local sigjmp_buf g_storeFault;
thread_local volatile std::sig_atomic_t g_storing = 0;
struct sigaction g_earlierBusAction{};

extern "C" void NoteStoreFault(int signal, siginfo_t* info, void* context)
{
    if (g_storing != 0) {
        g_storing = 0;
        siglongjmp(g_storeFault, 1);
    }
    // Not one of our stores: the earlier action takes it, as the kernel would have given it, and
    // stays ours for every other store. The default one ends the process: only then is it put
    // back, for the access to run again and meet it.
    if ((g_earlierBusAction.sa_flags & SA_SIGINFO) != 0) {
        g_earlierBusAction.sa_sigaction(signal, info, context);
    } else if (g_earlierBusAction.sa_handler != SIG_DFL && g_earlierBusAction.sa_handler != SIG_IGN) {
        g_earlierBusAction.sa_handler(signal);
    } else {
        sigaction(signal, &g_earlierBusAction, nullptr);
    }
}

// The file's byte at position, in the window of the mapping that holds it; nullptr if it cannot be
// mapped. Stores never reach past the length the file was inspected with.
std::uint8_t* MappedAt(int fd, std::int64_t length, std::int64_t position)
{
    if (g_window.fd != fd || position < g_window.begin || position >= g_window.begin + std::int64_t(g_window.size)) {
        ReleaseMapping();
        const std::int64_t begin = position / kWindowSize * kWindowSize;
        const auto size = static_cast<std::size_t>(std::min(kWindowSize, length - begin));
        void* const bytes = g_fileCalls.mapFile(fd, begin, size);
        if (bytes == MAP_FAILED) {
            return nullptr;
        }
        g_window = {fd, begin, size, static_cast<std::uint8_t*>(bytes)};
    }
    return g_window.bytes + (position - g_window.begin);
}

}  // namespace

void PrepareMappedStores()
{
    static const bool prepared = [] {
        struct sigaction storeFault{};
        storeFault.sa_sigaction = NoteStoreFault;
        sigemptyset(&storeFault.sa_mask);
        storeFault.sa_flags = SA_SIGINFO;
        return sigaction(SIGBUS, &storeFault, &g_earlierBusAction) == 0;
    }();
    (void)prepared;
}

// Stores go a page at a time, so that on a fault every byte counted as stored is in the file.
Transferred StoreThroughMapping(int fd, std::int64_t length, std::span<const std::uint8_t> bytes,
                                std::int64_t position)
{
    volatile std::size_t done = 0;
    if (sigsetjmp(g_storeFault, 1) != 0) {
        return {done, 0};
    }
    while (done < bytes.size()) {
        const std::int64_t at = position + std::int64_t(done);
        std::uint8_t* const target = MappedAt(fd, length, at);
        if (target == nullptr) {
            return {done, errno};
        }
        const std::size_t piece = std::min(bytes.size() - done, kPageSize - std::size_t(at) % kPageSize);
        g_storing = 1;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        std::memcpy(target, bytes.data() + done, piece);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        g_storing = 0;
        done = done + piece;
    }
    return {done, 0};
}

namespace {

// A part of the file mapped read-only, at most a piece at a time: the pages it touches count as
// the process's own while they are mapped, and a big file's would make it grow by the window.
bool LookAtPiece(int fd, std::int64_t begin, std::int64_t end, const LookAtBytes& look)
{
    const std::int64_t mapBegin = begin / std::int64_t(kPageSize) * std::int64_t(kPageSize);
    const auto size = static_cast<std::size_t>(end - mapBegin);
    void* const mapped = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(mapBegin));
    if (mapped == MAP_FAILED) {
        return false;
    }
    const auto* const bytes = static_cast<const std::uint8_t*>(mapped);
    volatile bool complete = false;
    if (sigsetjmp(g_storeFault, 1) == 0) {
        g_storing = 1;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        look(std::span(bytes + (begin - mapBegin), std::size_t(end - begin)), begin);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        g_storing = 0;
        complete = true;
    }
    ::munmap(mapped, size);
    return complete;
}

}  // namespace

bool ReadThroughMapping(int fd, std::int64_t begin, std::int64_t end, const LookAtBytes& look)
{
    for (std::int64_t piece = begin; piece < end; piece += kReadPiece) {
        if (!LookAtPiece(fd, piece, std::min(end, piece + kReadPiece), look)) {
            return false;
        }
    }
    return true;
}

void ReleaseMapping()
{
    if (g_window.bytes != nullptr) {
        g_fileCalls.unmapFile(g_window.bytes, g_window.size);
    }
    g_window = {};
}
