#include "ui/displayed_name.h"

#include <gtest/gtest.h>

namespace {

// The boxes and the window show a name as it reads, never as a layout would reorder or break it.
TEST(DisplayedNameTest, DecodesWhatReadsAndEscapesWhatALayoutObeys)
{
    EXPECT_EQ(DisplayedName("\xED\x88\xAC\xEB\xAA\x85\n2.bmp"), QString::fromUtf8("투명 2.bmp"));
    EXPECT_EQ(DisplayedName("spoof\xE2\x80\xAEgnp\xE2\x80\xA8.bmp"), QStringLiteral("spoof\\u202egnp\\u2028.bmp"));
    EXPECT_EQ(DisplayedName("csi\x9b\xC2\x9b.bmp"), QStringLiteral("csi\\x9b\\u009b.bmp"));
}

}  // namespace
