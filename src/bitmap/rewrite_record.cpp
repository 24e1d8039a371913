/*
 * Keeps a per-folder log of file rewrites and replays it when the folder is opened again. Writer
 * and Reader turn entries into bytes and back, ContentsBuilder replays them into RecordContents
 * during Open, and from then on the entry methods append each new entry and apply it to the same
 * contents in the same way. Open has to come first: it takes the lock, settles the file's name and
 * numbers what was read. Begin hands out the id that a rewrite's later entries carry. Entries
 * count as durable once Sync has returned true, and Open and Close both compact the log through
 * Rewrite.
 */
#include "bitmap/rewrite_record.h"

#include "bitmap/crc32c.h"
#include "bitmap/file_calls.h"
#include "bitmap/inspection.h"
#include "bitmap/rewrite_plan.h"
#include "bitmap/transfers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>

namespace {

// Every entry is a frame: magic, payload length, the payload's Crc32c, the payload. A frame that
// does not check out ends the record there: it was being written when the power went, and the
// file it names had not been written yet, since a file is written only after its entry is synced.
constexpr std::uint32_t kFrameMagic = 0x43455254;  // "TREC"
// Three 32-bit numbers of four bytes each; Frame writes them and Payloads reads them in the same
// order.
constexpr std::size_t kFrameHeaderSize = 12;
// A longer claimed length ends the reading in Payloads. A Sectors payload spends 21 bytes before
// its checksums, so this leaves room for 16,777,210 of them in one entry.
constexpr std::uint32_t kMostPayload = std::uint32_t{64} << 20;
// Entries are held in memory up to this much before they are written, synced or not.
constexpr std::size_t kMostHeld = 64 * 1024;

// The numbers are what stands on disk as the first byte of each payload, so an existing one must
// keep its meaning. ContentsBuilder::Apply passes over a number it does not know.
enum class EntryType : std::uint8_t {
    Folder = 1,      // which folder the record belongs to; the first entry
    Begin = 2,       // a rewrite begins: the file and its exchange
    Sectors = 3,     // checksums of sectors before the rewrite
    Finish = 4,      // the rewrite is on disk
    Settle = 5,      // the file is as it was before the rewrite, which is over
    PutBack = 6,     // the rewrite failed and the file is to go back to how it was
    Conversion = 7,  // a finished conversion, as a rewritten record keeps it
};

// Builds one payload, least significant byte first whatever the machine's own order. The fields
// carry no tags, so whatever reads an entry must take them in the order and the widths used here.
class Writer
{
public:
    explicit Writer(EntryType type) { U8(static_cast<std::uint8_t>(type)); }
    void U8(std::uint8_t value) { m_bytes.push_back(value); }
    void U32(std::uint32_t value)
    {
        const std::array<std::uint8_t, 4> bytes{std::uint8_t(value), std::uint8_t(value >> 8), std::uint8_t(value >> 16),
                                                std::uint8_t(value >> 24)};
        m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
    }
    void Reserve(std::size_t more) { m_bytes.reserve(m_bytes.size() + more); }
    void U64(std::uint64_t value)
    {
        U32(static_cast<std::uint32_t>(value));
        U32(static_cast<std::uint32_t>(value >> 32));
    }
    void I64(std::int64_t value) { U64(static_cast<std::uint64_t>(value)); }
    // The length goes first, in four bytes, and no terminator follows: a name of 5 characters
    // takes 9 bytes.
    void Text(const std::string& text)
    {
        U32(static_cast<std::uint32_t>(text.size()));
        m_bytes.insert(m_bytes.end(), text.begin(), text.end());
    }
    void Four(const std::array<std::uint8_t, 4>& bytes) { m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end()); }

    // Puts the header before the payload gathered so far. The checksum covers the payload alone,
    // type byte included, so a damaged length is caught by the bounds in Payloads or by a checksum
    // taken over the wrong bytes.
    std::vector<std::uint8_t> Frame() const
    {
        std::vector<std::uint8_t> frame;
        frame.reserve(kFrameHeaderSize + m_bytes.size());
        const auto put = [&frame](std::uint32_t value) {
            for (int shift = 0; shift < 32; shift += 8) {
                frame.push_back(static_cast<std::uint8_t>(value >> shift));
            }
        };
        put(kFrameMagic);
        put(static_cast<std::uint32_t>(m_bytes.size()));
        put(Crc32c(m_bytes));
        frame.insert(frame.end(), m_bytes.begin(), m_bytes.end());
        return frame;
    }

private:
    std::vector<std::uint8_t> m_bytes;
};

