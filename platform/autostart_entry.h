// The login item as an XDG autostart entry: $XDG_CONFIG_HOME/autostart/kestrune.desktop, whose
// command line starts the program with the URL kestrune://launchedAtLogin.
//
// The entry counts as enabled while the file exists and neither hides itself ("Hidden=true") nor
// is switched off by the desktop ("X-GNOME-Autostart-enabled=false"). Main thread only.
#pragma once

#include "platform/login_item.h"

class KRAutostartEntry : public KRLoginItem {
public:
    static constexpr const char* launchUrl = "kestrune://launchedAtLogin";

    // `program`: the absolute path of the executable the entry starts.
    explicit KRAutostartEntry(QString program);

    bool isEnabled() const override;
    bool setEnabled(bool enabled, QString* error) override;

    QString filePath() const;
    // The Exec value of the entry: the program and the URL, quoted as desktop entries require.
    QString execLine() const;

private:
    QString program;
};
