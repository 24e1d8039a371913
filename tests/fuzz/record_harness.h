#pragma once

#include "support/temp_folder.h"
#include "system/file_descriptor.h"

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

// A small folder whose record holds rewrites a kill cut short, made once per process, and the
// recovery (and an undo) run on it under whatever record an input gives. Whatever the record says,
// a file that no whole entry names by its name, inode and birth comes out as the kill left it,
// the folder keeps its names and nothing beside it changes. A file whose entries say only what is
// true of it (its exchange, the checksums its sectors had) comes out byte for byte as the kill left
// it, as it was, or converted; where they say otherwise, the record is all that tells what the
// file held, and the recovery rightly does as it says. The libFuzzer target and the replay that CI
// runs both feed it.

// One frame of a record as its header's length cuts it out of the bytes, whole or not.
struct FramePiece
{
    std::size_t at = 0;
    std::size_t size = 0;  // the header and as much of the payload as the bytes hold
    bool whole = false;    // the magic and the checksum check out over the payload it claims
};

std::vector<FramePiece> CutIntoFrames(std::span<const std::uint8_t> record);
Bytes PayloadOf(std::span<const std::uint8_t> record, const FramePiece& piece);
// Every frame given its magic, the length it holds and its checksum anew.
Bytes Reframed(std::span<const std::uint8_t> record);

// A record to try. Its identities (the folder's path, file system, inode and birth, each file's
// inode and birth, a conversion's time) are those the seed names, which stand for the ones of
// the process at hand: an input found in one process means the same in the next.
struct RecordInput
{
    Bytes record;
    bool keepSyncedEnd = true;  // false: the lock no longer notes how far the record was synced
    bool reframe = false;
    bool undo = false;  // the conversions on record are undone after the recovery
};

// A fuzz input is a byte of flags and the record.
RecordInput FromFuzzBytes(std::span<const std::uint8_t> bytes);
Bytes ToFuzzBytes(const RecordInput& input);

enum class FileState {
    CutShort,
    AsItWas,
    Converted,
    Other,
};

// What the whole frames before the first broken one say of a file, by entries that name it with
// its inode and a birth that is its own or none: the exchanges of the rewrites they begin of it,
// the checksums of its sectors before the rewrite that they give those after their Begin, and the
// finished conversions they keep of it. No other file is theirs to change.
struct Claims
{
    bool named = false;
    std::vector<Bytes> exchanges;
    std::vector<Bytes> finished;
    std::map<std::int64_t, std::uint32_t> checksums;  // by sector
    bool inconsistent = false;  // two checksums for one sector, or sectors that no file has

    // Says what the truth does not: the record is then the only witness of what the file held,
    // and the recovery rightly does as it says.
    bool Alter(const Claims& truth) const;
};

Claims ClaimsAbout(std::span<const std::uint8_t> record, const std::string& name, std::uint64_t inode,
                   std::uint64_t birth);

struct Verdict
{
    std::string broken;  // what did not hold; empty where everything did
    std::map<std::string, FileState> states;  // each file of the folder, by name
};

// The files the folder holds. first.bmp went all the way before the kill, large.bmp was cut inside
// a sector, second.bmp was not yet written, done.bmp was converted by a run before and is on record
// as finished, and bystander.bmp, a copy of first.bmp as it was, is named by no entry.
inline constexpr const char* kFolderFiles[] = {"done.bmp", "first.bmp", "large.bmp", "second.bmp", "bystander.bmp"};
// Beside the folder, a copy of first.bmp as it was, as an entry's name would reach it.
inline constexpr const char* kOutsideFile = "../outside.bmp";

class CutShortFolder
{
public:
    // Made on first use; a set-up that fails ends the process.
    static CutShortFolder& Shared();
    ~CutShortFolder();
    CutShortFolder(const CutShortFolder&) = delete;
    CutShortFolder& operator=(const CutShortFolder&) = delete;

    // The record the kill left, in the seed's identities.
    const Bytes& Seed() const { return m_seed; }
    // Where the folder, its record and the copy beside it are.
    const std::string& Scratch() const { return m_scratch; }
    // What the seed writes for the inode and the birth of a file of the folder, or of kOutsideFile.
    std::uint64_t InodeOnRecord(const std::string& name) const;
    std::uint64_t BirthOnRecord(const std::string& name) const;

    // The seed with every entry of the file made to name another, by that name, with the inode of
    // inodeOf and the birth of birthOf as the seed writes them.
    Bytes Retargeted(const std::string& file, const std::string& name, const std::string& inodeOf,
                     const std::string& birthOf) const;
    // The seed with the length the Begin of the file gives it changed.
    Bytes WithLengthOnRecord(const std::string& file, std::int64_t length) const;

    Verdict Run(const RecordInput& input);

private:
    struct File
    {
        std::string name;  // in the folder, or kOutsideFile
        Bytes original;
        Bytes cutShort;
        Bytes converted;
        ino_t inode = 0;
        std::uint64_t birth = 0;
        timespec modified{};
        std::uint64_t inodeOnRecord = 0;  // what the seed writes for them
        std::uint64_t birthOnRecord = 0;
        Claims claims;  // the seed's
    };

    // Changes a payload that names the file; given where its inode ends.
    using EntryEdit = std::function<void(Bytes& payload, std::size_t afterInode)>;

    CutShortFolder();
    Bytes WithEntriesEdited(const std::string& file, const EntryEdit& edit) const;
    std::string PathOf(const File& file) const;
    void MakeFiles();
    void CutARunShort();
    void KeepTheRecord();
    void NameTheIdentities();
    Bytes ForThisProcess(const RecordInput& input) const;
    void PutBack(std::span<const std::uint8_t> record, bool keepSyncedEnd);
    void Check(const File& file, std::span<const std::uint8_t> record, Verdict& verdict) const;
    const File& Named(const std::string& name) const;

    std::string m_scratch;
    std::string m_folder;
    std::string m_recordFolder;
    std::vector<File> m_files;  // the folder's, then the one beside it
    std::string m_recordName;
    std::string m_lockName;
    FileDescriptor m_kept;  // the record file the kill left, linked beside the folder
    Bytes m_syncedNote;     // the lock as the kill left it
    std::vector<std::pair<Bytes, Bytes>> m_identities;  // as the process has them, as the seed has them
    Bytes m_seed;
};
