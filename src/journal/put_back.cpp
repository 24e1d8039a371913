#include "journal/put_back.h"

#include "system/file_calls.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace {

// Rounds of settling the pages the disk refused; a copy-on-write file system gets its space back
// at the sync between them.
constexpr int kRounds = 3;
constexpr std::int64_t kSectorsPerPage = 4096 / kSectorSize;

struct Sector
{
    std::int64_t index = 0;
    std::uint32_t crc = 0;
};

bool IsOnSide(SectorState state, Direction side)
{
    return state == (side == Direction::Back ? SectorState::Before : SectorState::After);
}

// A sector the rewrite changes nothing in is told as it was, and is on the forward side as well:
// it is not written again.
bool IsOnSide(const SectorCheck& check, std::span<const std::uint8_t> bytes, std::int64_t position,
              const FileExchange& exchange, Direction side)
{
    if (IsOnSide(check.state, side)) {
        return true;
    }
    if (side != Direction::Forward || check.state != SectorState::Before) {
        return false;
    }
    std::array<std::uint8_t, kSectorSize> sector{};
    const std::span converted = std::span(sector).first(bytes.size());
    std::ranges::copy(bytes, converted.begin());
    ExchangeAt(converted, position, exchange, Direction::Forward);
    return std::ranges::equal(converted, bytes);
}

// The bytes of the sector that are not on the side yet, brought there in place; empty where there
// are none, or the sector is foreign. Only those are written: bytes past a file-size limit, say,
// never were.
std::span<std::uint8_t> BringInPlace(std::span<std::uint8_t> bytes, std::int64_t position, const OpenRewrite& rewrite,
                                     std::uint32_t crc, Direction side, bool& foreign)
{
    const SectorCheck check = ClassifySector(bytes, position, rewrite.exchange, crc);
    if (check.state == SectorState::Neither) {
        foreign = true;
        return {};
    }
    if (IsOnSide(check, bytes, position, rewrite.exchange, side)) {
        return {};
    }
    const auto cut = std::size_t(check.cut - position);
    if (side == Direction::Back) {
        const std::span changed = bytes.first(check.state == SectorState::Before ? 0 : cut);
        ExchangeAt(changed, position, rewrite.exchange, Direction::Back);
        return changed;
    }
    const std::span changed = bytes.subspan(check.state == SectorState::After ? bytes.size() : cut);
    ExchangeAt(changed, position + std::int64_t(cut), rewrite.exchange, Direction::Forward);
    return changed;
}

// Reads a sector and writes it brought to the side; false when the disk refused. Once a sync
// failed, a sector found on the side already is written again too: the page cache may show bytes
// the disk never took.
bool BringSector(const OpenRewrite& rewrite, const Sector& sector, Direction side, bool& foreign, int& error)
{
    const SectorSpan span = SectorBytes(sector.index, rewrite.inspection.length);
    if (span.end > WritableEnd(rewrite)) {
        return true;  // another program cut the file short: those bytes are gone, not ours to write
    }
    std::array<std::uint8_t, kSectorSize> buffer{};
    const std::span bytes = std::span(buffer).first(std::size_t(span.end - span.begin));
    const Transferred read = ReadAt(rewrite.file.Get(), bytes, span.begin);
    if (read.bytes != bytes.size()) {
        error = read.error != 0 ? read.error : EIO;
        return false;
    }
    bool neither = false;
    std::span<std::uint8_t> changed = BringInPlace(bytes, span.begin, rewrite, sector.crc, side, neither);
    if (neither) {
        foreign = true;
        return true;
    }
    if (changed.empty()) {
        changed = bytes;
    }
    const std::int64_t at = span.begin + (changed.data() - bytes.data());
    const Transferred written = WriteInto(rewrite, changed, at);
    if (written.bytes != changed.size()) {
        error = written.error != 0 ? written.error : EIO;
        // Past a file-size limit nothing was written, by the rewrite either: where what could be
        // written brings the sector to its side, it is there.
        if (error == EFBIG && ReadAt(rewrite.file.Get(), bytes, span.begin).bytes == bytes.size()) {
            return IsOnSide(ClassifySector(bytes, span.begin, rewrite.exchange, sector.crc).state, side);
        }
        return false;
    }
    return true;
}

// The sectors to bring, as stretches of one run of the record: a brought that finishes a big
// file has millions of them, nearly all in one stretch.
struct Stretch
{
    std::size_t run = 0;
    std::size_t from = 0;
    std::size_t count = 0;
};

void AddToStretches(std::vector<Stretch>& stretches, std::size_t run, std::size_t at)
{
    if (!stretches.empty() && stretches.back().run == run && stretches.back().from + stretches.back().count == at) {
        ++stretches.back().count;
    } else {
        stretches.push_back({run, at, 1});
    }
}

