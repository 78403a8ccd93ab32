/*
 * An application-wide event filter that sees a tool tip event before its widget does, looks up the
 * text of the widget or view item, and takes the event over only when wrapped() changes that text.
 */
#include "ui/tool_tips.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QHelpEvent>
#include <QTextDocument>
#include <QToolTip>
#include <QWidget>

namespace {

// Up to this many characters a tool tip stays on one line.
constexpr qsizetype longestLine = 70;

} // namespace

void KRToolTips::install(QApplication& application)
{
    // The filter is a child of the application, which owns it; a second call finds it there.
    if (application.findChild<KRToolTips*>(QString(), Qt::FindDirectChildrenOnly) != nullptr)
        return;
    application.installEventFilter(new KRToolTips(&application));
}

QString KRToolTips::wrapped(const QString& text)
{
    if (text.size() <= longestLine || Qt::mightBeRichText(text))
        return text;
    // Escaping runs before line breaks become tags, or those tags would show as text.
    return QStringLiteral("<p>") + text.toHtmlEscaped().replace(QLatin1Char('\n'), QLatin1String("<br>"))
        + QStringLiteral("</p>");
}

bool KRToolTips::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::ToolTip || !watched->isWidgetType())
        return false;
    auto* widget = static_cast<QWidget*>(watched);
    const auto* help = static_cast<QHelpEvent*>(event);
    QString text = widget->toolTip();
    QRect area;
    if (text.isEmpty()) {
        // Item views get these events on their viewport, so help->pos() is already in the
        // coordinates indexAt() expects.
        auto* view = qobject_cast<QAbstractItemView*>(widget->parentWidget());
        if (view == nullptr || view->viewport() != widget)
            return false;
        const QModelIndex index = view->indexAt(help->pos());
        text = index.data(Qt::ToolTipRole).toString();
        area = view->visualRect(index);
    }
    const QString shown = wrapped(text);
    // Unchanged text, the empty one included, is left to the widget's own handling.
    if (shown == text)
        return false;
    QToolTip::showText(help->globalPos(), shown, widget, area, widget->toolTipDuration());
    return true;
}
