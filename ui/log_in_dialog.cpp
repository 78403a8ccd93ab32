/*
 * Builds a modal form from a list of prompts and turns what the user types into a list of answers.
 * The constructor lays out the instruction, one labelled field per prompt and the buttons; ask
 * runs the dialog and reads the fields back in the same order.
 */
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
        text->setMinimumWidth(text->fontMetrics().averageCharWidth() * 36);
        layout->addWidget(text);
    }
    auto* form = new QFormLayout;
    for (const KRAlertPresenter::Prompt& prompt : prompts) {
        auto* field = new QLineEdit(this);
        field->setMinimumWidth(field->fontMetrics().averageCharWidth() * 24);
        field->setEchoMode(prompt.echo ? QLineEdit::Normal : QLineEdit::Password);
        auto* label = new QLabel(prompt.text.trimmed(), this);
        // The prompt is shown literally as well: in its default mode a QLabel would render text
        // that looks like markup.
        label->setTextFormat(Qt::PlainText);
        label->setBuddy(field);
        form->addRow(label, field);
        // The order of this list is what ties an answer to its prompt, as ask reads it from front
        // to back.
        m_fields.append(field);
    }
    layout->addLayout(form);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addStretch();
    layout->addWidget(buttons);
    // A window's layout sets no minimum height for a wrapped text: the height at the narrowest
    // width is the most the text can need.
    const int narrowest = layout->totalMinimumSize().width();
    setMinimumSize(narrowest, layout->totalHeightForWidth(narrowest));
    if (!m_fields.isEmpty())
        m_fields.front()->setFocus();
}

std::optional<QStringList> KRLogInDialog::ask(
    QWidget* parent, const QString& title, const QString& instruction, const QList<KRAlertPresenter::Prompt>& prompts)
{
    KRLogInDialog dialog(title, instruction, prompts, parent);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    // The fields are children of the local dialog, so their texts are copied out before it is
    // destroyed. With no prompts an accepted dialog gives an empty list, which differs from the
    // nullopt of a cancelled one.
    QStringList answers;
    for (QLineEdit* field : dialog.fields())
        answers.append(field->text());
    return answers;
}
