#include "services/thumbnail_service.h"

#include "core/utils/app_paths.h"
#include "core/utils/bounded_pool.h"
#include "core/utils/errors.h"
#include "core/utils/signal_wait.h"
#include "core/utils/worker.h"
#include "services/process_runner.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QUuid>

#include <cstdio>
#include <exception>

// One running download of an original, shared by everyone who asks for that item meanwhile.
class OriginalDownload : public QObject {
    Q_OBJECT
public:
    bool done = false;
    int generation = 0; // of the cache it downloads into
    std::optional<QString> file;
    std::exception_ptr error;

    void finish() {
        done = true;
        emit finished();
    }

    static QCoro::Task<std::optional<QString>> result(std::shared_ptr<OriginalDownload> self) {
        while (!self->done)
            co_await SignalWait(self.get(), &OriginalDownload::finished);
        if (self->error)
            std::rethrow_exception(self->error);
        // A copy: QCoro moves from a non-const lvalue given to co_return, and every waiter reads this.
        co_return std::optional<QString>(self->file);
    }

signals:
    void finished();
};

namespace {

const QStringList phoneThumbVersions{QStringLiteral("V2"), QStringLiteral("V1")};
const QStringList phoneThumbNames{QStringLiteral("5005.JPG"), QStringLiteral("5003.JPG"),
                                  QStringLiteral("5004.JPG")};

// A name from outside that may become part of a local path.
bool isPlainName(const QString &name) {
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(u'/') && !name.contains(u'\\') && !name.contains(QChar(0));
}

bool nonEmptyFile(const QString &path) {
    const QFileInfo info(path);
    return info.isFile() && info.size() > 0;
}

// The threads for every file call on the cache folders: they lie in the home, which may be on a share that
// answers late or never. The exit never waits for these threads, and calls stuck on the cache hold only them.
BoundedPool &cachePool() {
    static BoundedPool pool(4);
    return pool;
}

// Runs fn, a file call on the cache, on the cache's threads. As with runOnWorker, pass a named lambda.
template <typename F> QCoro::Task<std::invoke_result_t<F>> onCache(F fn) {
    using T = std::invoke_result_t<F>;
    if constexpr (std::is_void_v<T>)
        co_await runOnPool(cachePool(), std::move(fn));
    else
        co_return co_await runOnPool(cachePool(), std::move(fn));
}

// Names converter outputs of this run of the program: what another run left under such a name was cut short.
const QString &runMark() {
    static const QString mark = QUuid::createUuid().toString(QUuid::Id128).left(12);
    return mark;
}
const QString stagingTag = QStringLiteral(".staging-");

// Where a converter writes its output, beside the final name and with its extension (the converters take the
// format from it): <key>.jpg is made as <key>.staging-<run>.jpg.
QString stagingFor(const QString &out) {
    const qsizetype dot = out.lastIndexOf(u'.');
    const qsizetype slash = out.lastIndexOf(u'/');
    const qsizetype at = dot > slash ? dot : out.size();
    return out.left(at) + stagingTag + runMark() + out.mid(at);
}

// Removes converter outputs that earlier runs of the program left half made. On the cache's threads.
void removeStaleStaging(const QString &folder) {
    const QDir dir(folder);
    const QStringList names =
        dir.entryList({u'*' + stagingTag + u'*'}, QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &name : names)
        if (!name.contains(stagingTag + runMark()))
            QFile::remove(dir.filePath(name));
}

// Whether a converter's JPEG came whole: it starts with the start-of-image marker and ends with the
// end-of-image marker, which a writer that was cut short never reached.
bool wholeJpeg(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() < 4)
        return false;
    const QByteArray head = file.read(2);
    if (!file.seek(file.size() - 2))
        return false;
    const QByteArray tail = file.read(2);
    return head == QByteArrayView("\xFF\xD8") && tail == QByteArrayView("\xFF\xD9");
}

// Puts a converter's output in place when it came whole, else removes it; whether it is in place. On the
// cache's threads.
bool placeWhole(const QString &staging, const QString &out) {
    if (!wholeJpeg(staging)) {
        QFile::remove(staging);
        return false;
    }
    // A plain rename replaces an earlier file under the name in one step, on a share too.
    if (std::rename(QFile::encodeName(staging).constData(), QFile::encodeName(out).constData()) != 0) {
        QFile::remove(staging);
        return false;
    }
    return true;
}

