#include "core/theme/app_fonts.h"
#include "core/theme/app_theme.h"
#include "core/utils/app_assets.h"
#include "core/utils/localization.h"
#include "folder_backend.h"
#include "services/preferences_store.h"
#include "services/transfer_service.h"
#include "test_support.h"
#include "ui/platform_access.h"
#include "ui/screens/transfers_screen.h"
#include "ui/widgets/common.h"
#include "ui/widgets/controls.h"
#include "ui/widgets/transfer_bar.h"

#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

namespace {

class RecordingPlatform : public PlatformAccess {
public:
    QStringList openedFolders;
    bool openUrl(const QUrl &) override { return false; }
    bool openFolder(const QString &path) override {
        openedFolders << path;
        return true;
    }
    void setClipboardText(const QString &) override {}
    QCoro::Task<std::optional<QString>> pickFolder(QWidget *, QString, QString) override { co_return std::nullopt; }
    VideoOutput *videoOutput() const override { return nullptr; }
};

bool finished(const TransferJobPtr &job) {
    return job->status() != TransferStatus::queued && job->status() != TransferStatus::running;
}

// Visible labels' texts under w.
QStringList shownTexts(QWidget *w) {
    QStringList out;
    for (QLabel *l : w->findChildren<QLabel *>())
        if (l->isVisibleTo(w) && !l->text().isEmpty())
            out << (l->property("plainText").toString().isEmpty() ? l->text() : l->property("plainText").toString());
    return out;
}

struct Fixture {
    TestHome home;
    PreferencesStore prefs{home.filePath("p.json")};
    Localization localization{prefs, TEST_SOURCE_DIR "/../assets/translations"};
    QTemporaryDir phone;
    QTemporaryDir dest;
    std::shared_ptr<FolderBackend> backend = std::make_shared<FolderBackend>(phone.path());
    TransferService service;
    RecordingPlatform platform;
    AppContext context{nullptr, nullptr, nullptr, &service, nullptr, &platform};

    Fixture() {
        sync(localization.setLanguage(QStringLiteral("en")));
        service.backend = backend;
    }

    MediaItemPtr add(const QString &name, const QByteArray &content) {
        const QString path = QStringLiteral("/DCIM/100APPLE/") + name;
        QDir().mkpath(phone.path() + "/DCIM/100APPLE");
        QFile f(phone.path() + path);
        f.open(QIODevice::WriteOnly);
        f.write(content);
        return std::make_shared<MediaItem>(path, name, content.size(), std::nullopt, MediaType::photo);
    }

    TransferJobPtr enqueue(QList<MediaItemPtr> items) {
        return service.enqueue(std::move(items), TransferOptions{.destination = dest.path()});
    }
};

} // namespace

