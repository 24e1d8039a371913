#pragma once

#include <string>

// Moves the colour of the bitmap's top-left pixel to palette index 0, in place: palette entries
// 0 and key trade places, and so do the pixel values 0 and key, so the picture looks the same.
// Anything that is not an 8-bit uncompressed bitmap, or that cannot be rewritten safely, is left
// byte-for-byte as it was. Nothing is reported. Not re-entrant: it uses one process-wide buffer.
void MoveTransparentToZero(const std::string& path);
