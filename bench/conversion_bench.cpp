// Times the converter against what the disk and the 1 KiB chunk allow, page cache warm:
//   floor   - the same bytes read and written back unchanged in 64 KiB blocks;
//   ceiling - a bare loop of 1 KiB pread + pwrite with the same remap, on the large file.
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
constexpr int kSpriteCount = 3000;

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

std::int64_t TopLeftPosition(int width, int height)
{
    return 1078 + (std::int64_t{width} + 3) / 4 * 4 * (height - 1);
}

// A converted file has its key at 0 and would be left alone; a new key at the top-left pixel
// gives the next round the same work again.
void GiveANewKey(const std::string& path, std::int64_t topLeft)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    [[maybe_unused]] const ssize_t written = pwrite(fd, &kKey, 1, topLeft);
    close(fd);
}

void WriteFile(const fs::path& path, const Bytes& bytes)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
}

struct Fixture
{
    fs::path folder;
    fs::path sprites;
    std::string large;
    std::vector<std::string> spriteNames;
    std::vector<std::int64_t> spriteTopLefts;
    std::int64_t largeBytes = 0;
    std::int64_t spriteBytes = 0;
};

Fixture& TheFixture()
{
    static Fixture fixture = [] {
        Fixture f;
        std::string pattern = (fs::temp_directory_path() / "transparency-bench-XXXXXX").string();
        f.folder = mkdtemp(pattern.data());
        f.sprites = f.folder / "sprites";
        fs::create_directory(f.sprites);
        std::mt19937 random(42);
        f.large = (f.folder / "large.bmp").string();
        const Bytes large = MakeBitmap(kLargeSide, kLargeSide, random);
        WriteFile(f.large, large);
        f.largeBytes = static_cast<std::int64_t>(large.size());
        for (int i = 0; i < kSpriteCount; ++i) {
            const int side = i % 2 == 0 ? 32 : 64;
            const Bytes sprite = MakeBitmap(side, side, random);
            f.spriteNames.push_back("sprite" + std::to_string(i) + ".bmp");
            f.spriteTopLefts.push_back(TopLeftPosition(side, side));
            WriteFile(f.sprites / f.spriteNames.back(), sprite);
            f.spriteBytes += static_cast<std::int64_t>(sprite.size());
        }
        return f;
    }();
    return fixture;
}

void LargeConverter(benchmark::State& state)
{
    const Fixture& f = TheFixture();
    FolderConversion conversion;
    for (auto _ : state) {
        conversion.MoveTransparentToZero(f.large);
        state.PauseTiming();
        GiveANewKey(f.large, TopLeftPosition(kLargeSide, kLargeSide));
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * f.largeBytes);
}

void LargeFloor64KiB(benchmark::State& state)
{
    const Fixture& f = TheFixture();
    for (auto _ : state) {
        RewriteInBlocks(f.large, 64 * 1024, std::nullopt);
    }
    state.SetBytesProcessed(state.iterations() * f.largeBytes);
}

void LargeBare1KiBLoop(benchmark::State& state)
{
    const Fixture& f = TheFixture();
    for (auto _ : state) {
        RewriteInBlocks(f.large, 1024, 5);
    }
    state.SetBytesProcessed(state.iterations() * f.largeBytes);
}

void WalkSpriteFolder(benchmark::State& state)
{
    const Fixture& f = TheFixture();
    const fs::path previous = fs::current_path();
    fs::current_path(f.sprites);
    for (auto _ : state) {
        BitmapWalk walk;
        walk.BeginBitmapWalk();
        while (walk.ConvertNextBitmap() != 0) {
        }
        state.PauseTiming();
        for (std::size_t i = 0; i < f.spriteNames.size(); ++i) {
            GiveANewKey(f.spriteNames[i], f.spriteTopLefts[i]);
        }
        state.ResumeTiming();
    }
    fs::current_path(previous);
    state.SetItemsProcessed(state.iterations() * kSpriteCount);
    state.SetBytesProcessed(state.iterations() * f.spriteBytes);
}

void SpriteFolderWalk(benchmark::State& state)
{
    WalkSpriteFolder(state);
}

// Each safeguard of the rewrite, replaced by a stand-in that costs nothing, to tell its cost a file.
struct Safeguard
{
    const char* name;
    void (*remove)(FileCalls& calls);
};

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
                  calls.syncFileSystem = [](int) { return 0; };
                  calls.syncData = [](int) { return 0; };
              }},
};

void SpriteFolderWalkWithout(benchmark::State& state, const Safeguard& safeguard)
{
    const FileCalls real = g_fileCalls;
    safeguard.remove(g_fileCalls);
    WalkSpriteFolder(state);
    g_fileCalls = real;
}

void SpriteFolderFloor64KiB(benchmark::State& state)
{
    const Fixture& f = TheFixture();
    for (auto _ : state) {
        for (const std::string& name : f.spriteNames) {
            RewriteInBlocks((f.sprites / name).string(), 64 * 1024, std::nullopt);
        }
    }
    state.SetItemsProcessed(state.iterations() * kSpriteCount);
    state.SetBytesProcessed(state.iterations() * f.spriteBytes);
}

BENCHMARK(LargeConverter)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(LargeBare1KiBLoop)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(LargeFloor64KiB)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(SpriteFolderWalk)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(SpriteFolderFloor64KiB)->Unit(benchmark::kMillisecond)->MinTime(2);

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
                m_times[run.run_name.function_name] = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // What the safeguard adds to each file: the walk with it against the walk without it. Waiting
    // for the disk shows in the wall-clock time only.
    void PrintCostPerFile(const std::string& with, const std::string& without, const char* what)
    {
        if (m_times.contains(with) && m_times.contains(without)) {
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
