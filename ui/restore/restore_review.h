// The review a restore shows before anything changes: a dry run of the restore lists what it would
// do to each local path, with counts and bytes; the user picks the destination (the original
// place or another folder) and sees the final paths; "Restore" queues the run.
#pragma once

#include "ui/restore/restore_context.h"

#include <QDialog>
#include <QStringList>

class KRRestoreReviewModel;
class QLabel;
class QPushButton;
class QRadioButton;
class QTableView;

class KRRestoreReview : public QDialog {
    Q_OBJECT
public:
    // `request` names what to restore (its destination is set here: the profile's folder to begin
    // with); `fromText` says where from ("Mon 9 Dec 18:00").
    KRRestoreReview(
        const KRRestoreContext& context, KRRestoreRequest request, const QString& fromText, QWidget* parent = nullptr);
    ~KRRestoreReview() override;

    // Restores into `folder` instead of the original place ("" goes back to it), and runs the dry
    // run again.
    void setDestination(const QString& folder);
    const KRRestoreRequest& request() const { return m_request; }
    bool isPlanned() const { return m_pending == 0; }

    KRRestoreReviewModel* model() const { return m_model; }
    QPushButton* restoreButton() const { return m_restoreButton; }
    QString statusText() const;
    QString noteText() const;

    // Where the restore of `path` (relative to the restored folder on the server; a folder ends in
    // "/") lands under `destination`: the same relative path, or, beside its current copy, the
    // name with `besideStamp` in it.
    static QString localPath(const QString& destination, const QString& path, const QString& besideStamp);

    // Wide enough for a useful table, and tall enough for the wrapped texts at that width: a
    // word-wrapped label's own minimum is one short line.
    QSize minimumSizeHint() const override;

signals:
    // The dry run has ended (with a plan or a failure).
    void planFinished();

private:
    void plan();
    void chooseAnotherFolder();
    void restore();

    KRRestoreContext m_context;
    KRRestoreRequest m_request;
    KRRestoreReviewModel* m_model;
    QTableView* m_table;
    QLabel* m_status;
    QLabel* m_note;
    QRadioButton* m_original;
    QRadioButton* m_another;
    QPushButton* m_restoreButton;
    // The dry runs still out, and which round of them is current (a destination change starts a
    // new round; answers of an old one are dropped).
    int m_pending = 0;
    int m_round = 0;
};
