/*
 * Widens a dialog's minimum size and adds the height its wrapped labels lack at that width; the
 * dialog must already have a layout.
 */
#include "ui/restore/wrapped_size.h"

#include <QDialog>
#include <QLabel>
#include <QLayout>
#include <algorithm>

QSize krWrappedMinimumSize(const QDialog& dialog, QSize base, int minimumChars)
{
    const int width = std::max(base.width(), dialog.fontMetrics().averageCharWidth() * minimumChars);
    const QMargins margins = dialog.layout()->contentsMargins();
    const int textWidth = width - margins.left() - margins.right();
    int height = base.height();
    const QList<QLabel*> labels = dialog.findChildren<QLabel*>();
    for (const QLabel* label : labels) {
        // The base height already counts each label's own minimum, so only the difference is
        // added: 54 needed with 18 counted adds 36. isHidden() is asked because isVisible() is
        // false for every label until the dialog is shown.
        if (label->wordWrap() && !label->isHidden())
            height += std::max(label->heightForWidth(textWidth) - label->minimumSizeHint().height(), 0);
    }
    return { width, height };
}
