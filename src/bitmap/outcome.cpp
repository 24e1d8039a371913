/*
 * Turns the outcome of a conversion, repair or undo into what a person hears of it. One predicate
 * decides whether a file is worth mentioning, another whether work on further folders is
 * pointless, and a third function builds the translated sentence. That sentence is picked by
 * outcome alone, except for lack of space, where the errno chooses between two. The errno, the
 * sectors left or a path are then filled into its numbered places. Nothing here keeps state, so
 * the functions can be called in any order.
 */
#include "bitmap/outcome.h"

#include "bitmap/translated_text.h"

#include <cerrno>
#include <system_error>

namespace {

// std::error_code's message is the thread-safe way to the errno's text: Qt's threads run beside us.
std::string Cause(int error)
{
    // The leading space belongs to the cause, so templates put %1 straight after a word. With
    // error 0 the place closes up without a trace: "could not be read; left as it was".
    return error != 0 ? " (" + std::generic_category().message(error) + ")" : std::string();
}

}  // namespace

bool IsToBeReported(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Converted:
    case Outcome::AlreadyAtZero:
    case Outcome::NotConvertible:
    case Outcome::Undone:
    // RewriteGroup tells the refusal once under the folder's path; reporting this too would repeat
    // it for each bitmap inside.
    case Outcome::LeftWithItsFolder:
        return false;
    // A new enumerator is reported unless it is added above, so a forgotten one shows up instead
    // of vanishing.
    default:
        return true;
    }
}

// Both outcomes concern the one place where the records of all folders are kept. RecordDamaged and
// its like speak of a single folder's record, so the next folder may still be converted.
bool StopsEveryFolder(Outcome outcome)
{
    return outcome == Outcome::StateFolderOfAnotherUser || outcome == Outcome::StateFolderUntrusted;
}

std::string DescribeOutcome(const FileResult& result)
{
    // %1 is the cause, " (No space left on device)" say, or nothing; %2 a number of bytes.
    const std::string cause = Cause(result.error);
    // An upper bound, since sectors are counted whole: 3 sectors left give "up to 1536 bytes".
    // Only NotPutBack and NotFinished use it.
    const std::int64_t left = result.sectorsLeft * 512;
    switch (result.outcome) {
    case Outcome::Converted:
        return Translated("Outcome", "converted");
    case Outcome::AlreadyAtZero:
        return Translated("Outcome", "already has its transparent colour at index 0");
    case Outcome::NotConvertible:
        return Translated("Outcome", "not an 8-bit uncompressed bitmap");
    case Outcome::Unreadable:
        return Translated("Outcome", "could not be read%1; left as it was").Arg(cause);
    case Outcome::Unwritable:
        return Translated("Outcome", "could not be opened for writing%1; left as it was").Arg(cause);
    case Outcome::InUse:
        return Translated("Outcome", "is open in another program; left as it was");
    case Outcome::UntrustedLink:
        return Translated("Outcome", "is a symbolic link that another user may have put in this folder, "
                                     "which anyone may write to; not followed");
    case Outcome::TooLittleSpace:
        // A full disk or an exhausted quota is named as such. Any other errno, EIO say, means that
        // the room for undoing could not be held, which more free space might not cure.
        return result.error == ENOSPC || result.error == EDQUOT
            ? Translated("Outcome", "too little free space on its disk to rewrite it%1; left as it was").Arg(cause)
            : Translated("Outcome", "no room could be held on its disk for putting it back should the disk "
                                    "fill up%1; left as it was").Arg(cause);
    // For a big file this can come after earlier windows were written; PutBack has then restored
    // them before it is told.
    case Outcome::NoRecord:
        return Translated("Outcome", "the record that lets a cut-short rewrite be repaired could not be "
                                     "written%1; left as it was").Arg(cause);
    case Outcome::ChangedMeanwhile:
        return Translated("Outcome", "was changed by another program meanwhile; left as that program made it");
    case Outcome::GoneMeanwhile:
        return Translated("Outcome", "was in the folder's listing but gone by its turn; nothing to convert");
    case Outcome::ReplacedMeanwhile:
        return Translated("Outcome", "another file was put in its place while it was converted; "
                                     "that file was left as it is");
    case Outcome::WriteFailed:
        return Translated("Outcome", "a read or write failed%1; put back as it was").Arg(cause);
    // The writes themselves went through here, but the sync or the close failed; WriteFailed is
    // for a failure before that.
    case Outcome::NotSaved:
        return Translated("Outcome", "the disk did not take the new contents%1; put back as it was").Arg(cause);
    case Outcome::NotPutBack:
        // The cause goes in first and the byte count second, matching %1 and %2; swapping the
        // calls would swap them in the sentence.
        return Translated("Outcome", "a write failed%1 and the disk refused part of putting it back: up to %2 "
                                     "bytes are still converted; the next run in this folder puts them back "
                                     "once the disk takes writes").Arg(cause).Arg(left);
    case Outcome::ChangedAfterCut:
        return Translated("Outcome", "its rewrite was cut short, and another program has written it since; "
                                     "left as it is");
    case Outcome::NotFinished:
        return Translated("Outcome", "its rewrite was cut short, and the disk refused the rest%1: up to %2 "
                                     "bytes are left as they were; the next run in this folder tries again")
            .Arg(cause).Arg(left);
    case Outcome::Undone:
        return Translated("Outcome", "undone");
    case Outcome::ChangedSince:
        return Translated("Outcome", "has changed since it was converted; left as it is");
    case Outcome::Gone:
        return Translated("Outcome", "is no longer in the folder under this name; nothing undone");
    case Outcome::RecordNotRead:
        return Translated("Outcome", "the record of its conversions could not be read%1; nothing undone").Arg(cause);
    case Outcome::RecordDamaged:
        // From here on, %1 is a path from the result's detail, except where noted by the cause,
        // and the errno is not shown.
        return Translated("Outcome", "the record of its rewrites, %1, is damaged, so it cannot be told which files a "
                                     "rewrite cut short may have left half done; nothing in this folder was changed, "
                                     "and the record was left as it is").Arg(result.detail);
    case Outcome::RecordUntrusted:
        return Translated("Outcome", "%1, where the record of its rewrites belongs, is not a regular file of yours; "
                                     "nothing in this folder was changed").Arg(result.detail);
    case Outcome::RecordOfAnotherPath:
        return Translated("Outcome", "the record of the folder %1 holds rewrites cut short, and this folder may be that "
                                     "one moved or a copy of it; nothing in this folder was changed (run the tool "
                                     "in %1 to finish them)").Arg(result.detail);
    case Outcome::StateFolderOfAnotherUser:
        return Translated("Outcome", "%1, where the tool keeps its records, belongs to another user; nothing was "
                                     "converted (run the tool as that user, or set XDG_STATE_HOME to a folder of "
                                     "your own)").Arg(result.detail);
    case Outcome::StateFolderUntrusted:
        return Translated("Outcome", "%1, where the tool keeps its records, is a symbolic link or no folder, or other "
                                     "users may write to it; nothing was converted").Arg(result.detail);
    case Outcome::LeftWithItsFolder:
        return Translated("Outcome", "left as it was, with the rest of its folder");
    }
    // The switch has no default, so a compiler can warn of an enumerator without a sentence. Only
    // a value outside the enumerators gets here.
    return Translated("Outcome", "unknown outcome");
}
