#pragma once

// A file backend over a local folder that stands for the phone's media area, for tests of code that only
// needs some AfcBackend. It counts calls and can hold downloads back until released.

#include "services/afc_backend.h"

#include <QMap>
#include <QStringList>

class FolderBackend : public AfcBackend {
public:
    explicit FolderBackend(QString root) : root(std::move(root)) {}

    QString root;
    int getCalls = 0;
    QStringList fetched;      // remote paths, in call order
    QStringList failingPaths; // get() of these answers false
    int getDelayMs = 0;       // each get() waits this long first

    QCoro::Task<> open() override { co_return; }
    QCoro::Task<QList<AfcEntry>> list(QString path) override;
    QCoro::Task<bool> get(QString remote, QString local, AfcOwner owner = nullptr,
                          std::optional<qint64> size = std::nullopt) override;
    QCoro::Task<bool> exists(QString path) override;
    QCoro::Task<bool> remove(QString path) override;
    void abortActive(AfcOwner owner) override { aborted << owner; }

    QList<AfcOwner> aborted;
    QString localPath(const QString &devicePath) const { return root + norm(devicePath); }
};
