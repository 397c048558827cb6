/*
 * A Reason is built by chaining with, withCount and withCause, which append named values in order.
 * shown() turns each value into a placeholder argument only when called, so digits and the
 * translated sentence follow the language current at display time, not at construction.
 */
#include "core/utils/reason.h"

#include "core/utils/fmt.h"
#include "core/utils/localization.h"

Reason &Reason::with(const QString &name, const QString &machineText) {
    _values.append({.name = name, .text = machineText});
    return *this;
}

Reason &Reason::withCount(const QString &name, qint64 count) {
    _values.append({.name = name, .count = count, .isCount = true});
    return *this;
}

// An empty inner reason is not kept, so shown() falls back to innerText, isolated as machine text.
Reason &Reason::withCause(const QString &name, const Reason &inner, const QString &innerText) {
    Value value{.name = name, .text = innerText};
    if (!inner.isEmpty())
        value.inner = std::make_shared<const Reason>(inner);
    _values.append(std::move(value));
    return *this;
}

// A name given twice keeps its last value, since inserting into the map replaces the earlier one.
QString Reason::shown() const {
    TrArgs args;
    for (const Value &v : _values) {
        if (v.isCount)
            args.insert(v.name, Fmt::number(v.count, underPersian()));
        else if (v.inner)
            args.insert(v.name, v.inner->shown());
        else
            args.insert(v.name, Localization::isolateMachineText(v.text));
    }
    return ::tr(_key, args);
}

bool Reason::Value::operator==(const Value &other) const {
    // Inner reasons compare by content, so two separately built but equal causes count as the
    // same.
    const bool sameInner = inner == other.inner || (inner && other.inner && *inner == *other.inner);
    return name == other.name && text == other.text && count == other.count && isCount == other.isCount &&
           sameInner;
}

bool Reason::operator==(const Reason &other) const {
    return _key == other._key && _values == other._values;
}

Reason withDetail(const Reason &what, const QString &whatText, const QString &detail) {
    return Reason(QStringLiteral("failure.with_detail"))
        .withCause(QStringLiteral("cause"), what, whatText)
        .with(QStringLiteral("detail"), detail);
}

QString shownFailure(const QString &stored, const Reason &reason) {
    return reason.isEmpty() ? stored : reason.shown();
}
