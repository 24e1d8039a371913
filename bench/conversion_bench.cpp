// Times the converter against what the disk and the 1 KiB chunk allow, page cache warm:
//   floor   - the same bytes read and written back unchanged in 64 KiB blocks;
//   ceiling - a bare loop of 1 KiB pread + pwrite with the same remap, on the large file;
//   durable - that loop over a whole folder, then one syncfs: the least that brings a conversion
//             to disk, for folders of mid-size and of big images.
// The ratios are printed after the table.
#include "batch/bitmap_walk.h"
#include "conversion/move_transparent_to_zero.h"
#include "rewrite_in_blocks.h"
#include "support/test_bitmap.h"
#include "system/file_calls.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int kLargeSide = 8192;  // 8192 x 8192 pixels: 64 MiB of rows
constexpr int kLargeCount = 8;
constexpr int kMidSide = 512;
constexpr int kMidCount = 200;
constexpr int kSpriteCount = 3000;

// Must differ from 0, since a bitmap whose key is already 0 is left alone and would give the
// converter nothing to do.
constexpr std::uint8_t kKey = 5;

// A bitmap of few colours in random places, as sprites are, with its top-left pixel at kKey.
Bytes MakeBitmap(int width, int height, std::mt19937& random)
{
    TestBitmap bitmap{.width = width, .height = height, .topLeft = kKey};
    Bytes pixels = PixelsWithTopLeft(bitmap);
    for (std::uint8_t& pixel : pixels) {
        pixel = static_cast<std::uint8_t>(random() % 16);
    }
    bitmap.pixels = pixels;
    return Encode(bitmap);
}

// BMP rows are stored bottom-up and padded to a multiple of four bytes, so the top-left pixel
// begins the last stored row. For a 32 x 32 sprite the row is (32 + 3) / 4 * 4 = 32 bytes and the
// position 1078 + 32 * 31 = 2070.
std::int64_t TopLeftPosition(int width, int height)
{
    return 1078 + (std::int64_t{width} + 3) / 4 * 4 * (height - 1);
}

// A converted file has its key at 0 and would be left alone; a new key at the top-left pixel
// gives the next round the same work again.
void GiveANewKey(const std::string& path, std::int64_t topLeft)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    // One byte is overwritten in place without O_TRUNC, so the file keeps its size and its other
    // pixels stay as converted.
    [[maybe_unused]] const ssize_t written = pwrite(fd, &kKey, 1, topLeft);
    close(fd);
}

void WriteFile(const fs::path& path, const Bytes& bytes)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
}

// A folder of bitmaps, each with its top-left pixel's place, so that every round finds it to convert.
struct BitmapFolder
{
    fs::path path;
    std::vector<std::string> names;
    std::vector<std::int64_t> topLefts;
    std::int64_t bytes = 0;

    // Two bitmaps of each size, taken in turn, as in compare.sh.
    void Fill(const fs::path& at, const std::string& stem, int count, std::array<int, 2> sides, std::mt19937& random)
    {
        path = at;
        fs::create_directory(path);
        const std::array kinds{MakeBitmap(sides[0], sides[0], random), MakeBitmap(sides[1], sides[1], random)};
        for (int i = 0; i < count; ++i) {
            const auto kind = std::size_t(i % 2);
            names.push_back(stem + std::to_string(i) + ".bmp");
            topLefts.push_back(TopLeftPosition(sides[kind], sides[kind]));
            WriteFile(path / names.back(), kinds[kind]);
            bytes += static_cast<std::int64_t>(kinds[kind].size());
        }
    }

    void GiveNewKeys() const
    {
        for (std::size_t i = 0; i < names.size(); ++i) {
            GiveANewKey((path / names[i]).string(), topLefts[i]);
        }
    }
};

struct Fixture
{
    fs::path folder;
    BitmapFolder sprites;
    BitmapFolder mid;
    BitmapFolder large;  // its first file is the large file timed alone
};

Fixture& TheFixture()
{
    static Fixture fixture = [] {
        Fixture f;
        std::string pattern = (fs::temp_directory_path() / "transparency-bench-XXXXXX").string();
        f.folder = mkdtemp(pattern.data());
        std::mt19937 random(42);
        f.large.Fill(f.folder / "large", "large", kLargeCount, {kLargeSide, kLargeSide}, random);
        f.mid.Fill(f.folder / "mid", "image", kMidCount, {kMidSide, kMidSide}, random);
        f.sprites.Fill(f.folder / "sprites", "sprite", kSpriteCount, {32, 64}, random);
        return f;
    }();
    return fixture;
}