// What lies in the cache for a thumbnail. On the cache's threads.
enum class Cached { none, jpg, png, miss, orig };
Cached cachedThumbnail(const QString &jpg, const QString &png, const QString &miss, const QString &orig) {
    if (nonEmptyFile(jpg))
        return Cached::jpg;
    if (nonEmptyFile(png))
        return Cached::png;
    if (QFileInfo::exists(miss))
        return Cached::miss;
    if (QFileInfo::exists(orig))
        return Cached::orig;
    return Cached::none;
}

QCoro::Task<> writeMarker(QString path) {
    auto write = [path] {
        QFile marker(path);
        if (marker.open(QIODevice::WriteOnly | QIODevice::Truncate))
            marker.close();
    };
    co_await onCache(write);
}

bool isStill(const MediaItem &item) {
    return item.type == MediaType::photo || item.type == MediaType::livePhoto;
}

// Makes the folder with its parents; the thumbnail folder loses the half-made outputs of earlier runs.
QCoro::Task<QString> ensureDir(QString kind, QString udid) {
    if (!isPlainName(udid))
        throw MessageException(
            QStringLiteral("Not a plain device id: ") + udid,
            Reason(QStringLiteral("failure.not_device_id")).with(QStringLiteral("udid"), udid));
    const QString dir = QDir(AppPaths::cacheDir()).filePath(kind + u'/' + udid);
    auto make = [dir, thumbs = kind == QLatin1String("thumbs")] {
        QDir().mkpath(dir);
        if (thumbs)
            removeStaleStaging(dir);
    };
    co_await onCache(make);
    co_return dir;
}

// Holds one permit of a semaphore until it goes out of scope. (The gates are taken this way rather than
// through AsyncSemaphore::run: g++ 12 may destroy a lambda temporary inside a co_await expression twice.)
class Permit {
public:
    explicit Permit(AsyncSemaphore &gate) : _gate(gate) {}
    ~Permit() { _gate.release(); }
    Permit(const Permit &) = delete;
    Permit &operator=(const Permit &) = delete;

private:
    AsyncSemaphore &_gate;
};

} // namespace

ThumbnailService::ThumbnailService(QString udid, ProcessRunner *runner)
    : udid(std::move(udid)), runner(runner) {}

ThumbnailService::~ThumbnailService() = default;

std::shared_ptr<ThumbnailService> ThumbnailService::create(QString udid, ProcessRunner *runner,
                                                           std::shared_ptr<AfcBackend> backend) {
    auto service = std::make_shared<ThumbnailService>(std::move(udid), runner);
    service->backend = std::move(backend);
    return service;
}

QString ThumbnailService::keyFor(const QString &devicePath) {
    quint64 hash = 0xcbf29ce484222325ULL;
    for (const char byte : devicePath.toUtf8()) {
        hash ^= quint64(quint8(byte));
        hash *= 0x100000001b3ULL;
    }
    hash &= 0x7fffffffffffffffULL;
    return QStringLiteral("%1").arg(hash, 16, 16, QLatin1Char('0'));
}

QCoro::Task<QString> ThumbnailService::cacheDir() {
    const auto keep = weak_from_this().lock();
    co_await _clearingDone();
    if (_thumbDir)
        co_return QString(*_thumbDir); // a copy: QCoro would move from the member
    const int generation = _cacheGeneration;
    const QString dir = co_await ensureDir(QStringLiteral("thumbs"), udid);
    if (generation == _cacheGeneration)
        _thumbDir = dir;
    co_return dir;
}

QCoro::Task<QString> ThumbnailService::fullDir() {
    const auto keep = weak_from_this().lock();
    co_await _clearingDone();
    if (_fullDir)
        co_return QString(*_fullDir);
    const int generation = _cacheGeneration;
    const QString dir = co_await ensureDir(QStringLiteral("full"), udid);
    if (generation == _cacheGeneration)
        _fullDir = dir;
    co_return dir;
}

// ---- thumbnails -----------------------------------------------------------------------------------------

QCoro::Task<std::optional<QString>> ThumbnailService::thumbnail(MediaItemPtr item) {
    const Answer answer = co_await thumbnailAnswer(std::move(item));
    co_return answer.file;
}

