/*
 * Loads libmpv once per process through dlopen, trying the candidates in order and keeping the
 * first library that exports mpv's client entry points. The handle and the name it came from live
 * in file-level globals, which the accessors read and which stay null and empty until a load
 * succeeds. A failed attempt leaves nothing open and adds its reason to the exception's text.
 */
#include "services/video_engine.h"

#include <dlfcn.h>

namespace {
void *g_handle = nullptr;
QString g_from;
} // namespace

namespace VideoEngine {

QStringList defaultCandidates() {
    const QString fromEnv = qEnvironmentVariable("LIBMPV_LIBRARY_PATH");
    if (!fromEnv.isEmpty())
        return {fromEnv};
    return {QStringLiteral("libmpv.so.2"), QStringLiteral("libmpv.so.1")};
}

void ensureInitialized(const QStringList &candidates) {
    if (g_handle)
        return;
    QStringList reasons;
    for (const QString &candidate : candidates) {
        // RTLD_NOW resolves every symbol before dlopen returns, so a library whose dependencies
        // cannot be resolved fails here and its dlerror text becomes the reason.
        void *h = dlopen(candidate.toLocal8Bit().constData(), RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            reasons << QString::fromLocal8Bit(dlerror());
            continue;
        }
        // A library of that name without mpv's client API is not libmpv.
        if (!dlsym(h, "mpv_create") || !dlsym(h, "mpv_client_api_version")) {
            reasons << candidate + QStringLiteral(": not libmpv");
            dlclose(h);
            continue;
        }
        g_handle = h;
        g_from = candidate;
        return;
    }
    // An empty candidate list gives "nothing to load"; otherwise the message holds every
    // candidate's reason, joined with "; ".
    throw LibmpvMissingException(reasons.isEmpty() ? QStringLiteral("nothing to load") : reasons.join("; "));
}

bool initialized() { return g_handle != nullptr; }
QString loadedFrom() { return g_from; }
void *handle() { return g_handle; }

} // namespace VideoEngine
