#pragma once

// A fake phone with a tool layer over it, for tests of the file backends and what sits on them.

#include "services/binary_locator.h"
#include "services/process_runner.h"
#include "test_support.h"

#include <QTemporaryDir>

#ifdef FAKEPHONE_BIN
// Members in construction order: the private home and the fake phone exist before the locator reads the
// environment.
struct PhoneRig {
    explicit PhoneRig(std::optional<QStringList> tools = std::nullopt, const QString &udid = QStringLiteral("U1"))
        : udid(udid), locator(tools ? phone.toolDirWith(*tools) : phone.toolDir(), isolatedContext()) {
        phone.setAttached({udid});
    }

    TestHome home;
    FakePhone phone{fakephoneBinary()};
    const QString udid;
    BinaryLocator locator;
    ProcessRunner runner{locator};

    // Log lines of one fake tool.
    QStringList runsOf(const QString &tool) const {
        QStringList runs;
        for (const QString &line : phone.log()) {
            if (line.startsWith(tool + u' ') || line == tool)
                runs << line;
        }
        return runs;
    }
};
#endif