std::string LargeFile()
{
    return (TheFixture().large.path / TheFixture().large.names.front()).string();
}

void LargeConverter(benchmark::State& state)
{
    const BitmapFolder& large = TheFixture().large;
    large.GiveNewKeys();
    FolderConversion conversion;
    for (auto _ : state) {
        conversion.MoveTransparentToZero(LargeFile());
        state.PauseTiming();
        GiveANewKey(LargeFile(), large.topLefts.front());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * (large.bytes / kLargeCount));
}

void LargeFloor64KiB(benchmark::State& state)
{
    for (auto _ : state) {
        RewriteInBlocks(LargeFile(), 64 * 1024, std::nullopt);
    }
    state.SetBytesProcessed(state.iterations() * (TheFixture().large.bytes / kLargeCount));
}

void LargeBare1KiBLoop(benchmark::State& state)
{
    for (auto _ : state) {
        RewriteInBlocks(LargeFile(), 1024, 5);
    }
    state.SetBytesProcessed(state.iterations() * (TheFixture().large.bytes / kLargeCount));
}

void WalkFolder(benchmark::State& state, const BitmapFolder& folder)
{
    const fs::path previous = fs::current_path();
    fs::current_path(folder.path);
    folder.GiveNewKeys();  // a loop timed before may have taken the keys to 0
    for (auto _ : state) {
        BitmapWalk walk;
        walk.BeginBitmapWalk();
        while (walk.ConvertNextBitmap() != 0) {
        }
        state.PauseTiming();
        folder.GiveNewKeys();
        state.ResumeTiming();
    }
    fs::current_path(previous);
    state.SetItemsProcessed(state.iterations() * std::int64_t(folder.names.size()));
    state.SetBytesProcessed(state.iterations() * folder.bytes);
}

// The bare 1 KiB loop over every file of the folder, then one syncfs.
void DurableLoop(benchmark::State& state, const BitmapFolder& folder)
{
    const int opened = open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (auto _ : state) {
        for (const std::string& name : folder.names) {
            RewriteInBlocks((folder.path / name).string(), 1024, 5);
        }
        if (syncfs(opened) != 0) {
            state.SkipWithError("syncfs failed");
        }
    }
    close(opened);
    state.SetItemsProcessed(state.iterations() * std::int64_t(folder.names.size()));
    state.SetBytesProcessed(state.iterations() * folder.bytes);
}

void SpriteFolderWalk(benchmark::State& state)
{
    WalkFolder(state, TheFixture().sprites);
}

void MidFolderWalk(benchmark::State& state)
{
    WalkFolder(state, TheFixture().mid);
}

void MidFolderDurableLoop(benchmark::State& state)
{
    DurableLoop(state, TheFixture().mid);
}

void LargeFolderWalk(benchmark::State& state)
{
    WalkFolder(state, TheFixture().large);
}

void LargeFolderDurableLoop(benchmark::State& state)
{
    DurableLoop(state, TheFixture().large);
}

// Each safeguard of the rewrite, replaced by a stand-in that costs nothing, to tell its cost a file.
struct Safeguard
{
    const char* name;
    // Overwrites its own entries of the table it is given and leaves the others real, so one
    // safeguard is measured at a time.
    void (*remove)(FileCalls& calls);
};

// Sync has to stay the last entry: main takes kSafeguards.back() as the walk without sync.
const std::array kSafeguards{
    Safeguard{"type check by name",
              [](FileCalls& calls) {
                  calls.statPath = [](const char*, struct stat* status) {
                      *status = {};
                      status->st_mode = S_IFREG;
                      return 0;
                  };
              }},
    Safeguard{"write lease", [](FileCalls& calls) { calls.setLease = [](int, int) { return 0; }; }},
    Safeguard{"free-space check",
              [](FileCalls& calls) {
                  calls.statFileSystem = [](int, struct statfs* status) {
                      *status = {};
                      status->f_type = 0xEF53;  // ext4: overwritten in place, synced whole
                      return 0;
                  };
              }},
    Safeguard{"sync",
              [](FileCalls& calls) {
                  // Both ways to sync are replaced, the file system's and the data's, so whichever
                  // the converter picks costs nothing.
                  calls.syncFileSystem = [](int) { return 0; };
                  calls.syncData = [](int) { return 0; };
              }},
};

void SpriteFolderWalkWithout(benchmark::State& state, const Safeguard& safeguard)
{
    const FileCalls real = g_fileCalls;
    safeguard.remove(g_fileCalls);
    WalkFolder(state, TheFixture().sprites);
    g_fileCalls = real;
}

