// A one-line text field whose Ctrl+V replaces its whole text with the clipboard's text (a pasted
// key or pass phrase is never spliced into what was there). Other keys behave as in QLineEdit.
#pragma once

#include <QLineEdit>

class KRTextField : public QLineEdit {
    Q_OBJECT
public:
    using QLineEdit::QLineEdit;

protected:
    void keyPressEvent(QKeyEvent* event) override;
};
