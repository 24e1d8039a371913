// Stores through a mapping end where another program cut the file, and a SIGBUS that is not one
// of them still reaches the handler the process had before, time after time.
#include "support/temp_folder.h"
#include "system/mapped_store.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

sigjmp_buf s_earlierCaught;
volatile std::sig_atomic_t s_earlierCalls = 0;

extern "C" void EarlierBusHandler(int, siginfo_t*, void*)
{
    s_earlierCalls = s_earlierCalls + 1;
    siglongjmp(s_earlierCaught, 1);
}

// A read past the end of a mapped file, which is the process's own fault and none of the stores'.
bool FaultElsewhere(int fd)
{
    void* const mapped = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) {
        return false;
    }
    if (sigsetjmp(s_earlierCaught, 1) == 0) {
        [[maybe_unused]] const volatile std::uint8_t byte = *static_cast<volatile std::uint8_t*>(mapped);
    }
    munmap(mapped, 4096);
    return true;
}

// In a process of its own, before anything of the stores was prepared: the handlers are the
// process's, and another test of this binary may have prepared them already.
int StoresAndFaultsElsewhereInTurn(const std::string& path)
{
    struct sigaction earlier{};
    earlier.sa_sigaction = EarlierBusHandler;
    sigemptyset(&earlier.sa_mask);
    earlier.sa_flags = SA_SIGINFO;
    sigaction(SIGBUS, &earlier, nullptr);
    PrepareMappedStores();

    const int fd = open(path.c_str(), O_RDWR);
    const std::vector<std::uint8_t> bytes(100, 7);
    for (int round = 0; round < 3; ++round) {
        if (!FaultElsewhere(fd) || s_earlierCalls != round + 1) {
            return 1;  // the earlier handler was not given the fault
        }
        const Transferred stored = StoreThroughMapping(fd, 8192, bytes, 0);
        ReleaseMapping();
        if (stored.bytes != 0 || s_earlierCalls != round + 1) {
            return 2;  // a store past the end was not caught as one
        }
    }
    return 0;
}

constexpr const char* kChildVariable = "TRANSPARENCY_MAPPED_STORE_CHILD";

// The test binary started again as that process does its part before main.
[[maybe_unused]] const int kAsChild = [] {
    if (const char* path = std::getenv(kChildVariable)) {
        _exit(StoresAndFaultsElsewhereInTurn(path));
    }
    return 0;
}();

TEST(MappedStoreTest, AFaultElsewhereGoesToTheEarlierHandlerAndStoresStayCaught)
{
    const TempFolder folder;
    const std::string path = folder / "cut.bmp";
    WriteFileBytes(path, Bytes(8192, 1));
    ASSERT_EQ(truncate(path.c_str(), 0), 0);  // as another program may cut it after the look

    const pid_t child = fork();
    if (child == 0) {
        setenv(kChildVariable, path.c_str(), 1);
        execl("/proc/self/exe", "mapped_store_child", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