void SpriteFolderFloor64KiB(benchmark::State& state)
{
    const BitmapFolder& sprites = TheFixture().sprites;
    for (auto _ : state) {
        for (const std::string& name : sprites.names) {
            RewriteInBlocks((sprites.path / name).string(), 64 * 1024, std::nullopt);
        }
    }
    state.SetItemsProcessed(state.iterations() * kSpriteCount);
    state.SetBytesProcessed(state.iterations() * sprites.bytes);
}

BENCHMARK(LargeConverter)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(LargeBare1KiBLoop)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(LargeFloor64KiB)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(SpriteFolderWalk)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(SpriteFolderFloor64KiB)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(MidFolderWalk)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(MidFolderDurableLoop)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(LargeFolderWalk)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(LargeFolderDurableLoop)->Unit(benchmark::kMillisecond)->MinTime(2);

// Registration and the lookups after the run both build the name here; if the two differed, the
// reporter would find no time and print no line.
std::string WithoutName(const Safeguard& safeguard)
{
    return std::string("SpriteFolderWalkWithout/") + safeguard.name;
}

// Keeps each benchmark's times per iteration, the median where runs were repeated, so that the
// ratios and costs can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration || run.aggregate_name == "median") {
                // function_name lacks suffixes such as the minimum time, so it can be looked up as
                // registered. With repetitions each run overwrites the one before, and the median,
                // reported after them, is what stays.
                m_times[run.run_name.function_name] = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // What the safeguard adds to each file: the walk with it against the walk without it. Waiting
    // for the disk shows in the wall-clock time only.
    void PrintCostPerFile(const std::string& with, const std::string& without, const char* what)
    {
        // A benchmark left out by a filter has no time, and then the line is skipped. Checking
        // first also keeps operator[] from adding an entry of zeros.
        if (m_times.contains(with) && m_times.contains(without)) {
            // The times cover the whole folder and must be in milliseconds, as registered: a
            // difference of 30 ms is 30 * 1000 / 3000 = 10 us a sprite.
            const auto perFile = [](double milliseconds) { return milliseconds * 1000 / kSpriteCount; };
            std::printf("%-44s %5.1f us CPU, %5.1f us wall a sprite\n", what,
                        perFile(m_times[with].cpu - m_times[without].cpu),
                        perFile(m_times[with].real - m_times[without].real));
        }
    }

    void PrintRatio(const char* what, const std::string& numerator, const std::string& denominator, const char* note)
    {
        if (m_times.contains(numerator) && m_times.contains(denominator)) {
            const double ratio = m_times[numerator].real / m_times[denominator].real;
            std::printf("%-44s %5.2fx  (%s)\n", what, ratio, note);
        }
    }

private:
    struct Times
    {
        double real;
        double cpu;
    };
    std::map<std::string, Times> m_times;
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    for (const Safeguard& safeguard : kSafeguards) {
        benchmark::RegisterBenchmark(WithoutName(safeguard).c_str(), SpriteFolderWalkWithout, safeguard)
            ->Unit(benchmark::kMillisecond)
            ->MinTime(2);
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n");
    reporter.PrintRatio("large file: converter / bare 1 KiB loop", "LargeConverter", "LargeBare1KiBLoop",
                        "target <= 1.2x");
    reporter.PrintRatio("large file: converter / 64 KiB floor", "LargeConverter", "LargeFloor64KiB",
                        "what the 1 KiB chunk costs");
    reporter.PrintRatio("mid-size folder: walk / loop and one syncfs", "MidFolderWalk", "MidFolderDurableLoop",
                        "target <= 2x");
    reporter.PrintRatio("folder of big images: walk / loop and one syncfs", "LargeFolderWalk",
                        "LargeFolderDurableLoop", "target <= 1.15x");
    reporter.PrintRatio("sprite folder: converter / 64 KiB floor", "SpriteFolderWalk", "SpriteFolderFloor64KiB",
                        "the floor leaves its data in the page cache");
    reporter.PrintRatio("sprite folder: converter without sync / floor", WithoutName(kSafeguards.back()),
                        "SpriteFolderFloor64KiB", "the safeguards' and the chunks' own cost");
    for (const Safeguard& safeguard : kSafeguards) {
        reporter.PrintCostPerFile("SpriteFolderWalk", WithoutName(safeguard),
                                  safeguard.name);
    }
    fs::remove_all(TheFixture().folder);
    benchmark::Shutdown();
    return 0;
}
