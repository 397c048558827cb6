#include "services/afc_backend.h"

QString AfcBackend::norm(const QString &path) {
    QString p = path;
    p.replace(u'\\', u'/');
    if (!p.startsWith(u'/'))
        p.prepend(u'/');
    return p;
}
