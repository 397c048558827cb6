#pragma once

#include "core/utils/errors.h"

#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "core/utils/errors.h"

class ProcessRunner;

// A download that the tool finished without a word of failure, with room on the destination, whose size is
// not the size the phone gives for the file afterwards, or a file that ended before the size it had when its
// copy began: the file changed on the phone while it was copied (a database that the phone's services write
// to). The copy is removed; a caller that can take a newer copy fetches again.
class CopySizeMismatch : public MessageException {
public:
    using MessageException::MessageException;
};

// One entry of a folder listing on the phone.
struct AfcEntry {
    QString path; // listed folder, "/", name; never a doubled "/"
    QString name;
    bool isDir = false;
    qint64 size = 0; // 0 when unknown
    std::optional<QDateTime> modified;

    bool operator==(const AfcEntry &) const = default;
};

// Who a download belongs to, so that abortActive can stop the downloads of one owner (a copy job, a
// database load). Compared by identity; null means no owner.
using AfcOwner = const void *;

// A call of a file backend found the phone gone (its mount lost the connection): no further file will come.
class DeviceGoneException : public MessageException {
public:
    using MessageException::MessageException;
};

// The one interface for reading and removing files in the phone's media area.
class AfcBackend {
public:
    virtual ~AfcBackend() = default;

    // An afcclient backend when afcclient is found, else an ifuse backend when ifuse is found, else null.
    // The backend is not yet opened.
    // The runner must outlive the backend.
    static QCoro::Task<std::shared_ptr<AfcBackend>> create(ProcessRunner &runner, QString udid);

    virtual QCoro::Task<> open() = 0;
    virtual QCoro::Task<> close() { co_return; }
    // Whether close has been called: a failure seen since may come from the phone going away.
    virtual bool closed() const { return false; }
    // Whether the phone has gone as far as this backend can tell: it was closed, or the phone's newest answer
    // was that it is not attached. Asked after a failure, to tell a phone that left from a file that failed.
    virtual bool deviceGone() const { return closed(); }
    // Asked once after a call failed while the phone may have left: false when a look of its own, bounded in
    // time, finds the phone gone. A look that gets no answer says nothing, and the phone counts as there.
    virtual QCoro::Task<bool> stillThere() { co_return !deviceGone(); }
    virtual QCoro::Task<QList<AfcEntry>> list(QString path) = 0;
    // True when the file now exists locally and complete: at exactly the phone's size (size, when the caller
    // knows it from a listing; else the backend asks). False when the phone's side failed; a copy that came
    // out short or long, or could not be written (a full disk), is removed and thrown as an error that says
    // so (CopySizeMismatch when the phone's size is what differs).
    virtual QCoro::Task<bool> get(QString remote, QString local, AfcOwner owner = nullptr,
                                  std::optional<qint64> size = std::nullopt) = 0;
    // What a fetch of a small file whose size is known to nobody (a phone thumbnail) came to: the file is here
    // whole; the phone answered that it has none it can give; or nothing is known (the phone away, the run cut
    // short, the local side failed).
    enum class UnsizedGet { whole, refused, unknown };
    // Such a fetch, taken whole on the tool's own word where the backend can tell, so that it costs one tool
    // run; a copy that is not whole never stays at local. By default a get() that asks for the size.
    virtual QCoro::Task<UnsizedGet> getUnsized(QString remote, QString local) {
        try {
            if (co_await get(remote, local))
                co_return UnsizedGet::whole;
        } catch (const std::exception &) {
            co_return UnsizedGet::unknown;
        }
        co_return deviceGone() ? UnsizedGet::unknown : UnsizedGet::refused;
    }
    // What one download came to: the file whole, a failure of the phone's side, or the phone gone.
    enum class Fetch { fetched, failed, phoneGone };
    // As get, with the phone gone told by this download alone, whatever other calls under way at the same
    // time found. By default a DeviceGoneException, or deviceGone() right after a download that failed.
    virtual QCoro::Task<Fetch> fetch(QString remote, QString local, AfcOwner owner, std::optional<qint64> size);
    virtual QCoro::Task<bool> exists(QString path) = 0;
    // True when the file is gone afterwards.
    virtual QCoro::Task<bool> remove(QString path) = 0;
    // For a backend whose downloads are plain copies between local files (a mount of the phone): the copy of
    // one file as a call that may run on any thread, answering true when copied and false when the remote
    // file is not there, and throwing on any other failure (DeviceGoneException when the phone is gone); a
    // file already at local is replaced, never written through. Null for other backends. Lets the copy engine
    // run a file's download and its destination work in one step off the UI thread.
    using LocalCopy = std::function<bool(const QString &remote, const QString &local)>;
    virtual LocalCopy localCopy() const { return {}; }
    // How many downloads of one copy job may run at once: one, unless each download waits mostly on something
    // of its own (a tool run each).
    virtual int downloadsAtOnce() const { return 1; }
    // Kills the running downloads registered with owner; returns at once.
    virtual void abortActive(AfcOwner owner) { Q_UNUSED(owner); }

    // Backslashes become "/", and a leading "/" is added when missing.
    static QString norm(const QString &path);
};