// Each sector of the stretches with its checksum, read back a run at a time; one whose run the
// record can no longer give back comes with none.
template <typename Visit>
void ForEachSector(const RecordedSectors& sectors, const std::vector<Stretch>& stretches, Visit visit)
{
    for (const Stretch& stretch : stretches) {
        const std::vector<std::uint32_t>* crcs = sectors.Checksums(stretch.run);
        for (std::size_t i = stretch.from; i < stretch.from + stretch.count; ++i) {
            const std::int64_t index = sectors.First(stretch.run) + std::int64_t(i);
            visit(stretch.run, i, crcs != nullptr ? std::optional(Sector{index, (*crcs)[i]}) : std::nullopt);
        }
    }
}

std::int64_t SectorCount(const std::vector<Stretch>& stretches)
{
    std::int64_t count = 0;
    for (const Stretch& stretch : stretches) {
        count += std::int64_t(stretch.count);
    }
    return count;
}

// The sectors of a run read a block at a time: a read of its own for each sector made a
// brought cost several system calls a sector, where the conversion costs one a chunk.
constexpr std::size_t kBlockSectors = 256;

class SectorBlocks
{
public:
    explicit SectorBlocks(const OpenRewrite& rewrite) : m_rewrite(rewrite), m_buffer(kBlockSectors * kSectorSize) {}

    // The sector's bytes as the file holds them now, read with those after it up to runEnd; empty
    // where the read could not bring it whole. Valid until the next call.
    std::span<std::uint8_t> Read(std::int64_t index, std::int64_t runEnd, int& error)
    {
        if (index < m_first || index >= m_first + m_count) {
            m_first = index;
            m_count = 0;
            const std::int64_t length = m_rewrite.inspection.length;
            const std::int64_t sectors = std::min<std::int64_t>({std::int64_t(kBlockSectors), runEnd - index,
                                                                 (length - index * kSectorSize + kSectorSize - 1) / kSectorSize});
            const std::int64_t end = std::min(length, (index + sectors) * kSectorSize);
            const std::span bytes = std::span(m_buffer).first(std::size_t(std::max<std::int64_t>(end - index * kSectorSize, 0)));
            const Transferred read = ReadAt(m_rewrite.file.Get(), bytes, index * kSectorSize);
            m_error = read.error;
            // Only whole sectors count as read; the file's last may end short of a sector.
            m_count = read.bytes == bytes.size() ? sectors : std::int64_t(read.bytes) / kSectorSize;
        }
        if (index >= m_first + m_count) {
            error = m_error;
            return {};
        }
        const SectorSpan span = SectorBytes(index, m_rewrite.inspection.length);
        return std::span(m_buffer).subspan(std::size_t((index - m_first) * kSectorSize), std::size_t(span.end - span.begin));
    }

    // Bytes of the block's buffer to be written at their place in the file, once any next write
    // no longer continues them; false when the disk refused, with the error.
    bool Write(std::span<const std::uint8_t> bytes, std::int64_t at, int& error)
    {
        if (!m_pending.empty() && m_pendingAt + std::int64_t(m_pending.size()) == at
            && m_pending.data() + m_pending.size() == bytes.data()) {
            m_pending = std::span(m_pending.data(), m_pending.size() + bytes.size());
            return true;
        }
        const bool flushed = Flush(error);
        m_pending = bytes;
        m_pendingAt = at;
        return flushed;
    }

    bool Flush(int& error)
    {
        if (m_pending.empty()) {
            return true;
        }
        const Transferred written = WriteInto(m_rewrite, m_pending, m_pendingAt);
        const bool whole = written.bytes == m_pending.size();
        if (!whole) {
            error = written.error != 0 ? written.error : EIO;
        }
        m_pending = {};
        return whole;
    }

    // Before a read that would fill the buffer again, what it holds to write goes out.
    bool Holds(std::int64_t index) const { return index >= m_first && index < m_first + m_count; }

private:
    const OpenRewrite& m_rewrite;
    std::vector<std::uint8_t> m_buffer;
    std::int64_t m_first = 0;
    std::int64_t m_count = 0;
    int m_error = 0;
    std::span<const std::uint8_t> m_pending;
    std::int64_t m_pendingAt = 0;
};

}  // namespace

