#include "services/preferences_store.h"

#include "core/utils/app_paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>

PreferencesStore::PreferencesStore(QString filePath) : _filePath(std::move(filePath)) {
    QFile file(_filePath);
    if (!file.open(QIODevice::ReadOnly))
        return;
    // A damaged file reads as empty: the program starts with its defaults instead of failing.
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
    if (doc.isObject())
        _values = doc.object();
}

QString PreferencesStore::defaultFilePath() {
    return QDir(AppPaths::supportDir()).filePath(QStringLiteral("preferences.json"));
}

std::optional<QString> PreferencesStore::getString(const QString &key) const {
    const QJsonValue v = _values.value(key);
    return v.isString() ? std::optional<QString>(v.toString()) : std::nullopt;
}

std::optional<bool> PreferencesStore::getBool(const QString &key) const {
    const QJsonValue v = _values.value(key);
    return v.isBool() ? std::optional<bool>(v.toBool()) : std::nullopt;
}

std::optional<double> PreferencesStore::getDouble(const QString &key) const {
    const QJsonValue v = _values.value(key);
    return v.isDouble() ? std::optional<double>(v.toDouble()) : std::nullopt;
}

std::optional<qint64> PreferencesStore::getInt(const QString &key) const {
    const QJsonValue v = _values.value(key);
    if (!v.isDouble())
        return std::nullopt;
    const double d = v.toDouble();
    if (d != double(qint64(d)))
        return std::nullopt;
    return qint64(d);
}

QCoro::Task<> PreferencesStore::setString(const QString &key, const QString &value) { return _set(key, value); }
QCoro::Task<> PreferencesStore::setBool(const QString &key, bool value) { return _set(key, value); }
QCoro::Task<> PreferencesStore::setDouble(const QString &key, double value) { return _set(key, value); }
QCoro::Task<> PreferencesStore::setInt(const QString &key, qint64 value) { return _set(key, double(value)); }

QCoro::Task<> PreferencesStore::remove(const QString &key) {
    _values.remove(key);
    _write();
    co_return;
}

QCoro::Task<> PreferencesStore::_set(const QString &key, const QJsonValue &value) {
    _values.insert(key, value);
    _write();
    co_return;
}

void PreferencesStore::_write() const {
    const QString dir = QFileInfo(_filePath).absolutePath();
    if (!QDir().mkpath(dir))
        throw PreferencesWriteException(
            QStringLiteral("cannot create ") + dir,
            Reason(QStringLiteral("failure.could_not_create_folder")).with(QStringLiteral("path"), dir));
    QSaveFile file(_filePath);
    if (!file.open(QIODevice::WriteOnly))
        throw PreferencesWriteException(file.errorString());
    file.write(QJsonDocument(_values).toJson(QJsonDocument::Indented));
    if (!file.commit())
        throw PreferencesWriteException(file.errorString());
}
