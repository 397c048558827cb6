/*
 * Builds the keyboard and mouse shortcuts reference as a dialog. It makes one Row per entry of
 * shortcuts(), each a wrapping action label beside a KeyCap painted as a rounded box. The rows are
 * created empty in the constructor and filled by _refresh, which runs again on every theme or
 * language change, so the title, the action texts and the translated click word follow the current
 * language. rows() reads back what the rows show. showShortcutsDialog creates the dialog, waits on
 * openDialog, then schedules deletion if the dialog still exists.
 */
#include "ui/screens/shortcuts_dialog.h"

#include "core/theme/app_theme.h"
#include "core/utils/change_notifier.h"
#include "core/utils/localization.h"
#include "ui/widgets/common.h"
#include "ui/widgets/dialog_parts.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QTextOption>
#include <QVBoxLayout>

#include <cmath>

namespace {

// A key cap: small bold text in a rounded box with the raised fill and a border. Always laid out left to right,
// so "← →" and "⇧ + " keep their order under Persian too.
class KeyCap : public QWidget {
public:
    explicit KeyCap(QWidget *parent) : QWidget(parent) {
        setObjectName(QStringLiteral("keyCap"));
        setLayoutDirection(Qt::LeftToRight);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    void setText(const QString &text) {
        // Key caps are machine text: the machine font at the small label size, bold.
        QFont f = machineFont(AppThemeX::text(this).labelSmall.size);
        f.setWeight(QFont::Bold);
        setFont(f);
        _text = text;
        // keyCap() reads this property back, so rows() can report the cap without reaching the
        // private _text.
        setProperty("text", text);
        setAccessibleName(text);
        updateGeometry();
        update();
    }
    // Width is the text's advance rounded up plus 10 px on each side; height is the small label
    // line height plus 5 px above and below. For example, an advance of 30.2 gives 31 + 20 = 51
    // px.
    QSize sizeHint() const override {
        const QFontMetricsF metrics(font());
        return {int(std::ceil(metrics.horizontalAdvance(_text))) + 2 * 10,
                int(std::ceil(AppThemeX::text(this).labelSmall.lineHeight())) + 2 * 5};
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const AppTokens &t = AppThemeX::tokens(this);
        // Insetting by half a pixel puts the 1 px border stroke on whole pixels, so it is not cut
        // off at the widget's edge.
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        QPainterPath path;
        path.addRoundedRect(box, 8, 8);
        p.fillPath(path, t.raised);
        p.setPen(QPen(t.border, 1));
        p.drawPath(path);
        p.setPen(AppThemeX::colors(this).onSurface);
        QTextOption option(Qt::AlignCenter);
        option.setTextDirection(Qt::LeftToRight);
        p.drawText(QRectF(rect()), _text, option);
    }

private:
    QString _text;
};

} // namespace

// One line: the action's text filling the line, then the key cap at the end.
class ShortcutsDialog::Row : public QWidget {
public:
    explicit Row(QWidget *parent) : QWidget(parent), _action(new QLabel(this)), _cap(new KeyCap(this)) {
        setObjectName(QStringLiteral("shortcutRow"));
        auto *row = new QHBoxLayout(this);
        row->setContentsMargins(0, 4, 0, 4);
        row->setSpacing(16);
        _action->setObjectName(QStringLiteral("action"));
        _action->setWordWrap(true);
        row->addWidget(_action, 1, Qt::AlignVCenter);
        row->addWidget(_cap, 0, Qt::AlignVCenter);
    }
    void set(const QString &action, const QString &keyCap) {
        AppThemeX::text(this).bodyMedium.withColor(AppThemeX::colors(this).onSurface).applyTo(_action, action);
        _cap->setText(keyCap);
    }
    // Reads the label's plainText property rather than its displayed text.
    QString action() const { return _action->property("plainText").toString(); }
    QString keyCap() const { return _cap->property("text").toString(); }

private:
    QLabel *_action;
    KeyCap *_cap;
};

// Only the click word is translated, and it is translated on each call, so each _refresh picks up
// a language change. The modifier and key names are fixed strings, for example "Ctrl + " followed
// by the click word.
QList<ShortcutsDialog::Shortcut> ShortcutsDialog::shortcuts() {
    const QString click = ::tr("shortcuts.key_click");
    return {
        {QStringLiteral("shortcuts.open"), click},
        {QStringLiteral("shortcuts.multi"), QStringLiteral("Ctrl") + QStringLiteral(" + ") + click},
        {QStringLiteral("shortcuts.range"), QStringLiteral("⇧ + ") + click},
        {QStringLiteral("shortcuts.select_all"), QStringLiteral("Ctrl + A")},
        {QStringLiteral("shortcuts.clear"), QStringLiteral("Esc")},
        {QStringLiteral("shortcuts.delete"), QStringLiteral("Delete")},
        {QStringLiteral("shortcuts.prev_next"), QStringLiteral("← →")},
        {QStringLiteral("shortcuts.info"), QStringLiteral("I")},
    };
}

ShortcutsDialog::ShortcutsDialog(QWidget *context)
    : AppDialog(context, DialogOptions{.maxWidth = maxWidth, .maxHeight = maxHeight}),
      _header(new DialogHeader(Icon::keyboard, QString())) {
    setObjectName(QStringLiteral("shortcutsDialog"));
    body()->addWidget(_header);
    auto *rows = new QVBoxLayout;
    rows->setSpacing(6);
    // The row count comes from shortcuts().size(), and _refresh indexes _rows by the same list, so
    // both must keep the same length.
    for (qsizetype i = 0; i < shortcuts().size(); ++i) {
        auto *row = new Row(this);
        _rows << row;
        rows->addWidget(row);
    }
    body()->addLayout(rows);
    body()->addStretch(1);

    // The button's callback can outlive the dialog; the QPointer turns null once the dialog is
    // destroyed, and then the press does nothing.
    QPointer<ShortcutsDialog> self(this);
    _close = new GradientButton(QString(), Icon::check, [self] {
        if (self)
            self->accept();
    });
    _close->setObjectName(QStringLiteral("close"));
    footer()->addStretch(1);
    footer()->addWidget(_close);

    // When Localization::current() is null, only theme changes refresh the texts.
    connect(AppThemeX::notifier(), &ChangeNotifier::changed, this, [this] { _refresh(); });
    if (Localization *loc = Localization::current())
        connect(loc, &ChangeNotifier::changed, this, [this] { _refresh(); });
    // The rows start empty, so they need this first fill.
    _refresh();
}

QList<QPair<QString, QString>> ShortcutsDialog::rows() const {
    QList<QPair<QString, QString>> out;
    for (const Row *row : _rows)
        out.append({row->action(), row->keyCap()});
    return out;
}

QWidget *ShortcutsDialog::closeButton() const { return _close; }

void ShortcutsDialog::_refresh() {
    _header->setTitle(::tr("shortcuts.title"));
    const QList<Shortcut> list = shortcuts();
    for (qsizetype i = 0; i < list.size(); ++i)
        _rows[i]->set(::tr(list[i].actionKey), list[i].keyCap);
    _close->setLabel(::tr("common.close"));
}

QCoro::Task<> showShortcutsDialog(QWidget *context) {
    if (!context)
        co_return;
    QPointer<ShortcutsDialog> dialog = new ShortcutsDialog(context);
    // The dialog may be destroyed while the wait runs, so the pointer is checked before
    // deleteLater.
    co_await openDialog(QPointer<AppDialog>(dialog.data()));
    if (dialog)
        dialog->deleteLater();
}
