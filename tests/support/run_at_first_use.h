#pragma once

#include "conversion/move_transparent_to_zero.h"

#include <cstdint>
#include <optional>

// The conversions a test's calls go to: made at first use, from the environment as it is then (a
// test may point the state folder elsewhere first), and made anew after Forget, knowing nothing of
// what the one before told.
class RunAtFirstUse
{
public:
    FolderConversion& operator()() const
    {
        if (!m_run) {
            m_run.emplace(StateHomeOfEnvironment(), m_mostRecordedWhole);
        }
        return *m_run;
    }
    void Forget() { m_run.reset(); }
    // For the runs made from now on: a file whose rewrite writes more is recorded window by window.
    void RecordWholeUpTo(std::int64_t bytes) { m_mostRecordedWhole = bytes; }

private:
    mutable std::optional<FolderConversion> m_run;
    std::int64_t m_mostRecordedWhole = kMostRecordedWhole;
};
