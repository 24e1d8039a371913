// The record as input from disk: what of it may be trusted, how its damage is told from a tail a
// power cut tore, and that a record that cannot be rewritten in full still takes new entries.
#include "bitmap/crc32c.h"
#include "conversion/move_transparent_to_zero.h"
#include "journal/frames.h"
#include "journal/record.h"
#include "support/file_call_hooks.h"
#include "support/run_at_first_use.h"
#include "support/temp_folder.h"
#include "support/test_bitmap.h"
#include "system/file_calls.h"

#include <gtest/gtest.h>

#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace {

const TestBitmap kSprite{.width = 100, .height = 25, .topLeft = 13};

class JournalTest : public ::testing::Test
{
protected:
    RunAtFirstUse Run;  // the conversions the test's calls go to

    void SetUp() override
    {
        const char* home = std::getenv("HOME");
        m_home = home != nullptr ? home : "";
        setenv("XDG_STATE_HOME", StateHome().c_str(), 1);
        Run.Forget();
    }
    void TearDown() override
    {
        Run().EndRewrites();
        g_fileCalls = g_realFileCalls;
        setenv("HOME", m_home.c_str(), 1);
    }

    std::string StateHome() const { return m_state / "state"; }
    std::string RecordFolder() const { return StateHome() + "/transparency"; }
    std::string Folder() const { return m_folder.Path(); }

    std::string Write(const std::string& name, const Bytes& bytes) const
    {
        const std::string path = m_folder / name;
        WriteFileBytes(path, bytes);
        return path;
    }

    std::vector<std::filesystem::path> FilesEndingIn(const std::string& extension) const
    {
        std::vector<std::filesystem::path> found;
        for (const auto& entry : std::filesystem::directory_iterator(RecordFolder())) {
            if (entry.path().extension() == extension) {
                found.push_back(entry.path());
            }
        }
        return found;
    }
    std::filesystem::path Record() const { return FilesEndingIn(".record").at(0); }

    // How the record's frames read, without a note of how far it was synced.
    FrameScan ScanRecord() const
    {
        const FileDescriptor record(open(Record().c_str(), O_RDONLY | O_CLOEXEC));
        return ScanFrames(record.Get(), std::nullopt, [](std::int64_t, std::span<const std::uint8_t>) {});
    }

    // A run that leaves one finished conversion, first.bmp, on record.
    std::string ConvertOneAndEnd() const
    {
        const std::string path = Write("first.bmp", Encode(kSprite));
        EXPECT_EQ(Run().MoveTransparentToZero(path).outcome, Outcome::Converted);
        Run().EndRewrites();
        return path;
    }

    std::vector<Outcome> Reported() const
    {
        std::vector<Outcome> outcomes;
        for (const UnconvertedFile& file : Run().Unconverted()) {
            outcomes.push_back(file.result.outcome);
        }
        return outcomes;
    }

    void ForgetSyncedEnds() const
    {
        for (const std::filesystem::path& lock : FilesEndingIn(".lock")) {
            std::filesystem::resize_file(lock, 0);
        }
    }

    std::string m_home;
    TempFolder m_state;
    TempFolder m_folder;
};

// ---------------------------------------------------------------------------------------------
// Damage against a torn tail: a power cut tears only what was written after the last sync, which
// the lock notes; where it no longer does, a bad frame with whole frames after it is damage.

struct DamageCase
{
    const char* name;
    void (*damage)(Bytes& record);
    bool forgetSyncedEnd;
    bool damaged;
};

void PrintTo(const DamageCase& c, std::ostream* out)
{
    *out << c.name;
}

// Where the second frame, the first entry after the folder's, begins.
std::size_t SecondFrame(const Bytes& record)
{
    const std::array<std::uint8_t, 4> magic{'T', 'R', 'E', 'C'};
    const auto second = std::search(record.begin() + 1, record.end(), magic.begin(), magic.end());
    return static_cast<std::size_t>(second - record.begin());
}

