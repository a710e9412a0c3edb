// What a step of the work is called: a text with up to two numbers. The
// same shape names a step in progress and failure summaries ("main image
// block 3, total 16") and carries the numbers of a step's device lines
// ("handle 0:Write block 3, total 16"). Holds no allocation, so it costs
// nothing per block; texts are static.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "device/flash_blocks.h"

namespace vtlflash {

// Up to two numbers that follow a text: 0 (none), 1 (first) or 2 (first,
// then ", total " second).
struct TextNumbers {
    int count = 0;
    int64_t first = 0;
    int64_t second = 0;
};

// Writes `numbers` into `out` (cut to `size`, always terminated):
// `separator` and the first, then ", total " and the second; nothing when
// there are none.
inline void formatNumbers(char *out, size_t size, const char *separator,
                          const TextNumbers &numbers) {
    if (numbers.count == 1)
        std::snprintf(out, size, "%s%lld", separator, (long long)numbers.first);
    else if (numbers.count == 2)
        std::snprintf(out, size, "%s%lld, total %lld", separator, (long long)numbers.first,
                      (long long)numbers.second);
    else if (size > 0)
        out[0] = '\0';
}

// A step's name: `what`, then its numbers separated by " ".
struct StepName {
    const char *what = nullptr;
    TextNumbers numbers{};
};

// What the steps of a range cut into blocks and a remainder are called:
// blocks carry "index, total count"; the remainder carries its length when
// `restCarriesLength`, no number otherwise.
struct PieceNames {
    const char *block;
    const char *rest;
    bool restCarriesLength = false;
};

inline StepName pieceStepName(const FlashPiece &piece, const PieceNames &names) {
    if (piece.isRest)
        return names.restCarriesLength ? StepName{names.rest, {1, piece.length}}
                                       : StepName{names.rest};
    return StepName{names.block, {2, piece.index, piece.blockCount}};
}

}  // namespace vtlflash
