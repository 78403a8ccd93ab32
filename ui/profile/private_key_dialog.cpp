#include "ui/profile/private_key_dialog.h"

#include "ui/text_field.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>

KRPrivateKeyDialog::KRPrivateKeyDialog(const QString& current, QWidget* parent)
    : QDialog(parent)
    , m_field(new KRTextField(this))
{
    setWindowTitle(tr("Private Key"));
    auto* icon = new QLabel(this);
    icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxInformation).pixmap(48, 48));
    icon->setAlignment(Qt::AlignTop);
    auto* message = new QLabel(tr("Copy and paste your private key here:"), this);
    QFont bold = message->font();
    bold.setBold(true);
    message->setFont(bold);
    m_field->setFixedSize(300, 200);
    m_field->setEchoMode(QLineEdit::Password);
    m_field->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_field->setText(current);
    m_field->deselect();
    auto* buttons = new QDialogButtonBox(this);
    buttons->addButton(tr("OK"), QDialogButtonBox::AcceptRole)->setDefault(true);
    buttons->addButton(tr("Cancel"), QDialogButtonBox::RejectRole);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* layout = new QGridLayout(this);
    layout->addWidget(icon, 0, 0, 2, 1);
    layout->addWidget(message, 0, 1);
    layout->addWidget(m_field, 1, 1);
    layout->addWidget(buttons, 2, 0, 1, 2);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    m_field->setFocus();
}

std::optional<QString> KRPrivateKeyDialog::ask(QWidget* parent, const QString& current)
{
    KRPrivateKeyDialog dialog(current, parent);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return dialog.keyField()->text();
}
