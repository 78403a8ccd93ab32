// What the user is told when a run has ended: the status line, the balloon, the failure alert and
// the log record of a manual run. A pure function of the task, its outcome and the retry decision,
// so that every text can be checked without a run.
//
// Every failure's balloon and alert start with the profile's display name, so that with several
// profiles the user knows which one failed.
#pragma once
#include "sync/run_outcome.h"
#include "sync/status_view.h"

#include <QString>

class KRTask;

struct KRRunReport {
    // The status line.
    QString status;
    // Empty: no balloon.
    QString balloon;
    // The run failed (the status icon shows the error).
    bool failed = false;
    // What the balloon leads to: a failure can be tried again, a completed download's folder
    // opened.
    KRResultNotice::Kind kind = KRResultNotice::Kind::Other;
    // A final failure (not retried, not a cancel) asks the user to acknowledge this alert before
    // the queue goes on; empty otherwise.
    QString alertMessage;
    QString alertText;
    // The alert is a question: the run stopped before deleting more than the profile allows, and
    // "Delete anyway" runs it again once without the limit.
    bool asksToDelete = false;
    // The INFO record "RSYNC_FINISH" of a manual run that succeeded; empty otherwise.
    QString record;

    static KRRunReport of(const KRTask& task, const KRRunOutcome& outcome, bool retrying);
};
