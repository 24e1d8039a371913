// The record at work beyond one run: rewrites cut short by a kill and settled by the next look at
// the folder, the record read back whatever a power cut left of it, and conversions undone.
#include "bitmap/crc32c.h"
#include "bitmap/file_exchange.h"
#include "conversion/move_transparent_to_zero.h"
#include "journal/record.h"
#include "journal/rewrite_loop.h"
#include "support/file_call_hooks.h"
#include "support/run_at_first_use.h"
#include "support/temp_folder.h"
#include "support/test_bitmap.h"
#include "system/file_calls.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>

namespace {

// ---------------------------------------------------------------------------------------------
// What a sector holds, told from its bytes and the checksum of how it was.

const FileExchange kExchange{
    .tableStart = 54,
    .tableEnd = 1078,
    .key = 9,
    .entryZero = {1, 2, 3, 0},
    .entryKey = {7, 8, 9, 0},
    .remapBegin = 300,
    .remapEnd = 4096,
};

struct SectorCase
{
    const char* name;
    std::optional<std::int64_t> cut;  // bytes below it converted; none: something foreign
    SectorState state;
};

void PrintTo(const SectorCase& c, std::ostream* out)
{
    *out << c.name;
}

class SectorTest : public ::testing::TestWithParam<SectorCase>
{
};

TEST_P(SectorTest, IsToldFromItsBytesAlone)
{
    const SectorCase& c = GetParam();
    std::vector<std::uint8_t> before(512);
    for (std::size_t i = 0; i < before.size(); ++i) {
        before[i] = static_cast<std::uint8_t>(i % 13);  // 0 and 9 among them, in pixels and header alike
    }
    std::ranges::copy(kExchange.entryZero, before.begin() + 54);
    std::ranges::copy(kExchange.entryKey, before.begin() + 54 + 4 * 9);
    std::vector<std::uint8_t> now = before;
    if (c.cut) {
        ExchangeAt(std::span(now).first(std::size_t(*c.cut)), 0, kExchange, Direction::Forward);
    } else {
        now[400] = 200;  // a pixel that held neither 0 nor the key before or after
    }

    const SectorCheck check = ClassifySector(now, 0, kExchange, Crc32c(before));

    EXPECT_EQ(check.state, c.state);
    if (c.state == SectorState::Between) {
        // Any cut among bytes the exchange leaves alone is the same cut: brought back below it,
        // the sector is as it was.
        EXPECT_LE(check.cut, *c.cut);
        ExchangeAt(std::span(now).first(std::size_t(check.cut)), 0, kExchange, Direction::Back);
        EXPECT_EQ(now, before);
    }
}

INSTANTIATE_TEST_SUITE_P(
    States, SectorTest,
    ::testing::Values(SectorCase{"AsItWas", 0, SectorState::Before},
                      SectorCase{"Converted", 512, SectorState::After},
                      SectorCase{"CutAfterThePaletteEntries", 100, SectorState::Between},
                      SectorCase{"CutAmongThePixels", 301, SectorState::Between},
                      SectorCase{"WrittenByAnotherProgram", std::nullopt, SectorState::Neither}),
    [](const auto& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------------------------
// A folder of bitmaps with its own place for records.

class RecordedFolderTest : public ::testing::Test
{
protected:
    RunAtFirstUse Run;  // the conversions the test's calls go to

    void SetUp() override
    {
        setenv("XDG_STATE_HOME", m_state.Path().c_str(), 1);
        Run.Forget();
        // A big file here is recorded window by window, as only a very big one is in use, so that
        // its windows need no file of hundreds of MiB; a test of one recorded whole says so.
        Run.RecordWholeUpTo(kRecordWindow);
    }
    void TearDown() override { g_fileCalls = g_realFileCalls; }

    std::string Write(const std::string& name, const Bytes& bytes) const
    {
        const std::string path = m_folder / name;
        WriteFileBytes(path, bytes);
        return path;
    }

    std::vector<std::filesystem::path> RecordFiles() const
    {
        std::vector<std::filesystem::path> records;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(m_state.Path())) {
            if (entry.path().extension() == ".record") {
                records.push_back(entry.path());
            }
        }
        return records;
    }

    // Forgets how far the records were synced, as a power cut may leave their locks: a record's
    // cut or damaged tail can then be told only from what follows it.
    void ForgetSyncedEnds() const
    {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(m_state.Path())) {
            if (entry.path().extension() == ".lock") {
                std::filesystem::resize_file(entry.path(), 0);
            }
        }
    }

    TempFolder m_state;
    TempFolder m_folder;
};

bool Opens(RewriteRecord& record, const FolderIdentity& folder)
{
    return !record.Open(folder).Failed();
}

// ---------------------------------------------------------------------------------------------
// A rewrite cut short, as by SIGKILL: a child process converts and ends at a chosen write; the
// next look at the folder finishes what it began.

// The write the child dies at: the nth that starts at or after `from`, whole or half done.
struct Cut
{
    off_t from = 0;
    bool halfWritten = false;
};

Cut s_cut;
bool s_cutArmed = false;

ssize_t WriteUntilTheCut(int fd, const void* bytes, size_t size, off_t at)
{
    if (s_cutArmed && at >= s_cut.from) {
        if (s_cut.halfWritten) {
            [[maybe_unused]] const ssize_t half = pwrite(fd, bytes, size / 2, at);
        }
        _exit(9);
    }
    return pwrite(fd, bytes, size, at);
}

struct CutCase
{
    const char* name;
    TestBitmap bitmap;
    Cut cut;
    std::int64_t recordedWholeUpTo = kRecordWindow;
};

void PrintTo(const CutCase& c, std::ostream* out)
{
    *out << c.name;
}

class CutShortTest : public RecordedFolderTest, public ::testing::WithParamInterface<CutCase>
{
protected:
    // Converts the file in a child that dies at the cut; true if it died there.
    bool ConvertUntilTheCut(const std::string& path, const Cut& cut)
    {
        const pid_t child = fork();
        if (child == 0) {
            s_cut = cut;
            s_cutArmed = true;
            g_fileCalls.writeAt = WriteUntilTheCut;
            Run().MoveTransparentToZero(path);
            _exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 9;
    }

    // A folder of its own, sprites, with a picture whose conversion was cut short, and the name
    // it may be moved to.
    struct CutShortFolder
    {
        std::string here;
        std::string moved;
        std::string path;
        Bytes input;
        Bytes cutShort;
    };
    CutShortFolder CutShortInAFolderOfItsOwn();
};

TEST_P(CutShortTest, NextLookAtTheFolderFinishesTheConversion)
{
    const CutCase& c = GetParam();
    Run.RecordWholeUpTo(c.recordedWholeUpTo);
    const Bytes input = Encode(c.bitmap);
    const std::string path = Write("picture.bmp", input);
    ASSERT_TRUE(ConvertUntilTheCut(path, c.cut)) << "the child was not cut short";
    const Bytes cutShort = ReadFileBytes(path);

    Run().RecoverRewritesCutShort(m_folder.Path());
    Run().EndRewrites();

    const Bytes converted = ConvertedRows(c.bitmap, input);
    const Bytes settled = ReadFileBytes(path);
    const auto differ = std::ranges::mismatch(settled, converted);
    EXPECT_TRUE(settled == converted) << "first difference at " << (differ.in1 - settled.begin()) << " of "
                                      << settled.size() << "; cut short there: "
                                      << int(cutShort[std::size_t(differ.in1 - settled.begin())]);
    EXPECT_TRUE(Run().Unconverted().empty());
    if (c.cut.from > off_t(c.bitmap.TableStart())) {
        EXPECT_NE(cutShort, input) << "the cut came before any write";
    }
    // Once settled, only the finished conversion stays on record, for an undo.
    EXPECT_EQ(Run().UndoConversions(m_folder.Path()).undone, 1);
    EXPECT_EQ(ReadFileBytes(path), input);
}

const TestBitmap kSprite{.width = 100, .height = 25, .topLeft = 13};
// Two windows of the record: its second half is recorded only once the first is written, unless
// it is recorded whole.
const TestBitmap kBig{.width = 8192, .height = 4200, .topLeft = 77};

CutShortTest::CutShortFolder CutShortTest::CutShortInAFolderOfItsOwn()
{
    CutShortFolder folder{.here = m_folder / "sprites", .moved = m_folder / "moved"};
    std::filesystem::create_directory(folder.here);
    folder.input = Encode(kSprite);
    folder.path = Write("sprites/picture.bmp", folder.input);
    EXPECT_TRUE(ConvertUntilTheCut(folder.path, {.from = 2102}));
    folder.cutShort = ReadFileBytes(folder.path);
    return folder;
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, CutShortTest,
    ::testing::Values(CutCase{"SpriteBeforeItsFirstWrite", kSprite, {.from = 0}},
                      CutCase{"SpriteAfterItsFirstPiece", kSprite, {.from = 2102}},
                      CutCase{"SpriteInsideAPiece", kSprite, {.from = 2102, .halfWritten = true}},
                      CutCase{"BigFileInItsFirstWindow", kBig, {.from = 1078 + 1024 * 1000, .halfWritten = true}},
                      CutCase{"BigFileInItsSecondWindow", kBig, {.from = 1078 + (32 << 20) + 1024 * 7}},
                      CutCase{"BigFileRecordedWholeInItsSecondHalf", kBig,
                              {.from = 1078 + (32 << 20) + 1024 * 7, .halfWritten = true}, kMostRecordedWhole}),
    [](const auto& row) { return std::string(row.param.name); });

// Killed after its last write and before its sync, the run leaves the file converted in the page
// cache alone: its entry may go only once the next run has brought those bytes to disk.
bool s_fileSynced = false;
bool s_recordWrittenFirst = false;

int DieAtTheSync(int)
{
    _exit(9);
}

int NoteFileSync(int fd)
{
    s_fileSynced = true;
    return fdatasync(fd);
}

ssize_t NoteRecordWrite(int fd, const void* bytes, size_t size, off_t at)
{
    s_recordWrittenFirst = s_recordWrittenFirst || !s_fileSynced;
    return pwrite(fd, bytes, size, at);
}

TEST_F(CutShortTest, AFileFoundConvertedIsOnDiskBeforeItsEntryGoes)
{
    const Bytes input = Encode(kSprite);
    const std::string path = Write("picture.bmp", input);
    const pid_t child = fork();
    if (child == 0) {
        g_fileCalls.syncData = DieAtTheSync;
        g_fileCalls.syncFileSystem = DieAtTheSync;
        Run().MoveTransparentToZero(path);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << "the child was not cut short";
    ASSERT_EQ(ReadFileBytes(path), ConvertedRows(kSprite, input));

    Run().EndRewrites();  // the record of an earlier test's folder is written as it is let go
    s_fileSynced = false;
    s_recordWrittenFirst = false;
    g_fileCalls.syncData = NoteFileSync;
    g_fileCalls.writeRecord = NoteRecordWrite;
    Run().RecoverRewritesCutShort(m_folder.Path());
    Run().EndRewrites();

    EXPECT_TRUE(s_fileSynced);
    EXPECT_FALSE(s_recordWrittenFirst) << "the record was written before the file was synced";
    EXPECT_TRUE(Run().Unconverted().empty());
    EXPECT_EQ(Run().UndoConversions(m_folder.Path()).undone, 1);
}

int RefuseLease(int, int type)
{
    errno = EINVAL;
    return type == F_UNLCK ? 0 : -1;
}

// Where no lease can be had when the next run finishes a big file, the rest is recorded whole
// before its first write, and each chunk is checked against it, from the first sector not on record.
TEST_F(CutShortTest, BigFileIsFinishedWhereNoLeaseGuardsIt)
{
    const Bytes input = Encode(kBig);
    const std::string path = Write("picture.bmp", input);
    ASSERT_TRUE(ConvertUntilTheCut(path, {.from = 1078 + 1024 * 1000, .halfWritten = true}));

    g_fileCalls.setLease = RefuseLease;
    Run().RecoverRewritesCutShort(m_folder.Path());
    Run().EndRewrites();

    EXPECT_TRUE(ReadFileBytes(path) == ConvertedRows(kBig, input));
    EXPECT_TRUE(Run().Unconverted().empty());
    g_fileCalls.setLease = g_realFileCalls.setLease;
    EXPECT_EQ(Run().UndoConversions(m_folder.Path()).undone, 1);
    EXPECT_TRUE(ReadFileBytes(path) == input);
}

TEST_F(CutShortTest, FileWrittenByAnotherProgramSinceTheCutIsLeftAndNamed)
{
    const Bytes input = Encode(kSprite);
    const std::string path = Write("picture.bmp", input);
    ASSERT_TRUE(ConvertUntilTheCut(path, {.from = 2102}));
    Bytes edited = ReadFileBytes(path);
    edited[1500] = 200;  // converted by the cut-short run, then written over
    WriteFileBytes(path, edited);

    Run().RecoverRewritesCutShort(m_folder.Path());
    Run().EndRewrites();

    EXPECT_EQ(ReadFileBytes(path), edited);
    ASSERT_EQ(Run().Unconverted().size(), 1u);
    EXPECT_EQ(Run().Unconverted()[0].name, path);
    EXPECT_EQ(Run().Unconverted()[0].result.outcome, Outcome::ChangedAfterCut);
    EXPECT_TRUE(RecordFiles().empty()) << "told once, the entry is dropped";
}

TEST_F(CutShortTest, FileGoneSinceTheCutIsForgotten)
{
    const std::string path = Write("picture.bmp", Encode(kSprite));
    ASSERT_TRUE(ConvertUntilTheCut(path, {.from = 2102}));
    std::filesystem::remove(path);

    Run().RecoverRewritesCutShort(m_folder.Path());
    Run().EndRewrites();

    EXPECT_TRUE(Run().Unconverted().empty());
    EXPECT_TRUE(RecordFiles().empty());
}

// A record belongs to its folder by the folder's inode and birth, and by its path: moved away, the
// folder is refused while its rewrite cut short waits; put back, it is finished.
TEST_F(CutShortTest, AFolderMovedSinceTheCutIsRefusedUntilItIsBack)
{
    const auto [here, moved, path, input, cutShort] = CutShortInAFolderOfItsOwn();
    std::filesystem::rename(here, moved);

    Run().RecoverRewritesCutShort(moved);
    Run().EndRewrites();

    ASSERT_EQ(Run().Unconverted().size(), 1u);
    EXPECT_EQ(Run().Unconverted()[0].result.outcome, Outcome::RecordOfAnotherPath);
    EXPECT_EQ(Run().Unconverted()[0].result.detail, here);
    EXPECT_EQ(ReadFileBytes(moved + "/picture.bmp"), cutShort);

    Run.Forget();
    std::filesystem::rename(moved, here);
    Run().RecoverRewritesCutShort(here);
    Run().EndRewrites();
    EXPECT_TRUE(Run().Unconverted().empty());
    EXPECT_EQ(ReadFileBytes(path), ConvertedRows(kSprite, input));
}

// The folder's path pointed at another folder once its record was matched: the rewrite is finished
// in the folder matched, and the other is not looked into.
TEST_F(CutShortTest, AFolderSwappedUnderItsPathIsFinishedWhereItWent)
{
    const CutShortFolder folder = CutShortInAFolderOfItsOwn();
    {
        const HookedFileCalls hooked;
        g_fileCallHooks.lockFile = [&folder](int fd, int operation) {
            std::filesystem::rename(folder.here, folder.moved);
            std::filesystem::create_directory(folder.here);
            WriteFileBytes(folder.path, folder.cutShort);
            return g_realFileCalls.lockFile(fd, operation);
        };
        Run().RecoverRewritesCutShort(folder.here);
    }
    Run().EndRewrites();

    EXPECT_EQ(ReadFileBytes(folder.moved + "/picture.bmp"), ConvertedRows(kSprite, folder.input));
    EXPECT_EQ(ReadFileBytes(folder.path), folder.cutShort);
}

// Deleted and copied back from a backup, a folder and its files may get their old inode numbers:
// their births tell them from the ones on record, which stays for its own folder.
TEST_F(CutShortTest, AFolderCopiedBackInPlaceIsNotTheOneOnRecord)
{
    const std::string here = m_folder / "sprites";
    std::filesystem::create_directory(here);
    const Bytes input = Encode(kSprite);
    const std::string path = Write("sprites/picture.bmp", input);
    ASSERT_TRUE(ConvertUntilTheCut(path, {.from = 2102}));
    const std::vector records = RecordFiles();
    ASSERT_EQ(records.size(), 1u);
    const Bytes record = ReadFileBytes(records[0]);
    std::filesystem::remove_all(here);
    std::filesystem::create_directory(here);
    Write("sprites/picture.bmp", input);

    Run().RecoverRewritesCutShort(here);
    Run().EndRewrites();

    EXPECT_TRUE(Run().Unconverted().empty());
    EXPECT_EQ(ReadFileBytes(path), input) << "an entry of the folder deleted was applied to its copy";
    EXPECT_EQ(ReadFileBytes(records[0]), record);
}

// ---------------------------------------------------------------------------------------------
// The record as a power cut may leave it, where its lock no longer tells how far it was synced:
// cut at any byte, it is read up to the last whole entry.

TEST_F(RecordedFolderTest, RecordCutAtAnyByteIsReadUpToItsLastWholeEntry)
{
    // As a run leaves it: the first file begun, recorded and finished, the second begun and recorded.
    const Bytes input = Encode(kSprite);
    Run().MoveTransparentToZero(Write("first.bmp", input));
    Run().MoveTransparentToZero(Write("second.bmp", input));
    ASSERT_EQ(RecordFiles().size(), 1u);
    const std::filesystem::path record = RecordFiles().front();
    const Bytes whole = ReadFileBytes(record);
    Run().EndRewrites();

    FolderIdentity folder;
    ASSERT_TRUE(IdentifyFolder(m_folder.Path(), folder));
    std::size_t lastFinished = 0;
    std::size_t lastUnfinished = 0;
    for (std::size_t length = 0; length <= whole.size(); ++length) {
        WriteFileBytes(record, Bytes(whole.begin(), whole.begin() + std::ptrdiff_t(length)));
        ForgetSyncedEnds();
        RewriteRecord reread;
        ASSERT_TRUE(Opens(reread, folder)) << "cut at " << length;
        const RecordContents& contents = reread.Contents();
        EXPECT_GE(contents.finished.size(), lastFinished) << "an entry read at a shorter cut was lost at " << length;
        lastFinished = contents.finished.size();
        lastUnfinished = contents.unfinished.size();
        for (const auto& [id, unfinished] : contents.unfinished) {
            EXPECT_TRUE(unfinished.rewrite.name == "first.bmp" || unfinished.rewrite.name == "second.bmp");
        }
        reread.Close();
    }
    EXPECT_EQ(lastFinished, 1u);
    EXPECT_EQ(lastUnfinished, 1u);
}

TEST_F(RecordedFolderTest, AFlippedByteInTheLastEntryEndsTheRecordThere)
{
    const Bytes input = Encode(kSprite);
    Run().MoveTransparentToZero(Write("first.bmp", input));
    Run().EndRewrites();
    const std::filesystem::path record = RecordFiles().front();
    Bytes bytes = ReadFileBytes(record);
    bytes[bytes.size() - 3] ^= 0x10;  // inside the last entry
    WriteFileBytes(record, bytes);
    ForgetSyncedEnds();

    FolderIdentity folder;
    ASSERT_TRUE(IdentifyFolder(m_folder.Path(), folder));
    RewriteRecord reread;
    ASSERT_TRUE(Opens(reread, folder));
    EXPECT_TRUE(reread.Contents().finished.empty());
}

// A disk plugged in again may get another file-system id: the record is found again by the
// folder's path, inode and birth, merged into the folder's record of now, and its old file goes.
TEST_F(RecordedFolderTest, RecordOfAnEarlierMountIsFoundByItsPath)
{
    const Bytes input = Encode(kSprite);
    const std::string path = Write("picture.bmp", input);
    FolderIdentity now;
    ASSERT_TRUE(IdentifyFolder(m_folder.Path(), now));
    FolderIdentity earlier = now;
    earlier.fileSystem ^= 0x5A5A;
    {
        Run().MoveTransparentToZero(path);
        Run().EndRewrites();
        const std::filesystem::path record = RecordFiles().front();
        // The same record, as the earlier mount named it and said whose it was.
        RewriteRecord reread;
        ASSERT_TRUE(Opens(reread, now));
        const FinishedConversion conversion = reread.Contents().finished.begin()->second;
        reread.Close();
        std::filesystem::remove(record);
        RewriteRecord old;
        ASSERT_TRUE(Opens(old, earlier));
        old.Keep(conversion);
        old.Close();
    }
    ASSERT_EQ(RecordFiles().size(), 1u);
    const std::filesystem::path oldRecord = RecordFiles().front();

    EXPECT_EQ(Run().UndoConversions(m_folder.Path()).undone, 1);

    EXPECT_EQ(ReadFileBytes(path), input);
    EXPECT_FALSE(std::filesystem::exists(oldRecord));
}

// Finished conversions whose files changed since are forgotten at the next look: nothing can undo them.
TEST_F(RecordedFolderTest, ConversionsNoLongerMatchingAFileAreDropped)
{
    const std::string kept = Write("kept.bmp", Encode(kSprite));
    const std::string edited = Write("edited.bmp", Encode(kSprite));
    Run().MoveTransparentToZero(kept);
    Run().MoveTransparentToZero(edited);
    Run().EndRewrites();
    Bytes bytes = ReadFileBytes(edited);
    bytes[2000] ^= 1;
    WriteFileBytes(edited, bytes);

    Run().RecoverRewritesCutShort(m_folder.Path());
    Run().EndRewrites();

    FolderIdentity folder;
    ASSERT_TRUE(IdentifyFolder(m_folder.Path(), folder));
    RewriteRecord reread;
    ASSERT_TRUE(Opens(reread, folder));
    ASSERT_EQ(reread.Contents().finished.size(), 1u);
    EXPECT_TRUE(reread.Contents().finished.contains("kept.bmp"));
}

TEST_F(RecordedFolderTest, ASecondProcessOnTheSameFolderIsRefused)
{
    FolderIdentity folder;
    ASSERT_TRUE(IdentifyFolder(m_folder.Path(), folder));
    RewriteRecord mine;
    ASSERT_TRUE(Opens(mine, folder));
    const pid_t child = fork();
    if (child == 0) {
        RewriteRecord theirs;
        const Checked opened = theirs.Open(folder);
        _exit(opened.Failed() && opened.Why().outcome == Outcome::NoRecord && opened.Why().error == EBUSY ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(RecordedFolderTest, NoPlaceForTheRecordLeavesEveryFileUntouched)
{
    const std::string notAFolder = m_state / "file";
    WriteFileBytes(notAFolder, {});
    setenv("XDG_STATE_HOME", (notAFolder + "/state").c_str(), 1);
    const Bytes input = Encode(kSprite);
    const std::string path = Write("picture.bmp", input);

    EXPECT_EQ(Run().MoveTransparentToZero(path).outcome, Outcome::NoRecord);
    EXPECT_EQ(ReadFileBytes(path), input);
    ASSERT_EQ(Run().Unconverted().size(), 1u);
    EXPECT_EQ(Run().Unconverted()[0].result.outcome, Outcome::NoRecord);
}

int FailSync(int)
{
    errno = ENOSPC;
    return -1;
}

TEST_F(RecordedFolderTest, ARecordThatCannotBeSyncedLeavesTheFileUntouched)
{
    const Bytes input = Encode(kSprite);
    const std::string path = Write("picture.bmp", input);
    g_fileCalls.syncRecord = FailSync;

    EXPECT_EQ(Run().MoveTransparentToZero(path).outcome, Outcome::NoRecord);
    EXPECT_EQ(ReadFileBytes(path), input);
}

// A sync that fails may have cost the pages it could not write, and the kernel says so once: a
// sync made again succeeds over their loss. The record goes on in a file written anew, whole for
// the next file and for the next run.
TEST_F(RecordedFolderTest, ARecordWhoseSyncFailedOnceIsNotTrustedAgain)
{
    const Bytes input = Encode(kSprite);
    const std::string first = Write("a.bmp", input);
    const std::string second = Write("b.bmp", input);
    // Killed before the record is written anew at its end, the run leaves the file it went on with.
    const pid_t child = fork();
    if (child == 0) {
        const HookedFileCalls hooked;
        bool failed = false;
        g_fileCallHooks.syncRecord = [&failed](int fd) {
            if (failed) {
                return g_realFileCalls.syncRecord(fd);
            }
            failed = true;
            struct stat status{};
            fstat(fd, &status);
            const Bytes lost(std::size_t(status.st_size), 0);
            const bool dropped = pwrite(fd, lost.data(), lost.size(), 0) == ssize_t(lost.size());
            errno = EIO;
            return dropped ? -1 : 0;
        };
        const bool refused = Run().MoveTransparentToZero(first).outcome == Outcome::NoRecord;
        const bool converted = Run().MoveTransparentToZero(second).outcome == Outcome::Converted;
        _exit(refused && converted ? 9 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << "the sync did not fail, or the next file did not go on";
    EXPECT_EQ(ReadFileBytes(first), input);

    Run().RecoverRewritesCutShort(m_folder.Path());
    Run().MoveTransparentToZero(first);
    Run().EndRewrites();
    EXPECT_TRUE(Run().Unconverted().empty()) << DescribeOutcome(Run().Unconverted().front().result);
    EXPECT_EQ(ReadFileBytes(first), ConvertedRows(kSprite, input));
    EXPECT_EQ(ReadFileBytes(second), ConvertedRows(kSprite, input));
    EXPECT_EQ(Run().UndoConversions(m_folder.Path()).undone, 2);
}

// ---------------------------------------------------------------------------------------------
// A big file's checksums are not held in memory once written: they are read back from the record
// when a rewrite is finished or put back. Where they no longer check out by then, nothing of the
// file is written; it stays on record, named, for a run that can read its record.

bool IsRecordFile(int fd)
{
    std::array<char, 4096> path{};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = readlink(link.c_str(), path.data(), path.size() - 1);
    return length > 0 && std::string(path.data(), std::size_t(length)).ends_with(".record");
}

// The first long stretch of the record read a second time comes back with a byte changed, and
// does each time after; the others come back as they are.
struct ReadBackDamage
{
    std::set<std::pair<int, off_t>> read;
    std::optional<std::pair<int, off_t>> damaged;
};

void DamageWhatIsReadBack(ReadBackDamage& damage)
{
    g_fileCallHooks.readAt = [&damage](int fd, void* bytes, size_t size, off_t at) -> ssize_t {
        const ssize_t got = g_realFileCalls.readAt(fd, bytes, size, at);
        const std::pair place{fd, at};
        // A read that starts with a frame's magic reads ahead from its header; the checksums
        // themselves come in a read of their own.
        const bool header = got >= 4 && std::memcmp(bytes, "TREC", 4) == 0;
        if (got > 4096 && !header && IsRecordFile(fd) && !damage.read.insert(place).second) {
            if (damage.damaged.value_or(place) == place) {
                damage.damaged = place;
                static_cast<std::uint8_t*>(bytes)[got / 2] ^= 0x40;
            }
        }
        return got;
    };
}

class ReadBackTest : public CutShortTest
{
};

TEST_F(ReadBackTest, ThatNoLongerChecksOutLeavesACutShortFileAsItIs)
{
    const Bytes input = Encode(kBig);
    const std::string path = Write("picture.bmp", input);
    ASSERT_TRUE(ConvertUntilTheCut(path, {.from = 1078 + (32 << 20) + 1024 * 7}));
    const Bytes cutShort = ReadFileBytes(path);
    {
        const HookedFileCalls hooked;
        ReadBackDamage damage;
        DamageWhatIsReadBack(damage);
        Run().RecoverRewritesCutShort(m_folder.Path());
        Run().EndRewrites();
    }
    EXPECT_TRUE(ReadFileBytes(path) == cutShort);
    ASSERT_EQ(Run().Unconverted().size(), 1u);
    EXPECT_EQ(Run().Unconverted()[0].result.outcome, Outcome::NotFinished);
    Run.Forget();

    Run().RecoverRewritesCutShort(m_folder.Path());
    Run().EndRewrites();
    EXPECT_TRUE(ReadFileBytes(path) == ConvertedRows(kBig, input));
    EXPECT_TRUE(Run().Unconverted().empty());
}

TEST_F(ReadBackTest, ThatNoLongerChecksOutLeavesAFailedFileToPutBackLater)
{
    const Bytes input = Encode(kBig);
    const std::string path = Write("picture.bmp", input);
    {
        const HookedFileCalls hooked;
        ReadBackDamage damage;
        DamageWhatIsReadBack(damage);
        // The second window's first write fails: the first window is to go back.
        g_fileCallHooks.writeAt = [](int fd, const void* bytes, size_t size, off_t at) -> ssize_t {
            if (at >= 1078 + (32 << 20)) {
                errno = EIO;
                return -1;
            }
            return g_realFileCalls.writeAt(fd, bytes, size, at);
        };
        EXPECT_EQ(Run().MoveTransparentToZero(path).outcome, Outcome::NotPutBack);
        Run().EndRewrites();
    }
    const Bytes left = ReadFileBytes(path);
    EXPECT_FALSE(left == input) << "nothing was written before the failure";
    Run.Forget();

    Run().RecoverRewritesCutShort(m_folder.Path());
    Run().EndRewrites();
    EXPECT_TRUE(ReadFileBytes(path) == input);
    EXPECT_TRUE(Run().Unconverted().empty());
}

// ---------------------------------------------------------------------------------------------
// Undo: a conversion on record is exchanged back while the file is as it left it.

struct UndoCase
{
    const char* name;
    TestBitmap bitmap;
    std::int64_t recordedWholeUpTo = kRecordWindow;
};

void PrintTo(const UndoCase& c, std::ostream* out)
{
    *out << c.name;
}

class UndoTest : public RecordedFolderTest, public ::testing::WithParamInterface<UndoCase>
{
};

TEST_P(UndoTest, GivesBackTheOriginalByteForByte)
{
    Run.RecordWholeUpTo(GetParam().recordedWholeUpTo);
    const Bytes input = Encode(GetParam().bitmap);
    const std::string path = Write("picture.bmp", input);
    Run().MoveTransparentToZero(path);
    Run().EndRewrites();
    ASSERT_NE(ReadFileBytes(path), input);

    const UndoCount count = Run().UndoConversions(m_folder.Path());

    EXPECT_EQ(count.onRecord, 1);
    EXPECT_EQ(count.undone, 1);
    EXPECT_EQ(ReadFileBytes(path), input);
    EXPECT_TRUE(Run().Unconverted().empty());
    EXPECT_TRUE(RecordFiles().empty()) << "an undone conversion leaves nothing on record";
}

const Bytes kProfile{0, 5, 7, 5, 0, 0, 9, 5};

INSTANTIATE_TEST_SUITE_P(
    Bitmaps, UndoTest,
    ::testing::Values(UndoCase{"Sprite", kSprite}, UndoCase{"BigFileOfTwoWindows", kBig},
                      UndoCase{"BigFileRecordedWhole", kBig, kMostRecordedWhole},
                      UndoCase{"TopDown", {.width = 6, .height = -3, .topLeft = 7}},
                      UndoCase{"ShortColourTable", {.width = 16, .height = 16, .colours = 16, .topLeft = 3}},
                      UndoCase{"InfoHeader124WithProfile",
                               {.infoSize = 124, .width = 7, .height = 4, .topLeft = 5, .trailer = kProfile}}),
    [](const auto& row) { return std::string(row.param.name); });

// An undo the disk refused is put back to the conversion, under a new time; where the disk refused
// part of that too, the next look puts the rest back. Either way the conversion can still be undone.
class RefusedUndoTest : public RecordedFolderTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P(RefusedUndoTest, CanBeMadeAgain)
{
    const bool putBackRefusedInPart = GetParam();
    const Bytes input = Encode(kSprite);
    const std::string path = Write("picture.bmp", input);
    Run().MoveTransparentToZero(path);
    Run().EndRewrites();
    {
        const HookedFileCalls hooked;
        // The undo's write at 2102 fails once; from then on, where asked, so does every write that
        // touches the sector at 1024, however many sectors beside it the write holds.
        bool refused = false;
        g_fileCallHooks.writeAt = [&](int fd, const void* bytes, size_t size, off_t at) -> ssize_t {
            const bool refusedSector = putBackRefusedInPart && refused && at < 1024 + 512 && at + off_t(size) > 1024;
            if ((at >= 2102 && !refused) || refusedSector) {
                refused = true;
                errno = EIO;
                return -1;
            }
            return g_realFileCalls.writeAt(fd, bytes, size, at);
        };
        EXPECT_EQ(Run().UndoConversions(m_folder.Path()).undone, 0);
    }
    ASSERT_EQ(Run().Unconverted().size(), 1u);
    EXPECT_EQ(Run().Unconverted()[0].result.outcome, putBackRefusedInPart ? Outcome::NotPutBack : Outcome::WriteFailed);
    Run.Forget();

    const UndoCount again = Run().UndoConversions(m_folder.Path());

    EXPECT_EQ(again.undone, 1);
    EXPECT_EQ(ReadFileBytes(path), input);
    EXPECT_TRUE(Run().Unconverted().empty());
}

INSTANTIATE_TEST_SUITE_P(PutBack, RefusedUndoTest, ::testing::Bool(),
                         [](const auto& row) { return row.param ? "RefusedInPart" : "Whole"; });

TEST_F(RecordedFolderTest, ConvertingAgainKeepsTheEarlierConversionOnRecord)
{
    const Bytes input = Encode(kSprite);
    const std::string path = Write("picture.bmp", input);
    Run().MoveTransparentToZero(path);
    Run().EndRewrites();
    EXPECT_EQ(Run().MoveTransparentToZero(path).outcome, Outcome::AlreadyAtZero);
    Run().EndRewrites();

    EXPECT_EQ(Run().UndoConversions(m_folder.Path()).undone, 1);
    EXPECT_EQ(ReadFileBytes(path), input);
}

TEST_F(RecordedFolderTest, KeyAlreadyAtZeroHasNothingOnRecord)
{
    const Bytes input = Encode(TestBitmap{.topLeft = 0});
    const std::string path = Write("picture.bmp", input);
    Run().MoveTransparentToZero(path);
    Run().EndRewrites();

    EXPECT_EQ(Run().UndoConversions(m_folder.Path()).onRecord, 0);
    EXPECT_EQ(ReadFileBytes(path), input);
}

// A file changed since its conversion is another picture now: it is left and named.
struct ChangeCase
{
    const char* name;
    void (*change)(const std::string& path);
    Outcome outcome;
};

void PrintTo(const ChangeCase& c, std::ostream* out)
{
    *out << c.name;
}

class ChangedSinceTest : public RecordedFolderTest, public ::testing::WithParamInterface<ChangeCase>
{
};

TEST_P(ChangedSinceTest, IsLeftAsItIsAndNamed)
{
    const ChangeCase& c = GetParam();
    const std::string path = Write("picture.bmp", Encode(kSprite));
    Run().MoveTransparentToZero(path);
    Run().EndRewrites();
    c.change(path);
    const std::optional<Bytes> changed =
        std::filesystem::exists(path) ? std::optional(ReadFileBytes(path)) : std::nullopt;

    const UndoCount count = Run().UndoConversions(m_folder.Path());

    EXPECT_EQ(count.undone, 0);
    ASSERT_EQ(Run().Unconverted().size(), 1u);
    EXPECT_EQ(Run().Unconverted()[0].name, path);
    EXPECT_EQ(Run().Unconverted()[0].result.outcome, c.outcome);
    if (changed) {
        EXPECT_EQ(ReadFileBytes(path), *changed);
    }
}

// The converted bytes and time in a file of its own, as cp -p puts a copy in its place.
TEST_F(RecordedFolderTest, AFileReplacedByACopyOfItIsRefusedAndForgotten)
{
    const Bytes input = Encode(kSprite);
    const std::string path = Write("picture.bmp", input);
    Run().MoveTransparentToZero(path);
    Run().EndRewrites();
    const Bytes converted = ReadFileBytes(path);
    const std::string copy = m_folder / "copy";
    std::filesystem::copy_file(path, copy);
    struct stat status{};
    stat(path.c_str(), &status);
    const std::array<timespec, 2> times{status.st_atim, status.st_mtim};
    utimensat(AT_FDCWD, copy.c_str(), times.data(), 0);
    std::filesystem::rename(copy, path);

    EXPECT_EQ(Run().UndoConversions(m_folder.Path()).undone, 0);
    ASSERT_EQ(Run().Unconverted().size(), 1u);
    EXPECT_EQ(Run().Unconverted()[0].result.outcome, Outcome::ChangedSince);
    EXPECT_EQ(ReadFileBytes(path), converted);

    Run.Forget();
    EXPECT_EQ(Run().UndoConversions(m_folder.Path()).onRecord, 0) << "told once, the entry is dropped";
    EXPECT_TRUE(Run().Unconverted().empty());
}

void EditAPixel(const std::string& path)
{
    Bytes bytes = ReadFileBytes(path);
    bytes[2000] ^= 0x40;
    WriteFileBytes(path, bytes);
}

// Another picture under the converted one's modification time, as a copy kept with cp -p would be.
void EditAPixelKeepingItsTime(const std::string& path)
{
    struct stat status{};
    stat(path.c_str(), &status);
    EditAPixel(path);
    const std::array<timespec, 2> times{status.st_atim, status.st_mtim};
    utimensat(AT_FDCWD, path.c_str(), times.data(), 0);
}

// The same bytes under a time of its own: a copy back from a backup, say, is not what was converted.
void Touch(const std::string& path)
{
    const std::array<timespec, 2> times{timespec{1000000000, 0}, timespec{1000000000, 0}};
    utimensat(AT_FDCWD, path.c_str(), times.data(), 0);
}

void Rename(const std::string& path)
{
    std::filesystem::rename(path, path + ".renamed.bmp");
}

void CutToPart(const std::string& path)
{
    std::filesystem::resize_file(path, 1500);
}

INSTANTIATE_TEST_SUITE_P(Changes, ChangedSinceTest,
                         ::testing::Values(ChangeCase{"PixelEdited", EditAPixel, Outcome::ChangedSince},
                                           ChangeCase{"PixelEditedTimeKept", EditAPixelKeepingItsTime,
                                                      Outcome::ChangedSince},
                                           ChangeCase{"Touched", Touch, Outcome::ChangedSince},
                                           ChangeCase{"CutShort", CutToPart, Outcome::ChangedSince},
                                           ChangeCase{"Renamed", Rename, Outcome::Gone}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
