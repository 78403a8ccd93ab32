// The built-in self test: with the settings switch "runTests" on, the application runs a series of
// upload and download scenarios with the connection of its first profile against test folders on
// both sides, compares the two sides and quits.
//
// Each scenario builds a tree in a local test folder, sends it to a test folder beside the
// profile's remote folder ("<remote folder>/kestrune-selftest-<scenario>") and brings it back
// into a second local folder, so the comparison needs nothing on the server but the rsync peer
// the profile already uses. Each scenario is logged ("SELF_TEST", INFO) and printed to standard
// output as one line, "PASSED <name>" or "FAILED <name>: <reason>". The first profile itself is
// neither changed nor saved; the runs use a copy of its connection settings.
#pragma once

#include "sync/task_requester.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <functional>
#include <memory>

class KRProfile;
class KRSyncManager;

class KRSelfTest : public QObject {
    Q_OBJECT
public:
    // Whether the settings switch "runTests" is on.
    static bool isRequested();

    // `first` and `manager` must outlive the test. `timeoutMs` bounds each run.
    KRSelfTest(const KRProfile& first, KRSyncManager& manager, QObject* parent = nullptr);
    ~KRSelfTest() override;

    // Runs every scenario on the calling (main) thread, spinning the event loop while the
    // manager works; true when all passed.
    bool run();
    const QStringList& lines() const { return m_lines; }
    void setRunTimeout(int ms) { m_timeoutMs = ms; }

private:
    struct Outcome {
        bool passed;
        QString reason;
    };
    Outcome uploadAndCompare();
    Outcome patterns();
    Outcome deletions();
    Outcome downloadDeletes();
    Outcome largeAndDelta();
    Outcome continuousUpload();

    // A fresh profile with the first profile's connection, for `remoteName` beside its remote
    // folder and the local folder `local`.
    std::unique_ptr<KRProfile> profileFor(const QString& remoteName, const QString& local, int mode);
    // Starts the profile with `action` and waits for its run; "" when it was DONE, otherwise what
    // went wrong.
    QString perform(KRProfile& profile, KROrder order);
    // Uploads `source` to `remoteName`, downloads it into a fresh folder and returns that folder.
    QString roundTrip(const QString& source, const QString& remoteName, QString* error,
        const std::function<void(KRProfile&)>& options = {});
    QString folder(const QString& name) const;

    const KRProfile& m_first;
    KRSyncManager& m_manager;
    QTemporaryDir m_root;
    QStringList m_lines;
    QStringList m_finished;
    int m_timeoutMs = 300000;
    int m_counter = 0;
};
