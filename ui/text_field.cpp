/*
 * Handles exactly Ctrl+V itself, accepting the event so that it goes no further; other
 * combinations reach QLineEdit unchanged.
 */
#include "ui/text_field.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>

void KRTextField::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_V && event->modifiers() == Qt::ControlModifier) {
        setText(QGuiApplication::clipboard()->text());
        event->accept();
        return;
    }
    QLineEdit::keyPressEvent(event);
}
