/*
 * Decides whether a file is to be rewritten and opens files for the rewrite, writing nothing
 * itself. Inspect narrows down from the name to the open descriptor, the headers, the plan and the
 * key, each check relying on those before it. The first check that fails returns its result; an
 * empty return means the file may be rewritten. The open helpers report failure through errno,
 * which is then sorted into gone, busy or other.
 */
#include "bitmap/inspection.h"

#include "bitmap/link_rule.h"
#include "bitmap/path_parts.h"
#include "system/file_calls.h"
#include "system/transfers.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace {

constexpr std::int64_t kEntrySize = 4;

// Why an open failed: a file gone since the listing has nothing to lose.
FileResult OpenFailure(int error)
{
    return IsGone(error) ? Result(Outcome::NotConvertible, 0)
                         : Result(IsBusy(error) ? Outcome::InUse : Outcome::Unreadable, error);
}

FileExchange ExchangeOf(const RewritePlan& plan, std::span<const std::uint8_t> table, std::uint8_t key)
{
    // The caller must have checked that table holds entry 0 and entry key: the copies below check
    // no bounds.
    FileExchange exchange{.tableStart = plan.tableStart,
                          .tableEnd = plan.tableStart + std::int64_t(plan.blockSize),
                          .key = key, .remapBegin = plan.remapBegin, .remapEnd = plan.remapEnd};
    std::copy_n(table.begin(), kEntrySize, exchange.entryZero.begin());
    // Entries lie four bytes apart, so key 5 is copied from bytes 20 to 23 of the table.
    std::copy_n(table.begin() + kEntrySize * key, kEntrySize, exchange.entryKey.begin());
    return exchange;
}

}  // namespace

bool IsGone(int error)
{
    // ENOTDIR means that a folder on the path is no longer one, ELOOP that its links go round in
    // circles: either way the path leads to no file.
    return error == ENOENT || error == ENOTDIR || error == ELOOP;
}

bool IsBusy(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

FileDescriptor OpenWithoutBlocking(const std::string& path, int access)
{
    return FileDescriptor(g_fileCalls.openFile(path.c_str(), access | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

Checked OpenLeased(const std::string& path, FileDescriptor& file, bool& leased, Outcome whenGone)
{
    file = OpenWithoutBlocking(path, O_RDWR);
    // A failed open is explained by errno, so no call that could change it may come between the
    // two.
    return LeaseOpened(file, leased, whenGone);
}

Checked LeaseOpened(const FileDescriptor& file, bool& leased, Outcome whenGone)
{
    if (!file.IsOpen()) {
        const int error = errno;
        return IsGone(error) ? Result(whenGone) : Result(IsBusy(error) ? Outcome::InUse : Outcome::Unwritable, error);
    }
    // The kernel refuses a write lease with EAGAIN while the file is open elsewhere. Other
    // refusals only leave leased false, and the file counts as opened.
    leased = g_fileCalls.setLease(file.Get(), F_WRLCK) == 0;
    if (!leased && IsBusy(errno)) {
        return Result(Outcome::InUse, errno);
    }
    return {};
}

// A refusal leaves inspection as it was, but read may already be overwritten, and with it the head
// of an earlier inspection into the same buffer.
Checked Inspect(const std::string& path, Inspection& inspection, InspectionRead& read)
{
    const FileResult notABitmap{.outcome = Outcome::NotConvertible};
    struct stat status{};
    // By name first: opening some devices has effects (a tape rewinds), so only files are opened.
    // The entry itself first, for a link planted in a shared folder; what it names next.
    if (::fstatat(AT_FDCWD, path.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return IsGone(errno) ? FileResult{.outcome = Outcome::GoneMeanwhile} : Result(Outcome::Unreadable, errno);
    }
    // A link that leads nowhere is no bitmap.
    if (S_ISLNK(status.st_mode) && MayFollowLinkIn(FolderOf(path), status)
        && g_fileCalls.statPath(path.c_str(), &status) != 0) {
        return IsGone(errno) ? notABitmap : Result(Outcome::Unreadable, errno);
    }
    // A link that was followed has had its status replaced by its target's, so one still seen here
    // was not allowed to be followed.
    if (S_ISLNK(status.st_mode)) {
        return FileResult{.outcome = Outcome::UntrustedLink};
    }
    if (!S_ISREG(status.st_mode)) {
        return notABitmap;
    }
    const FileDescriptor file = OpenWithoutBlocking(path, O_RDONLY);
    if (!file.IsOpen()) {
        return OpenFailure(errno);
    }
    // Again on what was opened: the name may have been pointed elsewhere in between.
    if (g_fileCalls.statFile(file.Get(), &status) != 0) {
        return Result(Outcome::Unreadable, errno);
    }
    if (!S_ISREG(status.st_mode)) {
        return notABitmap;
    }
    // No more than the file holds, so that a small file takes one read, not a second to find its end.
    const auto headSize = static_cast<std::size_t>(std::min<std::int64_t>(std::int64_t(read.size()), status.st_size));
    const Transferred head = ReadAt(file.Get(), std::span(read).first(headSize), 0);
    if (head.error != 0) {
        return Result(Outcome::Unreadable, head.error);
    }
    // Also keeps the header from being parsed out of bytes an earlier file left in the buffer; an
    // empty file ends here.
    if (head.bytes < kHeadersSize) {
        return notABitmap;
    }
    const BitmapHeader header = ParseHeader(std::span(read).first<kHeadersSize>());
    if (!IsUncompressed8Bit(header)) {
        return notABitmap;
    }
    const std::optional<RewritePlan> plan = PlanRewrite(header, status.st_size);
    // ExchangeOf takes the entries from the buffer, so the whole block must have been read: 1024
    // bytes at 54 need 1078.
    if (!plan || std::size_t(plan->tableStart) + plan->blockSize > head.bytes) {
        return notABitmap;
    }
    std::uint8_t key = 0;
    // With a full buffer of 8192 bytes, a key at 8191 is taken from it and one at 8192 costs a
    // read of its own.
    if (plan->keyPosition < std::int64_t(head.bytes)) {
        key = read[std::size_t(plan->keyPosition)];
    } else if (const Transferred keyRead = ReadAt(file.Get(), std::span(&key, 1), plan->keyPosition);
               keyRead.bytes != 1) {
        // No byte and no error means that the file ends before its key.
        return keyRead.error != 0 ? Result(Outcome::Unreadable, keyRead.error) : notABitmap;
    }
    if (!KeyEntryIsInTable(*plan, key)) {
        return notABitmap;
    }
    if (key == 0) {
        return FileResult{.outcome = Outcome::AlreadyAtZero};
    }
    // Identity, length and times come from the descriptor, so they describe the file whose bytes
    // were read, even if the name has moved on.
    inspection = {
        .device = status.st_dev,
        .inode = status.st_ino,
        .length = status.st_size,
        .modified = status.st_mtim,
        .changed = status.st_ctim,
        .plan = *plan,
        .exchange = ExchangeOf(*plan, std::span(read).subspan(std::size_t(plan->tableStart)), key),
        .head = std::span(read).first(head.bytes),
    };
    return {};
}
