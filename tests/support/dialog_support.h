/*
 * A shared fixture for dialog tests. setUpUi installs the assets, fonts, the light English theme
 * and toast timings. Rig builds its members in declaration order: the messenger is made the
 * default, then come the fake host devices, a session paired with the fake phone, the
 * localization, the library, the recording platform and a shown window whose page hosts toasts and
 * dialogs. A test adds media, picks registerHost or silentHost for the delete channel, then calls
 * open or init and inspects items, dialogs and toasts. runToEnd lets a dialog's task run while the
 * test clicks.
 */
#pragma once

// A window for the dialogs over a device session on the fake phone, with the host's delete channel over the
// in-memory portable-device layer, the English texts, and a platform stand-in whose folder picker answers what
// the test says.

#include "app_context.h"
#include "core/theme/app_fonts.h"
#include "core/theme/app_theme.h"
#include "core/utils/app_assets.h"
#include "core/utils/localization.h"
#include "engine/binary_messenger.h"
#include "fake_portable_devices.h"
#include "host/delete_channel.h"
#include "providers/library_provider.h"
#include "session_support.h"
#include "ui/dialog_host.h"
#include "ui/platform_access.h"
#include "ui/widgets/common.h"

#include <QApplication>
#include <QLabel>
#include <QTest>

#include <map>

namespace dialogs {

// Written with its dash. Rig removes the dash to form the phone's serial number.
inline const QString kUdid = QStringLiteral("00008030-000A1B2C3D4E5F60");

inline void setUpUi() {
    AppAssets::setRoot(TEST_SOURCE_DIR "/../assets");
    AppFonts::registerFrom(AppAssets::path("fonts"));
    AppTheme::install(AppTheme::light(QLocale("en")));
    setToastTimings(60000, 10);
}

class RecordingPlatform : public PlatformAccess {
public:
    // Returned by each pickFolder call. An empty optional is what a call gets when the test has
    // set no folder.
    std::optional<QString> nextFolder;
    // pickTitles and pickStarts record the arguments of each pickFolder call in call order.
    QStringList pickTitles;
    QStringList pickStarts;
    // The other platform actions report failure or do nothing.
    bool openUrl(const QUrl &) override { return false; }
    QCoro::Task<FolderOpening> openFolder(QString) override { co_return FolderOpening::failed; }
    void setClipboardText(const QString &) override {}
    QCoro::Task<std::optional<QString>> pickFolder(QWidget *, QString title, QString start) override {
        pickTitles << title;
        pickStarts << start;
        co_return nextFolder;
    }
    VideoOutput *videoOutput() const override { return nullptr; }
};

// The messenger stays the default for this object's lifetime and is reset to null when the object
// is destroyed.
struct DefaultMessenger {
    explicit DefaultMessenger(BinaryMessenger *m) { BinaryMessenger::setDefaultInstance(m); }
    ~DefaultMessenger() { BinaryMessenger::setDefaultInstance(nullptr); }
};

inline QDateTime inMonth(int year, int month, int day = 10) { return QDateTime(QDate(year, month, day), QTime(12, 0)); }

// Member order matters: asDefault follows messenger, and the localization, library and app are
// built from parts of s, so s must come first. page is a child of window, which deletes it.
struct Rig {
    BinaryMessenger messenger;
    DefaultMessenger asDefault{&messenger};
    std::shared_ptr<FakePortableDevices> host = std::make_shared<FakePortableDevices>();
    QString storage;
    std::map<QString, QString> monthFolders;
    Session s{fakephoneBinary()};
    Localization localization{s.prefs, TEST_SOURCE_DIR "/../assets/translations"};
    LibraryProvider library{*s.device, s.settings};
    RecordingPlatform platform;
    QWidget window;
    QWidget *page = new QWidget(&window);
    AppContext app{&s.settings, s.device.get(), &library, &s.device->transfers, nullptr, &platform};
    // Replies kept by silentHost, so the delete channel never answers while they are held.
    std::vector<BinaryMessenger::Reply> unanswered;

