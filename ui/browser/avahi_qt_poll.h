// An AvahiPoll that the Qt event loop of the current thread drives: watches are QSocketNotifiers,
// time-outs single-shot QTimers. It must outlive every Avahi object made with it.
#pragma once

#include <avahi-common/watch.h>
#include <memory>

class KRAvahiQtPoll {
public:
    KRAvahiQtPoll();
    ~KRAvahiQtPoll();
    KRAvahiQtPoll(const KRAvahiQtPoll&) = delete;
    KRAvahiQtPoll& operator=(const KRAvahiQtPoll&) = delete;

    const AvahiPoll* api() const { return &m_api; }

private:
    AvahiPoll m_api;
};
