// The least size of a dialog with word-wrapped texts: a wrapped label's own minimum is one short
// line, so a layout alone lets the dialog shrink until its texts are cut.
#pragma once

#include <QSize>

class QDialog;

// `base` (the dialog's own minimumSizeHint) widened to `minimumChars` average characters, and made
// tall enough for every visible word-wrapped label of `dialog` at that width.
QSize krWrappedMinimumSize(const QDialog& dialog, QSize base, int minimumChars);
