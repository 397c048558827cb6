/*
 * Checks the mcu colour code against reference values read from a JSON fixture: HCT measured from
 * ARGB colours, ARGB solved from hue, chroma and tone, the six tonal palettes of the seed
 * 0xff5b5bf6, and every scheme role in light and dark. Colours are compared as uppercase "#RRGGBB"
 * strings through hex(), so each failure message prints readable colours. roles() maps each
 * fixture key to a SchemeColors member, and the slots check that the role count equals the
 * fixture's key count.
 */
#include "core/theme/material_color.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <functional>
#include <map>

using namespace mcu;

namespace {

// The colours of the theme's seed computed by @material/material-color-utilities (tests/tools/material_fixture.mjs).
QJsonObject fixture() {
    QFile f(QStringLiteral(TEST_SOURCE_DIR "/fixtures/material_seed_5B5BF6.json"));
    // qFatal aborts the whole run, so no slot compares against an empty object.
    if (!f.open(QIODevice::ReadOnly))
        qFatal("fixture missing");
    // Malformed JSON yields an empty object, which the count and size checks below then reject.
    return QJsonDocument::fromJson(f.readAll()).object();
}

// Drops the alpha byte and pads to six digits, so 0xff00a0ff becomes "#00A0FF".
QString hex(Argb argb) { return QStringLiteral("#%1").arg(argb & 0xffffff, 6, 16, QChar('0')).toUpper(); }
// Skips the '#', parses the rest as hex and forces full alpha, so "#00A0FF" gives 0xff00a0ff. An
// unparsable string gives 0xff000000.
Argb argbOf(const QString &hex) { return 0xff000000u | hex.mid(1).toUInt(nullptr, 16); }

// Built once through the function-local static. Since std::map orders by name, roles are checked
// alphabetically.
const std::map<QString, std::function<Argb(const SchemeColors &)>> &roles() {
    static const std::map<QString, std::function<Argb(const SchemeColors &)>> r = {
#define ROLE(name) {QStringLiteral(#name), [](const SchemeColors &c) { return c.name; }}
        ROLE(primary), ROLE(onPrimary), ROLE(primaryContainer), ROLE(onPrimaryContainer), ROLE(inversePrimary),
        ROLE(secondary), ROLE(onSecondary), ROLE(secondaryContainer), ROLE(onSecondaryContainer), ROLE(tertiary),
        ROLE(onTertiary), ROLE(tertiaryContainer), ROLE(onTertiaryContainer), ROLE(error), ROLE(onError),
        ROLE(errorContainer), ROLE(onErrorContainer), ROLE(surface), ROLE(onSurface), ROLE(surfaceDim),
        ROLE(surfaceBright), ROLE(surfaceContainerLowest), ROLE(surfaceContainerLow), ROLE(surfaceContainer),
        ROLE(surfaceContainerHigh), ROLE(surfaceContainerHighest), ROLE(surfaceVariant), ROLE(onSurfaceVariant),
        ROLE(inverseSurface), ROLE(inverseOnSurface), ROLE(outline), ROLE(outlineVariant), ROLE(shadow),
        ROLE(scrim), ROLE(surfaceTint),
#undef ROLE
    };
    return r;
}

} // namespace

class TestMaterialColor : public QObject {
    Q_OBJECT
private slots:
    void measuresColours() {
        for (const QJsonValue v : fixture()["measured"].toArray()) {
            const QJsonObject o = v.toObject();
            const Hct h = Hct::fromArgb(argbOf(o["color"].toString()));
            // Hue is checked only for colours with chroma above 1e-6, so greys pass whatever hue
            // they report.
            QVERIFY2(qAbs(h.hue() - o["hue"].toDouble()) < 1e-9 || o["chroma"].toDouble() < 1e-6,
                     qPrintable(o["color"].toString()));
            QVERIFY(qAbs(h.chroma() - o["chroma"].toDouble()) < 1e-9);
            QVERIFY(qAbs(h.tone() - o["tone"].toDouble()) < 1e-9);
        }
    }

    void solvesHueChromaTone() {
        int count = 0;
        for (const QJsonValue v : fixture()["solved"].toArray()) {
            const QJsonObject o = v.toObject();
            // The solved colour is compared as a hex string, so it must match to the exact byte.
            const Argb got = Hct::from(o["hue"].toDouble(), o["chroma"].toDouble(), o["tone"].toDouble()).toArgb();
            QVERIFY2(hex(got) == o["argb"].toString(),
                     qPrintable(QStringLiteral("h %1 c %2 t %3: %4 instead of %5")
                                    .arg(o["hue"].toDouble())
                                    .arg(o["chroma"].toDouble())
                                    .arg(o["tone"].toDouble())
                                    .arg(hex(got), o["argb"].toString())));
            ++count;
        }
        // Requires exactly 280 cases, so an empty or shortened fixture cannot pass vacuously.
        QCOMPARE(count, 280);
    }

    void tonalPalettesOfTheSeed() {
        const QJsonObject ref = fixture()["palettes"].toObject();
        const TonalSpotPalettes p(0xff5b5bf6);
        const std::map<QString, const TonalPalette *> palettes = {
            {"primary", &p.primary}, {"secondary", &p.secondary}, {"tertiary", &p.tertiary},
            {"neutral", &p.neutral}, {"neutralVariant", &p.neutralVariant}, {"error", &p.error}};
        // Makes the fixture hold no palette beyond the six mapped here.
        QCOMPARE(int(palettes.size()), ref.size());
        for (const auto &[name, palette] : palettes) {
            const QJsonObject r = ref[name].toObject();
            QVERIFY(qAbs(palette->hue() - r["hue"].toDouble()) < 1e-9);
            QCOMPARE(palette->chroma(), r["chroma"].toDouble());
            QCOMPARE(hex(palette->keyColor().toArgb()), r["keyColor"].toString());
            const QJsonObject tones = r["tones"].toObject();
            // Tone keys are JSON strings, so "50" is read as tone 50.0.
            for (auto it = tones.begin(); it != tones.end(); ++it)
                QVERIFY2(hex(palette->tone(it.key().toDouble())) == it.value().toString(),
                         qPrintable(name + " tone " + it.key()));
        }
    }

    // Two rows run schemeRoles once for the light scheme and once for the dark one.
    void schemeRoles_data() {
        QTest::addColumn<bool>("dark");
        QTest::newRow("light") << false;
        QTest::newRow("dark") << true;
    }
    void schemeRoles() {
        QFETCH(bool, dark);
        const QJsonObject ref = fixture()[dark ? "dark" : "light"].toObject();
        const SchemeColors scheme = tonalSpotScheme(0xff5b5bf6, dark);
        // Equal sizes plus a lookup per role mean every fixture role is checked and none is
        // missing.
        QCOMPARE(int(roles().size()), ref.size());
        for (const auto &[name, get] : roles())
            QVERIFY2(hex(get(scheme)) == ref[name].toString(),
                     qPrintable(name + ": " + hex(get(scheme)) + " instead of " + ref[name].toString()));
    }

    void contrastRatios() {
        // Black against white gives the maximum ratio, 21.
        QCOMPARE(contrastRatioOfTones(0, 100), 21.0);
        QCOMPARE(contrastRatioOfTones(40, 40), 1.0);
        // Tones outside 0 to 100 are expected to give the same ratio as the extremes.
        QCOMPARE(contrastRatioOfTones(-5, 120), 21.0);
    }
};

QTEST_GUILESS_MAIN(TestMaterialColor)
#include "test_material_color.moc"
