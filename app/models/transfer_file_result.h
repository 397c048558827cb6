#pragma once

#include "models/media_item.h"

#include <QString>
#include <optional>

// The outcome of one item of a copy job: no error when it was copied or skipped.
struct TransferFileResult {
    MediaItemPtr item;
    std::optional<QString> error;
};