// Reads fields from a payload; any read past its end makes it fail from then on.
class Reader
{
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : m_bytes(bytes) {}
    bool Ok() const { return m_ok; }
    // A failed read yields 0 and leaves the position where it is, so a whole entry can be read
    // without checks between fields. The caller must ask Ok before it uses what it got.
    std::uint8_t U8()
    {
        if (m_at >= m_bytes.size()) {
            m_ok = false;
            return 0;
        }
        return m_bytes[m_at++];
    }
    std::uint32_t U32()
    {
        std::uint32_t value = 0;
        for (int shift = 0; shift < 32; shift += 8) {
            value |= std::uint32_t{U8()} << shift;
        }
        return value;
    }
    std::uint64_t U64()
    {
        // The low half is read in a statement of its own because the operands of | may be
        // evaluated in either order, and each read moves the position.
        const std::uint64_t low = U32();
        return low | std::uint64_t{U32()} << 32;
    }
    std::int64_t I64() { return static_cast<std::int64_t>(U64()); }
    std::string Text()
    {
        const std::uint32_t size = U32();
        // The position is at most the size, so the subtraction cannot wrap, while adding a damaged
        // length to the position is avoided. With 10 bytes left, a length of 11 fails and nothing
        // is copied.
        if (!m_ok || size > m_bytes.size() - m_at) {
            m_ok = false;
            return {};
        }
        std::string text(m_bytes.begin() + std::ptrdiff_t(m_at), m_bytes.begin() + std::ptrdiff_t(m_at + size));
        m_at += size;
        return text;
    }
    std::array<std::uint8_t, 4> Four()
    {
        // A braced list is evaluated left to right.
        return {U8(), U8(), U8(), U8()};
    }

private:
    std::span<const std::uint8_t> m_bytes;
    std::size_t m_at = 0;
    bool m_ok = true;
};

// Must stay in step with GetRewrite, field for field. There is no version number in the entry, so
// a field added or moved here would make records already on disk read wrongly.
void PutRewrite(Writer& out, const RecordedRewrite& rewrite)
{
    out.U64(rewrite.id);
    out.Text(rewrite.name);
    out.U64(rewrite.inode);
    out.I64(rewrite.length);
    out.I64(rewrite.exchange.tableStart);
    out.I64(rewrite.exchange.tableEnd);
    out.U8(rewrite.exchange.key);
    out.Four(rewrite.exchange.entryZero);
    out.Four(rewrite.exchange.entryKey);
    out.I64(rewrite.exchange.remapBegin);
    out.I64(rewrite.exchange.remapEnd);
    out.U64(rewrite.undoes);
}

RecordedRewrite GetRewrite(Reader& in)
{
    RecordedRewrite rewrite;
    rewrite.id = in.U64();
    rewrite.name = in.Text();
    rewrite.inode = in.U64();
    rewrite.length = in.I64();
    rewrite.exchange.tableStart = in.I64();
    rewrite.exchange.tableEnd = in.I64();
    rewrite.exchange.key = in.U8();
    rewrite.exchange.entryZero = in.Four();
    rewrite.exchange.entryKey = in.Four();
    rewrite.exchange.remapBegin = in.I64();
    rewrite.exchange.remapEnd = in.I64();
    rewrite.undoes = in.U64();
    return rewrite;
}

void PutTime(Writer& out, const timespec& time)
{
    out.I64(time.tv_sec);
    out.I64(time.tv_nsec);
}

timespec GetTime(Reader& in)
{
    timespec time{};
    time.tv_sec = static_cast<time_t>(in.I64());
    time.tv_nsec = static_cast<long>(in.I64());
    return time;
}

std::vector<std::uint8_t> FolderFrame(const FolderIdentity& folder)
{
    Writer out(EntryType::Folder);
    out.Text(folder.path);
    out.U64(folder.fileSystem);
    out.U64(folder.inode);
    return out.Frame();
}

