/*
 * Loads one interface language's texts from a JSON file, flattened into dotted keys, and serves
 * them through text(), tr() and trCount(), filling {name} placeholders in one pass. Each
 * constructed Localization becomes the process-wide current one that the free functions read, and
 * it clears that on destruction only while it is still current. A language change, at construction
 * from the saved preference or later through setLanguage, reloads the texts, sets Qt's default
 * locale and layout direction and swaps in Qt's own catalogue with a helper that supplies the file
 * list's type words.
 */
#include "core/utils/localization.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLibraryInfo>
#include <QRegularExpression>
#include <QTranslator>

namespace {

// A reference to the pointer, so the constructor and destructor can set it.
Localization *&currentLoader() {
    static Localization *loader = nullptr;
    return loader;
}

// {"one": "...", "other": "..."}: the forms of one text, not a group of keys.
std::optional<Translation> pluralForms(const QJsonObject &object) {
    const QJsonValue other = object.value(QStringLiteral("other"));
    const QJsonValue one = object.value(QStringLiteral("one"));
    // Only an object with exactly the string keys "one" and "other" is a text's forms; any other
    // object is a group and is flattened.
    if (!other.isString() || !one.isString() || object.size() != 2)
        return std::nullopt;
    return Translation{other.toString(), one.toString()};
}

// {"a": {"b": "x", "c": {"one": "1 file", "other": "{count} files"}}} gives "a.b" with one form
// and "a.c" with both. Numbers, booleans and arrays are dropped, and a later duplicate key
// replaces an earlier one.
void flatten(const QJsonObject &object, const QString &prefix, QHash<QString, Translation> &out) {
    for (auto it = object.begin(); it != object.end(); ++it) {
        const QString key = prefix.isEmpty() ? it.key() : prefix + QLatin1Char('.') + it.key();
        if (it.value().isObject()) {
            const QJsonObject inner = it.value().toObject();
            if (std::optional<Translation> forms = pluralForms(inner))
                out.insert(key, *forms);
            else
                flatten(inner, key, out);
        } else if (it.value().isString()) {
            out.insert(key, Translation{it.value().toString(), std::nullopt});
        }
    }
}

// Qt asks for the words of a file list's type column ("Folder", "Drive") under a context that its Persian
// catalogue does not have; the catalogue holds the same words under the file dialog's context.
class FileTypeWords : public QTranslator {
public:
    explicit FileTypeWords(const QTranslator &catalogue) : _catalogue(catalogue) {}

    QString translate(const char *context, const char *source, const char *disambiguation, int n) const override {
        if (qstrcmp(context, "QAbstractFileIconProvider") != 0)
            return QString();
        // An empty result sends Qt on to the other translators for every other context.
        return _catalogue.translate("QFileDialog", source, disambiguation, n);
    }
    bool isEmpty() const override { return false; }

private:
    const QTranslator &_catalogue;
};

} // namespace

QStringList Localization::supportedLanguages() {
    return {QStringLiteral("fa"), QStringLiteral("en")};
}

Localization::Localization(StringStore &prefs, QString translationsDir, QString qtTranslationsDir,
                           QObject *parent)
    : ChangeNotifier(parent), _prefs(prefs), _dir(std::move(translationsDir)),
      _qtDir(std::move(qtTranslationsDir)) {
    const std::optional<QString> saved = _prefs.getString(preferencesKey());
    // A saved code goes through matchLanguage, so a regional or older form still maps to a
    // supported language.
    _apply(saved ? matchLanguage(*saved) : startLanguage());
    // Set after _apply, so current() sees this object only with its texts loaded; a newer object
    // replaces an older one.
    currentLoader() = this;
}

Localization::~Localization() {
    // The translators leave the application before their unique_ptrs free them, the type words
    // first because they read the catalogue.
    if (_fileTypeWords)
        QCoreApplication::removeTranslator(_fileTypeWords.get());
    if (_qtTranslator)
        QCoreApplication::removeTranslator(_qtTranslator.get());
    if (currentLoader() == this)
        currentLoader() = nullptr;
}

QString Localization::defaultQtTranslationsDir() {
    return QLibraryInfo::path(QLibraryInfo::TranslationsPath);
}

Localization *Localization::current() {
    return currentLoader();
}

QString Localization::matchLanguage(const QString &saved) {
    // "fa_IR" and "fa-IR" name Persian too; QLocale maps deprecated codes to their current form.
    const QString part = saved.section(QRegularExpression(QStringLiteral("[-_.@]")), 0, 0).toLower();
    // "fa_IR" gives "fa", which is supported; "de-DE" gives "de", which falls back. A part QLocale
    // does not know maps to C and is compared as written.
    const QLocale::Language language = QLocale(part).language();
    const QString code = language == QLocale::C ? part : QLocale::languageToCode(language);
    return supportedLanguages().contains(code) ? code : fallbackLanguage();
}

QHash<QString, Translation> Localization::loadTranslations(const QString &path) {
    QHash<QString, Translation> texts;
    QFile f(path);
    // A missing or unreadable file or invalid JSON leaves the table empty, so every text() returns
    // its key.
    if (f.open(QIODevice::ReadOnly))
        flatten(QJsonDocument::fromJson(f.readAll()).object(), QString(), texts);
    return texts;
}

QHash<QString, QString> Localization::loadFile(const QString &path) {
    QHash<QString, QString> texts;
    const QHash<QString, Translation> all = loadTranslations(path);
    for (auto it = all.begin(); it != all.end(); ++it)
        texts.insert(it.key(), it->other);
    return texts;
}

