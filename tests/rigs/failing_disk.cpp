// A pass-through FUSE file system over a folder that fails writes falling in a byte range with
// EIO, for standing in for a failing disk: a disk image kept on it and attached with losetup sees
// the errors when the kernel writes its pages back, long after the writer's own writes succeeded.
//
//   failing_disk FOLDER MOUNTPOINT [FUSE options]
//
// The range is set at run time through the file /.failing-range at the root of the mount:
//   echo "BEGIN END once" > MOUNT/.failing-range    the first write touching [BEGIN, END) fails,
//                                                   later ones go through (a passing fault)
//   echo "BEGIN END always" > MOUNT/.failing-range  every write touching [BEGIN, END) fails
//   echo none > MOUNT/.failing-range                every write goes through
//   echo "BEGIN END once PID" > MOUNT/.failing-range  as "once", and the process PID is stopped
//                                                   (SIGSTOP) before the failure is answered, so
//                                                   that a rig can act between the failed write-back
//                                                   and the writer's next step
// Reading it gives the range, the mode ("none" once a "once" has failed its write) and how many
// writes have failed so far. Offsets count within each file written; each failure is logged on
// stderr.
//
// For rebuilding the disk as a power cut would leave it, every write and every flush can be logged
// through the file /.write-log:
//   echo LOG > MOUNT/.write-log    from now on each write is appended to the file LOG (a path
//                                  outside the mount) with its data, and each fsync or fdatasync
//                                  as a mark: the loop device's flushes reach its backing file so
//   echo none > MOUNT/.write-log   stops logging
// A log entry is a kind byte ('W' a write, 'F' a flush), the CLOCK_MONOTONIC time in nanoseconds
// (8 bytes), the offset (8) and the length (4), little-endian, then the data of a write. The order
// of the entries is the order the backing file saw them in.
#define FUSE_USE_VERSION 31

#include <fuse.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <csignal>
#include <ctime>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kControlPath = "/.failing-range";
constexpr std::string_view kLogPath = "/.write-log";

enum class Failing { kNever, kOnce, kAlways };

struct FailingRange
{
    std::int64_t begin = 0;
    std::int64_t end = 0;
    Failing mode = Failing::kNever;
    std::int64_t failures = 0;
    pid_t stopAtFailure = 0;
};

std::mutex g_rangeLock;
FailingRange g_range;
int g_folder = -1;  // the folder passed through, opened before the mount

// Held across each write and its entry, so that the log's order is the backing file's.
std::mutex g_logLock;
int g_log = -1;

// Paths from FUSE begin with '/'; below the folder they are relative to it.
std::string Below(const char* path)
{
    return path[1] == '\0' ? std::string(".") : std::string(path + 1);
}

bool IsControl(const char* path)
{
    return path == kControlPath;
}

bool IsLogControl(const char* path)
{
    return path == kLogPath;
}

bool IsVirtual(const char* path)
{
    return IsControl(path) || IsLogControl(path);
}

int LastError()
{
    return -errno;
}

std::string DescribeRange()
{
    const std::lock_guard lock(g_rangeLock);
    const char* mode = g_range.mode == Failing::kOnce ? "once" : g_range.mode == Failing::kAlways ? "always" : "none";
    std::array<char, 128> text{};
    std::snprintf(text.data(), text.size(), "%lld %lld %s %lld\n", static_cast<long long>(g_range.begin),
                  static_cast<long long>(g_range.end), mode, static_cast<long long>(g_range.failures));
    return text.data();
}

int SetRange(std::string_view text)
{
    long long begin = 0;
    long long end = 0;
    std::array<char, 16> mode{};
    int stop = 0;
    const std::string line(text);
    FailingRange range;
    if (!line.starts_with("none")) {
        const int fields = std::sscanf(line.c_str(), "%lld %lld %15s %d", &begin, &end, mode.data(), &stop);
        const std::string_view word(mode.data());
        if (fields < 3 || begin < 0 || end <= begin || (word != "once" && word != "always") || stop < 0) {
            return -EINVAL;
        }
        range = {begin, end, word == "once" ? Failing::kOnce : Failing::kAlways, 0, pid_t(stop)};
    }
    const std::lock_guard lock(g_rangeLock);
    range.failures = g_range.failures;
    g_range = range;
    return 0;
}

