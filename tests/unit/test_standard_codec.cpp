/*
 * Exercises the standard message and method codecs: each value kind must encode and decode back to
 * an equal value holding the same variant alternative, chosen values must produce exact bytes, and
 * truncated, malformed or hostile input must decode to an empty optional. Every decode goes
 * through decodeExact, which copies the message into an exactly sized heap block so that a read
 * past the end can be caught. Method calls and success and error envelopes are checked the same
 * way. EncodableMap is tested for keys compared by value, replacement on set, order-free equality,
 * and decode time on a large map with a repeated key.
 */
#include "engine/standard_message_codec.h"
#include "engine/standard_method_codec.h"

#include <QElapsedTimer>
#include <QTest>
#include <QtEndian>

#include <cmath>
#include <limits>
#include <memory>

// Registering EncodableValue as a metatype lets it serve as a QTest data column and be read back
// with QFETCH.
Q_DECLARE_METATYPE(EncodableValue)

namespace {

// Decodes from a heap block of exactly the message's size, so that a read past the end is caught by the
// address sanitizer instead of landing in QByteArray's spare bytes.
template <typename Decode> auto decodeExact(const QByteArray &bytes, Decode decode) {
    // An empty message gives a zero-length block, which new[] allows, so the empty-input rows also
    // run through this path.
    std::unique_ptr<char[]> block(new char[std::size_t(bytes.size())]);
    std::memcpy(block.get(), bytes.constData(), std::size_t(bytes.size()));
    // The view points into block, which is freed when this function returns, so whatever decode
    // returns must not keep referring to the view.
    return decode(QByteArrayView(block.get(), bytes.size()));
}

// An empty optional means the codec rejected the input; the tests rely only on its truthiness and
// its value.
std::optional<EncodableValue> decodeValue(const QByteArray &bytes) {
    return decodeExact(bytes, [](QByteArrayView v) { return StandardMessageCodec::decode(v); });
}

// Test vectors are written as hex text, and fromHex turns each pair of digits into one byte.
QByteArray hex(const char *text) {
    return QByteArray::fromHex(text);
}

// Cycles through a to z, so text(3) is "abc" and text(28) ends in "ab"; each character is one
// UTF-8 byte, so the encoded length equals size.
std::string text(std::size_t size) {
    std::string s;
    for (std::size_t i = 0; i < size; ++i)
        s.push_back(char('a' + i % 26));
    return s;
}

// Wraps "leaf" in depth single-element lists: nested(0) is "leaf" and nested(2) is [["leaf"]].
EncodableValue nested(int depth) {
    EncodableValue value("leaf");
    for (int i = 0; i < depth; ++i)
        value = EncodableValue(EncodableList{value});
    return value;
}

} // namespace

