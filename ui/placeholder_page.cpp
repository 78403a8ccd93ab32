/*
 * Shows a profile's values as a read-only summary. setValues keeps the values and rebuilds the
 * label's whole HTML table from them, with small helpers supplying the mode name and the text for
 * empty fields.
 */
#include "ui/placeholder_page.h"

#include <QVBoxLayout>

namespace {

QString modeName(const KRProfilePageValues& values)
{
    // Row 1 decides alone; modeColumn counts only for the other rows.
    if (values.modeRow == 1)
        return QStringLiteral("Backup");
    return values.modeColumn == 1 ? QStringLiteral("Upload") : QStringLiteral("Download");
}

QString orNone(const QString& text)
{
    // The label renders rich text, so a value containing < or & has to be escaped to show as
    // typed.
    return text.isEmpty() ? QStringLiteral("(not set)") : text.toHtmlEscaped();
}

} // namespace

KRPlaceholderPage::KRPlaceholderPage(QWidget* parent)
    : QWidget(parent)
    , m_summary(new QLabel(this))
{
    setObjectName(QStringLiteral("KestruneProfilePage"));
    m_summary->setTextFormat(Qt::RichText);
    m_summary->setAlignment(Qt::AlignCenter);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_summary);
}

void KRPlaceholderPage::setValues(const KRProfilePageValues& values)
{
    m_values = values;
    // Server "host" with port "8022" becomes "host:8022". Without a server the port is left out
    // too, so the row reads "(not set)".
    const QString server = values.server.isEmpty()
        ? QString()
        : values.server + (values.port.isEmpty() ? QString() : QStringLiteral(":") + values.port);
    // One arg call fills all five places at once, so a "%2" inside a folder name is not taken for
    // a placeholder.
    m_summary->setText(
        QStringLiteral("<table align=center cellspacing=6>"
                       "<tr><td align=right><b>Server</b></td><td>%1</td></tr>"
                       "<tr><td align=right><b>Connection</b></td><td>%2</td></tr>"
                       "<tr><td align=right><b>Remote folder</b></td><td>%3</td></tr>"
                       "<tr><td align=right><b>Local folder</b></td><td>%4</td></tr>"
                       "<tr><td align=right><b>Mode</b></td><td>%5</td></tr>"
                       "</table><p style='color:gray'>Editing a profile comes with the profile form.</p>")
            .arg(orNone(server), values.usingSSH ? QStringLiteral("SSH") : QStringLiteral("rsync daemon"),
                orNone(values.remoteDir), orNone(values.localDir), modeName(values)));
}