SectorsBrought BringSectorsToSide(const OpenRewrite& rewrite, const RecordedSectors& sectors, Direction side,
                         bool leaveForeignFileAlone)
{
    SectorsBrought brought;
    // First only looked at: a file another program wrote may be left whole as it is. Where the
    // record cannot give back what it holds, nothing is written.
    std::vector<Stretch> toBring;
    {
        SectorBlocks blocks(rewrite);
        std::int64_t writableEnd = WritableEnd(rewrite);
        for (std::size_t r = 0; r < sectors.Runs(); ++r) {
            const std::vector<std::uint32_t>* crcs = sectors.Checksums(r);
            if (crcs == nullptr) {
                brought.error = errno != 0 ? errno : EIO;
                brought.sectorsLeft = sectors.Count();
                return brought;
            }
            const std::int64_t runEnd = sectors.End(r);
            for (std::size_t i = 0; i < crcs->size(); ++i) {
                const std::int64_t index = sectors.First(r) + std::int64_t(i);
                if (!blocks.Holds(index)) {
                    writableEnd = WritableEnd(rewrite);  // a block at a time: the file may be cut meanwhile
                }
                const SectorSpan span = SectorBytes(index, rewrite.inspection.length);
                if (span.end > writableEnd) {
                    continue;
                }
                int error = 0;
                const std::span bytes = blocks.Read(index, runEnd, error);
                if (bytes.empty()) {
                    AddToStretches(toBring, r, i);  // unreadable now; tried again below
                    continue;
                }
                const SectorCheck check = ClassifySector(bytes, span.begin, rewrite.exchange, (*crcs)[i]);
                if (check.state == SectorState::Neither) {
                    brought.foreign = true;
                    if (leaveForeignFileAlone) {
                        return brought;
                    }
                } else if (!IsOnSide(check, bytes, span.begin, rewrite.exchange, side)) {
                    AddToStretches(toBring, r, i);
                }
            }
        }
    }
    if (toBring.empty()) {
        return brought;
    }

    // All at once, a block at a time, then what the disk refused a page at a time.
    bool allWritten = true;
    {
        SectorBlocks blocks(rewrite);
        std::int64_t writableEnd = 0;
        ForEachSector(sectors, toBring, [&](std::size_t r, std::size_t, const std::optional<Sector>& recorded) {
            if (!recorded) {
                brought.error = EIO;
                allWritten = false;
                return;
            }
            const Sector& sector = *recorded;
            if (!blocks.Holds(sector.index)) {
                allWritten = blocks.Flush(brought.error) && allWritten;
                writableEnd = WritableEnd(rewrite);
            }
            const SectorSpan span = SectorBytes(sector.index, rewrite.inspection.length);
            if (span.end > writableEnd) {
                return;  // another program cut the file short: those bytes are gone, not ours to write
            }
            int error = 0;
            const std::span bytes = blocks.Read(sector.index, sectors.End(r), error);
            if (bytes.empty()) {
                brought.error = error != 0 ? error : EIO;
                allWritten = false;
                return;
            }
            const std::span changed = BringInPlace(bytes, span.begin, rewrite, sector.crc, side, brought.foreign);
            if (!changed.empty()) {
                allWritten = blocks.Write(changed, span.begin + (changed.data() - bytes.data()), brought.error)
                    && allWritten;
            }
        });
        allWritten = blocks.Flush(brought.error) && allWritten;
    }
    if (allWritten && g_fileCalls.syncData(rewrite.file.Get()) == 0) {
        return brought;
    }
    brought.error = brought.error != 0 ? brought.error : errno;
    for (int round = 1; round < kRounds && !toBring.empty(); ++round) {
        g_fileCalls.syncFileSystem(rewrite.file.Get());
        std::vector<Stretch> refused;
        // A page's sectors, with where each stands in the record.
        std::vector<std::pair<std::pair<std::size_t, std::size_t>, Sector>> page;
        const auto settlePage = [&] {
            std::vector<std::pair<std::size_t, std::size_t>> notWritten;
            for (const auto& [at, sector] : page) {
                if (!BringSector(rewrite, sector, side, brought.foreign, brought.error)) {
                    notWritten.push_back(at);
                }
            }
            // A failed sync may be any sector's of the page; a failed write is that sector's own.
            const bool synced = g_fileCalls.syncData(rewrite.file.Get()) == 0;
            if (!synced) {
                brought.error = errno;
                for (const auto& [at, sector] : page) {
                    AddToStretches(refused, at.first, at.second);
                }
            } else {
                for (const auto& at : notWritten) {
                    AddToStretches(refused, at.first, at.second);
                }
            }
            page.clear();
        };
        ForEachSector(sectors, toBring, [&](std::size_t r, std::size_t i, const std::optional<Sector>& recorded) {
            if (!recorded) {
                brought.error = EIO;
                AddToStretches(refused, r, i);
                return;
            }
            const Sector& sector = *recorded;
            if (!page.empty() && page.front().second.index / kSectorsPerPage != sector.index / kSectorsPerPage) {
                settlePage();
            }
            page.push_back({{r, i}, sector});
        });
        if (!page.empty()) {
            settlePage();
        }
        toBring = std::move(refused);
    }
    brought.sectorsLeft = SectorCount(toBring);
    if (toBring.empty()) {
        brought.error = 0;
    }
    return brought;
}