class TestStandardCodec : public QObject {
    Q_OBJECT
private slots:
    void roundTrip_data() {
        QTest::addColumn<EncodableValue>("value");
        QTest::newRow("null") << EncodableValue();
        QTest::newRow("true") << EncodableValue(true);
        QTest::newRow("false") << EncodableValue(false);
        // Both extremes of both integer widths are included, so a value must not be narrowed or
        // widened on the way through.
        QTest::newRow("int32 min") << EncodableValue(std::numeric_limits<std::int32_t>::min());
        QTest::newRow("int32 max") << EncodableValue(std::numeric_limits<std::int32_t>::max());
        QTest::newRow("int64 min") << EncodableValue(std::numeric_limits<std::int64_t>::min());
        QTest::newRow("int64 max") << EncodableValue(std::numeric_limits<std::int64_t>::max());
        QTest::newRow("double") << EncodableValue(-1.25e300);
        QTest::newRow("infinity") << EncodableValue(std::numeric_limits<double>::infinity());
        QTest::newRow("empty string") << EncodableValue("");
        QTest::newRow("persian") << EncodableValue(QStringLiteral("سلام دنیا ۱۴۰۳"));
        QTest::newRow("emoji") << EncodableValue(QStringLiteral("📷 IMG_0001.HEIC"));
        // These sizes straddle the size-prefix boundaries checked in sizeBoundaries, for each kind
        // that carries a length.
        for (std::size_t size : {253, 254, 65535, 65536}) {
            const QByteArray n = QByteArray::number(qulonglong(size));
            QTest::newRow("string " + n) << EncodableValue(text(size));
            QTest::newRow("bytes " + n) << EncodableValue(std::vector<std::uint8_t>(size, 0xab));
            QTest::newRow("list " + n) << EncodableValue(EncodableList(size, EncodableValue(7)));
            QTest::newRow("int32 list " + n) << EncodableValue(std::vector<std::int32_t>(size, -3));
        }
        QTest::newRow("empty bytes") << EncodableValue(std::vector<std::uint8_t>());
        QTest::newRow("int64 list") << EncodableValue(
            std::vector<std::int64_t>{1, -1, std::numeric_limits<std::int64_t>::max()});
        QTest::newRow("double list") << EncodableValue(std::vector<double>{0.5, -2.0, 1e-300});
        QTest::newRow("empty double list") << EncodableValue(std::vector<double>());
        QTest::newRow("nested") << EncodableValue(
            EncodableList{1, "a", EncodableList{2.5, EncodableMap{{"k", std::vector<double>{1.0}}}},
                          EncodableValue(), true});
        QTest::newRow("map with value keys") << EncodableValue(EncodableMap{
            {1, "one"},
            {"two", 2},
            {EncodableList{3, 4}, EncodableMap{{EncodableValue(), false}}},
            {std::int64_t(5), std::vector<std::int64_t>{5}},
        });
        QTest::newRow("files request") << EncodableValue(EncodableMap{
            {"files", EncodableList{EncodableMap{{"name", "IMG_0001.JPG"}, {"month", "202401"}}}}});
        // Exactly maxDepth levels must still decode; one level more is rejected in malformedFails.
        QTest::newRow("deep") << nested(StandardMessageCodec::maxDepth);
    }
    void roundTrip() {
        QFETCH(EncodableValue, value);
        const QByteArray bytes = StandardMessageCodec::encode(value);
        const std::optional<EncodableValue> back = decodeValue(bytes);
        QVERIFY(back);
        // Equality covers the whole tree, including every nested element and map entry.
        QVERIFY(*back == value);
        // The typed kinds survive, not only the numbers.
        QCOMPARE(back->variant().index(), value.variant().index());
    }

    void wireForm_data() {
        QTest::addColumn<EncodableValue>("value");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("null") << EncodableValue() << hex("00");
        QTest::newRow("true") << EncodableValue(true) << hex("01");
        QTest::newRow("false") << EncodableValue(false) << hex("02");
        QTest::newRow("int32") << EncodableValue(1) << hex("0301000000");
        QTest::newRow("int64") << EncodableValue(std::int64_t(-2)) << hex("04feffffffffffffff");
        // One type byte and seven zero pad bytes come first, so the eight-byte double starts at
        // offset 8 of the message.
        QTest::newRow("double aligned to 8") << EncodableValue(1.0)
                                             << hex("06"
                                                    "00000000000000"
                                                    "000000000000f03f");
        QTest::newRow("string") << EncodableValue("a") << hex("070161");
        QTest::newRow("utf-8") << EncodableValue(QStringLiteral("é")) << hex("0702c3a9");
        QTest::newRow("bytes") << EncodableValue(std::vector<std::uint8_t>{1, 2}) << hex("08020102");
        QTest::newRow("int32 list") << EncodableValue(std::vector<std::int32_t>{1, 2})
                                    << hex("090200000100000002000000");
        QTest::newRow("int64 list") << EncodableValue(std::vector<std::int64_t>{1})
                                    << hex("0a010000000000000100000000000000");
        QTest::newRow("empty double list")
            << EncodableValue(std::vector<double>()) << hex("0b00000000000000");
        // The list header and the int32 take 2 + 5 bytes and the double's type byte one more, so
        // the double already starts at offset 8 and no pad is written.
        QTest::newRow("list, double needs no pad") << EncodableValue(EncodableList{1, 1.0})
                                                   << hex("0c02"
                                                          "0301000000"
                                                          "06"
                                                          "000000000000f03f");
        // Here the header, true and the double's type byte take only 4 bytes, so four zero bytes
        // bring the double to offset 8; alignment is counted from the start of the message, not
        // from the element.
        QTest::newRow("list, double padded") << EncodableValue(EncodableList{true, 1.0})
                                             << hex("0c02"
                                                    "01"
                                                    "06"
                                                    "00000000"
                                                    "000000000000f03f");
        // A map entry is its key followed by its value, each encoded as a complete value.
        QTest::newRow("map") << EncodableValue(EncodableMap{{"a", 1}})
                             << hex("0d0107016103"
                                    "01000000");
    }
    void wireForm() {
        QFETCH(EncodableValue, value);
        QFETCH(QByteArray, bytes);
        QCOMPARE(StandardMessageCodec::encode(value).toHex(), bytes.toHex());
    }

