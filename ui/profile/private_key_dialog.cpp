#include "ui/profile/private_key_dialog.h"

#include "profiles/private_key_check.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFormLayout>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QStyle>
#include <QUrl>

namespace {

// A key file is a few kilobytes; anything much larger is not one.
constexpr qint64 largestKeyFile = 64 * 1024;

bool isArmour(const QString& line)
{
    return line.startsWith(QLatin1String("-----BEGIN ")) || line.startsWith(QLatin1String("-----END "));
}

QString bullets(qsizetype count)
{
    return QString(std::clamp<qsizetype>(count, 8, 40), QChar(0x2022));
}

} // namespace

KRKeyField::KRKeyField(QWidget* parent)
    : QPlainTextEdit(parent)
{
    setUndoRedoEnabled(false);
    setTabChangesFocus(true);
    setLineWrapMode(QPlainTextEdit::NoWrap);
    // Fixed width at the size of the rest of the dialog.
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    fixed.setPointSizeF(font().pointSizeF());
    setFont(fixed);
    // Whatever reaches the document by a way that does not pass through setKey is undone.
    connect(this, &QPlainTextEdit::textChanged, this, [this] {
        if (!m_rendering)
            render();
    });
}

QString KRKeyField::maskedText(const QString& key)
{
    QStringList lines = key.split(QLatin1Char('\n'));
    for (QString& line : lines) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
    }
    while (!lines.isEmpty() && lines.back().trimmed().isEmpty())
        lines.removeLast();
    while (!lines.isEmpty() && lines.front().trimmed().isEmpty())
        lines.removeFirst();
    if (lines.isEmpty())
        return QString();
    QStringList shown;
    const qsizetype last = lines.size() - 1;
    shown << (isArmour(lines.front()) ? lines.front() : bullets(lines.front().size()));
    const qsizetype middle = std::max<qsizetype>(last - 1, 0);
    for (qsizetype i = 1; i <= std::min<qsizetype>(middle, 3); ++i)
        shown << bullets(lines[i].size());
    if (last > 0)
        shown << (isArmour(lines[last]) ? lines[last] : bullets(lines[last].size()));
    return shown.join(QLatin1Char('\n'));
}

void KRKeyField::setKey(const QString& key)
{
    if (key == m_key)
        return;
    m_key = key;
    render();
    emit keyChanged();
}

void KRKeyField::render()
{
    m_rendering = true;
    setPlainText(maskedText(m_key));
    m_rendering = false;
}

void KRKeyField::keyPressEvent(QKeyEvent* event)
{
    if (event->matches(QKeySequence::Paste)) {
        paste();
        return;
    }
    if (event->matches(QKeySequence::Cut) || event->matches(QKeySequence::Delete) || event->key() == Qt::Key_Backspace
        || event->key() == Qt::Key_Delete) {
        setKey(QString());
        return;
    }
    // Typed characters and Enter do not edit the key; Enter reaches the dialog's default button.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->ignore();
        return;
    }
    if (!event->text().isEmpty() && event->text().at(0).isPrint()
        && !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier))) {
        event->ignore();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

void KRKeyField::contextMenuEvent(QContextMenuEvent* event)
{
    QMenu menu(this);
    QAction* paste = menu.addAction(tr("Paste"), this, &QPlainTextEdit::paste);
    paste->setEnabled(
        QGuiApplication::clipboard()->mimeData() != nullptr && QGuiApplication::clipboard()->mimeData()->hasText());
    QAction* clear = menu.addAction(tr("Clear"), this, [this] { setKey(QString()); });
    clear->setEnabled(!m_key.isEmpty());
    menu.exec(event->globalPos());
}

bool KRKeyField::canInsertFromMimeData(const QMimeData* source) const
{
    return source->hasText() || source->hasUrls();
}

void KRKeyField::insertFromMimeData(const QMimeData* source)
{
    const QList<QUrl> urls = source->urls();
    if (!urls.isEmpty() && urls.front().isLocalFile())
        emit fileDropped(urls.front().toLocalFile());
    else if (source->hasText())
        setKey(source->text());
}

KRPrivateKeyDialog::KRPrivateKeyDialog(const Answer& current, QWidget* parent)
    : QDialog(parent)
    , m_field(new KRKeyField(this))
    , m_chooseFile(new QPushButton(tr("Choose File…"), this))
    , m_passphraseLabel(new QLabel(tr("Passphrase:"), this))
    , m_passphrase(new QLineEdit(this))
    , m_refusalIcon(new QLabel(this))
    , m_refusal(new QLabel(this))
    , m_buttons(new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this))
{
    chooseFile = [](QWidget* parent, const QString& folder) {
        return QFileDialog::getOpenFileName(parent, tr("Choose Private Key"), folder);
    };
    setWindowTitle(tr("Private Key"));

    auto* icon = new QLabel(this);
    const int iconSize = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
    icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxInformation, nullptr, this).pixmap(iconSize));
    icon->setAlignment(Qt::AlignTop);
    auto* message = new QLabel(tr("Copy and paste your private key here:"), this);
    QFont bold = message->font();
    bold.setBold(true);
    message->setFont(bold);
    message->setBuddy(m_field);

    m_field->setAccessibleName(tr("Private key"));
    m_field->setPlaceholderText(tr("-----BEGIN … PRIVATE KEY-----\n…\n-----END … PRIVATE KEY-----"));
    const QFontMetrics metrics(m_field->font());
    // Room for a key line and a few lines of it; the field grows with the dialog.
    m_field->setMinimumSize(
        metrics.horizontalAdvance(QLatin1Char('M')) * 38, metrics.lineSpacing() * 6 + 2 * m_field->frameWidth() + 8);
    m_field->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    m_field->setKey(current.key);
    connect(m_field, &KRKeyField::keyChanged, this, &KRPrivateKeyDialog::onKeyChanged);
    connect(m_field, &KRKeyField::fileDropped, this, &KRPrivateKeyDialog::readKeyFile);

    m_chooseFile->setAutoDefault(false);
    m_chooseFile->setToolTip(tr("Read the private key from its file (in ~/.ssh as ssh-keygen writes it)."));
    connect(m_chooseFile, &QPushButton::clicked, this, &KRPrivateKeyDialog::onChooseFile);

    m_passphrase->setEchoMode(QLineEdit::Password);
    m_passphrase->setText(current.passphrase);
    m_passphrase->setToolTip(tr("The key is encrypted: its passphrase unlocks it. It is kept as this profile's "
                                "password."));
    m_passphraseLabel->setBuddy(m_passphrase);
    connect(m_passphrase, &QLineEdit::textEdited, this, [this] { showRefusal(QString()); });

    m_refusalIcon->setPixmap(style()
                                 ->standardIcon(QStyle::SP_MessageBoxWarning, nullptr, this)
                                 .pixmap(m_refusal->fontMetrics().height() + 4));
    m_refusalIcon->setAlignment(Qt::AlignTop);
    m_refusal->setWordWrap(true);
    m_refusal->setTextFormat(Qt::PlainText);
    m_refusal->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_refusal->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);

    m_buttons->button(QDialogButtonBox::Ok)->setDefault(true);
    connect(m_buttons, &QDialogButtonBox::accepted, this, &KRPrivateKeyDialog::accept);
    connect(m_buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* passphraseRow = new QHBoxLayout;
    passphraseRow->addWidget(m_passphraseLabel);
    passphraseRow->addWidget(m_passphrase, 1);
    auto* refusalRow = new QHBoxLayout;
    refusalRow->addWidget(m_refusalIcon, 0, Qt::AlignTop);
    refusalRow->addWidget(m_refusal, 1);

    auto* layout = new QGridLayout(this);
    layout->addWidget(icon, 0, 0, 5, 1, Qt::AlignTop);
    layout->addWidget(message, 0, 1);
    layout->addWidget(m_field, 1, 1);
    layout->addWidget(m_chooseFile, 2, 1, Qt::AlignLeft);
    layout->addLayout(passphraseRow, 3, 1);
    layout->addLayout(refusalRow, 4, 1);
    layout->addWidget(m_buttons, 5, 0, 1, 2);
    layout->setRowStretch(1, 1);
    layout->setColumnStretch(1, 1);

    showRefusal(QString());
    onKeyChanged();
    m_field->setFocus();
}