// A finished conversion is kept for as long as its file is unchanged, so it is kept short: no id
// (numbered anew as it is read), no undo of its own, and the palette block's end, which its
// length and the table's start give.
std::vector<std::uint8_t> ConversionFrame(const FinishedConversion& conversion)
{
    const RecordedRewrite& rewrite = conversion.rewrite;
    Writer out(EntryType::Conversion);
    out.Text(rewrite.name);
    out.U64(rewrite.inode);
    out.I64(rewrite.length);
    // Four bytes are enough for offsets below 4 GiB, which GetConversion reads back unsigned. The
    // file's length and the end of the remap keep all eight bytes.
    out.U32(static_cast<std::uint32_t>(rewrite.exchange.tableStart));
    out.U8(rewrite.exchange.key);
    out.Four(rewrite.exchange.entryZero);
    out.Four(rewrite.exchange.entryKey);
    out.U32(static_cast<std::uint32_t>(rewrite.exchange.remapBegin));
    out.I64(rewrite.exchange.remapEnd);
    out.I64(conversion.modified.tv_sec);
    // Nanoseconds within a second stay below 1,000,000,000 and so fit in 32 bits.
    out.U32(static_cast<std::uint32_t>(conversion.modified.tv_nsec));
    out.U32(conversion.check);
    return out.Frame();
}

FinishedConversion GetConversion(Reader& in)
{
    FinishedConversion conversion;
    RecordedRewrite& rewrite = conversion.rewrite;
    rewrite.name = in.Text();
    rewrite.inode = in.U64();
    rewrite.length = in.I64();
    rewrite.exchange.tableStart = in.U32();
    // The block is cut off at the end of the file: with a table that starts 100 bytes before the
    // end, tableEnd is at most the file's length, however large the block is. On a payload that
    // ran short this works on zeros, which does no harm because Apply drops the entry when Ok is
    // false.
    rewrite.exchange.tableEnd = rewrite.exchange.tableStart
        + std::min<std::int64_t>(kPaletteBlockSize, rewrite.length - rewrite.exchange.tableStart);
    rewrite.exchange.key = in.U8();
    rewrite.exchange.entryZero = in.Four();
    rewrite.exchange.entryKey = in.Four();
    rewrite.exchange.remapBegin = in.U32();
    rewrite.exchange.remapEnd = in.I64();
    conversion.modified.tv_sec = static_cast<time_t>(in.I64());
    conversion.modified.tv_nsec = static_cast<long>(in.U32());
    conversion.check = in.U32();
    return conversion;
}

std::vector<std::uint8_t> BeginFrame(const RecordedRewrite& rewrite)
{
    Writer out(EntryType::Begin);
    PutRewrite(out, rewrite);
    return out.Frame();
}

std::vector<std::uint8_t> SectorsFrame(std::uint64_t id, std::int64_t first, std::span<const std::uint32_t> crcs)
{
    Writer out(EntryType::Sectors);
    // Eight bytes of id, eight of first and four of count; the type byte is already in. For 1000
    // checksums that is 4020 bytes reserved at once instead of growing step by step.
    out.Reserve(20 + 4 * crcs.size());
    out.U64(id);
    out.I64(first);
    out.U32(static_cast<std::uint32_t>(crcs.size()));
    for (const std::uint32_t crc : crcs) {
        out.U32(crc);
    }
    return out.Frame();
}

// For the entries that say nothing beyond the id of the rewrite they are about: nine bytes of
// payload, 21 with the header.
std::vector<std::uint8_t> MarkFrame(EntryType type, std::uint64_t id)
{
    Writer out(type);
    out.U64(id);
    return out.Frame();
}

// The payloads of the frames that check out, up to the first that does not.
std::vector<std::span<const std::uint8_t>> Payloads(std::span<const std::uint8_t> bytes)
{
    std::vector<std::span<const std::uint8_t>> payloads;
    std::size_t at = 0;
    while (bytes.size() - at >= kFrameHeaderSize) {
        Reader header(bytes.subspan(at, kFrameHeaderSize));
        const std::uint32_t magic = header.U32();
        const std::uint32_t size = header.U32();
        const std::uint32_t crc = header.U32();
        // The length is checked against what is left before any span is cut from it, which also
        // keeps at from passing the end. In a file of 100 bytes whose first frame has a 40-byte
        // payload, the second starts at 52; if it claims 40 bytes as well, only 36 follow its
        // header, and the list ends with one payload.
        if (magic != kFrameMagic || size > kMostPayload || size > bytes.size() - at - kFrameHeaderSize) {
            break;
        }
        const std::span payload = bytes.subspan(at + kFrameHeaderSize, size);
        // An entry has at least its type byte, so an empty payload is no entry even if its
        // checksum agrees.
        if (payload.empty() || Crc32c(payload) != crc) {
            break;
        }
        payloads.push_back(payload);
        at += kFrameHeaderSize + size;
    }
    return payloads;
}

