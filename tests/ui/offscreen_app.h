#pragma once

#include <gtest/gtest.h>

#include <QImage>

// A QApplication on Qt's offscreen platform, whose caches go to a folder of the test's own, for
// the test suites that draw widgets. Start it in SetUpTestSuite and stop it in TearDownTestSuite.
void StartOffscreenApplication();
void StopOffscreenApplication();

// Pixels compared as colours, whatever the image formats; a failure says where they part.
testing::AssertionResult SamePixels(const QImage& actual, const QImage& expected);