QString KRPrivateKeyDialog::startFolder()
{
    const QString ssh = QDir::home().filePath(QStringLiteral(".ssh"));
    return QFileInfo(ssh).isDir() ? ssh : QDir::homePath();
}

QString KRPrivateKeyDialog::refusal() const
{
    return m_refusal->isHidden() ? QString() : m_refusal->text();
}

KRPrivateKeyDialog::Answer KRPrivateKeyDialog::answer() const
{
    return { m_field->key(), m_passphrase->text() };
}

void KRPrivateKeyDialog::onChooseFile()
{
    const QString path = chooseFile ? chooseFile(this, startFolder()) : QString();
    if (!path.isEmpty())
        readKeyFile(path);
}

void KRPrivateKeyDialog::readKeyFile(const QString& path)
{
    QFile file(path);
    if (QFileInfo(path).size() > largestKeyFile) {
        showRefusal(tr("'%1' is too large to be a private key file.").arg(path));
        return;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        showRefusal(tr("Unable to read '%1': %2").arg(path, file.errorString()));
        return;
    }
    m_field->setKey(QString::fromUtf8(file.read(largestKeyFile)));
    onKeyChanged();
}

void KRPrivateKeyDialog::onKeyChanged()
{
    showRefusal(QString());
    const bool encrypted = KRPrivateKeyCheck::isEncrypted(m_field->key().toUtf8());
    m_passphraseLabel->setVisible(encrypted);
    m_passphrase->setVisible(encrypted);
    if (encrypted && m_passphrase->text().isEmpty() && isVisible())
        m_passphrase->setFocus();
}

void KRPrivateKeyDialog::showRefusal(const QString& text)
{
    m_refusal->setText(text);
    m_refusal->setVisible(!text.isEmpty());
    m_refusalIcon->setVisible(!text.isEmpty());
}

void KRPrivateKeyDialog::accept()
{
    const Answer given = answer();
    const KRPrivateKeyCheck::Result result = KRPrivateKeyCheck::check(given.key.toUtf8(), given.passphrase.toUtf8());
    if (result.outcome != KRPrivateKeyCheck::Outcome::Accepted) {
        showRefusal(result.refusal);
        if (!m_passphrase->isHidden()) {
            m_passphrase->setFocus();
            m_passphrase->selectAll();
        } else {
            m_field->setFocus();
        }
        return;
    }
    QDialog::accept();
}

std::optional<KRPrivateKeyDialog::Answer> KRPrivateKeyDialog::ask(QWidget* parent, const Answer& current)
{
    KRPrivateKeyDialog dialog(current, parent);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return dialog.answer();
}