    Rig() {
        // The phone's serial number is its UDID without the dash.
        host->addDevice("phone", "Apple iPhone", "Apple Inc.", QString(kUdid).remove(u'-'));
        storage = host->addStorage("phone", "Internal Storage");
        s.attachPaired({kUdid});
        auto english = localization.setLanguage("en");
        sync(english);
        window.resize(1000, 760);
        page->setGeometry(window.rect());
        setToastHost(page);
        window.show();
        // Activation and the exposure wait let clicks and focus reach the window. The wait's
        // result is ignored.
        QApplication::setActiveWindow(&window);
        (void)QTest::qWaitForWindowExposed(&window);
    }

    // A file on the phone with that file time; onHost: the host's portable-device layer has it too.
    QString media(const QString &path, const QDateTime &when, bool onHost = true, const QByteArray &bytes = {}) {
        // Without bytes, the content is "bytes of " followed by the path, so each file differs.
        s.phone.addMedia(kUdid, path, bytes.isEmpty() ? "bytes of " + path.toUtf8() : bytes, when);
        if (!onHost)
            return {};
        // The host groups files into one folder per month, made on first use. For example,
        // 2023-03-10 gives the folder "202303__".
        const QString month = when.toString("yyyyMM");
        auto folder = monthFolders.find(month);
        if (folder == monthFolders.end())
            folder = monthFolders.emplace(month, host->addFolder("phone", storage, month + "__")).first;
        // Only the last path segment is used: "DCIM/IMG_1.JPG" becomes "IMG_1.JPG". Returns
        // addFile's result, or an empty string when onHost is false.
        return host->addFile("phone", folder->second, path.mid(path.lastIndexOf('/') + 1));
    }
    void registerHost() { RegisterDeleteChannel(messenger, host); }
    void silentHost() {
        messenger.setMessageHandler(deleteChannelName, [this](QByteArray, BinaryMessenger::Reply reply) {
            unanswered.push_back(std::move(reply));
        });
    }

    // Succeeds only when the stage is ready and the database stops being busy within 10 s.
    bool open() {
        sync(s.device->init());
        sync(s.device->openLibrary());
        return s.device->stage == ConnectionStage::ready &&
               QTest::qWaitFor([this] { return !s.device->dbState.busy(); }, 10000);
    }
    // init alone stops at the paired stage, before the library is opened.
    bool init() {
        sync(s.device->init());
        return s.device->stage == ConnectionStage::paired;
    }

    MediaItemPtr item(const QString &path) const {
        for (const MediaItemPtr &i : *s.device->items)
            if (i->path() == path)
                return i;
        // A null pointer when no item has that path. itemsAt keeps these nulls so its positions
        // match paths.
        return {};
    }
    MediaList itemsAt(const QStringList &paths) const {
        MediaList out;
        for (const QString &p : paths)
            out << item(p);
        return out;
    }
    QStringList libraryPaths() const {
        QStringList out;
        for (const MediaItemPtr &i : *s.device->items)
            out << i->path();
        // Sorted so comparisons don't depend on the library's order.
        out.sort();
        return out;
    }

    // The one dialog open over the window, or null.
    template <typename D> D *openDialog() const {
        const QList<AppDialog *> open = openDialogs(page);
        // Null also when no dialog or more than one is open, or when the one open is of another
        // type.
        return open.size() == 1 ? qobject_cast<D *>(open.first()) : nullptr;
    }
    // The text of the toast now shown, or "".
    QString toast() const {
        QWidget *t = currentToast(page);
        if (!t)
            return {};
        QStringList texts;
        // Skips empty labels and labels showing a pixmap. Uses the "plainText" property when it is
        // set and the label text otherwise.
        for (QLabel *l : t->findChildren<QLabel *>())
            if (!l->text().isEmpty() && l->pixmap().isNull())
                texts << (l->property("plainText").toString().isEmpty() ? l->text()
                                                                       : l->property("plainText").toString());
        return texts.join(' ');
    }
};

// Runs a dialog's show function in the background; done turns true when its future completes.
struct Running {
    bool done = false;
};
// Takes the task by value so the coroutine owns it. The shared state lets the test poll done after
// this call returns.
inline QCoro::Task<> runToEnd(QCoro::Task<> task, std::shared_ptr<Running> state) {
    co_await task;
    state->done = true;
}

// Clicks a widget in its middle.
inline void click(QWidget *w) { QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center()); }

} // namespace dialogs
