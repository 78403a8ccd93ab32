/*
 * Runs a dry run for each requested path and lets the restore be queued when all have answered
 * without error and something would change. Each change of destination goes through setDestination
 * into plan, which starts a new round, disables the button and sends the requests over the shared
 * connection. The answers arrive in callbacks that gather items and errors for their round; the
 * last one fills the model, the status text and the button. restore then hands the request, with
 * the destination that was planned, to the context's queue function and closes the dialog.
 */
#include "ui/restore/restore_review.h"

#include "profiles/profile.h"
#include "ui/browser/browser_connection.h"
#include "ui/restore/restore_review_model.h"
#include "ui/restore/wrapped_size.h"

#include <QButtonGroup>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTableView>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>

namespace {

QLabel* wrappedLabel(QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setWordWrap(true);
    // File names and server messages go into these labels, so markup characters in them must show
    // as they are.
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

} // namespace

KRRestoreReview::KRRestoreReview(
    const KRRestoreContext& context, KRRestoreRequest request, const QString& fromText, QWidget* parent)
    : QDialog(parent)
    , m_context(context)
    , m_request(std::move(request))
    , m_model(new KRRestoreReviewModel(this))
    , m_table(new QTableView(this))
    , m_status(wrappedLabel(this))
    , m_note(wrappedLabel(this))
    , m_original(new QRadioButton(this))
    , m_another(new QRadioButton(tr("&Another folder…"), this))
{
    setWindowTitle(tr("Review Restore"));
    const QString localDir = m_context.profile ? m_context.profile->d_localDir() : QString();
    // Replaces whatever destination the caller's request carried, so that the first plan is for
    // the profile's own folder.
    m_request.destination = localDir;

    auto* heading = wrappedLabel(this);
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    const QString what
        = m_request.paths.size() == 1 ? m_request.paths.first() : tr("%1 items").arg(m_request.paths.size());
    heading->setText(fromText.isEmpty() ? tr("Restore %1").arg(what) : tr("Restore %1 from %2").arg(what, fromText));

    auto* destinationLabel = new QLabel(tr("Restore to:"), this);
    m_original->setText(tr("&Original place: %1").arg(QDir::toNativeSeparators(localDir)));
    m_original->setChecked(true);
    auto* group = new QButtonGroup(this);
    group->addButton(m_original);
    group->addButton(m_another);
    // Uses clicked, so the setChecked calls in setDestination neither start another plan nor open
    // the folder dialog. It also fires on a button that is already checked, which lets the user
    // pick another folder a second time.
    connect(m_original, &QRadioButton::clicked, this, [this] { setDestination(QString()); });
    connect(m_another, &QRadioButton::clicked, this, &KRRestoreReview::chooseAnotherFolder);

    m_table->setModel(m_model);
    m_table->setSelectionMode(QAbstractItemView::NoSelection);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->verticalHeader()->hide();
    m_table->setShowGrid(false);
    m_table->setWordWrap(false);
    m_table->setTextElideMode(Qt::ElideMiddle);
    QHeaderView* header = m_table->horizontalHeader();
    header->setSectionResizeMode(KRRestoreReviewModel::ChangeColumn, QHeaderView::ResizeToContents);
    header->setSectionResizeMode(KRRestoreReviewModel::PathColumn, QHeaderView::Stretch);
    header->setSectionResizeMode(KRRestoreReviewModel::SizeColumn, QHeaderView::ResizeToContents);
    header->setSectionResizeMode(KRRestoreReviewModel::TimeColumn, QHeaderView::ResizeToContents);
    m_table->verticalHeader()->setDefaultSectionSize(m_table->fontMetrics().height() + 6);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
    m_restoreButton = buttons->addButton(tr("Restore"), QDialogButtonBox::AcceptRole);
    // Only the last answer of a round without errors enables it.
    m_restoreButton->setEnabled(false);
    m_restoreButton->setDefault(true);
    connect(m_restoreButton, &QPushButton::clicked, this, &KRRestoreReview::restore);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(heading);
    layout->addWidget(destinationLabel);
    layout->addWidget(m_original);
    layout->addWidget(m_another);
    layout->addWidget(m_status);
    layout->addWidget(m_table, 1);
    layout->addWidget(m_note);
    layout->addWidget(buttons);
    resize(QSize(fontMetrics().averageCharWidth() * 110, fontMetrics().height() * 28));
    // Must stay last: plan writes to the button, the labels and the model set up above.
    plan();
}

KRRestoreReview::~KRRestoreReview() = default;

QString KRRestoreReview::localPath(const QString& destination, const QString& path, const QString& besideStamp)
{
    // Folders keep their name even with a stamp; the stamp is for single files.
    if (besideStamp.isEmpty() || path.endsWith(QLatin1Char('/')))
        return QDir(destination).filePath(path);
    // Splits "docs/a.txt" into "docs/" and "a.txt", so just the name is stamped. Without a slash
    // the index is -1, which gives an empty folder and the whole path as the name.
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    const QString folder = path.left(slash + 1);
    const QString name = path.mid(slash + 1);
    return QDir(destination)
        .filePath(folder + QString::fromStdString(rsync::besideName(name.toStdString(), besideStamp.toStdString())));
}

QSize KRRestoreReview::minimumSizeHint() const
{
    return krWrappedMinimumSize(*this, QDialog::minimumSizeHint(), 60);
}

QString KRRestoreReview::statusText() const
{
    return m_status->text();
}

QString KRRestoreReview::noteText() const
{
    return m_note->text();
}

void KRRestoreReview::setDestination(const QString& folder)
{
    const QString localDir = m_context.profile ? m_context.profile->d_localDir() : QString();
    // Compared as directories, not as text, so choosing the profile's own folder in the dialog
    // counts as the original place, even with a trailing slash.
    const bool original = folder.isEmpty() || QDir(folder) == QDir(localDir);
    m_request.destination = original ? localDir : folder;
    // An exclusive group ignores unchecking its checked button; the call that passes true is the
    // one that switches, so both are needed for either direction.
    m_original->setChecked(original);
    m_another->setChecked(!original);
    m_another->setText(
        original ? tr("&Another folder…") : tr("&Another folder: %1").arg(QDir::toNativeSeparators(folder)));
    plan();
}

void KRRestoreReview::chooseAnotherFolder()
{
    const QString folder = QFileDialog::getExistingDirectory(this, tr("Restore To"), m_request.destination);
    setDestination(folder.isEmpty() && m_request.destination.isEmpty() ? QString() : folder);
}

void KRRestoreReview::plan()
{
    // Callbacks keep this number and compare it with m_round, so answers to an earlier destination
    // are dropped.
    const int round = ++m_round;
    m_restoreButton->setEnabled(false);
    // Clears the rows of the previous destination, which would otherwise stay on view beside the
    // new one while the checks run.
    m_model->setPlan(m_request.destination, {});
    m_status->setText(tr("Checking what the restore would change…"));
    m_note->setText(tr("Nothing in %1 is deleted. A local file that is replaced is first moved to "
                       ".kestrune/restored-over/<date>/ in that folder, and “Undo Restore” in the restore "
                       "window puts it back.")
                        .arg(QDir::toNativeSeparators(m_request.destination)));
    // With no connection no dry run starts, and the button stays disabled.
    if (m_context.connection == nullptr)
        return;
    // Set to the full count before the first request, so no answer can bring it to zero early. It
    // is assigned, not added to, because dropped answers of older rounds never count down.
    m_pending = static_cast<int>(m_request.paths.size());
    // Shared by the callbacks of this round alone and freed with the last of them, so late answers
    // cannot mix into a newer list.
    auto items = std::make_shared<std::vector<rsync::RestoreItem>>();
    auto errors = std::make_shared<QStringList>();
    QPointer<KRRestoreReview> self(this);
    const QString destination = m_request.destination;
    for (const QString& path : std::as_const(m_request.paths)) {
        const QString local = localPath(destination, path, m_request.besideStamp);
        // Plain concatenation: the slashes between the parts must already be in them.
        const QString remote = m_context.backupRoot + m_request.remoteFolder + path;
        // Items come relative to the restored place: a folder's under its path, a file as the
        // local name it takes.
        const bool folder = path.endsWith(QLatin1Char('/'));
        const QString shown = QDir(destination).relativeFilePath(local);
        m_context.connection->planRestore(
            remote, local, m_context.module, [self, round, items, errors, path, folder, shown](KRRestorePlan plan) {
                // The dialog may be gone when the answer comes, so the pointer is tested before
                // the round is read through it.
                if (self == nullptr || self->m_round != round)
                    return;
                for (rsync::RestoreItem& item : plan.items) {
                    // For the folder "docs/" an item "a/b.txt" becomes "docs/a/b.txt". A file
                    // takes its local name relative to the destination, which includes the stamp
                    // if there is one.
                    item.path = folder ? (path + QString::fromStdString(item.path)).toStdString() : shown.toStdString();
                    items->push_back(std::move(item));
                }
                if (plan.error)
                    *errors << tr("%1: %2").arg(path, *plan.error);
                // With three paths the count goes 2, 1, 0, and the third answer, in whatever order
                // they come, publishes the result.
                if (--self->m_pending > 0)
                    return;
                self->m_model->setPlan(self->m_request.destination, std::move(*items));
                // One failed path is enough to keep the button disabled for all, although the
                // items that did arrive are listed.
                if (!errors->isEmpty()) {
                    self->m_status->setText(tr("The server could not say what the restore would change, so nothing "
                                               "will be restored. Check the connection and open the review again.\n%1")
                                                .arg(errors->join(QLatin1Char('\n'))));
                } else {
                    self->m_status->setText(self->m_model->summaryText());
                    // The summary can be several lines long, which changes the minimum height the
                    // dialog asks for.
                    self->updateGeometry();
                    self->m_restoreButton->setEnabled(self->m_model->summary().changed() > 0);
                }
                emit self->planFinished();
            });
    }
}

void KRRestoreReview::restore()
{
    // The profile pointer turns null if the profile is deleted while the dialog is open, and an
    // empty queue function would throw.
    if (!isPlanned() || !m_context.queue || m_context.profile == nullptr)
        return;
    // Every change of destination plans again, so the request passed on is the one the table
    // describes.
    m_context.queue(m_context.profile, m_request);
    accept();
}