// False as well for a symbolic link, for anything but a regular file, and for a read that came up
// short of the size just asked for. Open then goes on to the next record.
bool ReadWholeFile(const std::string& path, std::vector<std::uint8_t>& bytes)
{
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat status{};
    if (!file.IsOpen() || ::fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return false;
    }
    bytes.resize(static_cast<std::size_t>(status.st_size));
    return ReadAt(file.Get(), bytes, 0).bytes == bytes.size();
}

// Either match is enough. A file system id of 0 says nothing, so two folders that both have 0 are
// compared by path alone, even if their inodes agree.
bool SameFolder(const FolderIdentity& a, const FolderIdentity& b)
{
    return (a.fileSystem != 0 && a.fileSystem == b.fileSystem && a.inode == b.inode) || a.path == b.path;
}

// The pointer leads into the map and is good until that entry is erased or replaced. Null for an
// id that is not unfinished, 0 included, and the Apply functions then leave the contents as they
// are.
UnfinishedRewrite* FindUnfinished(RecordContents& contents, std::uint64_t id)
{
    const auto at = contents.unfinished.find(id);
    return at == contents.unfinished.end() ? nullptr : &at->second;
}

// The latest conversion of a name is the one an undo turns back.
void AddFinished(RecordContents& contents, FinishedConversion conversion)
{
    // The key is copied out first because the conversion that holds the name is moved in the same
    // call.
    const std::string name = conversion.rewrite.name;
    contents.finished.insert_or_assign(name, std::move(conversion));
}

// Ends a rewrite in one of two ways. A conversion moves from unfinished to finished under its
// name; an undo leaves nothing behind and takes the conversion it turned back with it. If rewrite
// 5 has undoes 3, finishing 5 erases 5 and the finished conversion with id 3, and modified and
// check go unused.
void ApplyFinish(RecordContents& contents, std::uint64_t id, const timespec& modified, std::uint32_t check)
{
    const UnfinishedRewrite* rewrite = FindUnfinished(contents, id);
    if (rewrite == nullptr) {
        return;
    }
    // A copy, since the pointer leads into the very entry that the next line erases.
    const RecordedRewrite done = rewrite->rewrite;
    contents.unfinished.erase(id);
    if (done.undoes != 0) {
        std::erase_if(contents.finished, [&done](const auto& named) { return named.second.rewrite.id == done.undoes; });
    } else {
        AddFinished(contents, {done, modified, check});
    }
}

void ApplySettle(RecordContents& contents, std::uint64_t id)
{
    contents.unfinished.erase(id);
}

void ApplyPutBack(RecordContents& contents, std::uint64_t id)
{
    if (UnfinishedRewrite* rewrite = FindUnfinished(contents, id)) {
        rewrite->putBack = true;
    }
}

void ApplySectors(RecordContents& contents, std::uint64_t id, SectorChecksums sectors)
{
    if (UnfinishedRewrite* rewrite = FindUnfinished(contents, id)) {
        rewrite->sectors.push_back(std::move(sectors));
    }
}

// Folds the entries of one record file into what the folder's record says. Ids are the file's own;
// they are numbered anew, from next on, so that several files of one folder can be merged.
class ContentsBuilder
{
public:
    ContentsBuilder(RecordContents& contents, std::uint64_t& next) : m_contents(contents), m_next(next) {}

