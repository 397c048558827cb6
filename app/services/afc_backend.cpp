/*
 * Gives the default fetch, which maps get's result and DeviceGoneException onto Fetch; path
 * normalization; and create, which picks a backend by the tool found.
 */
#include "services/afc_backend.h"

#include "services/afc_client_backend.h"
#include "services/ifuse_backend.h"
#include "services/process_runner.h"

QCoro::Task<AfcBackend::Fetch> AfcBackend::fetch(QString remote, QString local, AfcOwner owner,
                                                 std::optional<qint64> size) {
    try {
        // Exceptions other than DeviceGoneException propagate to the caller.
        if (co_await get(std::move(remote), std::move(local), owner, size))
            co_return Fetch::fetched;
    } catch (const DeviceGoneException &) {
        co_return Fetch::phoneGone;
    }
    // After a plain false, only deviceGone separates a phone that left from a file that failed.
    co_return deviceGone() ? Fetch::phoneGone : Fetch::failed;
}

// For example, "DCIM\100APPLE" becomes "/DCIM/100APPLE".
QString AfcBackend::norm(const QString &path) {
    QString p = path;
    p.replace(u'\\', u'/');
    if (!p.startsWith(u'/'))
        p.prepend(u'/');
    return p;
}

QCoro::Task<std::shared_ptr<AfcBackend>> AfcBackend::create(ProcessRunner &runner, QString udid) {
    // afcclient is preferred when both tools are found.
    if (runner.locator.find(QStringLiteral("afcclient")).found())
        co_return std::shared_ptr<AfcBackend>(std::make_shared<AfcClientBackend>(runner, udid));
    if (runner.locator.find(QStringLiteral("ifuse")).found())
        co_return std::shared_ptr<AfcBackend>(std::make_shared<IfuseBackend>(runner, udid));
    co_return std::shared_ptr<AfcBackend>();
}
