#include "ui/log_in_dialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

KRLogInDialog::KRLogInDialog(
    const QString& title, const QString& instruction, const QList<KRAlertPresenter::Prompt>& prompts, QWidget* parent)
    : QDialog(parent)
{
    setWindowTitle(title);
    auto* layout = new QVBoxLayout(this);
    if (!instruction.isEmpty()) {
        // The server's text, shown as plain text.
        auto* text = new QLabel(instruction, this);
        text->setTextFormat(Qt::PlainText);
        text->setWordWrap(true);
        layout->addWidget(text);
    }
    auto* form = new QFormLayout;
    for (const KRAlertPresenter::Prompt& prompt : prompts) {
        auto* field = new QLineEdit(this);
        field->setEchoMode(prompt.echo ? QLineEdit::Normal : QLineEdit::Password);
        auto* label = new QLabel(prompt.text.trimmed(), this);
        label->setTextFormat(Qt::PlainText);
        label->setBuddy(field);
        form->addRow(label, field);
        m_fields.append(field);
    }
    layout->addLayout(form);
    auto* buttons = new QDialogButtonBox(this);
    buttons->addButton(tr("OK"), QDialogButtonBox::AcceptRole)->setDefault(true);
    buttons->addButton(tr("Cancel"), QDialogButtonBox::RejectRole);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    if (!m_fields.isEmpty())
        m_fields.front()->setFocus();
}

std::optional<QStringList> KRLogInDialog::ask(
    QWidget* parent, const QString& title, const QString& instruction, const QList<KRAlertPresenter::Prompt>& prompts)
{
    KRLogInDialog dialog(title, instruction, prompts, parent);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    QStringList answers;
    for (QLineEdit* field : dialog.fields())
        answers.append(field->text());
    return answers;
}