QString Localization::fill(const QString &text, const TrArgs &args) {
    if (args.isEmpty())
        return text;
    // One pass, so that a value holding "{name}" is never filled in again.
    QString out;
    out.reserve(text.size());
    int i = 0;
    while (i < text.size()) {
        // Example: "Hi {name}, {x}" with name only gives "Hi ", the isolated name, then ", {x}"
        // unchanged. An unclosed brace ends the scan and the rest is copied whole.
        const int open = text.indexOf(QLatin1Char('{'), i);
        if (open < 0)
            break;
        const int close = text.indexOf(QLatin1Char('}'), open + 1);
        if (close < 0)
            break;
        out += text.mid(i, open - i);
        const QString name = text.mid(open + 1, close - open - 1);
        const auto it = args.find(name);
        if (it != args.end()) {
            out += machinePlaceholders().contains(name) ? isolateMachineText(it->toString()) : it->toString();
            i = close + 1;
        } else {
            out += QLatin1Char('{');
            // The scan resumes just after the brace, so in "{a {b}" the unknown "a {b" is kept and
            // {b} is still filled.
            i = open + 1;
        }
    }
    out += text.mid(i);
    return out;
}

const QStringList &Localization::machinePlaceholders() {
    // A failure's own values besides (a path, a tool, its code and output, the system's words, a device id,
    // a name or a file name of the phone, the system's name).
    static const QStringList names = {
        QStringLiteral("folder"), QStringLiteral("message"), QStringLiteral("reason"),  QStringLiteral("path"),
        QStringLiteral("remote"), QStringLiteral("from"),    QStringLiteral("to"),      QStringLiteral("tool"),
        QStringLiteral("code"),   QStringLiteral("output"),  QStringLiteral("program"), QStringLiteral("detail"),
        QStringLiteral("udid"),   QStringLiteral("name"),    QStringLiteral("file"),    QStringLiteral("system")};
    return names;
}

QString Localization::isolateMachineText(const QString &value) {
    constexpr QChar lri(0x2066);
    constexpr QChar pdi(0x2069);
    // LRI and PDI keep a path or code in its own left-to-right order inside Persian text; an
    // already wrapped value is left as it is so wrapping never nests, and an empty one stays
    // empty.
    if (value.isEmpty() || (value.startsWith(lri) && value.endsWith(pdi)))
        return value;
    return lri + value + pdi;
}

bool Localization::takesOneForm(const QString &language, qint64 count) {
    // The plural rules of the two languages offered, for whole numbers.
    if (language == QLatin1String("fa"))
        return count == 0 || count == 1;
    return count == 1;
}

QString Localization::text(const QString &key, const TrArgs &args) const {
    const auto it = _texts.find(key);
    // A missing key shows as the key itself.
    return it == _texts.end() ? key : fill(it->other, args);
}

QString Localization::text(const QString &key, qint64 count, const TrArgs &args) const {
    const auto it = _texts.find(key);
    if (it == _texts.end())
        return key;
    // The one form is used only when the entry has it and the count calls for it: 1 in English, 0
    // or 1 in Persian; 0 in English takes "other".
    return fill(it->one && takesOneForm(_language, count) ? *it->one : it->other, args);
}

void Localization::_apply(const QString &code) {
    // _loadQtTranslations reads _language, so it is set first.
    _language = code;
    _texts = loadTranslations(QDir(_dir).filePath(code + QStringLiteral(".json")));
    QLocale::setDefault(locale());
    _loadQtTranslations();
    // The layout direction is set only under a GUI application; a core application has none.
    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        QGuiApplication::setLayoutDirection(direction());
}

void Localization::_loadQtTranslations() {
    // The old translators go before new ones load, the type words first because they refer to the
    // catalogue.
    if (_fileTypeWords) {
        QCoreApplication::removeTranslator(_fileTypeWords.get());
        _fileTypeWords.reset();
    }
    if (_qtTranslator) {
        QCoreApplication::removeTranslator(_qtTranslator.get());
        _qtTranslator.reset();
    }
    // Qt's own texts are English already.
    if (_language == QLatin1String("en") || !QCoreApplication::instance())
        return;
    auto translator = std::make_unique<QTranslator>();
    if (translator->load(locale(), QStringLiteral("qtbase"), QStringLiteral("_"), _qtDir) &&
        QCoreApplication::installTranslator(translator.get()))
        _qtTranslator = std::move(translator);
    // Without Qt's Persian catalogue the type words have nothing to read, so no helper is
    // installed.
    if (!_qtTranslator)
        return;
    auto words = std::make_unique<FileTypeWords>(*_qtTranslator);
    if (QCoreApplication::installTranslator(words.get()))
        _fileTypeWords = std::move(words);
}

QCoro::Task<> Localization::setLanguage(QString code) {
    const QString lang = supportedLanguages().contains(code) ? code : fallbackLanguage();
    // Listeners hear only of a real change, yet the preference is written on every call, with the
    // matched code.
    if (lang != _language) {
        _apply(lang);
        notifyListeners();
    }
    co_await _prefs.setString(preferencesKey(), lang);
}

QString tr(const QString &key, const TrArgs &args) {
    const Localization *loader = Localization::current();
    // Before any Localization exists, or after the current one is gone, a key is returned as it
    // is.
    return loader ? loader->text(key, args) : key;
}

QString trCount(const QString &key, qint64 count, const TrArgs &args) {
    const Localization *loader = Localization::current();
    return loader ? loader->text(key, count, args) : key;
}

bool underPersian() {
    const Localization *loc = Localization::current();
    // False while no Localization exists.
    return loc && loc->isPersian();
}