class TestTransfersScreen : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        AppAssets::setRoot(TEST_SOURCE_DIR "/../assets");
        AppFonts::registerFrom(AppAssets::path("fonts"));
        AppTheme::install(AppTheme::light(QLocale("en")));
    }

    void emptyQueueShowsNothing() {
        Fixture f;
        TransfersScreen screen(f.context);
        TransferMiniBar bar(f.context);
        screen.show();
        QVERIFY(!screen.clearButton()->isVisibleTo(&screen));
        QVERIFY(screen.cards().isEmpty());
        QVERIFY(shownTexts(&screen).contains(QStringLiteral("No transfers yet")));
        QCOMPARE(bar.sizeHint(), QSize(0, 0));
        QVERIFY(!bar.job());
    }

    void runningJobCanBeCancelledFromBoth() {
        Fixture f;
        f.backend->getDelayMs = 400;
        const auto job = f.enqueue({f.add("IMG_0001.JPG", "aaaa"), f.add("IMG_0002.JPG", "bbbb")});
        TransfersScreen screen(f.context);
        TransferMiniBar bar(f.context);
        screen.show();
        QTRY_VERIFY(job->status() == TransferStatus::running);
        QTRY_COMPARE(bar.job(), job);
        QCOMPARE(bar.sizeHint().width(), TransferMiniBar::barWidth);
        // Before any byte has moved: only the file name.
        QTRY_COMPARE(bar.detailText(), QStringLiteral("IMG_0001.JPG"));
        QTRY_COMPARE(screen.cards().size(), 1);
        QVERIFY(!screen.clearButton()->isVisibleTo(&screen));
        auto *action = screen.cards().first()->findChildren<QPushButton *>().first();
        QTRY_COMPARE(action->text(), QStringLiteral("Cancel"));
        auto *current = screen.cards().first()->findChild<ElidedLabel *>("jobCurrent");
        QTRY_COMPARE(current->text(), QStringLiteral("/DCIM/100APPLE/IMG_0001.JPG"));
        QTest::mouseClick(action, Qt::LeftButton);
        QTRY_VERIFY(job->status() == TransferStatus::cancelled);
        // Finished: open-folder instead of cancel, no current path, the clear button appears.
        QTRY_COMPARE(action->text(), QStringLiteral("Open folder"));
        QTRY_VERIFY(!current->isVisibleTo(&screen));
        QTRY_VERIFY(screen.clearButton()->isVisibleTo(&screen));
        QTest::mouseClick(action, Qt::LeftButton);
        QCOMPARE(f.platform.openedFolders, QStringList{f.dest.path()});
    }

    void errorsAreCountedAndListedOnDemand() {
        Fixture f;
        const auto good = f.add("IMG_0001.JPG", "12345");
        const auto bad = f.add("IMG_0002.JPG", "678");
        f.backend->failingPaths << bad->path();
        const auto job = f.enqueue({good, bad});
        QTRY_VERIFY(finished(job));
        QCOMPARE(job->errorCount(), 1);
        TransfersScreen screen(f.context);
        TransferMiniBar bar(f.context);
        screen.show();
        QWidget *card = screen.cards().value(0);
        QVERIFY(card);
        QVERIFY(shownTexts(card).contains(QStringLiteral("2 of 2")));
        const QStringList pills = [&] {
            QStringList out;
            for (StatusPill *p : card->findChildren<StatusPill *>())
                if (p->isVisibleTo(card))
                    out << p->label();
            return out;
        }();
        QCOMPARE(pills, (QStringList{QStringLiteral("Completed"), QStringLiteral("1 error")}));
        QWidget *errors = card->findChild<QWidget *>("jobErrors");
        QVERIFY(!errors->isVisibleTo(card));
        QTest::mouseClick(card->findChild<QPushButton *>("jobDetailsToggle"), Qt::LeftButton);
        QVERIFY(errors->isVisibleTo(card));
        const QList<ElidedLabel *> rows = errors->findChildren<ElidedLabel *>();
        QCOMPARE(rows.size(), 1);
        QVERIFY(rows.first()->text().startsWith(QStringLiteral("IMG_0002.JPG \u2014 ")));
        // The bar after the end: processed size, then the error count.
        QVERIFY(bar.detailText().endsWith(QStringLiteral("  \u00B7  1 error")));
    }

    void sizelessJobShowsNoBytesAndFollowsTheCount() {
        Fixture f;
        auto item = f.add("IMG_0003.JPG", "xyz");
        item->size = 0;
        const auto job = f.enqueue({item});
        QTRY_VERIFY(finished(job));
        TransfersScreen screen(f.context);
        screen.show();
        QWidget *card = screen.cards().value(0);
        for (const QString &text : shownTexts(card))
            QVERIFY2(!text.contains(QStringLiteral(" / ")), qPrintable(text));
        QCOMPARE(card->findChild<LinearProgress *>()->value(), 1.0);
        TransferMiniBar bar(f.context);
        QCOMPARE(bar.detailText(), QString());
    }

    void dismissingAndClearingKeepTheOthers() {
        Fixture f;
        const auto older = f.enqueue({f.add("IMG_0001.JPG", "a")});
        QTRY_VERIFY(finished(older));
        const auto newer = f.enqueue({f.add("IMG_0002.JPG", "b")});
        QTRY_VERIFY(finished(newer));
        TransferMiniBar bar(f.context);
        QCOMPARE(bar.job(), newer);
        f.service.dismissBanner(newer->id);
        QTRY_COMPARE(bar.job(), older);
        f.service.dismissBanner(older->id);
        QTRY_VERIFY(!bar.job());
        QTRY_COMPARE(bar.sizeHint(), QSize(0, 0));

        f.backend->getDelayMs = 5000;
        const auto running = f.enqueue({f.add("IMG_0003.JPG", "c")});
        const auto queued = f.enqueue({f.add("IMG_0004.JPG", "d")});
        TransfersScreen screen(f.context);
        screen.show();
        QTRY_COMPARE(screen.cards().size(), 4);
        QTest::mouseClick(screen.clearButton(), Qt::LeftButton);
        QTRY_COMPARE(screen.cards().size(), 2);
        QCOMPARE(f.service.jobs(), (QList<TransferJobPtr>{queued, running}));
        QVERIFY(!screen.clearButton()->isVisibleTo(&screen));
        queued->cancel();
        running->cancel();
        // A running job stops after its current download, which the backend holds for 5 s.
        QTRY_VERIFY_WITH_TIMEOUT(finished(running), 20000);
    }
};

QTEST_MAIN(TestTransfersScreen)
#include "test_transfers_screen.moc"
