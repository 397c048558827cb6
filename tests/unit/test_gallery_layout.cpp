/*
 * Unit tests for GalleryLayout: grouping media into dated sections by sort mode and calendar, and
 * the grid geometry built from those sections (columns, tile size, item and heading rectangles,
 * hit testing and the item and heading ranges for a scrolled band). The helpers build photo items
 * with chosen creation and modification dates and flatten sections into comparable strings.
 * Geometry cases call setSections before setGeometry and then query the layout.
 */
#include "core/utils/fmt.h"
#include "providers/library_provider.h"
#include "ui/screens/gallery_screen.h"

#include <QTest>

namespace {

// Builds a photo item under a fixed folder; the modification date goes through the constructor,
// while the creation date is assigned afterwards and may be left empty.
MediaItemPtr item(const QString &name, std::optional<QDateTime> created,
                  std::optional<QDateTime> modified = {}) {
    auto i = std::make_shared<MediaItem>("/DCIM/100APPLE/" + name, name, 10, modified, MediaType::photo);
    i->created = created;
    return i;
}

// Noon fixes the time of day so only the date varies between items.
QDateTime at(int y, int m, int d) {
    return QDateTime(QDate(y, m, d), QTime(12, 0));
}

// Renders each section as "title:first+count", so one comparison checks the heading, the starting
// index and the size; "March 2024:0+2" covers items 0 and 1.
QStringList titles(const QList<GallerySection> &sections) {
    QStringList out;
    for (const GallerySection &s : sections)
        out << QStringLiteral("%1:%2+%3").arg(s.title).arg(s.first).arg(s.count);
    return out;
}

} // namespace

class TestGalleryLayout : public QObject {
    Q_OBJECT
private slots:
    // Item c has no creation date but lands in February through its modification date, while e has
    // neither date and goes to the unknown section.
    void sectionsFollowTheSort() {
        const MediaList newest{item("a", at(2024, 3, 20)), item("b", at(2024, 3, 2)),
                               item("c", std::nullopt, at(2024, 2, 9)), item("d", at(2024, 2, 1)),
                               item("e", std::nullopt)};
        const QString unknown =
            QStringLiteral("gallery.date_unknown"); // no translations loaded: the key shows
        // Newest first: a and b make March (0+2), c and d make February (2+2), and e trails as
        // 4+1.
        QCOMPARE(titles(GalleryLayout::buildSections(newest, SortMode::newest, false)),
                 (QStringList{"March 2024:0+2", "February 2024:2+2", unknown + ":4+1"}));
        const MediaList oldest{item("e", std::nullopt), item("d", at(2024, 2, 1)),
                               item("a", at(2024, 3, 20))};
        // Oldest first puts the undated item at the front.
        QCOMPARE(titles(GalleryLayout::buildSections(oldest, SortMode::oldest, false)),
                 (QStringList{unknown + ":0+1", "February 2024:1+1", "March 2024:2+1"}));
        // Name and size sorts give one untitled section covering all five items.
        for (SortMode flat : {SortMode::name, SortMode::size})
            QCOMPARE(titles(GalleryLayout::buildSections(newest, flat, false)), QStringList{":0+5"});
    }

    void monthsFollowTheCalendarOfTheHeadings_data() {
        QTest::addColumn<bool>("fa");
        QTest::addColumn<QList<QDateTime>>("dates");
        QTest::addColumn<QList<int>>("counts");
        // Esfand 1403 runs from 2025-02-19 to 2025-03-20, Farvardin 1404 starts on 2025-03-21.
        const QList<QDateTime> dates{at(2025, 3, 21), at(2025, 3, 20), at(2025, 3, 1),
                                     at(2025, 2, 19), at(2025, 2, 18), at(2025, 2, 1)};
        // 2025-03-21 stands alone in Farvardin, 03-20 through 02-19 fill Esfand, and 02-18 and
        // 02-01 fall in the month before it.
        QTest::newRow("Persian: Jalali months") << true << dates << QList<int>{1, 3, 2};
        QTest::newRow("English: Gregorian months") << false << dates << QList<int>{3, 3};
        // Across the Jalali new year: the year changes with the month.
        QTest::newRow("Persian: new year")
            << true << QList<QDateTime>{at(2024, 3, 20), at(2024, 3, 19)} << QList<int>{1, 1};
        // Both days are in March 2024, so the Gregorian headings give a single section.
        QTest::newRow("English: one March")
            << false << QList<QDateTime>{at(2024, 3, 20), at(2024, 3, 19)} << QList<int>{2};
    }

    // Items are named by their ISO date. Each item's own Fmt::monthYear must equal its section
    // title, so grouping and headings use the same calendar.
    void monthsFollowTheCalendarOfTheHeadings() {
        QFETCH(bool, fa);
        QFETCH(QList<QDateTime>, dates);
        QFETCH(QList<int>, counts);
        MediaList items;
        for (const QDateTime &d : dates)
            items << item(d.toString(Qt::ISODate), d);
        const QList<GallerySection> sections = GalleryLayout::buildSections(items, SortMode::newest, fa);
        QList<int> got;
        for (const GallerySection &s : sections) {
            got << s.count;
            // Every item of a section has the section's heading as its own month.
            for (int i = s.first; i < s.first + s.count; ++i)
                QCOMPARE(Fmt::monthYear(*items[i]->created, fa), s.title);
        }
        QCOMPARE(got, counts);
    }