    void Apply(std::span<const std::uint8_t> payload)
    {
        Reader in(payload);
        const auto type = static_cast<EntryType>(in.U8());
        if (type == EntryType::Begin) {
            RecordedRewrite rewrite = GetRewrite(in);
            // An entry that ran out of bytes is dropped whole, here and in the branches below, so
            // no half-read values reach the contents.
            if (in.Ok()) {
                rewrite.id = Renumbered(rewrite.id);
                // 0 stays 0, as it marks a conversion and is not an id. Other values go through
                // the same map as id, so the link to a rewrite begun earlier in this file survives
                // the new numbers.
                rewrite.undoes = rewrite.undoes == 0 ? 0 : Renumbered(rewrite.undoes);
                const std::uint64_t id = rewrite.id;
                m_contents.unfinished.insert_or_assign(id, UnfinishedRewrite{std::move(rewrite), {}, false});
            }
        } else if (type == EntryType::Sectors) {
            const std::uint64_t id = Known(in.U64());
            SectorChecksums sectors{.first = in.I64(), .crcs = {}};
            const std::uint32_t count = in.U32();
            // Bounds the memory asked for before a damaged count can size the vector. It is a
            // rough bound: a payload with 3 checksums has 33 bytes, so a count of up to 8 passes
            // here, and one from 4 to 8 fails at the Ok below.
            if (in.Ok() && count <= payload.size() / 4) {
                sectors.crcs.resize(count);
                for (std::uint32_t& crc : sectors.crcs) {
                    crc = in.U32();
                }
                if (in.Ok()) {
                    ApplySectors(m_contents, id, std::move(sectors));
                }
            }
        } else if (type == EntryType::Finish) {
            const std::uint64_t id = Known(in.U64());
            const timespec modified = GetTime(in);
            const std::uint32_t check = in.U32();
            if (in.Ok()) {
                ApplyFinish(m_contents, id, modified, check);
            }
        } else if (type == EntryType::Settle || type == EntryType::PutBack) {
            const std::uint64_t id = Known(in.U64());
            if (in.Ok()) {
                type == EntryType::Settle ? ApplySettle(m_contents, id) : ApplyPutBack(m_contents, id);
            }
        } else if (type == EntryType::Conversion) {
            FinishedConversion conversion = GetConversion(in);
            if (in.Ok()) {
                // The entry holds no id, so it gets the next free number and nothing goes into
                // m_ids for it.
                conversion.rewrite.id = m_next++;
                AddFinished(m_contents, std::move(conversion));
            }
        }
    }

private:
    // Gives the same new number each time the same id turns up in this file, and moves m_next on
    // only for a new one. If the first file uses ids 1 and 2 and starts at 1, they stay 1 and 2,
    // and the ids 1 and 2 of a second file become 3 and 4.
    std::uint64_t Renumbered(std::uint64_t id)
    {
        const auto [at, added] = m_ids.try_emplace(id, m_next);
        m_next += added ? 1 : 0;
        return at->second;
    }
    // 0, which no entry has, for an id the file never began.
    std::uint64_t Known(std::uint64_t id) const
    {
        const auto at = m_ids.find(id);
        return at == m_ids.end() ? 0 : at->second;
    }

    RecordContents& m_contents;
    std::uint64_t& m_next;
    std::map<std::uint64_t, std::uint64_t> m_ids;
};

// Empty when neither variable holds an absolute path; Open then fails with ENOENT.
std::string StateFolder()
{
    // A relative XDG_STATE_HOME is to be ignored, as the base-directory rules say.
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/') {
        return std::string(state) + "/transparency";
    }
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') {
        return std::string(home) + "/.local/state/transparency";
    }
    return {};
}

// Like mkdir -p, with the folders it makes private to the user.
bool MakeFolders(const std::string& path)
{
    // The search starts at 1 to step over the leading slash. For /a/b the parts are /a, then, with
    // no slash left, the whole path, since substr takes npos as the rest.
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            return false;
        }
        if (slash == std::string::npos) {
            struct stat status{};
            // mkdir reports EEXIST for a plain file too, so the last part is looked at again. The
            // comma expression sets errno for the caller and yields false.
            return ::stat(part.c_str(), &status) == 0 && (S_ISDIR(status.st_mode) || (errno = ENOTDIR, false));
        }
    }
}

// Syncing a file does not by itself make its name last; a name made, renamed or removed is durable
// once the folder that holds it is synced.
bool SyncFolder(const std::string& path)
{
    const FileDescriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return folder.IsOpen() && ::fsync(folder.Get()) == 0;
}

std::string Hex(std::uint64_t value)
{
    // Sixteen digits and the terminating zero. The padding gives every name the same width: 255
    // becomes 00000000000000ff.
    std::array<char, 17> text{};
    std::snprintf(text.data(), text.size(), "%016llx", static_cast<unsigned long long>(value));
    return text.data();
}

// The name must be longer than the suffix, so a file called just .record is passed over, as are
// the .lock and .record.new files beside the records.
bool HasSuffix(const std::string& name, const std::string& suffix)
{
    return name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Goes by size and modification time and does not read the file. A missing name, or one that
// cannot be looked at, counts as no match.
bool StillMatches(int folder, const FinishedConversion& conversion)
{
    struct stat status{};
    return ::fstatat(folder, conversion.rewrite.name.c_str(), &status, 0) == 0 && S_ISREG(status.st_mode)
        && status.st_size == conversion.rewrite.length && SameTime(status.st_mtim, conversion.modified);
}

}  // namespace

