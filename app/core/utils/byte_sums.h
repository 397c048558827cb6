#pragma once

#include <QtGlobal>

#include <limits>
#include <optional>

// File sizes and their sums. Sizes come from the phone's listings and its photo database, so a sum of them
// stops at the largest count instead of overflowing.
namespace ByteSums {

// No phone holds a file this large; a record that claims more is wrong.
constexpr qint64 maxFileBytes = qint64(1) << 44; // 16 TiB

inline qint64 add(qint64 a, qint64 b) {
    qint64 sum = 0;
    if (!__builtin_add_overflow(a, b, &sum))
        return sum;
    return b > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
}

// A size as a record gives it: unknown when negative or beyond any real file.
inline std::optional<qint64> plausible(std::optional<qint64> size) {
    if (!size || *size < 0 || *size > maxFileBytes)
        return std::nullopt;
    return size;
}

} // namespace ByteSums
