/*
 * Turns start at login on and off by writing or deleting one desktop entry in the user's
 * configuration folder, and reads that file back to tell whether it is in force. No state is
 * cached: the path is worked out again and the file opened on each query, so edits made by the
 * desktop or by hand count at once. The command line passes through two layers of escaping, first
 * as Exec arguments and then as a desktop entry string, and the order matters.
 */
#include "platform/autostart_entry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTextStream>
#include <utility>

namespace {

// One argument of an Exec line: quoted when it holds a reserved character, with the characters
// that stay special inside quotes escaped. "%" introduces field codes and is doubled.
QString execArgument(const QString& argument)
{
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    QString text = argument;
    // Doubling comes before the quoting test; "%" is not in the reserved set, so it does not cause
    // quotes by itself.
    text.replace(QLatin1Char('%'), QStringLiteral("%%"));
    // An empty argument must become "" or it would vanish from the command line.
    bool needsQuotes = text.isEmpty();
    for (const QChar c : std::as_const(text))
        needsQuotes = needsQuotes || reserved.contains(c);
    if (!needsQuotes)
        return text;
    QString quoted = QStringLiteral("\"");
    for (const QChar c : std::as_const(text)) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        quoted += c;
    }
    return quoted + QLatin1Char('"');
}

// A string value of a desktop entry: backslashes and line breaks escaped.
QString entryValue(const QString& text)
{
    // Applied on top of the Exec quoting, so its backslashes double: the program "/opt/a $b"
    // becomes "/opt/a \$b" in quotes, and the file holds "/opt/a \\$b".
    QString value;
    for (const QChar c : text) {
        if (c == QLatin1Char('\\'))
            value += QStringLiteral("\\\\");
        else if (c == QLatin1Char('\n'))
            value += QStringLiteral("\\n");
        else
            value += c;
    }
    return value;
}

} // namespace

KRAutostartEntry::KRAutostartEntry(QString program)
    : program(std::move(program))
{
}

QString KRAutostartEntry::filePath() const
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QStringLiteral("/autostart/kestrune.desktop");
}

QString KRAutostartEntry::execLine() const
{
    return execArgument(program) + QLatin1Char(' ') + execArgument(QString::fromLatin1(launchUrl));
}

bool KRAutostartEntry::isEnabled() const
{
    QFile file(filePath());
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    QTextStream in(&file);
    bool inMainGroup = false;
    while (!in.atEnd()) {
        const QString line = in.readLine().trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            // Any other group header ends the main group, so the same keys in an action group have
            // no effect.
            inMainGroup = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        if (!inMainGroup)
            continue;
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (equals < 0)
            continue;
        const QString key = line.left(equals).trimmed();
        const QString value = line.mid(equals + 1).trimmed();
        if (key == QLatin1String("Hidden") && value == QLatin1String("true"))
            return false;
        if (key == QLatin1String("X-GNOME-Autostart-enabled") && value == QLatin1String("false"))
            return false;
    }
    // Neither key is required: an entry without them counts as enabled.
    return true;
}

bool KRAutostartEntry::setEnabled(bool enabled, QString* error)
{
    const QString path = filePath();
    if (!enabled) {
        QFile file(path);
        // A file that is already absent counts as success, so disabling twice is harmless.
        if (!file.exists() || file.remove())
            return true;
        if (error)
            *error = QStringLiteral("Cannot remove '%1': %2").arg(path, file.errorString());
        return false;
    }
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        if (error)
            *error = QStringLiteral("Cannot create the folder of '%1'").arg(path);
        return false;
    }
    // The text goes to a temporary file that replaces the entry only on commit; a failure before
    // that leaves an earlier entry as it was.
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Text)) {
        QTextStream out(&file);
        out << "[Desktop Entry]\n"
            << "Type=Application\n"
            << "Name=Kestrune\n"
            << "Comment=Keeps folders in step with rsync servers\n"
            << "Exec=" << entryValue(execLine()) << '\n'
            << "Icon=kestrune\n"
            << "Terminal=false\n"
            << "X-GNOME-Autostart-enabled=true\n";
        // The text stream buffers, so its text must reach the file before the commit.
        out.flush();
        if (file.commit())
            return true;
    }
    if (error)
        *error = QStringLiteral("Cannot write '%1': %2").arg(path, file.errorString());
    return false;
}