QCoro::Task<ThumbnailService::Answer> ThumbnailService::thumbnailAnswer(MediaItemPtr item,
                                                                        ConverterTurn turn) {
    const auto keep = weak_from_this().lock();
    if (!item)
        co_return Answer{};
    const QString key = keyFor(item->path());
    const QDir folder(co_await cacheDir());
    const QString jpg = folder.filePath(key + QStringLiteral(".jpg"));
    const QString png = folder.filePath(key + QStringLiteral(".png"));
    const QString miss = folder.filePath(key + QStringLiteral(".miss"));
    const QString orig = folder.filePath(key + QStringLiteral(".orig"));
    auto look = [jpg, png, miss, orig] { return cachedThumbnail(jpg, png, miss, orig); };
    const Cached cached = co_await onCache(look);
    if (cached == Cached::jpg)
        co_return Answer{jpg};
    if (cached == Cached::png)
        co_return Answer{png};
    if (cached == Cached::miss)
        co_return Answer{};
    if (cached == Cached::orig) {
        const std::optional<QString> file = co_await original(item);
        co_return Answer{file, !file};
    }
    const auto be = backend;
    if (!be)
        co_return Answer{};

    // A marker records a failure or a choice for good, so none is written for a request that a clearing of
    // the cache overtook: its failure may come from the folders it used going away.
    const int generation = _cacheGeneration;
    if (deviceThumbsOk != false) {
        const PhoneThumbnail phone = co_await _deviceThumbnail(be, item, jpg);
        if (phone.file)
            co_return Answer{phone.file};
        if (generation != _cacheGeneration)
            co_return Answer{std::nullopt, true};
        // The phone left meanwhile, maybe for a moment: its own thumbnail is asked again later, before the
        // original.
        if (phone.phoneAway)
            co_return Answer{std::nullopt, true};
    }
    // A download that failed says nothing about the file (the cable may have been pulled a moment before the
    // session noticed): no marker, and asking again may give the file.
    const std::optional<QString> source = co_await original(item);
    if (!source)
        co_return Answer{std::nullopt, true};
    const Conversion result = co_await _convert(*source, item, jpg, thumbnailSize, turn);
    if (generation != _cacheGeneration) {
        if (result.file) {
            auto there = [file = *result.file] { return QFileInfo::exists(file); };
            if (co_await onCache(there))
                co_return Answer{result.file};
        }
        co_return Answer{std::nullopt, true};
    }
    if (!result.file) {
        if (result.lasting())
            co_await writeMarker(miss);
        // A converter cut short or given up says nothing of the file: asked again.
        co_return Answer{std::nullopt, !result.lasting()};
    }
    if (*result.file == *source && result.lasting())
        co_await writeMarker(orig);
    co_return Answer{result.file};
}

QCoro::Task<ThumbnailService::PhoneThumbnail>
ThumbnailService::_deviceThumbnail(std::shared_ptr<AfcBackend> be, MediaItemPtr item, QString target) {
    QString relative = item->path();
    while (relative.startsWith(u'/'))
        relative.remove(0, 1);
    const bool unknown = !deviceThumbsOk.has_value();
    const QStringList versions = unknown ? phoneThumbVersions : QStringList{deviceThumbVersion};
    const int generation = _cacheGeneration;
    bool phoneAway = false;
    for (const QString &version : versions) {
        for (const QString &name : phoneThumbNames) {
            const QString remote =
                QStringLiteral("/PhotoData/Thumbnails/") + version + u'/' + relative + u'/' + name;
            // Fetched under another name: only a whole file ever lies under the thumbnail's name. Its size is
            // in no listing, so the tool's own word tells whether it came whole (one run, not two).
            const QString staging = target + QStringLiteral(".part");
            AfcBackend::UnsizedGet got = AfcBackend::UnsizedGet::unknown;
            try {
                got = co_await be->getUnsized(remote, staging);
            } catch (const std::exception &) {
                got = AfcBackend::UnsizedGet::unknown;
            }
            // Cleared meanwhile: the names may belong to a newer request by now, so nothing is touched.
            if (generation != _cacheGeneration)
                co_return PhoneThumbnail{};
            if (got == AfcBackend::UnsizedGet::whole) {
                deviceThumbsOk = true;
                deviceThumbVersion = version;
                auto place = [staging, target] {
                    QFile::remove(target);
                    if (QFile::rename(staging, target))
                        return true;
                    // The folder went away meanwhile (the cache was cleared).
                    QFile::remove(staging);
                    return false;
                };
                if (co_await onCache(place))
                    co_return PhoneThumbnail{target};
                co_return PhoneThumbnail{};
            }
            auto drop = [staging] { QFile::remove(staging); };
            co_await onCache(drop);
            // Whether this fetch failed for want of the phone is its own answer: another run may have found the
            // phone back by now.
            if (got == AfcBackend::UnsizedGet::unknown)
                phoneAway = true;
        }
    }
    // Only a phone that answered tells that it has no thumbnail of the item.
    if (unknown && !phoneAway && !deviceThumbsOk.has_value() && ++deviceThumbMisses >= deviceThumbMissLimit)
        deviceThumbsOk = false;
    co_return PhoneThumbnail{std::nullopt, phoneAway};
}

