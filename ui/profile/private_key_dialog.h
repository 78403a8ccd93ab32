// The dialog in which the user pastes a private key: an information icon, the message "Copy and
// paste your private key here:", a 300 x 200 key field and the buttons "OK" and "Cancel". The key
// text is masked on screen.
#pragma once

#include <QDialog>
#include <optional>

class KRTextField;

class KRPrivateKeyDialog : public QDialog {
    Q_OBJECT
public:
    KRPrivateKeyDialog(const QString& current, QWidget* parent = nullptr);

    KRTextField* keyField() const { return m_field; }

    // Runs the dialog modally: the field's text after "OK", none after "Cancel".
    static std::optional<QString> ask(QWidget* parent, const QString& current);

private:
    KRTextField* m_field;
};