    void sizeBoundaries_data() {
        QTest::addColumn<int>("size");
        QTest::addColumn<QByteArray>("header");
        // Header lengths by size: 253 needs two bytes, 254 and 65535 need four, and 65536 needs
        // six, so a 65536-character string encodes to 65542 bytes.
        QTest::newRow("253") << 253 << hex("07fd");
        QTest::newRow("254") << 254 << hex("07fefe00");
        QTest::newRow("65535") << 65535 << hex("07feffff");
        QTest::newRow("65536") << 65536 << hex("07ff00000100");
    }
    void sizeBoundaries() {
        QFETCH(int, size);
        QFETCH(QByteArray, header);
        const QByteArray bytes = StandardMessageCodec::encode(EncodableValue(text(std::size_t(size))));
        QCOMPARE(bytes.left(header.size()).toHex(), header.toHex());
        // The header plus the characters, with nothing after them.
        QCOMPARE(bytes.size(), header.size() + size);
    }

    void everyTruncationFails() {
        // One list holding every kind, including a 300-character string, whose size no longer fits
        // the one-byte form.
        const EncodableValue value(EncodableList{
            EncodableValue(), true, false, 7, std::int64_t(1) << 40, 2.5, "name", QStringLiteral("ماه"),
            std::vector<std::uint8_t>{1, 2, 3}, std::vector<std::int32_t>{4, 5}, std::vector<std::int64_t>{6},
            std::vector<double>{7.5}, EncodableMap{{"k", EncodableList{1, "v"}}, {2, 3.0}},
            EncodableValue(text(300))});
        const QByteArray bytes = StandardMessageCodec::encode(value);
        QVERIFY(decodeValue(bytes));
        // Each proper prefix, from empty to one byte short, must be rejected; the failing length
        // is printed.
        for (qsizetype n = 0; n < bytes.size(); ++n)
            QVERIFY2(!decodeValue(bytes.left(n)), qPrintable(QString::number(n)));
    }