// ---- originals ------------------------------------------------------------------------------------------

QCoro::Task<std::optional<QString>> ThumbnailService::original(MediaItemPtr item) {
    const auto keep = weak_from_this().lock();
    if (!item)
        co_return std::nullopt;
    std::shared_ptr<OriginalDownload> flight = inFlightOriginals.value(item->path());
    // A download that began before the cache was cleared delivers nothing; it is not joined.
    if (!flight || flight->generation != _cacheGeneration) {
        flight = std::make_shared<OriginalDownload>();
        flight->generation = _cacheGeneration;
        inFlightOriginals.insert(item->path(), flight);
        _runDownload(item, flight); // runs on by itself; everyone waits on the flight
    }
    co_return co_await OriginalDownload::result(flight);
}

QCoro::Task<> ThumbnailService::_runDownload(MediaItemPtr item, std::shared_ptr<OriginalDownload> flight) {
    const auto keep = weak_from_this().lock();
    try {
        flight->file = co_await _downloadOriginal(item);
    } catch (...) {
        flight->error = std::current_exception();
    }
    if (inFlightOriginals.value(item->path()) == flight)
        inFlightOriginals.remove(item->path());
    flight->finish();
}

QCoro::Task<std::optional<QString>> ThumbnailService::_downloadOriginal(MediaItemPtr item) {
    const auto be = backend;
    if (!be)
        co_return std::nullopt;
    if (!isPlainName(item->name()))
        throw MessageException(
            QStringLiteral("Not a plain file name: ") + item->name(),
            Reason(QStringLiteral("failure.unsafe_name")).with(QStringLiteral("path"), item->name()));
    const QString file = QDir(co_await fullDir()).filePath(keyFor(item->path()) + item->extension());
    auto there = [file] { return nonEmptyFile(file); };
    if (co_await onCache(there))
        co_return file;
    const QString staging = file + QStringLiteral(".part");
    const QString remote = item->path();
    const int generation = _cacheGeneration;
    bool ok = false;
    try {
        co_await downloadGate.acquire();
        const Permit permit(downloadGate);
        // The listing's size spares the backend a question to the phone.
        const std::optional<qint64> size =
            item->listedSize > 0 ? std::optional<qint64>(item->listedSize) : std::nullopt;
        ok = co_await be->get(remote, staging, nullptr, size);
    } catch (...) {
        if (generation == _cacheGeneration) {
            // Not waited for: the error goes to the callers now.
            auto drop = [staging] { QFile::remove(staging); };
            try {
                startOnPool(cachePool(), std::move(drop));
            } catch (...) {
            }
        }
        throw;
    }
    // Cleared meanwhile: what this download wrote went with the old cache, and the names may belong to a
    // newer download by now.
    if (generation != _cacheGeneration)
        co_return std::nullopt;
    if (!ok) {
        auto drop = [staging] { QFile::remove(staging); };
        co_await onCache(drop);
        co_return std::nullopt;
    }
    auto place = [staging, file] {
        // An empty leftover under the final name would make the rename fail forever.
        if (QFileInfo::exists(file))
            QFile::remove(file);
        return QFile::rename(staging, file);
    };
    if (!co_await onCache(place))
        co_return std::nullopt;
    co_return file;
}

// ---- previews -------------------------------------------------------------------------------------------

QCoro::Task<std::optional<QString>> ThumbnailService::preview(MediaItemPtr item) {
    const auto keep = weak_from_this().lock();
    if (!item)
        co_return std::nullopt;
    const std::optional<QString> source = co_await original(item);
    if (!source)
        co_return std::nullopt;
    if (!item->isHeic() && isStill(*item) && item->extension() != QLatin1String(".dng"))
        co_return source;
    const QString out =
        QDir(co_await cacheDir()).filePath(keyFor(item->path()) + QStringLiteral("_preview.jpg"));
    auto there = [out] { return nonEmptyFile(out); };
    if (co_await onCache(there))
        co_return out;
    const Conversion converted = co_await _convert(*source, item, out, previewSize);
    co_return converted.file;
}

