// libFuzzer target: each input becomes a file that the converter rewrites, and the result must
// keep the invariants that hold for every file, whatever its bytes.
#include "bitmap/little_endian.h"
#include "conversion/move_transparent_to_zero.h"

#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

void Check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

// Made with mkstemp, so no other file (another run's, or one planted under a guessable name) is
// ever the one rewritten.
const std::string& FuzzFile()
{
    static const std::string path = [] {
        const std::filesystem::path shm("/dev/shm");
        const auto folder = std::filesystem::is_directory(shm) ? shm : std::filesystem::temp_directory_path();
        std::string name = (folder / "transparency-fuzz-XXXXXX.bmp").string();
        const int fd = mkstemps(name.data(), 4);
        if (fd < 0) {
            std::perror("transparency-fuzz: mkstemps");
            std::abort();
        }
        close(fd);
        return name;
    }();
    static const bool removedAtExit = std::atexit([] { std::remove(path.c_str()); }) == 0;
    (void)removedAtExit;
    return path;
}

void WriteAll(const Bytes& bytes)
{
    std::ofstream(FuzzFile(), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes ReadAll()
{
    std::ifstream in(FuzzFile(), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::uint32_t Le32(const Bytes& b, std::size_t at)
{
    return ReadLe32(b, at);
}

bool PassesHeaderTests(const Bytes& b)
{
    return b.size() >= 54 && b[0] == 'B' && b[1] == 'M' && Le32(b, 30) == 0 && (b[28] | b[29] << 8) == 8;
}

// Where the top-left pixel is: the first byte of the last stored row, or of the first when the
// rows run top-down. Negative when the header gives no such place, or promises rows the file
// does not hold.
std::int64_t KeyPosition(const Bytes& b)
{
    const std::int64_t width = static_cast<std::int32_t>(Le32(b, 18));
    const std::int64_t height = static_cast<std::int32_t>(Le32(b, 22));
    if (width < 1 || height == 0) {
        return -1;
    }
    const std::int64_t stride = (width + 3) / 4 * 4;
    const std::int64_t rows = height > 0 ? height : -height;
    if (Le32(b, 10) + stride * rows > std::int64_t(b.size())) {
        return -1;
    }
    return Le32(b, 10) + (height > 0 ? stride * (height - 1) : 0);
}

// The whole conversion, as a model: entries 0 and key trade places, and every byte from the offset
// to the end of the file (after a 40-byte header) or of the rows (after a newer one) that holds 0
// or key takes the other. A converted file must be this, every required change made.
Bytes ModelConversion(const Bytes& in)
{
    Bytes out = in;
    const std::uint8_t key = in[std::size_t(KeyPosition(in))];
    const std::size_t tableStart = 14 + Le32(in, 14);
    for (std::size_t i = 0; i < 4; ++i) {
        std::swap(out[tableStart + i], out[tableStart + 4 * std::size_t{key} + i]);
    }
    const std::int64_t width = static_cast<std::int32_t>(Le32(in, 18));
    const std::int64_t height = static_cast<std::int32_t>(Le32(in, 22));
    const std::int64_t rowsEnd = Le32(in, 10) + (width + 3) / 4 * 4 * (height > 0 ? height : -height);
    const std::size_t end = Le32(in, 14) == 40 ? in.size() : std::size_t(rowsEnd);
    for (std::size_t i = Le32(in, 10); i < end; ++i) {
        out[i] = in[i] == 0 ? key : in[i] == key ? 0 : in[i];
    }
    return out;
}

// Every changed byte is in palette entry 0 or key, which traded places, or is a pixel byte at or
// past the offset that held 0 or key and now holds the other.
void CheckOnlyEntriesAndPixelsChanged(const Bytes& in, const Bytes& out)
{
    const std::int64_t keyAt = KeyPosition(in);
    Check(keyAt >= 0 && keyAt < std::int64_t(in.size()), "a file without its key pixel or rows was changed");
    const std::uint8_t key = in[std::size_t(keyAt)];
    Check(key != 0, "a file whose key is 0 was changed");
    const std::size_t tableStart = 14 + Le32(in, 14);
    const std::size_t keyEntry = tableStart + 4 * std::size_t{key};
    const std::size_t offset = Le32(in, 10);
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == out[i]) {
            continue;
        }
        if (i >= tableStart && i < tableStart + 4) {
            Check(out[i] == in[keyEntry + i - tableStart], "entry 0 did not receive the key's colour");
        } else if (i >= keyEntry && i < keyEntry + 4) {
            Check(out[i] == in[tableStart + i - keyEntry], "the key's entry did not receive colour 0");
        } else {
            Check(i >= offset, "a byte before the pixels changed outside entries 0 and key");
            Check((in[i] == 0 && out[i] == key) || (in[i] == key && out[i] == 0), "a pixel changed other than 0 <-> key");
        }
    }
}

}  // namespace

// The records of the rewrites go beside the scratch file, not into the home folder.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const std::string folder = std::filesystem::path(FuzzFile()).replace_extension(".state").string();
    std::filesystem::create_directories(folder);
    setenv("XDG_STATE_HOME", folder.c_str(), 1);
    std::atexit([] { std::filesystem::remove_all(std::filesystem::path(FuzzFile()).replace_extension(".state")); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const Bytes input(data, data + size);
    WriteAll(input);
    FolderConversion conversion;
    conversion.MoveTransparentToZero(FuzzFile());
    const Bytes output = ReadAll();

    Check(output.size() == input.size(), "the length changed");
    if (!PassesHeaderTests(input)) {
        Check(output == input, "a file failing the header tests was changed");
    } else if (output != input) {
        CheckOnlyEntriesAndPixelsChanged(input, output);
        Check(output == ModelConversion(input), "a converted file lacks some of the conversion's changes");
    }

    conversion.MoveTransparentToZero(FuzzFile());
    conversion.EndRewrites();
    Check(ReadAll() == output, "converting the output again changed it");
    return 0;
}
