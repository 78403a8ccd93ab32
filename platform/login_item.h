// Starting the application when the user logs in.
#pragma once

#include <QString>

class KRLoginItem {
public:
    virtual ~KRLoginItem() = default;

    // Whether the application is registered to start at log-in.
    virtual bool isEnabled() const = 0;
    // Registers or unregisters it; false with a description in `*error` when that failed.
    virtual bool setEnabled(bool enabled, QString* error) = 0;
};
