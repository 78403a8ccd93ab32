// The preview of a profile: what its Start would upload, download and delete, listed as the
// engine decides it over a connection of the dialog's own (KRBrowserConnection, with its host-key
// question and cancel), with counts and bytes, a filter box, and Start and Close.
//
// The listing starts when the dialog is made, from the profile's settings then (mode, folders,
// filters, Propagate Deletion); the dialog stays usable while it runs, and Cancel or Close stops
// it at once. Nothing changes on either side. One dialog per profile (open() raises it); it
// deletes itself when closed, and the profile must outlive it. Main thread only.
#pragma once

#include <QDialog>
#include <memory>
#include <optional>

class KRBrowserConnection;
class KRPreviewModel;
class KRProfile;
class KRSpinner;
class QLabel;
class QLineEdit;
class QPushButton;
class QSortFilterProxyModel;
class QTableView;

class KRPreviewDialog : public QDialog {
    Q_OBJECT
public:
    // The profile's dialog, made and started when there is none, shown and raised. `canStart`
    // shows "Start" (emits startRequested and closes); without it only Close.
    static KRPreviewDialog* open(KRProfile& profile, QWidget* parent, bool canStart);
    // The profile's open dialog, if any.
    static KRPreviewDialog* of(const KRProfile& profile);

    KRPreviewDialog(KRProfile& profile, bool canStart, QWidget* parent = nullptr);
    ~KRPreviewDialog() override;

    // Stops the listing; what was listed stays, marked incomplete.
    void cancel();
    bool isListing() const { return m_connection != nullptr; }
    // The listing ended (complete, failed or cancelled).
    bool isFinished() const { return m_finished; }

    KRPreviewModel* model() const { return m_model; }
    QSortFilterProxyModel* proxy() const { return m_proxy; }
    QTableView* table() const { return m_table; }
    QLineEdit* filterField() const { return m_filterField; }
    QPushButton* startButton() const { return m_startButton; }
    QPushButton* cancelButton() const { return m_cancelButton; }
    QPushButton* closeButton() const { return m_closeButton; }
    // The line under the list: progress, the counts and bytes, or the failure.
    QString statusText() const;

    // Wide and tall enough for the wrapped texts (krWrappedMinimumSize).
    QSize minimumSizeHint() const override;

signals:
    // "Start" was clicked: the profile starts as its page's Start button starts it.
    void startRequested();
    // The listing ended; `error` is the failure, if any (a cancel is none).
    void listingEnded(const std::optional<QString>& error);

private:
    void begin();
    void end(const std::optional<QString>& error, bool cancelled);
    void refreshStatus();
    void refreshStart();

    KRProfile& m_profile;
    bool m_canStart;
    bool m_download;
    KRPreviewModel* m_model;
    QSortFilterProxyModel* m_proxy;
    QLabel* m_heading;
    QLabel* m_where;
    QLineEdit* m_filterField;
    QTableView* m_table;
    KRSpinner* m_spinner;
    QLabel* m_status;
    QPushButton* m_cancelButton;
    QPushButton* m_startButton;
    QPushButton* m_closeButton;
    std::unique_ptr<KRBrowserConnection> m_connection;
    bool m_finished = false;
    std::optional<QString> m_error;
    bool m_cancelled = false;
};