// Whole, and checksums of a rewrite that never began: a window taken for unrecorded would have
// its bytes taken for original.
void AddChecksumsOfARewriteNeverBegun(Bytes& record)
{
    FrameWriter out(3);
    out.U64(999);
    out.I64(0);
    out.U32(1);
    out.U32(0x12345678);
    const Bytes frame = out.Frame();
    record.insert(record.end(), frame.begin(), frame.end());
}

// A kept conversion, whole and checksummed, of a length no file has: the end of its palette block,
// which the length gives, must come out without an overflow, which only the sanitizers would show.
void GiveAKeptConversionTheSmallestLength(Bytes& record)
{
    const std::size_t frame = SecondFrame(record);
    const auto field = [&record](std::size_t at) {
        return std::uint32_t{record[at]} | std::uint32_t{record[at + 1]} << 8 | std::uint32_t{record[at + 2]} << 16
            | std::uint32_t{record[at + 3]} << 24;
    };
    const std::span payload = std::span(record).subspan(frame + kFrameHeaderSize, field(frame + 4));
    // The type, the id, the name's length and the name, the inode and the birth; then the length.
    const std::size_t length = 1 + 8 + 4 + field(frame + kFrameHeaderSize + 9) + 8 + 8;
    std::ranges::fill(payload.subspan(length, 8), 0);
    payload[length + 7] = 0x80;
    const std::uint32_t crc = Crc32c(payload);
    for (std::size_t i = 0; i < 4; ++i) {
        record[frame + 8 + i] = std::uint8_t(crc >> (8 * i));
    }
}

class DamageTest : public JournalTest, public ::testing::WithParamInterface<DamageCase>
{
};