// The path is resolved first, so that a folder reached through a link or a relative path gets the
// same identity. The result is assigned after all three calls have succeeded; on failure folder
// keeps its old value.
bool IdentifyFolder(const std::string& path, FolderIdentity& folder)
{
    std::array<char, PATH_MAX> real{};
    struct statfs fileSystem{};
    struct stat status{};
    if (::realpath(path.c_str(), real.data()) == nullptr || ::statfs(real.data(), &fileSystem) != 0
        || ::stat(real.data(), &status) != 0) {
        return false;
    }
    std::uint64_t id = 0;
    // The id's type offers no portable way to its value, so its bytes are copied as they lie. This
    // stops the build where it is not eight bytes long.
    static_assert(sizeof(fileSystem.f_fsid) == sizeof(id));
    std::memcpy(&id, &fileSystem.f_fsid, sizeof(id));
    folder = {real.data(), id, status.st_ino};
    return true;
}

std::uint32_t ConversionCheck(std::span<const SectorChecksums> sectors)
{
    // Over the checksums as little-endian bytes, a block at a time.
    std::uint32_t check = 0;
    std::array<std::uint8_t, 4096> block{};
    std::size_t held = 0;
    // How the checksums are split into runs makes no difference, only their order does: runs of 3
    // and 2 give the same 20 bytes as one run of 5.
    for (const SectorChecksums& run : sectors) {
        for (const std::uint32_t crc : run.crcs) {
            block[held++] = std::uint8_t(crc);
            block[held++] = std::uint8_t(crc >> 8);
            block[held++] = std::uint8_t(crc >> 16);
            block[held++] = std::uint8_t(crc >> 24);
            // The block's size is a multiple of four, so it fills exactly after a whole checksum,
            // the 1024th, and the writes above stay inside it.
            if (held == block.size()) {
                check = Crc32c(block, check);
                held = 0;
            }
        }
    }
    return Crc32c(std::span(block).first(held), check);
}

