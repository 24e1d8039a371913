#pragma once

#include "conversion/move_transparent_to_zero.h"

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
            m_run.emplace();
        }
        return *m_run;
    }
    void Forget() { m_run.reset(); }

private:
    mutable std::optional<FolderConversion> m_run;
};
