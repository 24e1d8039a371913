#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

// How a file came out of a conversion, a repair or an undo. The first three are the ordinary ones
// of a conversion; every other that the converter gives leaves the file as it was (or, for
// NotPutBack and NotFinished, as near as the disk allowed) and is reported.
enum class Outcome {
    Converted,         // converted, and on disk once its group is synced
    AlreadyAtZero,     // the key already sits at index 0: nothing to change
    NotConvertible,    // not an 8-bit uncompressed bitmap that holds together
    Unreadable,        // could not be opened or read
    Unwritable,        // could not be opened for writing
    InUse,             // another program has it open
    UntrustedLink,     // a symbolic link another user may have planted in a folder all may write
    TooLittleSpace,    // a copy-on-write file system lacks room for the rewrite and its undo
    NoRecord,          // the record that makes the rewrite safe could not be written
    ChangedMeanwhile,  // replaced, resized or written by someone else
    GoneMeanwhile,     // listed, and gone by its turn
    ReplacedMeanwhile, // another file was renamed over it while it was converted
    WriteFailed,       // a read or write failed midway; put back as it was
    NotSaved,          // the disk refused the data at sync or close; put back
    NotPutBack,        // failed, and the disk refused part of putting it back too: left on record
    // After an interruption, from the record:
    ChangedAfterCut,   // cut short, then written by another program: left as it is
    NotFinished,       // cut short, and the disk would not take the rest: left on record
    // An undo:
    Undone,            // exchanged back, byte for byte as before its conversion
    ChangedSince,      // changed since its conversion, or replaced: left as it is
    Gone,              // no longer in the folder under its name
    RecordNotRead,     // its record could not be read or had: nothing undone
    // The folder's record cannot be trusted, so nothing in the folder is touched; the detail names
    // the path the outcome speaks of:
    RecordDamaged,     // a frame that was on disk whole no longer checks out, or the record was cut
    RecordUntrusted,   // the record or its lock is not a regular file of the user's
    RecordOfAnotherPath,  // a record of this folder, as moved or copied from the path, holds rewrites cut short
    // No folder is touched:
    StateFolderOfAnotherUser,  // the folder for the records belongs to another user
    StateFolderUntrusted,      // it is a link, or not a folder, or others may write it
    LeftWithItsFolder,         // in a folder refused for one of these: told once, for the folder
};

// The outcome of one file, with the errno that caused a failure (0 when none did) and, where a
// rewrite is left on record, how many of its sectors still differ from where it was going.
struct FileResult
{
    Outcome outcome = Outcome::NotConvertible;
    int error = 0;
    std::int64_t sectorsLeft = 0;
    std::string detail{};  // a path the outcome speaks of, where it needs one
};

// A file a person is to hear of, by the path it was met under, and how it came out.
struct UnconvertedFile
{
    std::string name;
    FileResult result;
};

inline FileResult Result(Outcome outcome, int error = 0)
{
    return {.outcome = outcome, .error = error};
}

// Whether a step went through, or the outcome and errno of why it did not, in the manner of
// std::expected<void, FileResult>; there is no truth value to read the wrong way round.
class [[nodiscard]] Checked
{
public:
    Checked() = default;  // it went through
    Checked(FileResult why) : m_why(std::move(why)) {}

    bool Failed() const { return m_why.has_value(); }
    const FileResult& Why() const { return *m_why; }

private:
    std::optional<FileResult> m_why;
};

// For the outcomes that name a path of their own.
inline FileResult ResultAbout(Outcome outcome, std::string detail)
{
    return {.outcome = outcome, .detail = std::move(detail)};
}

// Whether a person is to hear of it: everything but the ordinary ends.
bool IsToBeReported(Outcome outcome);

// Whether it stops every folder alike, so that no other is worth trying.
bool StopsEveryFolder(Outcome outcome);

// A sentence for a person, in their language (translated_text.h): what happened to the file, with
// the errno's text.
std::string DescribeOutcome(const FileResult& result);
