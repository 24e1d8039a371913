#include "bitmap/outcome.h"

#include <cerrno>
#include <system_error>

namespace {

// std::error_code's message is the thread-safe way to the errno's text: Qt's threads run beside us.
std::string Cause(int error)
{
    return error != 0 ? " (" + std::generic_category().message(error) + ")" : std::string();
}

}  // namespace

bool IsToBeReported(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Converted:
    case Outcome::AlreadyAtZero:
    case Outcome::NotConvertible:
    case Outcome::Finished:
    case Outcome::Undone:
        return false;
    default:
        return true;
    }
}

std::string DescribeOutcome(const FileResult& result)
{
    const std::string cause = Cause(result.error);
    const std::string left = std::to_string(result.sectorsLeft * 512);
    switch (result.outcome) {
    case Outcome::Converted:
        return "converted";
    case Outcome::AlreadyAtZero:
        return "already has its transparent colour at index 0";
    case Outcome::NotConvertible:
        return "not an 8-bit uncompressed bitmap";
    case Outcome::Unreadable:
        return "could not be read" + cause + "; left as it was";
    case Outcome::Unwritable:
        return "could not be opened for writing" + cause + "; left as it was";
    case Outcome::InUse:
        return "is open in another program; left as it was";
    case Outcome::UntrustedLink:
        return "is a symbolic link that another user may have put in this folder, which anyone may write to;"
               " not followed";
    case Outcome::TooLittleSpace:
        return result.error == ENOSPC || result.error == EDQUOT
            ? "too little free space on its disk to rewrite it" + cause + "; left as it was"
            : "no room could be held on its disk for putting it back should the disk fill up" + cause
                + "; left as it was";
    case Outcome::NoRecord:
        return "the record that lets a cut-short rewrite be repaired could not be written" + cause
            + "; left as it was";
    case Outcome::ChangedMeanwhile:
        return "was changed by another program meanwhile; left as that program made it";
    case Outcome::GoneMeanwhile:
        return "was in the folder's listing but gone by its turn; nothing to convert";
    case Outcome::ReplacedMeanwhile:
        return "another file was put in its place while it was converted; that file was left as it is";
    case Outcome::WriteFailed:
        return "a read or write failed" + cause + "; put back as it was";
    case Outcome::NotSaved:
        return "the disk did not take the new contents" + cause + "; put back as it was";
    case Outcome::NotPutBack:
        return "a write failed" + cause + " and the disk refused part of putting it back: up to " + left
            + " bytes are still converted; the next run in this folder puts them back once the disk takes writes";
    case Outcome::Finished:
        return "its conversion, cut short by an earlier run, is now complete";
    case Outcome::ChangedAfterCut:
        return "its rewrite was cut short, and another program has written it since; left as it is";
    case Outcome::NotFinished:
        return "its rewrite was cut short, and the disk refused the rest" + cause + ": up to " + left
            + " bytes are left as they were; the next run in this folder tries again";
    case Outcome::Undone:
        return "undone";
    case Outcome::ChangedSince:
        return "has changed since it was converted; left as it is";
    case Outcome::Gone:
        return "is no longer in the folder under this name; nothing undone";
    }
    return "unknown outcome";
}
