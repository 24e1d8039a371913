#include "app/descriptor_room.h"

#include "bitmap/translated_text.h"

#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>

namespace {

// About three times what the window and its boxes hold open at most, so that the conversion's
// group of open files (a quarter of the limit) has room too.
constexpr rlim_t kDescriptorsWanted = 64;

// The descriptor numbers below LIMIT that are free, counted up to WANTED at most: an inherited
// descriptor takes a number as much as one of our own does.
rlim_t FreeDescriptors(rlim_t limit, rlim_t wanted)
{
    rlim_t free = 0;
    for (rlim_t fd = 0; fd < limit && free < wanted; ++fd) {
        if (fcntl(static_cast<int>(fd), F_GETFD) == -1 && errno == EBADF) {
            ++free;
        }
    }
    return free;
}

}  // namespace

std::string DescriptorShortage()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return {};
    }
    rlim_t free = FreeDescriptors(limit.rlim_cur, kDescriptorsWanted);
    if (free < kDescriptorsWanted && limit.rlim_max > limit.rlim_cur) {
        const rlimit raised{std::min(limit.rlim_max, limit.rlim_cur + (kDescriptorsWanted - free)), limit.rlim_max};
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
            free = FreeDescriptors(limit.rlim_cur, kDescriptorsWanted);
        }
    }
    if (free >= kDescriptorsWanted) {
        return {};
    }
    return Translated("Program", "too few file descriptors are free: %1 of the %2 that may be open (ulimit -n), "
                                 "and the window and the conversion need %3")
        .Arg(std::to_string(free))
        .Arg(std::to_string(limit.rlim_cur))
        .Arg(std::to_string(kDescriptorsWanted));
}