// Whether a write of [position, position + size) fails, counting it when it does.
bool WriteFails(std::int64_t position, std::int64_t size)
{
    const std::lock_guard lock(g_rangeLock);
    if (g_range.mode == Failing::kNever || position + size <= g_range.begin || g_range.end <= position) {
        return false;
    }
    if (g_range.mode == Failing::kOnce) {
        g_range.mode = Failing::kNever;
    }
    ++g_range.failures;
    if (g_range.stopAtFailure != 0) {
        ::kill(g_range.stopAtFailure, SIGSTOP);
        g_range.stopAtFailure = 0;
    }
    return true;
}

int SetLog(std::string_view text)
{
    std::string path(text);
    while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) {
        path.pop_back();
    }
    const std::lock_guard lock(g_logLock);
    if (g_log >= 0) {
        ::close(g_log);
        g_log = -1;
    }
    if (path == "none") {
        return 0;
    }
    g_log = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    return g_log >= 0 ? 0 : LastError();
}

void PutLe(std::vector<char>& out, std::uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i) {
        out.push_back(char(value >> (8 * i)));
    }
}

// Appends an entry; the caller holds g_logLock. A log that cannot be written ends the daemon: a
// rig rebuilding disks from a log with a hole would check states no disk could be in.
void LogEntry(char kind, std::int64_t position, std::span<const char> data)
{
    if (g_log < 0) {
        return;
    }
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    std::vector<char> entry{kind};
    PutLe(entry, std::uint64_t(now.tv_sec) * 1'000'000'000u + std::uint64_t(now.tv_nsec), 8);
    PutLe(entry, std::uint64_t(position), 8);
    PutLe(entry, data.size(), 4);
    entry.insert(entry.end(), data.begin(), data.end());
    if (::write(g_log, entry.data(), entry.size()) != ssize_t(entry.size())) {
        std::perror("failing_disk: the write log");
        std::abort();
    }
}

void* Init(fuse_conn_info*, fuse_config* config)
{
    // Every stat asks the folder, so another process's change is seen at once.
    config->attr_timeout = 0;
    config->entry_timeout = 0;
    config->negative_timeout = 0;
    config->use_ino = 1;
    return nullptr;
}

int GetAttributes(const char* path, struct stat* status, fuse_file_info* file)
{
    if (IsVirtual(path)) {
        *status = {};
        status->st_mode = S_IFREG | 0644;
        status->st_nlink = 1;
        status->st_size = IsControl(path) ? static_cast<off_t>(DescribeRange().size()) : 0;
        return 0;
    }
    const int result = file != nullptr ? ::fstat(int(file->fh), status)
                                       : ::fstatat(g_folder, Below(path).c_str(), status, AT_SYMLINK_NOFOLLOW);
    return result == 0 ? 0 : LastError();
}

int ReadDirectory(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags)
{
    const int fd = ::openat(g_folder, Below(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* directory = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (directory == nullptr) {
        const int error = errno;
        if (fd >= 0) {
            ::close(fd);
        }
        return -error;
    }
    while (const dirent* entry = ::readdir(directory)) {
        fill(buffer, entry->d_name, nullptr, 0, fuse_fill_dir_flags{});
    }
    ::closedir(directory);
    return 0;
}

int Open(const char* path, fuse_file_info* file)
{
    if (IsVirtual(path)) {
        file->direct_io = 1;
        file->fh = std::uint64_t(-1);
        return 0;
    }
    const int fd = ::openat(g_folder, Below(path).c_str(), file->flags | O_CLOEXEC);
    if (fd < 0) {
        return LastError();
    }
    file->fh = std::uint64_t(fd);
    return 0;
}

int Create(const char* path, mode_t mode, fuse_file_info* file)
{
    const int fd = ::openat(g_folder, Below(path).c_str(), file->flags | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0) {
        return LastError();
    }
    file->fh = std::uint64_t(fd);
    return 0;
}

int Read(const char* path, char* buffer, size_t size, off_t position, fuse_file_info* file)
{
    if (IsControl(path)) {
        const std::string text = DescribeRange();
        if (position >= off_t(text.size())) {
            return 0;
        }
        const std::size_t count = std::min(size, text.size() - std::size_t(position));
        std::memcpy(buffer, text.data() + position, count);
        return int(count);
    }
    const ssize_t count = ::pread(int(file->fh), buffer, size, position);
    return count >= 0 ? int(count) : LastError();
}

int Write(const char* path, const char* buffer, size_t size, off_t position, fuse_file_info* file)
{
    if (IsControl(path) || IsLogControl(path)) {
        const std::string_view text(buffer, size);
        const int result = IsControl(path) ? SetRange(text) : SetLog(text);
        return result == 0 ? int(size) : result;
    }
    if (WriteFails(position, std::int64_t(size))) {
        std::fprintf(stderr, "failing_disk: failed a write of %zu bytes at %lld\n", size, static_cast<long long>(position));
        return -EIO;
    }
    const std::lock_guard lock(g_logLock);
    const ssize_t count = ::pwrite(int(file->fh), buffer, size, position);
    if (count > 0) {
        LogEntry('W', position, std::span(buffer, std::size_t(count)));
    }
    return count >= 0 ? int(count) : LastError();
}

int Truncate(const char* path, off_t length, fuse_file_info* file)
{
    if (IsVirtual(path)) {
        return 0;  // an "echo >" truncates it before writing
    }
    if (file != nullptr && int(file->fh) >= 0) {
        return ::ftruncate(int(file->fh), length) == 0 ? 0 : LastError();
    }
    const int fd = ::openat(g_folder, Below(path).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return LastError();
    }
    const int result = ::ftruncate(fd, length) == 0 ? 0 : LastError();
    ::close(fd);
    return result;
}

int Release(const char*, fuse_file_info* file)
{
    if (int(file->fh) >= 0) {
        ::close(int(file->fh));
    }
    return 0;
}

int Sync(const char*, int dataOnly, fuse_file_info* file)
{
    if (int(file->fh) < 0) {
        return 0;
    }
    {
        // Marked as it begins: every write the flush covers has been logged before it.
        const std::lock_guard lock(g_logLock);
        LogEntry('F', 0, {});
    }
    return (dataOnly != 0 ? ::fdatasync(int(file->fh)) : ::fsync(int(file->fh))) == 0 ? 0 : LastError();
}

int StatFileSystem(const char*, struct statvfs* status)
{
    return ::fstatvfs(g_folder, status) == 0 ? 0 : LastError();
}

int Unlink(const char* path)
{
    return ::unlinkat(g_folder, Below(path).c_str(), 0) == 0 ? 0 : LastError();
}

int MakeDirectory(const char* path, mode_t mode)
{
    return ::mkdirat(g_folder, Below(path).c_str(), mode) == 0 ? 0 : LastError();
}

int RemoveDirectory(const char* path)
{
    return ::unlinkat(g_folder, Below(path).c_str(), AT_REMOVEDIR) == 0 ? 0 : LastError();
}

int Rename(const char* from, const char* to, unsigned int flags)
{
    return ::renameat2(g_folder, Below(from).c_str(), g_folder, Below(to).c_str(), flags) == 0 ? 0 : LastError();
}

int ChangeMode(const char* path, mode_t mode, fuse_file_info*)
{
    return ::fchmodat(g_folder, Below(path).c_str(), mode, 0) == 0 ? 0 : LastError();
}

int ChangeOwner(const char* path, uid_t user, gid_t group, fuse_file_info*)
{
    return ::fchownat(g_folder, Below(path).c_str(), user, group, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : LastError();
}

int SetTimes(const char* path, const timespec times[2], fuse_file_info*)
{
    return ::utimensat(g_folder, Below(path).c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : LastError();
}

fuse_operations Operations()
{
    fuse_operations operations{};
    operations.init = Init;
    operations.getattr = GetAttributes;
    operations.readdir = ReadDirectory;
    operations.open = Open;
    operations.create = Create;
    operations.read = Read;
    operations.write = Write;
    operations.truncate = Truncate;
    operations.release = Release;
    operations.fsync = Sync;
    operations.statfs = StatFileSystem;
    operations.unlink = Unlink;
    operations.mkdir = MakeDirectory;
    operations.rmdir = RemoveDirectory;
    operations.rename = Rename;
    operations.chmod = ChangeMode;
    operations.chown = ChangeOwner;
    operations.utimens = SetTimes;
    return operations;
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s FOLDER MOUNTPOINT [FUSE options]\n", argv[0]);
        return 2;
    }
    g_folder = ::open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (g_folder < 0) {
        std::perror(argv[1]);
        return 1;
    }
    // FUSE sees the mount point and its own options; the folder is ours.
    std::vector<char*> arguments{argv[0]};
    arguments.insert(arguments.end(), argv + 2, argv + argc);
    const fuse_operations operations = Operations();
    return fuse_main(int(arguments.size()), arguments.data(), &operations, nullptr);
}
