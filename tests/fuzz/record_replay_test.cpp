// The record fuzz target's harness, fed a fixed set of records made from the one a kill left: cut
// at every frame boundary and at a spread of bytes, a byte flipped across each frame with and
// without its checksum made anew, frames dropped, doubled and swapped, and entries made to name
// other files. CI runs this; the libFuzzer build goes further from the same seed.
#include "fuzz/record_harness.h"
#include "journal/frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <numeric>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct Mutation
{
    std::string name;
    RecordInput input;
};

using Mutations = std::vector<Mutation>;

// Each record with the lock's note of the synced end kept, with it gone, and kept with an undo
// after the recovery.
void AddEachWay(Mutations& out, const std::string& name, const Bytes& record, bool reframe = false)
{
    out.push_back({name + ", noted", {.record = record, .keepSyncedEnd = true, .reframe = reframe}});
    out.push_back({name + ", not noted", {.record = record, .keepSyncedEnd = false, .reframe = reframe}});
    out.push_back({name + ", noted, undone", {.record = record, .keepSyncedEnd = true, .reframe = reframe, .undo = true}});
}

Bytes FirstBytes(const Bytes& record, std::size_t length)
{
    return Bytes(record.begin(), record.begin() + std::ptrdiff_t(length));
}

// The frames of the record in the order given, any of them left out or given twice.
Bytes InOrder(const Bytes& record, const std::vector<FramePiece>& frames, const std::vector<std::size_t>& order)
{
    Bytes out;
    for (const std::size_t index : order) {
        const FramePiece& frame = frames[index];
        out.insert(out.end(), record.begin() + std::ptrdiff_t(frame.at), record.begin() + std::ptrdiff_t(frame.at + frame.size));
    }
    return out;
}

// Every byte of an entry's frame; of a long run of checksums, the header, the fields before the
// checksums and a spread of these.
std::vector<std::size_t> FlipOffsets(const FramePiece& frame, std::size_t from)
{
    constexpr std::size_t kWholeUpTo = 128;
    constexpr std::size_t kFields = kFrameHeaderSize + 21;
    std::vector<std::size_t> offsets;
    for (std::size_t at = from; at < frame.size; at += frame.size <= kWholeUpTo || at < kFields ? 1 : 53) {
        offsets.push_back(at);
    }
    return offsets;
}

Bytes Flipped(Bytes record, std::size_t at)
{
    record[at] ^= static_cast<std::uint8_t>(1u << (at % 8));
    return record;
}

Mutations CutAtEachFrameBoundary(const CutShortFolder& folder)
{
    const Bytes& seed = folder.Seed();
    Mutations out;
    for (const FramePiece& frame : CutIntoFrames(seed)) {
        AddEachWay(out, "cut before the frame at " + std::to_string(frame.at), FirstBytes(seed, frame.at));
    }
    AddEachWay(out, "whole", seed);
    return out;
}

Mutations CutAtASpreadOfBytes(const CutShortFolder& folder)
{
    const Bytes& seed = folder.Seed();
    std::vector<std::size_t> lengths;
    for (std::size_t length = 1; length < seed.size(); length += 29) {
        lengths.push_back(length);
    }
    for (const FramePiece& frame : CutIntoFrames(seed)) {
        lengths.push_back(frame.at + 1);
        lengths.push_back(frame.at + frame.size - 1);
    }
    Mutations out;
    for (const std::size_t length : lengths) {
        AddEachWay(out, "cut at " + std::to_string(length), FirstBytes(seed, length));
    }
    return out;
}

Mutations FlippedInEachFrame(const CutShortFolder& folder)
{
    const Bytes& seed = folder.Seed();
    Mutations out;
    for (const FramePiece& frame : CutIntoFrames(seed)) {
        for (const std::size_t offset : FlipOffsets(frame, 0)) {
            AddEachWay(out, "byte " + std::to_string(frame.at + offset) + " flipped", Flipped(seed, frame.at + offset));
        }
    }
    return out;
}

// The length of the header (framed anew, it cuts the frames otherwise) and every byte of the
// payload it looks at, checked out as whole frames: what the entries say is all the record has.
Mutations FlippedAndChecksummedInEachFrame(const CutShortFolder& folder)
{
    const Bytes& seed = folder.Seed();
    Mutations out;
    for (const FramePiece& frame : CutIntoFrames(seed)) {
        for (const std::size_t offset : FlipOffsets(frame, 4)) {
            if (offset < 8 || offset >= kFrameHeaderSize) {
                AddEachWay(out, "byte " + std::to_string(frame.at + offset) + " flipped, framed anew",
                           Flipped(seed, frame.at + offset), true);
            }
        }
    }
    return out;
}

Mutations FramesDroppedDoubledAndSwapped(const CutShortFolder& folder)
{
    const Bytes& seed = folder.Seed();
    const std::vector<FramePiece> frames = CutIntoFrames(seed);
    std::vector<std::size_t> order(frames.size());
    std::iota(order.begin(), order.end(), 0);
    Mutations out;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        std::vector<std::size_t> dropped = order;
        dropped.erase(dropped.begin() + std::ptrdiff_t(i));
        AddEachWay(out, "frame " + std::to_string(i) + " dropped", InOrder(seed, frames, dropped));
        std::vector<std::size_t> doubled = order;
        doubled.insert(doubled.begin() + std::ptrdiff_t(i), i);
        AddEachWay(out, "frame " + std::to_string(i) + " doubled", InOrder(seed, frames, doubled));
        if (i + 1 < frames.size()) {
            std::vector<std::size_t> swapped = order;
            std::swap(swapped[i], swapped[i + 1]);
            AddEachWay(out, "frames " + std::to_string(i) + " and " + std::to_string(i + 1) + " swapped",
                       InOrder(seed, frames, swapped));
        }
    }
    return out;
}