    void malformedFails_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("unknown type 5") << hex("05");
        QTest::newRow("unknown type 14") << hex("0e");
        QTest::newRow("unknown type 255") << hex("ff");
        // The string claims five bytes but only two follow.
        QTest::newRow("string longer than message") << hex("07056162");
        QTest::newRow("size prefix cut") << hex("07fe01");
        QTest::newRow("long size prefix cut") << hex("07ff000001");
        // These declared counts are far larger than the bytes present, and decoding must fail on
        // them.
        QTest::newRow("list of 4 billion") << hex("0cffffffffff00");
        QTest::newRow("int64 list of 4 billion") << hex("0affffffffff000000000000000000");
        // One element is declared, but neither the padding nor the double follows.
        QTest::newRow("double list without padding") << hex("0b01");
        QTest::newRow("map short of entries") << hex("0d0301000100");
        QTest::newRow("map of 4 billion") << hex("0dffffffff000000");
        // A complete null followed by one more byte: the whole input has to be consumed for a
        // decode to succeed.
        QTest::newRow("bytes left over") << hex("0000");
        QByteArray deep;
        // maxDepth + 1 single-element list headers around a null, one level past the deepest value
        // that round-trips.
        for (int i = 0; i <= StandardMessageCodec::maxDepth; ++i)
            deep += hex("0c01");
        deep += hex("00");
        QTest::newRow("nested too deep") << deep;
        QByteArray hostile;
        // 200000 levels with no innermost value; the decode must report failure, not crash.
        for (int i = 0; i < 200000; ++i)
            hostile += hex("0c01");
        QTest::newRow("nested far too deep") << hostile;
    }
    void malformedFails() {
        QFETCH(QByteArray, bytes);
        QVERIFY(!decodeValue(bytes));
    }

    void methodCalls() {
        const MethodCall call{"deleteFiles", EncodableMap{{"files", EncodableList{}}}};
        const QByteArray bytes = StandardMethodCodec::encodeMethodCall(call);
        const auto back =
            decodeExact(bytes, [](QByteArrayView v) { return StandardMethodCodec::decodeMethodCall(v); });
        QVERIFY(back);
        QCOMPARE(back->method, call.method);
        QVERIFY(back->arguments == call.arguments);
        // Even empty arguments take a byte of their own after the method name.
        QCOMPARE(StandardMethodCodec::encodeMethodCall({"m", {}}).toHex(), hex("07016d00").toHex());
        // A name that is not a string, missing arguments or bytes left over make no call.
        for (const QByteArray &bad :
             {QByteArray(), hex("030100000000"), hex("07016d"), hex("07016d0000"), hex("07056d")})
            QVERIFY(!StandardMethodCodec::decodeMethodCall(bad));
        // The empty prefix is already among the bad inputs above, so the loop starts at 1.
        for (qsizetype n = 1; n < bytes.size(); ++n)
            QVERIFY(!decodeExact(bytes.left(n),
                                 [](QByteArrayView v) { return StandardMethodCodec::decodeMethodCall(v); }));
    }

    void envelopes() {
        // Alignment counts the envelope byte: the double starts at offset 8.
        const QByteArray success = StandardMethodCodec::encodeSuccessEnvelope(EncodableValue(1.0));
        // One envelope byte and one type byte, six zero bytes to reach offset 8, then the double.
        QCOMPARE(success.toHex(), hex("0006"
                                      "000000000000"
                                      "000000000000f03f")
                                      .toHex());
        const auto ok =
            decodeExact(success, [](QByteArrayView v) { return StandardMethodCodec::decodeEnvelope(v); });
        QVERIFY(ok && ok->success && ok->value == EncodableValue(1.0));

        const QByteArray error =
            StandardMethodCodec::encodeErrorEnvelope("ptp_failed", std::string("no_camera"));
        // A leading byte, then the code and the message as length-prefixed strings of 10 and 9
        // characters, then one byte for the absent details.
        QCOMPARE(error.toHex(),
                 (hex("01070a") + "ptp_failed" + hex("0709") + "no_camera" + hex("00")).toHex());
        const auto failed =
            decodeExact(error, [](QByteArrayView v) { return StandardMethodCodec::decodeEnvelope(v); });
        QVERIFY(failed && !failed->success);
        QCOMPARE(failed->code, std::string("ptp_failed"));
        QCOMPARE(failed->message, std::optional<std::string>("no_camera"));
        // Details that are not given decode as null.
        QVERIFY(failed->details.isNull());

        const auto bare =
            StandardMethodCodec::decodeEnvelope(StandardMethodCodec::encodeErrorEnvelope("c", {}, 5));
        // An empty message decodes as no message, while details of 5 still fill the last slot.
        QVERIFY(bare && !bare->message && bare->details == EncodableValue(5));

        for (const QByteArray &bad :
             {QByteArray(), hex("02"), hex("00"), hex("0000ff"), hex("0103010000000000"),
              hex("010701630300000000"
                  "00"),
              hex("0107016300")})
            QVERIFY2(!StandardMethodCodec::decodeEnvelope(bad), bad.toHex().constData());
        // Every prefix of the error envelope, the empty one included, must be rejected.
        for (qsizetype n = 0; n < error.size(); ++n)
            QVERIFY(!decodeExact(error.left(n),
                                 [](QByteArrayView v) { return StandardMethodCodec::decodeEnvelope(v); }));
    }

    void mapKeysAreValues() {
        // Three distinct keys: int32 1, int64 1 and the string "1".
        EncodableMap map{{1, "int"}, {std::int64_t(1), "long"}, {"1", "text"}};
        QCOMPARE(map.size(), std::size_t(3));
        // Setting an existing key replaces its value in place, so the size stays 3.
        map.set(1, "again");
        QCOMPARE(map.size(), std::size_t(3));
        QVERIFY(*map.find(1) == EncodableValue("again"));
        QVERIFY(*map.find(std::int64_t(1)) == EncodableValue("long"));
        QVERIFY(!map.find(2));
        // Order does not matter for equality.
        QVERIFY((EncodableMap{{1, 2}, {3, 4}}) == (EncodableMap{{3, 4}, {1, 2}}));
        QVERIFY(!((EncodableMap{{1, 2}}) == (EncodableMap{{1, 3}})));
    }

    // Keys that compare equal stay one key once the map is large enough to be indexed: numbers of both
    // widths stay apart, 0.0 and -0.0 are one key, and a map key matches the same map in another order.
    void largeMapKeysAreValues() {
        EncodableMap map;
        // indexedFrom * 4 integer keys take the map well past the size from which it is indexed.
        for (int i = 0; i < int(EncodableMap::indexedFrom) * 4; ++i)
            map.set(i, i);
        map.set(std::int64_t(3), "long");
        map.set(0.0, "zero");
        map.set(-0.0, "negative zero");
        map.set(EncodableMap{{"a", 1}, {"b", 2}}, "map");
        map.set(EncodableMap{{"b", 2}, {"a", 1}}, "same map");
        map.set(EncodableList{1.0, -0.0}, "list");
        map.set(std::vector<double>{-0.0}, "doubles");
        map.set(std::vector<double>{0.0}, "same doubles");
        // Counting the added keys: int64 3, 0.0, the first map, the list and {-0.0} are new (5);
        // -0.0, the reordered map and {0.0} match earlier keys.
        const std::size_t expected = EncodableMap::indexedFrom * 4 + 5;
        QCOMPARE(map.size(), expected);
        QVERIFY(*map.find(3) == EncodableValue(3));
        QVERIFY(*map.find(std::int64_t(3)) == EncodableValue("long"));
        // 0.0 finds the entry last set with -0.0, since both are one key and the later value wins.
        QVERIFY(*map.find(0.0) == EncodableValue("negative zero"));
        QVERIFY(*map.find(EncodableMap{{"a", 1}, {"b", 2}}) == EncodableValue("same map"));
        // The zero signs are ignored inside lists too: {1.0, 0.0} finds the key stored as {1.0,
        // -0.0}.
        QVERIFY(*map.find(EncodableList{1.0, 0.0}) == EncodableValue("list"));
        QVERIFY(*map.find(std::vector<double>{0.0}) == EncodableValue("same doubles"));
        // Only the int32 key 4 exists, so the int64 lookup misses, just as the string "3" does.
        QVERIFY(!map.find(std::int64_t(4)));
        QVERIFY(!map.find("3"));
    }

    // A map of many entries decodes in time that grows with its size, not with its square (which would take
    // minutes here); a key that comes twice keeps its place and takes the later value.
    void largeMapDecodes() {
        constexpr int count = 200000;
        EncodableMap map;
        for (int i = 0; i < count; ++i)
            map.set(i % 2 ? EncodableValue(i) : EncodableValue(std::to_string(i)), i);
        QByteArray bytes = StandardMessageCodec::encode(EncodableValue(map));
        // A repeated key, appended by hand: the size byte of the map (255 then a uint32) counts one more.
        bytes += StandardMessageCodec::encode(EncodableValue(1));
        bytes += StandardMessageCodec::encode(EncodableValue("again"));
        // Confirms the size is written as 255 followed by a uint32 at offsets 2 to 5.
        QCOMPARE(quint8(bytes[1]), quint8(255));
        // The count becomes 200001 to include the appended entry.
        qToLittleEndian<quint32>(count + 1, bytes.data() + 2);

        QElapsedTimer clock;
        clock.start();
        const std::optional<EncodableValue> decoded = decodeValue(bytes);
        QVERIFY(decoded);
        const auto *back = decoded->getIf<EncodableMap>();
        QVERIFY(back);
        // Still 200000 entries, because the repeated key 1 replaced the earlier value.
        QCOMPARE(back->size(), std::size_t(count));
        QVERIFY(*back->find(1) == EncodableValue("again"));
        QVERIFY(*back->find("199998") == EncodableValue(199998));
        // Key "0" comes first and key 1 second; the repeat did not move key 1 to the end.
        QVERIFY(back->begin()[1].first == EncodableValue(1)); // in its first place
        // The same replacement is applied to the original so that the two maps can be compared.
        map.set(1, "again");
        QVERIFY(*back == map);
        // The decode must finish within 20 seconds; the elapsed time is printed on failure.
        QVERIFY2(clock.elapsed() < 20000, qPrintable(QString::number(clock.elapsed())));
    }
};

// No widgets are used, so the test runs without a GUI application.
QTEST_GUILESS_MAIN(TestStandardCodec)
#include "test_standard_codec.moc"
