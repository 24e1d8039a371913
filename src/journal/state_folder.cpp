/*
 * Finds, checks and makes the folder that records live in, and opens files inside it.
 * OpenStateFolder looks at each path before making it, opens the last one and then checks the open
 * descriptor too. OpenOwnFile works relative to that descriptor, so OpenStateFolder must have
 * succeeded first.
 */
#include "journal/state_folder.h"

#include "system/file_calls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

// The status must come from lstat or an open descriptor, since stat would describe a link's
// target. Mode 0755 passes, 0775 does not.
bool IsTrusted(const struct stat& status)
{
    return S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}


// The folder itself must be trusted; where it is missing, the nearest folder that holds it must be
// the user's, since the missing ones would be made there.
Checked CheckOnTheWay(const std::string& path)
{
    struct stat status{};
    if (::lstat(path.c_str(), &status) == 0) {
        // Ownership is tested ahead of the mode, so that another user's folder is reported as that
        // and not as merely untrusted.
        if (status.st_uid != ::geteuid()) {
            return ResultAbout(Outcome::StateFolderOfAnotherUser, path);
        }
        return IsTrusted(status) ? Checked() : Checked(ResultAbout(Outcome::StateFolderUntrusted, path));
    }
    if (errno != ENOENT) {
        return Result(Outcome::NoRecord, errno);
    }
    std::string holder = path;
    for (;;) {
        const std::size_t slash = holder.find_last_of('/');
        // Drops the last part: /home/u/.local becomes /home/u, and /home becomes / rather than an
        // empty string. The path has to be absolute for this to end.
        holder = slash == 0 ? std::string("/") : holder.substr(0, slash);
        if (::stat(holder.c_str(), &status) == 0) {
            return status.st_uid == ::geteuid() ? Checked()
                                                 : Checked(ResultAbout(Outcome::StateFolderOfAnotherUser, holder));
        }
        // The root is its own holder, so going on from there would loop forever.
        if (errno != ENOENT || holder == "/") {
            return Result(Outcome::NoRecord, errno);
        }
    }
}

// Like mkdir -p, with the folders it makes private to the user.
bool MakeFolders(const std::string& path)
{
    // The search starts at 1 to skip the leading slash, which would give an empty first part. For
    // /a/b it makes /a, then the whole path once no slash is left.
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (g_fileCalls.makeFolder(part.c_str(), 0700) != 0 && errno != EEXIST) {
            return false;
        }
        if (slash == std::string::npos) {
            return true;
        }
    }
}

}  // namespace

// The base-directory rules: a relative XDG_STATE_HOME is to be ignored.
std::string StateHomeOfEnvironment()
{
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/') {
        return state;
    }
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') {
        return std::string(home) + "/.local/state";
    }
    return {};
}

Checked OpenStateFolder(const std::string& home, StateFolder& state)
{
    if (home.empty()) {
        return Result(Outcome::NoRecord, ENOENT);
    }
    state.path = home + "/transparency";
    // The home goes first: once it is checked and made, it is the holder that the second look
    // finds if the record folder is missing.
    for (const std::string& path : {home, state.path}) {
        if (Checked refusal = CheckOnTheWay(path); refusal.Failed()) {
            return refusal;
        }
        if (!MakeFolders(path)) {
            return Result(Outcome::NoRecord, errno);
        }
    }
    state.folder = FileDescriptor(g_fileCalls.openAt(AT_FDCWD, state.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
    struct stat status{};
    if (!state.folder.IsOpen()) {
        // With O_NOFOLLOW and O_DIRECTORY, a link or a plain file in the folder's place fails with
        // one of these two errors.
        return errno == ELOOP || errno == ENOTDIR ? ResultAbout(Outcome::StateFolderUntrusted, state.path)
                                                  : Result(Outcome::NoRecord, errno);
    }
    if (g_fileCalls.statFile(state.folder.Get(), &status) != 0) {
        return Result(Outcome::NoRecord, errno);
    }
    // Made by someone else between the look and the open.
    if (!IsTrusted(status)) {
        state.folder = FileDescriptor();
        return ResultAbout(status.st_uid != ::geteuid() ? Outcome::StateFolderOfAnotherUser : Outcome::StateFolderUntrusted,
                       state.path);
    }
    return {};
}

FileDescriptor OpenOwnFile(const StateFolder& state, const std::string& name, int flags)
{
    // The mode 0600 counts only when flags ask for the file to be created.
    FileDescriptor file(g_fileCalls.openAt(state.folder.Get(), name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    struct stat status{};
    if (!file.IsOpen()) {
        return file;
    }
    if (g_fileCalls.statFile(file.Get(), &status) != 0) {
        // Closing the descriptor may change errno, so the error is kept across it; below, EPERM is
        // set after the close for the same reason.
        const int error = errno;
        file = FileDescriptor();
        errno = error;
    } else if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) {
        file = FileDescriptor();
        errno = EPERM;
    }
    return file;
}
