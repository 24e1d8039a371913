#include "bitmap/put_back.h"

#include "bitmap/file_calls.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>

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

// How the sector reads now, or nothing where it cannot be read.
std::optional<SectorCheck> ReadSector(const OpenRewrite& rewrite, const Sector& sector, std::span<std::uint8_t> bytes,
                                      std::int64_t begin, int& error)
{
    const Transferred read = ReadAt(rewrite.file.Get(), bytes, begin);
    if (read.bytes != bytes.size()) {
        error = read.error != 0 ? read.error : EIO;
        return std::nullopt;
    }
    return ClassifySector(bytes, begin, rewrite.exchange, sector.crc);
}

// Reads a sector and writes it brought to the side; false when the disk refused. A sector found
// on the side already is written again only when asked: after a failed sync the page cache may
// show bytes the disk never took.
bool BringSector(const OpenRewrite& rewrite, const Sector& sector, Direction side, bool writeAnyway, bool& foreign,
                 int& error)
{
    const SectorSpan span = SectorBytes(sector.index, rewrite.inspection.length);
    if (span.end > WritableEnd(rewrite)) {
        return true;  // another program cut the file short: those bytes are gone, not ours to write
    }
    std::array<std::uint8_t, kSectorSize> buffer{};
    const std::span bytes = std::span(buffer).first(std::size_t(span.end - span.begin));
    const std::optional<SectorCheck> read = ReadSector(rewrite, sector, bytes, span.begin, error);
    if (!read) {
        return false;
    }
    const SectorCheck check = *read;
    if (check.state == SectorState::Neither) {
        foreign = true;
        return true;
    }
    if (IsOnSide(check.state, side) && !writeAnyway) {
        return true;
    }
    // Only the bytes on the other side are written: those past a file-size limit, say, never were.
    const auto cut = std::size_t(check.cut - span.begin);
    std::span<std::uint8_t> changed = bytes;
    if (side == Direction::Back && check.state != SectorState::Before) {
        changed = bytes.first(cut);
        ExchangeAt(changed, span.begin, rewrite.exchange, Direction::Back);
    } else if (side == Direction::Forward && check.state != SectorState::After) {
        changed = bytes.subspan(cut);
        ExchangeAt(changed, check.cut, rewrite.exchange, Direction::Forward);
    }
    const std::int64_t at = span.begin + (changed.data() - bytes.data());
    const Transferred written = WriteInto(rewrite, changed, at);
    if (written.bytes != changed.size()) {
        error = written.error != 0 ? written.error : EIO;
        // Past a file-size limit nothing was written, by the rewrite either: where what could be
        // written brings the sector to its side, it is there.
        if (error == EFBIG) {
            int unread = 0;
            const std::optional<SectorCheck> now = ReadSector(rewrite, sector, bytes, span.begin, unread);
            return now && IsOnSide(now->state, side);
        }
        return false;
    }
    return true;
}

}  // namespace

Settlement SettleSectors(const OpenRewrite& rewrite, const std::vector<SectorChecksums>& sectors, Direction side,
                         bool leaveForeignFileAlone)
{
    Settlement settlement;
    // First only looked at: a file another program wrote may be left whole as it is.
    std::vector<Sector> toBring;
    std::array<std::uint8_t, kSectorSize> buffer{};
    for (const SectorChecksums& run : sectors) {
        for (std::size_t i = 0; i < run.crcs.size(); ++i) {
            const Sector sector{run.first + std::int64_t(i), run.crcs[i]};
            const SectorSpan span = SectorBytes(sector.index, rewrite.inspection.length);
            const std::span bytes = std::span(buffer).first(std::size_t(span.end - span.begin));
            if (span.end > WritableEnd(rewrite)) {
                continue;
            }
            const Transferred read = ReadAt(rewrite.file.Get(), bytes, span.begin);
            if (read.bytes != bytes.size()) {
                toBring.push_back(sector);  // unreadable now; tried again below
                continue;
            }
            const SectorState state = ClassifySector(bytes, span.begin, rewrite.exchange, sector.crc).state;
            if (state == SectorState::Neither) {
                settlement.foreign = true;
                if (leaveForeignFileAlone) {
                    return settlement;
                }
            } else if (!IsOnSide(state, side)) {
                toBring.push_back(sector);
            }
        }
    }
    if (toBring.empty()) {
        return settlement;
    }

    // All at once, then what the disk refused a page at a time.
    bool allWritten = true;
    for (const Sector& sector : toBring) {
        allWritten = BringSector(rewrite, sector, side, false, settlement.foreign, settlement.error) && allWritten;
    }
    if (allWritten && g_fileCalls.syncData(rewrite.file.Get()) == 0) {
        return settlement;
    }
    settlement.error = settlement.error != 0 ? settlement.error : errno;
    for (int round = 1; round < kRounds && !toBring.empty(); ++round) {
        g_fileCalls.syncFileSystem(rewrite.file.Get());
        std::vector<Sector> refused;
        for (auto pageBegin = toBring.begin(); pageBegin != toBring.end();) {
            const std::int64_t page = pageBegin->index / kSectorsPerPage;
            const auto pageEnd = std::find_if(pageBegin, toBring.end(),
                                              [page](const Sector& s) { return s.index / kSectorsPerPage != page; });
            std::vector<Sector> notWritten;
            for (auto sector = pageBegin; sector != pageEnd; ++sector) {
                if (!BringSector(rewrite, *sector, side, true, settlement.foreign, settlement.error)) {
                    notWritten.push_back(*sector);
                }
            }
            // A failed sync may be any sector's of the page; a failed write is that sector's own.
            if (g_fileCalls.syncData(rewrite.file.Get()) != 0) {
                settlement.error = errno;
                refused.insert(refused.end(), pageBegin, pageEnd);
            } else {
                refused.insert(refused.end(), notWritten.begin(), notWritten.end());
            }
            pageBegin = pageEnd;
        }
        toBring = std::move(refused);
    }
    settlement.sectorsLeft = std::int64_t(toBring.size());
    if (toBring.empty()) {
        settlement.error = 0;
    }
    return settlement;
}