// An entry made to name another file by the name alone, or with one of its inode and birth: the
// other is all that tells it is not the file recorded. A name that leads out of the folder, with
// all of that file's identity, has only the rule that a name is one component to stop it.
Mutations EntriesNamingOtherFiles(const CutShortFolder& folder)
{
    struct Retarget
    {
        const char* file;
        std::string name;
        const char* inodeOf;
        const char* birthOf;
    };
    const Retarget retargets[] = {
        {"first.bmp", "bystander.bmp", "first.bmp", "first.bmp"},
        {"first.bmp", "bystander.bmp", "first.bmp", "bystander.bmp"},
        {"first.bmp", "bystander.bmp", "bystander.bmp", "first.bmp"},
        {"first.bmp", kOutsideFile, kOutsideFile, kOutsideFile},
        {"first.bmp", "..", "first.bmp", "first.bmp"},
        {"first.bmp", "", "first.bmp", "first.bmp"},
        {"first.bmp", "first.bmp/", "first.bmp", "first.bmp"},
        {"first.bmp", std::string("first.bmp\0", 10), "first.bmp", "first.bmp"},
        {"large.bmp", "second.bmp", "large.bmp", "large.bmp"},
        {"second.bmp", "bystander.bmp", "bystander.bmp", "bystander.bmp"},
        {"done.bmp", "bystander.bmp", "done.bmp", "bystander.bmp"},
        {"done.bmp", "bystander.bmp", "bystander.bmp", "done.bmp"},
    };
    Mutations out;
    for (const Retarget& r : retargets) {
        AddEachWay(out,
                   std::string(r.file) + " named '" + r.name + "' with the inode of " + r.inodeOf + " and the birth of "
                       + r.birthOf,
                   folder.Retargeted(r.file, r.name, r.inodeOf, r.birthOf));
    }
    return out;
}

struct Family
{
    const char* name;
    Mutations (*make)(const CutShortFolder& folder);
};

void PrintTo(const Family& family, std::ostream* out)
{
    *out << family.name;
}

class RecordReplayTest : public ::testing::TestWithParam<Family>
{
};

// What each record of the family broke, as the member given of the verdict tells it.
std::vector<std::string> BrokenBy(const Mutations& mutations, std::string Verdict::*what)
{
    CutShortFolder& folder = CutShortFolder::Shared();
    std::vector<std::string> broken;
    for (const Mutation& mutation : mutations) {
        const Verdict verdict = folder.Run(mutation.input);
        if (!(verdict.*what).empty()) {
            broken.push_back(mutation.name + ": " + verdict.*what);
        }
    }
    return broken;
}

std::string FirstOf(const std::vector<std::string>& broken)
{
    std::string shown;
    for (std::size_t i = 0; i < std::min<std::size_t>(broken.size(), 12); ++i) {
        shown += "\n  " + broken[i];
    }
    return shown;
}

TEST_P(RecordReplayTest, NoFileChangesUnlessAWholeEntryDescribesIt)
{
    const Mutations mutations = GetParam().make(CutShortFolder::Shared());

    const std::vector<std::string> broken = BrokenBy(mutations, &Verdict::broken);

    EXPECT_TRUE(broken.empty()) << broken.size() << " of " << mutations.size() << " records broke it:" << FirstOf(broken);
}

INSTANTIATE_TEST_SUITE_P(Records, RecordReplayTest,
                         ::testing::Values(Family{"CutAtEachFrameBoundary", CutAtEachFrameBoundary},
                                           Family{"CutAtASpreadOfBytes", CutAtASpreadOfBytes},
                                           Family{"FlippedInEachFrame", FlippedInEachFrame},
                                           Family{"FlippedAndChecksummedInEachFrame", FlippedAndChecksummedInEachFrame},
                                           Family{"FramesDroppedDoubledAndSwapped", FramesDroppedDoubledAndSwapped},
                                           Family{"EntriesNamingOtherFiles", EntriesNamingOtherFiles}),
                         [](const auto& row) { return std::string(row.param.name); });

// A length this close to the largest number must not overflow the count of the file's sectors,
// which only the sanitizers would show.
TEST(RecordReplayLimitTest, ALengthNearTheLargestNumberIsReadWithoutOverflow)
{
    CutShortFolder& folder = CutShortFolder::Shared();
    const Bytes record = folder.WithLengthOnRecord("second.bmp", std::numeric_limits<std::int64_t>::max());

    const Verdict verdict = folder.Run({.record = record, .keepSyncedEnd = false});

    EXPECT_EQ(verdict.broken, "");
}

// Without this, a harness whose recovery never ran would pass every row above.
TEST(RecordReplaySeedTest, FinishesEveryRewriteAndAnUndoTurnsEveryConversionBack)
{
    CutShortFolder& folder = CutShortFolder::Shared();

    const Verdict settled = folder.Run({.record = folder.Seed()});
    const Verdict undone = folder.Run({.record = folder.Seed(), .undo = true});

    EXPECT_EQ(settled.broken, "");
    EXPECT_EQ(settled.states, (std::map<std::string, FileState>{{"bystander.bmp", FileState::AsItWas},
                                                                {"done.bmp", FileState::Converted},
                                                                {"first.bmp", FileState::Converted},
                                                                {"large.bmp", FileState::Converted},
                                                                {"second.bmp", FileState::Converted}}));
    EXPECT_EQ(undone.broken, "");
    for (const auto& [name, state] : undone.states) {
        EXPECT_EQ(state, FileState::AsItWas) << name;
    }
}

}  // namespace