bool RewriteRecord::Open(const FolderIdentity& folder, bool dropStale)
{
    m_folder = folder;
    m_stateFolder = StateFolder();
    if (m_stateFolder.empty()) {
        errno = ENOENT;
        return false;
    }
    if (!MakeFolders(m_stateFolder)) {
        return false;
    }
    const std::string base = m_stateFolder + "/" + Hex(folder.fileSystem) + "-" + Hex(folder.inode);
    m_path = base + ".record";
    // The lock has a file of its own because Rewrite replaces or removes the record, and a lock
    // belongs to the opened file, not to its name. Until it is moved to m_lock it is a local, so
    // the early returns below do not keep it.
    FileDescriptor lock(::open((base + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock.IsOpen()) {
        return false;
    }
    if (::flock(lock.Get(), LOCK_EX | LOCK_NB) != 0) {
        // Another holder of the lock is reported as EBUSY; other errors go through unchanged.
        errno = errno == EWOULDBLOCK ? EBUSY : errno;
        return false;
    }

    // Every record of this folder, under whatever name an earlier mount gave it.
    m_contents = {};
    // Numbering starts at 1 because 0 stands for no rewrite, both in undoes and in what Known
    // returns.
    m_nextId = 1;
    m_merged.clear();
    DIR* listing = ::opendir(m_stateFolder.c_str());
    if (listing == nullptr) {
        return false;
    }
    std::vector<std::string> records;
    while (const dirent* entry = ::readdir(listing)) {
        if (HasSuffix(entry->d_name, ".record")) {
            records.push_back(m_stateFolder + "/" + entry->d_name);
        }
    }
    ::closedir(listing);
    // readdir promises no order, so this fixes the order of the merge: the folder's own file
    // first, then the others by name. Where two files hold a conversion of the same name, the one
    // read later replaces the earlier.
    std::ranges::sort(records);
    std::stable_partition(records.begin(), records.end(), [this](const std::string& p) { return p == m_path; });
    for (const std::string& record : records) {
        std::vector<std::uint8_t> bytes;
        if (!ReadWholeFile(record, bytes)) {
            continue;
        }
        const std::vector payloads = Payloads(bytes);
        if (payloads.empty()) {
            continue;
        }
        Reader in(payloads.front());
        FolderIdentity owner;
        if (static_cast<EntryType>(in.U8()) != EntryType::Folder) {
            continue;
        }
        owner.path = in.Text();
        owner.fileSystem = in.U64();
        owner.inode = in.U64();
        if (!in.Ok() || !SameFolder(owner, folder)) {
            continue;
        }
        // One builder for each file, since the same id in two files means two different rewrites.
        // m_nextId is shared, which keeps the new numbers apart.
        ContentsBuilder builder(m_contents, m_nextId);
        for (const auto payload : std::span(payloads).subspan(1)) {
            builder.Apply(payload);
        }
        // Files folded in from other names are to be unlinked once their entries stand under
        // m_path. The file at m_path needs no unlinking, as the rename in Rewrite replaces it.
        if (record != m_path) {
            m_merged.push_back(record);
        }
    }
    m_lock = std::move(lock);
    // Before the record is written anew, so that what no file matches is not written again.
    if (dropStale) {
        DropStale();
    }
    // Numbered anew, the entries must be written anew before any is added, and under their name
    // for good: what is added from now on goes to that file.
    return Rewrite(m_contents, true);
}

// Any id the caller set is overwritten. The returned one is what AddSectors, Finish, Settle and
// LeaveToPutBack expect. The entry may still be only in memory here, so Sync must succeed before
// the file itself is written.
std::uint64_t RewriteRecord::Begin(RecordedRewrite rewrite)
{
    rewrite.id = m_nextId++;
    Append(BeginFrame(rewrite));
    const std::uint64_t id = rewrite.id;
    m_contents.unfinished.insert_or_assign(id, UnfinishedRewrite{std::move(rewrite), {}, false});
    return id;
}

// Runs are kept in the order they are added, on disk and in memory. An id that is not unfinished
// changes nothing in memory.
void RewriteRecord::AddSectors(std::uint64_t id, std::int64_t first, std::span<const std::uint32_t> crcs)
{
    Append(SectorsFrame(id, first, crcs));
    ApplySectors(m_contents, id, {first, {crcs.begin(), crcs.end()}});
}

void RewriteRecord::Finish(std::uint64_t id, const timespec& modified, std::uint32_t check)
{
    Writer out(EntryType::Finish);
    out.U64(id);
    PutTime(out, modified);
    out.U32(check);
    Append(out.Frame());
    ApplyFinish(m_contents, id, modified, check);
}

void RewriteRecord::Settle(std::uint64_t id)
{
    Append(MarkFrame(EntryType::Settle, id));
    ApplySettle(m_contents, id);
}

// The rewrite stays among the unfinished, now marked, and is carried along by each Rewrite until
// Settle or Finish ends it.
void RewriteRecord::LeaveToPutBack(std::uint64_t id)
{
    Append(MarkFrame(EntryType::PutBack, id));
    ApplyPutBack(m_contents, id);
}

// The entry methods ignore the result because a failure is not lost: what could not be written
// stays in m_held, and the next Sync tries it again and reports.
bool RewriteRecord::Append(std::span<const std::uint8_t> frame)
{
    m_held.insert(m_held.end(), frame.begin(), frame.end());
    return m_held.size() < kMostHeld || WriteHeld();
}

bool RewriteRecord::WriteHeld()
{
    if (m_held.empty()) {
        return true;
    }
    if (!m_file.IsOpen()) {
        // The first entry since the record was emptied: the file is made anew, named by its folder.
        m_file = FileDescriptor(::open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!m_file.IsOpen()) {
            return false;
        }
        const std::vector<std::uint8_t> folder = FolderFrame(m_folder);
        // The folder entry goes in front of what is already held, since Open recognises a record
        // by its first entry and passes over a file that begins with another.
        m_held.insert(m_held.begin(), folder.begin(), folder.end());
        m_end = 0;
        m_folderSyncNeeded = true;
    }
    const Transferred written = TransferAt(g_fileCalls.writeRecord, m_file.Get(), std::span<const std::uint8_t>(m_held), m_end);
    // Position and buffer move on by exactly what was written, so a retry leaves neither a gap nor
    // a repeat. If 60 of 100 bytes get out, m_end grows by 60, the other 40 stay held, and the
    // call fails.
    m_end += std::int64_t(written.bytes);
    m_unsynced = m_unsynced || written.bytes > 0;
    m_held.erase(m_held.begin(), m_held.begin() + std::ptrdiff_t(written.bytes));
    if (!m_held.empty()) {
        errno = written.error != 0 ? written.error : EIO;
        return false;
    }
    return true;
}

bool RewriteRecord::Sync()
{
    if (!WriteHeld()) {
        return false;
    }
    // Each sync of the record costs a device flush: none is made for nothing new.
    if (!m_file.IsOpen() || (!m_unsynced && !m_folderSyncNeeded)) {
        return true;
    }
    if (g_fileCalls.syncRecord(m_file.Get()) != 0) {
        return false;
    }
    // Each flag is cleared right after its own sync. If the folder's sync fails,
    // m_folderSyncNeeded stays set and the next Sync does not return early.
    m_unsynced = false;
    if (m_folderSyncNeeded) {
        if (!SyncFolder(m_stateFolder)) {
            return false;
        }
        m_folderSyncNeeded = false;
    }
    return true;
}

bool RewriteRecord::Rewrite(const RecordContents& contents, bool nameMustLast)
{
    // Held entries can go because each was applied to m_contents when it was added, and the new
    // file is made from those contents.
    m_held.clear();
    m_file = FileDescriptor();
    if (contents.finished.empty() && contents.unfinished.empty()) {
        const bool existed = ::unlink(m_path.c_str()) == 0;
        if (!existed && errno != ENOENT) {
            return false;
        }
        bool anyRemoved = existed;
        for (const std::string& merged : m_merged) {
            // The unlink stands on the left of || so that it runs for every file, even once one
            // has been removed.
            anyRemoved = ::unlink(merged.c_str()) == 0 || anyRemoved;
        }
        m_merged.clear();
        return !anyRemoved || !nameMustLast || SyncFolder(m_stateFolder);
    }
    std::vector<std::uint8_t> bytes = FolderFrame(m_folder);
    const auto add = [&bytes](const std::vector<std::uint8_t>& frame) { bytes.insert(bytes.end(), frame.begin(), frame.end()); };
    for (const auto& [name, conversion] : contents.finished) {
        add(ConversionFrame(conversion));
    }
    for (const auto& [id, rewrite] : contents.unfinished) {
        // Begin has to come before the rewrite's other entries, as ContentsBuilder knows an id
        // from its Begin. The ids are those in memory, so entries appended later to this file
        // still name the right rewrite.
        add(BeginFrame(rewrite.rewrite));
        for (const SectorChecksums& run : rewrite.sectors) {
            add(SectorsFrame(rewrite.rewrite.id, run.first, run.crcs));
        }
        if (rewrite.putBack) {
            add(MarkFrame(EntryType::PutBack, rewrite.rewrite.id));
        }
    }
    // Written beside the record and renamed over it, so that the old record stays whole until the
    // new one is synced. A leftover from an earlier attempt is truncated and used again.
    const std::string fresh = m_path + ".new";
    FileDescriptor file(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file.IsOpen()) {
        return false;
    }
    const Transferred written = TransferAt(g_fileCalls.writeRecord, file.Get(), std::span<const std::uint8_t>(bytes), 0);
    if (written.bytes != bytes.size() || g_fileCalls.syncRecord(file.Get()) != 0) {
        // Taken before the unlink, which may change errno.
        const int error = written.error != 0 ? written.error : errno;
        ::unlink(fresh.c_str());
        errno = error != 0 ? error : EIO;
        return false;
    }
    if (::rename(fresh.c_str(), m_path.c_str()) != 0) {
        return false;
    }
    for (const std::string& merged : m_merged) {
        ::unlink(merged.c_str());
    }
    m_merged.clear();
    if (nameMustLast && !SyncFolder(m_stateFolder)) {
        return false;
    }
    // The descriptor follows the file through the rename, so later entries go on at m_end in the
    // file that now bears the record's name.
    m_file = std::move(file);
    m_unsynced = false;
    m_end = std::int64_t(bytes.size());
    return true;
}

void RewriteRecord::DropStale()
{
    const FileDescriptor folder(::open(m_folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // If the folder cannot be opened, nothing is dropped, since then no file can be told to be
    // gone. What is dropped leaves memory here and the disk at the next Rewrite.
    if (folder.IsOpen()) {
        std::erase_if(m_contents.finished,
                      [&folder](const auto& named) { return !StillMatches(folder.Get(), named.second); });
    }
}

// Lets go of the lock and the contents even when the rewrite failed; the result is the one sign of
// that. The lock goes after the rewrite, so another process cannot open the record while it is
// being replaced.
bool RewriteRecord::Close()
{
    if (!IsOpen()) {
        return true;
    }
    // Should the new name not last a power cut, the old record, whole, is still there.
    const bool written = Rewrite(m_contents, false);
    m_file = FileDescriptor();
    m_lock = FileDescriptor();
    m_contents = {};
    return written;
}
