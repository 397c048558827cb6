#pragma once

#include <QList>
#include <QString>

#include <memory>

// Why something failed, in words a screen can name in the language shown: a translation key and its named
// values. The English text that is stored, logged and copied travels beside it, unchanged. A value is
// machine text (a path, a device id, a tool's own words), kept as it is and left to right inside a sentence
// of either language; a count, written in the digits of the language shown; or the reason of a failure
// inside this one, shown in the language too. An empty reason names nothing: the text is shown as it is.
class Reason {
public:
    Reason() = default;
    explicit Reason(QString key) : _key(std::move(key)) {}

    Reason &with(const QString &name, const QString &machineText);
    Reason &withCount(const QString &name, qint64 count);
    // The words of an inner failure: its reason when it has one, else its text as machine text. Name it
    // "cause", never one of the machine placeholders, whose values the sentence keeps left to right.
    Reason &withCause(const QString &name, const Reason &inner, const QString &innerText);

    const QString &key() const { return _key; }
    bool isEmpty() const { return _key.isEmpty(); }
    // The sentence in the language shown, its values filled in.
    QString shown() const;

    bool operator==(const Reason &other) const;

private:
    struct Value {
        QString name;
        QString text;
        qint64 count = 0;
        bool isCount = false;
        std::shared_ptr<const Reason> inner;
        bool operator==(const Value &other) const;
    };
    QString _key;
    QList<Value> _values;
};

// "what: detail", the detail being the system's or a tool's own words: what's reason (or its text when it
// has none) followed by the detail as machine text.
Reason withDetail(const Reason &what, const QString &whatText, const QString &detail);

// What a screen shows for a stored failure text and its reason: the reason in the language shown, or the
// stored text as it is when no reason names it (a tool's own output).
QString shownFailure(const QString &stored, const Reason &reason);