// ---- converters -----------------------------------------------------------------------------------------

QCoro::Task<ThumbnailService::Conversion>
ThumbnailService::_convert(QString source, MediaItemPtr item, QString out, int maxSize, ConverterTurn turn) {
    try {
        if (isStill(*item)) {
            static const QStringList converted{".heic", ".heif", ".dng", ".tif", ".tiff"};
            if (converted.contains(item->extension()))
                co_return co_await _resize(source, out, maxSize, turn);
            auto sizeOf = [source] { return QFileInfo(source).size(); };
            if (co_await onCache(sizeOf) < largePhotoBytes)
                co_return Conversion{source};
            const Conversion resized = co_await _resize(source, out, maxSize, turn);
            // Else the original serves, for good only when the converter could not shrink it.
            if (resized.file || resized.run == ToolRun::givenUp)
                co_return resized;
            co_return Conversion{source, resized.run};
        }
        if (item->type == MediaType::video) {
            const QString staging = stagingFor(out);
            const QStringList args{"-y",   "-loglevel", "error",
                                   "-i",   source,      "-frames:v",
                                   "1",    "-vf",       QStringLiteral("scale=%1:-2").arg(maxSize),
                                   staging};
            const int generation = _cacheGeneration;
            const ToolRun ran = co_await _tryRun(QStringLiteral("ffmpeg"), args, turn);
            co_return co_await _placeOutput(ran, staging, out, generation);
        }
    } catch (const std::exception &) {
    }
    co_return Conversion{std::nullopt, ToolRun::failed};
}

QCoro::Task<ThumbnailService::Conversion> ThumbnailService::_resize(QString source, QString out, int max,
                                                                    ConverterTurn turn) {
    const QString program = Platform::current().imageConverter(_toolEnvironment());
    const QString staging = stagingFor(out);
    const QStringList args{source, "-resize", QStringLiteral("%1x%1>").arg(max), "-quality", "85", staging};
    const int generation = _cacheGeneration;
    const ToolRun ran = co_await _tryRun(program, args, turn);
    co_return co_await _placeOutput(ran, staging, out, generation);
}

QCoro::Task<ThumbnailService::Conversion> ThumbnailService::_placeOutput(ToolRun ran, QString staging,
                                                                         QString out, int generation) {
    // A converter given up never started: it left nothing.
    if (ran == ToolRun::givenUp)
        co_return Conversion{std::nullopt, ran};
    // Cleared meanwhile: the output goes, and nothing is put where a newer request may be by now.
    const bool place = ran == ToolRun::succeeded && generation == _cacheGeneration;
    auto settle = [staging, out, place] {
        if (place)
            return placeWhole(staging, out);
        QFile::remove(staging);
        return false;
    };
    const bool placed = co_await onCache(settle);
    if (generation != _cacheGeneration)
        co_return Conversion{std::nullopt, ToolRun::cutShort};
    if (placed)
        co_return Conversion{out};
    co_return Conversion{std::nullopt, ran == ToolRun::succeeded ? ToolRun::failed : ran};
}

Environment ThumbnailService::_toolEnvironment() const {
    if (runner)
        return runner->environment();
    Environment env;
    const QProcessEnvironment system = QProcessEnvironment::systemEnvironment();
    for (const QString &name : system.keys())
        env.insert(name, system.value(name));
    return env;
}

QCoro::Task<ThumbnailService::ToolRun> ThumbnailService::_tryRun(QString program, QStringList args,
                                                                 ConverterTurn turn) {
    // Held from before the wait for a permit, so that the end of the program never finds the runner idle
    // between one converter and the next.
    std::optional<ProcessRunner::Hold> hold;
    if (runner)
        hold.emplace(*runner);
    if (turn.waiting)
        turn.waiting();
    std::optional<Permit> permit;
    for (;;) {
        co_await toolGate.acquire();
        permit.emplace(toolGate);
        using Decision = ConverterTurn::Decision;
        const Decision decision = turn.decide ? turn.decide() : Decision::take;
        if (decision == Decision::take)
            break;
        if (decision == Decision::giveUp)
            co_return ToolRun::givenUp;
        permit.reset(); // to the one waiting first, and this request waits at the end of the line
    }
    if (runner && runner->heldStopped())
        co_return ToolRun::cutShort;
    const Environment env = _toolEnvironment();
    const std::optional<QString> path = Platform::current().findOnPath(program, env);
    if (!path)
        co_return ToolRun::failed;
    auto process = std::make_unique<QProcess>();
    process->setProgram(*path);
    process->setArguments(args);
    process->setProcessEnvironment(ProcessWait::toProcessEnvironment(env));
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    process->start();
    if (hold)
        hold->watch(process.get());
    if (!co_await ProcessWait::started(*process))
        co_return ToolRun::failed;
    // One that takes longer than its time-out is killed.
    const bool ended = co_await ProcessWait::finished(*process, toolTimeout);
    const bool ok = ended && process->exitStatus() == QProcess::NormalExit && process->exitCode() == 0;
    // Never waited for: the permit goes back now, whenever the process is reaped.
    ProcessWait::killAndForget(std::move(process));
    if (ok)
        co_return ToolRun::succeeded;
    if (!ended || (runner && runner->heldStopped()))
        co_return ToolRun::cutShort;
    co_return ToolRun::failed;
}

