/*
 * Draws a path shortened in the middle when it does not fit, and leaves everything else to
 * QLineEdit. displayedText() makes the decision for both painting and the tool tip: as soon as it
 * equals text(), the base class does the work. The stored text itself is never shortened, so
 * text() can be read at any time.
 */
#include "ui/profile/path_field.h"

#include <QHelpEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QToolTip>

namespace {

// The space QLineEdit keeps between its contents rectangle and the text.
constexpr int textMargin = 2;

} // namespace

KRPathField::KRPathField(QWidget* parent)
    : QLineEdit(parent)
{
}

QRect KRPathField::textRect() const
{
    QStyleOptionFrame option;
    initStyleOption(&option);
    // The style knows the frame's width, so the text area follows the current style instead of a
    // fixed inset.
    QRect rect = style()->subElementRect(QStyle::SE_LineEditContents, &option, this);
    rect = rect.marginsRemoved(textMargins());
    return rect.adjusted(textMargin, 0, -textMargin, 0);
}

QString KRPathField::displayedText() const
{
    // Other echo modes hide the text; returning it whole here hands the painting to QLineEdit,
    // which applies the mode.
    if (hasFocus() || echoMode() != QLineEdit::Normal)
        return text();
    return fontMetrics().elidedText(text(), Qt::ElideMiddle, textRect().width());
}

bool KRPathField::event(QEvent* event)
{
    if (event->type() == QEvent::ToolTip && isElided()) {
        const QString help = toolTip();
        QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(),
            help.isEmpty() ? text() : text() + QStringLiteral("\n\n") + help, this);
        return true;
    }
    return QLineEdit::event(event);
}

void KRPathField::paintEvent(QPaintEvent* event)
{
    const QString shown = displayedText();
    // The base class also draws the cursor, the selection and the placeholder, none of which the
    // code below does.
    if (shown == text()) {
        QLineEdit::paintEvent(event);
        return;
    }
    QPainter painter(this);
    QStyleOptionFrame option;
    initStyleOption(&option);
    style()->drawPrimitive(QStyle::PE_PanelLineEdit, &option, &painter, this);
    painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::Text));
    painter.drawText(textRect(), int(Qt::AlignVCenter | Qt::AlignLeft), shown);
}
