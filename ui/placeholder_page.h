// The page of a profile until the full profile form exists: it keeps the values the profile puts
// into it (so reading them back changes nothing) and shows a short read-only summary.
#pragma once

#include "profiles/profile_page.h"

#include <QLabel>
#include <QWidget>

class KRPlaceholderPage : public QWidget, public KRProfilePage {
    Q_OBJECT
public:
    explicit KRPlaceholderPage(QWidget* parent = nullptr);

    void setValues(const KRProfilePageValues& values) override;
    KRProfilePageValues values() const override { return m_values; }
    void setEnabled(bool enabled) override { QWidget::setEnabled(enabled); }

private:
    KRProfilePageValues m_values;
    QLabel* m_summary;
};
