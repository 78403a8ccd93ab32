// Keeping the machine awake while transfers run.
#pragma once

#include <QString>

class KRPowerInhibitor {
public:
    virtual ~KRPowerInhibitor() = default;

    // Keeps the machine from sleeping or idling into sleep until release(). Holding it already
    // is success. False with a description in `*error` when the power service refused or is
    // missing; the caller logs that and goes on.
    virtual bool acquire(QString* error) = 0;
    // Lets the machine sleep again; harmless when nothing is held.
    virtual void release() = 0;
    virtual bool isHeld() const = 0;
};
