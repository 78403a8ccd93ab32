// Long tool tips wrap at a readable width. Plain-text tool tips show on one line however long
// they are; installed on the application, this filter shows a plain tool tip that is longer than
// about a line as rich text, which the tool tip window wraps at about 80 characters. Widgets keep
// their tool tip texts unchanged; an item view's item tool tips are wrapped the same way.
#pragma once

#include <QObject>

class QApplication;

class KRToolTips : public QObject {
    Q_OBJECT
public:
    // Installs the filter on `application` once; later calls do nothing.
    static void install(QApplication& application);

    // The rich text that shows `text` wrapped; `text` itself when it is short or already rich.
    static QString wrapped(const QString& text);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    using QObject::QObject;
};
