/*
 * Accepts only strict URLs with a host and an http or https scheme, in any case.
 */
#include "core/utils/web_address.h"

#include <QUrl>

bool isWebAddress(const QString &text) {
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    return scheme == u"http" || scheme == u"https";
}
