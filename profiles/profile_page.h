// The seam between a profile and its page in the main window. The user interface implements
// KRProfilePage and installs a factory (KRProfile::setPageFactory); the profile fills the page
// from its properties and reads them back through KRProfilePageValues, so the rules of that
// translation live with the profile and the page only shows and edits.
#pragma once

#include <QString>

// The page's controls in the page's own terms.
struct KRProfilePageValues {
    QString server;
    QString username;
    QString password;
    QString remoteDir;
    QString localDir;
    // The mode matrix cell: row 0 column 0 Download, row 0 column 1 Upload, row 1 column 0 Backup.
    int modeRow = 0;
    int modeColumn = 0;
    QString port;
    bool usingSSH = true;
    bool privateKey = false;
    // The private-key check box can be used only while SSH is chosen.
    bool privateKeyEnabled = true;
    bool propagateDeletion = false;
    QString excludePatterns;
    QString includePatterns;
    QString downloadLimit;
    QString uploadLimit;
};

class KRProfilePage {
public:
    virtual ~KRProfilePage() = default;

    // Shows the values, then updates the remote-folder and start/stop buttons from whether the
    // page can connect and start.
    virtual void setValues(const KRProfilePageValues& values) = 0;
    virtual KRProfilePageValues values() const = 0;
    // A running profile's page is disabled.
    virtual void setEnabled(bool enabled) = 0;
};
