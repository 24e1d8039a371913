#pragma once

#include <cstddef>
#include <optional>
#include <string>

// Reads a file in blocks and writes every block back where it came from: unchanged for the I/O
// floor, or with 0 and key exchanged for the bare loop the converter's 1 KiB chunk allows.
void RewriteInBlocks(const std::string& path, std::size_t blockSize, std::optional<unsigned char> remapKey);
