// The dialog for the further questions of an SSH keyboard-interactive log-in (a one-time code
// after the password): the server's instruction and one field per prompt, hidden where the server
// asks for that.
#pragma once

#include "profiles/alert_presenter.h"

#include <QDialog>
#include <QList>
#include <QStringList>
#include <optional>

class QLineEdit;

class KRLogInDialog : public QDialog {
    Q_OBJECT
public:
    KRLogInDialog(const QString& title, const QString& instruction, const QList<KRAlertPresenter::Prompt>& prompts,
        QWidget* parent = nullptr);

    // Runs the dialog modally: the answers, one per prompt, or none when it is cancelled.
    static std::optional<QStringList> ask(QWidget* parent, const QString& title, const QString& instruction,
        const QList<KRAlertPresenter::Prompt>& prompts);

    const QList<QLineEdit*>& fields() const { return m_fields; }

private:
    QList<QLineEdit*> m_fields;
};
