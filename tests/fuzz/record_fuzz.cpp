// libFuzzer target: each input is a record, with a byte of flags before it (see record_harness.h),
// put in place of the one a kill left for a small folder; the recovery, and an undo where the
// flags ask, must then change no file that no whole entry describes, and leave every file of the
// folder as the kill left it, as it was, or converted.
#include "fuzz/record_harness.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// The seed itself, whole and noted as synced, finishes every rewrite the kill cut short: a
// harness in which it did not would prove nothing.
void CheckTheSeedSettles(CutShortFolder& folder)
{
    const Verdict verdict = folder.Run({.record = folder.Seed()});
    bool settled = verdict.broken.empty();
    for (const auto& [name, state] : verdict.states) {
        settled = settled && (state == FileState::Converted || std::string(name) == "bystander.bmp");
    }
    if (!settled) {
        std::fprintf(stderr, "record fuzz: the seed record does not settle the folder: %s\n", verdict.broken.c_str());
        std::abort();
    }
}

// With TRANSPARENCY_RECORD_SEEDS set, the seed goes there under every flag, for a first corpus.
void WriteSeeds(const CutShortFolder& folder, const std::string& seeds)
{
    std::filesystem::create_directories(seeds);
    for (int choice = 0; choice < 8; ++choice) {
        const RecordInput input{.record = folder.Seed(),
                                .keepSyncedEnd = (choice & 1) != 0,
                                .reframe = (choice & 2) != 0,
                                .undo = (choice & 4) != 0};
        WriteFileBytes(seeds + "/seed-" + std::to_string(choice), ToFuzzBytes(input));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    CutShortFolder& folder = CutShortFolder::Shared();
    CheckTheSeedSettles(folder);
    if (const char* seeds = std::getenv("TRANSPARENCY_RECORD_SEEDS")) {
        WriteSeeds(folder, seeds);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    CutShortFolder& folder = CutShortFolder::Shared();
    const Verdict verdict = folder.Run(FromFuzzBytes({data, size}));
    if (!verdict.broken.empty()) {
        std::fprintf(stderr, "record fuzz: %s\nrecord fuzz: the files are left as they came out in %s\n",
                     verdict.broken.c_str(), folder.Scratch().c_str());
        std::abort();
    }
    return 0;
}
