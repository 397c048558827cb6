#pragma once

#include "core/utils/errors.h"

#include <QString>
#include <QStringList>

// libmpv could not be loaded from any of the places tried.
class LibmpvMissingException : public ZarnicException {
public:
    explicit LibmpvMissingException(QString detail)
        : ZarnicException(QStringLiteral("libmpv cannot be loaded: ") + detail), _detail(std::move(detail)) {}
    QString detail() const { return _detail; }

private:
    QString _detail;
};

// The video playback engine: libmpv, loaded at run time once per process.
namespace VideoEngine {
// Where to look: LIBMPV_LIBRARY_PATH when set, else "libmpv.so.2" then "libmpv.so.1".
QStringList defaultCandidates();
// Loads libmpv from the first candidate that loads and has the client API; throws LibmpvMissingException.
// Once it is loaded, later calls return at once.
void ensureInitialized(const QStringList &candidates);
bool initialized();
// The path or name it was loaded from.
QString loadedFrom();
// The library handle (for the video player), null before ensureInitialized.
void *handle();
} // namespace VideoEngine