    // Capture times are converted to UTC, so grouping must agree with Fmt::monthYear on those same
    // values.
    void neighbouringHeadingsDifferOverYears() {
        // Every day of three years, newest first, in capture times kept in UTC as the library reads them.
        MediaList items;
        for (QDate d(2026, 12, 31); d >= QDate(2024, 1, 1); d = d.addDays(-1))
            items << item(d.toString(Qt::ISODate), QDateTime(d, QTime(12, 0)).toUTC());
        for (bool fa : {true, false}) {
            const QList<GallerySection> sections = GalleryLayout::buildSections(items, SortMode::newest, fa);
            // January 2024 to December 2026; 11 Dey 1402 to 10 Dey 1405.
            QCOMPARE(sections.size(), fa ? 37 : 36);
            // Adjacent titles differ, so no month is split into two runs of sections.
            for (int s = 1; s < sections.size(); ++s)
                QVERIFY2(sections[s].title != sections[s - 1].title, qPrintable(sections[s].title));
            for (const GallerySection &s : sections)
                for (int i = s.first; i < s.first + s.count; ++i)
                    QCOMPARE(Fmt::monthYear(*items[i]->created, fa), s.title);
        }
    }

    // Tiles and gaps fill the 1000-wide interior: 10 × 92.8 plus 9 gaps equals 1000 with a gap of
    // 8, as does 4 × 244 plus 3 × 8. In both rows the tile is no larger than the extent.
    void columnsAndTiles_data() {
        QTest::addColumn<double>("extent");
        QTest::addColumn<int>("columns");
        QTest::addColumn<double>("tile");
        QTest::newRow("100") << 100.0 << 10 << 92.8;
        QTest::newRow("320") << 320.0 << 4 << 244.0;
    }

    void columnsAndTiles() {
        QFETCH(double, extent);
        QFETCH(int, columns);
        QFETCH(double, tile);
        GalleryLayout layout;
        layout.setSections({{QString(), 0, 3}});
        // The width adds an inset on each side of the 1000-wide interior.
        layout.setGeometry(1000 + 2 * GalleryLayout::inset, extent);
        QCOMPARE(layout.columns(), columns);
        QVERIFY(qAbs(layout.tileSize() - tile) < 1e-9);
    }

    void rectsHitsAndVisibleRanges() {
        GalleryLayout layout;
        layout.setSections({{"A", 0, 5}, {"B", 5, 2}});
        // Three 100-wide tiles, their two gaps and the insets, with extent 100, give three columns
        // of exactly 100.
        layout.setGeometry(2 * GalleryLayout::inset + 3 * 100 + 2 * GalleryLayout::spacing, 100);
        QCOMPARE(layout.columns(), 3);
        const double pitch = 100 + GalleryLayout::spacing;
        const double grid0 = GalleryLayout::topGap + GalleryLayout::headingHeight;
        QCOMPARE(layout.itemRect(0), QRectF(GalleryLayout::inset, grid0, 100, 100));
        QCOMPARE(layout.itemRect(4), QRectF(GalleryLayout::inset + pitch, grid0 + pitch, 100, 100));
        // Section A's 5 items take two rows, so its grid spans two pitches minus the trailing gap
        // before B's heading.
        const double grid1 = grid0 + 2 * pitch - GalleryLayout::spacing + GalleryLayout::headingHeight;
        QCOMPARE(layout.itemRect(5).top(), grid1);
        // B's two items fit on one row, so the content ends one tile and the bottom gap below B's
        // grid.
        QCOMPARE(layout.contentHeight(), grid1 + 100 + GalleryLayout::bottomGap);
        QCOMPARE(layout.headingRect(1).top(), grid1 - GalleryLayout::headingHeight);
        // Every item's centre finds it; gaps, headings and the empty cells of a short row find none.
        for (int i = 0; i < 7; ++i)
            QCOMPARE(layout.indexAt(layout.itemRect(i).center()), i);
        QCOMPARE(layout.indexAt(QPointF(GalleryLayout::inset + 100 + 3, grid0 + 50)), -1);
        // A's second row holds items 3 and 4 only, so its third cell is empty.
        QCOMPARE(layout.indexAt(QPointF(GalleryLayout::inset + 2 * pitch + 50, grid0 + pitch + 50)), -1);
        QCOMPARE(layout.indexAt(layout.headingRect(1).center()), -1);
        QCOMPARE(layout.indexAt(QPointF(5, grid0 + 50)), -1);
        // Ranges by rows: the first row of A, A's second row with B, nothing below the content.
        QCOMPARE(layout.itemsIn(0, grid0 + 10), std::make_pair(0, 2));
        QCOMPARE(layout.itemsIn(grid0 + pitch + 10, grid1 + 10), std::make_pair(3, 6));
        // A band inside the bottom gap yields a pair with first past second, meaning no items.
        const auto none = layout.itemsIn(layout.contentHeight() - 10, layout.contentHeight());
        QVERIFY(none.first > none.second);
        QCOMPARE(layout.headingsIn(0, 40), QList<int>{0});
        // A's heading ends where grid0 starts, so only B's heading falls in this band.
        QCOMPARE(layout.headingsIn(grid0, grid1), QList<int>{1});
    }

    // A width of 10 still yields one column, and with no sections the content is only the top and
    // bottom gaps.
    void emptyAndSingleColumn() {
        GalleryLayout layout;
        layout.setSections({});
        layout.setGeometry(10, 160);
        QCOMPARE(layout.columns(), 1);
        QCOMPARE(layout.indexAt(QPointF(40, 40)), -1);
        QVERIFY(layout.itemsIn(0, 1000).first > layout.itemsIn(0, 1000).second);
        QCOMPARE(layout.contentHeight(), GalleryLayout::topGap + GalleryLayout::bottomGap);
    }
};

// QTEST_MAIN supplies main() and runs every private slot as a test.
QTEST_MAIN(TestGalleryLayout)
#include "test_gallery_layout.moc"
