#pragma once

#include "core/utils/reason.h"
#include "models/media_item.h"

#include <QString>
#include <optional>

// The outcome of one item of a copy job: no error when it was copied or skipped.
struct TransferFileResult {
    MediaItemPtr item;
    std::optional<QString> error;
    // What a screen shows of the error in the language shown; empty when the error is shown as it is.
    Reason reason;
};
