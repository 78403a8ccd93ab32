// A text field for a path: while it does not have the focus and the path is wider than the field,
// it shows the path shortened in the middle ("/home/alice/…/2024/March"), and its tool tip starts
// with the whole path. Editing always shows the whole text.
#pragma once

#include <QLineEdit>

class KRPathField : public QLineEdit {
    Q_OBJECT
public:
    explicit KRPathField(QWidget* parent = nullptr);

    // What the field draws while it does not have the focus: the text, or its elided form.
    QString displayedText() const;
    bool isElided() const { return displayedText() != text(); }

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QRect textRect() const;
};
