// Checks that a dialog is laid out rather than placed: at its smallest size every visible control
// still gets the room it asks for, and the dialog grows with its window. Screenshots are named with
// the scale they were taken at (run a binary with QT_SCALE_FACTOR=2 for the 200% pictures).
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QWidget>
#include <functional>
#include <gtest/gtest.h>

namespace kestrune::test {

// Every visible label, button and line field of `dialog`, shown at its minimum size, is at least
// as large as its own minimum size hint: nothing is clipped. Word-wrapped labels are measured at
// the width they got.
inline void expectNothingClipped(QWidget& dialog)
{
    dialog.show();
    dialog.resize(dialog.minimumSizeHint().expandedTo(dialog.minimumSize()));
    QApplication::processEvents();
    const QList<QWidget*> children = dialog.findChildren<QWidget*>();
    for (QWidget* child : children) {
        if (!child->isVisible())
            continue;
        const bool text
            = qobject_cast<QLabel*>(child) || qobject_cast<QAbstractButton*>(child) || qobject_cast<QLineEdit*>(child);
        if (!text)
            continue;
        // A button's minimum is the size it asks for.
        const QSize wanted = qobject_cast<QAbstractButton*>(child) ? child->sizeHint() : child->minimumSizeHint();
        auto* label = qobject_cast<QLabel*>(child);
        const int wantedHeight = label && label->wordWrap() && label->hasHeightForWidth()
            ? label->heightForWidth(child->width())
            : wanted.height();
        const QString name = child->metaObject()->className() + QStringLiteral(" ")
            + (label                                        ? label->text()
                    : qobject_cast<QAbstractButton*>(child) ? qobject_cast<QAbstractButton*>(child)->text()
                                                            : child->objectName());
        EXPECT_GE(child->width(), label && label->wordWrap() ? 0 : wanted.width()) << qPrintable(name);
        EXPECT_GE(child->height(), wantedHeight) << qPrintable(name);
    }
    // And it grows with its window.
    const QSize smallest = dialog.size();
    dialog.resize(smallest * 2);
    QApplication::processEvents();
    EXPECT_EQ(dialog.size(), smallest * 2) << "the dialog can be made larger";
}

// Saves `widget` as SCREENSHOT_DIR/<name>@<scale>x.png.
inline void saveScreenshot(QWidget& widget, const QString& folder, const QString& name)
{
    QDir().mkpath(folder);
    const QString scale = QString::number(widget.devicePixelRatioF(), 'g', 3);
    widget.grab().save(QStringLiteral("%1/%2@%3x.png").arg(folder, name, scale));
}

// Runs `check` at the application's font and again at 1.8 times its size (a large font), then
// puts the font back. `suffix` names the screenshots: empty, then "_large_font".
inline void atNormalAndLargeFont(const std::function<void(const QString& suffix)>& check)
{
    const QFont font = QApplication::font();
    for (double factor : { 1.0, 1.8 }) {
        SCOPED_TRACE(factor);
        QFont larger = font;
        larger.setPointSizeF(font.pointSizeF() * factor);
        QApplication::setFont(larger);
        check(factor == 1.0 ? QString() : QStringLiteral("_large_font"));
    }
    QApplication::setFont(font);
}

} // namespace kestrune::test