// ---- the whole cache ------------------------------------------------------------------------------------

QStringList ThumbnailService::_cacheRoots() {
    const QDir base(AppPaths::cacheDir());
    return {base.filePath(QStringLiteral("thumbs")), base.filePath(QStringLiteral("full"))};
}

namespace {

const QString trashMark = QStringLiteral(".cleared-");

// Bytes of the files under the roots, links not followed. On a worker.
qint64 sizeOfFiles(const QStringList &roots) {
    qint64 total = 0;
    for (const QString &root : roots) {
        if (!QFileInfo(root).isDir())
            continue;
        QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            const QFileInfo info = it.fileInfo();
            if (!info.isSymLink())
                total += info.size();
        }
    }
    return total;
}

// Deletes the folders set aside by clearings, this one's and any an earlier one left. On a worker.
void deleteSetAside(const QString &base, const QStringList &roots) {
    QStringList patterns;
    for (const QString &root : roots)
        patterns << QFileInfo(root).fileName() + trashMark + u'*';
    const QStringList leftovers =
        QDir(base).entryList(patterns, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QString &name : leftovers)
        QDir(QDir(base).filePath(name)).removeRecursively();
}

} // namespace

QCoro::Task<qint64> ThumbnailService::cacheSize() {
    const QStringList roots = _cacheRoots();
    auto measure = [roots] { return sizeOfFiles(roots); };
    co_return co_await onCache(measure);
}

QCoro::Task<> ThumbnailService::clearCache() {
    const auto keep = weak_from_this().lock();
    // Requests running meanwhile see the new generation and leave the cache alone; those that start meanwhile
    // wait for their folders until the old ones are set aside.
    _thumbDir.reset();
    _fullDir.reset();
    deviceThumbsOk.reset();
    deviceThumbMisses = 0;
    ++_cacheGeneration;
    auto clearing = std::make_shared<OriginalDownload>();
    _clearing = clearing;
    // Each folder is first set aside under another name in one step: a download still running then finishes
    // into the folder being deleted (or finds its folder gone), never into the fresh cache. The walk that
    // deletes them runs on after that.
    const QStringList roots = _cacheRoots();
    auto setAside = [roots] {
        QStringList stillThere;
        for (const QString &root : roots) {
            if (!QFileInfo::exists(root))
                continue;
            const QString aside = root + trashMark + QUuid::createUuid().toString(QUuid::Id128);
            if (!QDir().rename(root, aside))
                stillThere << root;
        }
        return stillThere;
    };
    QStringList stillThere;
    try {
        stillThere = co_await onCache(setAside);
    } catch (...) {
    }
    if (_clearing == clearing)
        _clearing.reset();
    clearing->finish();
    const QString base = AppPaths::cacheDir();
    auto remove = [base, roots, stillThere] {
        for (const QString &root : stillThere)
            QDir(root).removeRecursively();
        deleteSetAside(base, roots);
    };
    co_await onCache(remove);
}

QCoro::Task<> ThumbnailService::_clearingDone() {
    while (const auto clearing = _clearing)
        co_await OriginalDownload::result(clearing);
}

QCoro::Task<qint64> ThumbnailService::cacheSizeVia(std::shared_ptr<ThumbnailService> open) {
    if (!open)
        open = std::make_shared<ThumbnailService>(QStringLiteral("_"));
    co_return co_await open->cacheSize();
}

QCoro::Task<> ThumbnailService::clearCacheVia(std::shared_ptr<ThumbnailService> open) {
    if (!open)
        open = std::make_shared<ThumbnailService>(QStringLiteral("_"));
    co_await open->clearCache();
}

#include "thumbnail_service.moc"