TEST_P(DamageTest, IsToldAndNothingInTheFolderIsTouched)
{
    const DamageCase& c = GetParam();
    const std::string first = ConvertOneAndEnd();
    const std::string second = Write("second.bmp", Encode(kSprite));
    Run().MoveTransparentToZero(second);
    Run().EndRewrites();
    const Bytes firstConverted = ReadFileBytes(first);
    Bytes record = ReadFileBytes(Record());
    c.damage(record);
    WriteFileBytes(Record(), record);
    if (c.forgetSyncedEnd) {
        ForgetSyncedEnds();
    }
    const std::string third = Write("third.bmp", Encode(kSprite));

    Run().RecoverRewritesCutShort(Folder());
    const FileResult result = Run().MoveTransparentToZeroInGroup(third);
    Run().EndRewrites();

    if (c.damaged) {
        EXPECT_EQ(Reported(), std::vector{Outcome::RecordDamaged});
        EXPECT_EQ(result.outcome, Outcome::LeftWithItsFolder);
        EXPECT_EQ(ReadFileBytes(third), Encode(kSprite));
        EXPECT_EQ(ReadFileBytes(Record()), record) << "the damaged record was not left as it was";
        EXPECT_FALSE(Run().UndoConversions(Folder()).recordRead);
        EXPECT_EQ(ReadFileBytes(first), firstConverted);
    } else {
        EXPECT_TRUE(Run().Unconverted().empty());
        EXPECT_EQ(result.outcome, Outcome::Converted);
        EXPECT_GE(Run().UndoConversions(Folder()).undone, 2);
        EXPECT_EQ(ReadFileBytes(third), Encode(kSprite));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Damages, DamageTest,
    ::testing::Values(
        DamageCase{"CutInsideTheLastEntry", [](Bytes& r) { r.erase(r.end() - 5, r.end()); }, false, true},
        DamageCase{"CutAtAnEntrysEnd", [](Bytes& r) { r.resize(SecondFrame(r)); }, false, true},
        DamageCase{"CutInATailNeverSynced", [](Bytes& r) { r.erase(r.end() - 5, r.end()); }, true, false},
        DamageCase{"FlipInTheFirstEntry", [](Bytes& r) { r[SecondFrame(r) + 20] ^= 0x10; }, false, true},
        DamageCase{"FlipInTheFirstEntryWithWholeOnesAfter", [](Bytes& r) { r[SecondFrame(r) + 20] ^= 0x10; }, true, true},
        DamageCase{"FlipInTheLastEntryOfATailNeverSynced", [](Bytes& r) { r[r.size() - 3] ^= 0x10; }, true, false},
        DamageCase{"FlipInTheLastEntry", [](Bytes& r) { r[r.size() - 3] ^= 0x10; }, false, true},
        DamageCase{"BytesAfterTheSyncedEnd", [](Bytes& r) { r.insert(r.end(), 40, 0xAB); }, false, false},
        DamageCase{"ChecksumsOfARewriteNeverBegun", AddChecksumsOfARewriteNeverBegun, false, true},
        DamageCase{"AKeptConversionOfTheSmallestLength", GiveAKeptConversionTheSmallestLength, false, true}),
    [](const auto& row) { return std::string(row.param.name); });

// After a tear, the next entries must follow the last whole one: after the tear they would read as
// damage, or be lost with it.
TEST_F(JournalTest, ATornTailIsCutOffBeforeTheNextEntry)
{
    ConvertOneAndEnd();
    Bytes record = ReadFileBytes(Record());
    const Bytes whole = record;
    // A frame begun after the last sync and never ended, longer than the entries that come next.
    record.insert(record.end(), whole.begin(), whole.begin() + 30);
    record.insert(record.end(), 4096, 0);
    WriteFileBytes(Record(), record);

    const std::string second = Write("second.bmp", Encode(kSprite));
    ASSERT_EQ(Run().MoveTransparentToZero(second).outcome, Outcome::Converted);

    const FrameScan scan = ScanRecord();
    EXPECT_FALSE(scan.damagedAt.has_value());
    EXPECT_EQ(scan.wholeEnd, scan.end);
    Run().EndRewrites();
    EXPECT_EQ(Run().UndoConversions(Folder()).undone, 2);
}

// ---------------------------------------------------------------------------------------------
// A record that cannot be written anew for want of room still takes new entries where it is.

ssize_t NoRoomForACopy(int fd, const void* bytes, size_t size, off_t at)
{
    std::array<char, 4096> path{};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = readlink(link.c_str(), path.data(), path.size() - 1);
    if (length > 4 && std::string(path.data(), std::size_t(length)).ends_with(".new")) {
        errno = ENOSPC;
        return -1;
    }
    return pwrite(fd, bytes, size, at);
}

TEST_F(JournalTest, AFullStateDiskStillTakesTheNextRuns)
{
    g_fileCalls.writeRecord = NoRoomForACopy;
    const std::string first = ConvertOneAndEnd();
    const std::string second = Write("second.bmp", Encode(kSprite));

    EXPECT_EQ(Run().MoveTransparentToZero(second).outcome, Outcome::Converted);
    Run().EndRewrites();

    EXPECT_EQ(Run().UndoConversions(Folder()).undone, 2);
    EXPECT_EQ(ReadFileBytes(first), Encode(kSprite));
    EXPECT_EQ(ReadFileBytes(second), Encode(kSprite));
}

// A frame never passes the size a reader takes: a file of many gibibytes recorded whole before its
// first write has more checksums than one frame may hold.
TEST_F(JournalTest, LongRunsOfChecksumsAreSplitIntoFramesAReaderTakes)
{
    FolderIdentity folder;
    ASSERT_TRUE(IdentifyFolder(Folder(), folder));
    const std::size_t sectors = (std::size_t{kMostPayload} / 4) + 1000;
    {
        RewriteRecord record;
        ASSERT_FALSE(record.Open(folder).Failed());
        const std::uint64_t id = record.Begin({.name = "huge.bmp", .length = std::int64_t(sectors) * 512,
                                               .exchange = {.tableStart = 54, .tableEnd = 1078, .key = 3,
                                                            .remapBegin = 1078, .remapEnd = 1078}});
        record.AddSectors(id, 0, std::vector<std::uint32_t>(sectors, 7));
        ASSERT_TRUE(record.Sync());
        // Left unclosed, as a kill would leave it.
        ForgetSyncedEnds();
        const FrameScan scan = ScanRecord();
        EXPECT_EQ(scan.wholeEnd, scan.end);
    }
    RewriteRecord reread;
    ASSERT_FALSE(reread.Open(folder).Failed());
    ASSERT_EQ(reread.Contents().unfinished.size(), 1u);
    EXPECT_EQ(reread.Contents().unfinished.begin()->second.sectors.Count(), std::int64_t(sectors));
    reread.Close();
}

// ---------------------------------------------------------------------------------------------
// An entry names one entry of its folder: a record that names anything else was not written by
// this tool as it stands, and is not followed out of the folder.

class EntryNameTest : public JournalTest, public ::testing::WithParamInterface<const char*>
{
};

TEST_P(EntryNameTest, OtherThanOneComponentMakesTheRecordDamaged)
{
    const std::string inner = m_folder / "inner";
    std::filesystem::create_directory(inner);
    const Bytes input = Encode(kSprite);
    const std::string outside = Write("outside.bmp", input);
    FolderIdentity folder;
    ASSERT_TRUE(IdentifyFolder(inner, folder));
    {
        RewriteRecord record;
        ASSERT_FALSE(record.Open(folder).Failed());
        record.Begin({.name = GetParam(), .length = std::int64_t(input.size()),
                      .exchange = {.tableStart = 54, .tableEnd = 1078, .key = 13, .remapBegin = 1078,
                                   .remapEnd = std::int64_t(input.size())}});
        ASSERT_TRUE(record.Sync());
    }

    Run().RecoverRewritesCutShort(inner);
    Run().EndRewrites();

    EXPECT_EQ(Reported(), std::vector{Outcome::RecordDamaged});
    EXPECT_EQ(ReadFileBytes(outside), input);
}

INSTANTIATE_TEST_SUITE_P(Names, EntryNameTest, ::testing::Values("../outside.bmp", "", ".", "..", "a/b.bmp"),
                         [](const auto& row) { return std::to_string(row.index); });

// ---------------------------------------------------------------------------------------------
// The trust boundary: the state folder and the record folder are the user's, written by nobody
// else and no links; a record or a lock that is no regular file of the user's is never read.

struct TrustCase
{
    const char* name;
    void (*arrange)(const JournalTest& test, const std::string& stateHome, const std::string& recordFolder);
    Outcome reported;  // Converted: nothing reported, and the file converted
    bool needsRoot = false;
};

void PrintTo(const TrustCase& c, std::ostream* out)
{
    *out << c.name;
}

class TrustTest : public JournalTest, public ::testing::WithParamInterface<TrustCase>
{
public:
    std::string Elsewhere() const
    {
        const std::string path = m_state / "elsewhere";
        std::filesystem::create_directories(path);
        chmod(path.c_str(), 0700);
        return path;
    }
    void MakeStateFolders(mode_t home, mode_t records) const
    {
        std::filesystem::create_directories(RecordFolder());
        chmod(StateHome().c_str(), home);
        chmod(RecordFolder().c_str(), records);
    }
    std::filesystem::path RunOnceForItsRecord() const
    {
        ConvertOneAndEnd();
        return Record();
    }
};

TEST_P(TrustTest, IsCheckedBeforeAnyFileIsTouched)
{
    const TrustCase& c = GetParam();
    if (c.needsRoot && geteuid() != 0) {
        GTEST_SKIP() << "needs root to make files of another user";
    }
    c.arrange(*this, StateHome(), RecordFolder());
    const Bytes input = Encode(kSprite);
    const std::string path = Write("picture.bmp", input);

    const FileResult result = Run().MoveTransparentToZero(path);

    if (c.reported == Outcome::Converted) {
        EXPECT_EQ(result.outcome, Outcome::Converted);
        EXPECT_TRUE(Run().Unconverted().empty());
    } else {
        EXPECT_EQ(result.outcome, Outcome::LeftWithItsFolder);
        EXPECT_EQ(ReadFileBytes(path), input);
        EXPECT_EQ(Reported(), std::vector{c.reported});
    }
}

const uid_t kAnotherUser = 65534;

INSTANTIATE_TEST_SUITE_P(
    Boundaries, TrustTest,
    ::testing::Values(
        TrustCase{"StateFolderIsALink",
                  [](const JournalTest& fixture, const std::string& home, const std::string&) {
                      std::filesystem::create_directory_symlink(static_cast<const TrustTest&>(fixture).Elsewhere(), home);
                  },
                  Outcome::StateFolderUntrusted},
        TrustCase{"RecordFolderIsALink",
                  [](const JournalTest& fixture, const std::string& home, const std::string& records) {
                      std::filesystem::create_directories(home);
                      std::filesystem::create_directory_symlink(static_cast<const TrustTest&>(fixture).Elsewhere(), records);
                  },
                  Outcome::StateFolderUntrusted},
        TrustCase{"StateFolderOthersMayWrite",
                  [](const JournalTest& fixture, const std::string&, const std::string&) {
                      static_cast<const TrustTest&>(fixture).MakeStateFolders(01777, 0700);
                  },
                  Outcome::StateFolderUntrusted},
        TrustCase{"RecordFolderItsGroupMayWrite",
                  [](const JournalTest& fixture, const std::string&, const std::string&) {
                      static_cast<const TrustTest&>(fixture).MakeStateFolders(0700, 0770);
                  },
                  Outcome::StateFolderUntrusted},
        TrustCase{"RecordIsAFifo",
                  [](const JournalTest& fixture, const std::string&, const std::string&) {
                      const std::filesystem::path record = static_cast<const TrustTest&>(fixture).RunOnceForItsRecord();
                      std::filesystem::remove(record);
                      mkfifo(record.c_str(), 0600);
                  },
                  Outcome::RecordUntrusted},
        TrustCase{"RecordIsAFolder",
                  [](const JournalTest& fixture, const std::string&, const std::string&) {
                      const std::filesystem::path record = static_cast<const TrustTest&>(fixture).RunOnceForItsRecord();
                      std::filesystem::remove(record);
                      std::filesystem::create_directory(record);
                  },
                  Outcome::RecordUntrusted},
        TrustCase{"LockIsALink",
                  [](const JournalTest& fixture, const std::string&, const std::string&) {
                      const auto& test = static_cast<const TrustTest&>(fixture);
                      std::filesystem::path lock = test.RunOnceForItsRecord();
                      lock.replace_extension(".lock");
                      std::filesystem::remove(lock);
                      const std::string target = test.Elsewhere() + "/target";
                      WriteFileBytes(target, {});
                      std::filesystem::create_symlink(target, lock);
                  },
                  Outcome::RecordUntrusted},
        TrustCase{"AnotherRecordIsAFifo",
                  [](const JournalTest&, const std::string&, const std::string& records) {
                      std::filesystem::create_directories(records);
                      mkfifo((records + "/planted.record").c_str(), 0600);
                  },
                  Outcome::Converted},
        TrustCase{"StateFolderOfAnotherUser",
                  [](const JournalTest&, const std::string&, const std::string& records) {
                      std::filesystem::create_directories(records);
                      chown(records.c_str(), kAnotherUser, kAnotherUser);
                  },
                  Outcome::StateFolderOfAnotherUser, true},
        TrustCase{"AnotherUsersHome",
                  [](const JournalTest&, const std::string& home, const std::string&) {
                      // As sudo -E leaves it: no state home of the user's own yet, only the home.
                      const std::string userHome = std::filesystem::path(home).parent_path() / "home";
                      std::filesystem::create_directories(userHome);
                      chown(userHome.c_str(), kAnotherUser, kAnotherUser);
                      unsetenv("XDG_STATE_HOME");
                      setenv("HOME", userHome.c_str(), 1);
                  },
                  Outcome::StateFolderOfAnotherUser, true}),
    [](const auto& row) { return std::string(row.param.name); });

// Root with another user's HOME makes nothing there: the user could no longer make their own.
TEST_F(JournalTest, NothingIsMadeInAnotherUsersHome)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to make files of another user";
    }
    const std::string home = m_state / "home";
    std::filesystem::create_directories(home);
    chown(home.c_str(), kAnotherUser, kAnotherUser);
    unsetenv("XDG_STATE_HOME");
    setenv("HOME", home.c_str(), 1);
    const std::string path = Write("picture.bmp", Encode(kSprite));

    Run().MoveTransparentToZero(path);
    Run().EndRewrites();

    EXPECT_FALSE(std::filesystem::exists(home + "/.local"));
    EXPECT_TRUE(StopsEveryFolder(Reported().at(0)));
}

}  // namespace
