// A spinning activity indicator: twelve spokes, the brightest one turning while it animates.
#pragma once

#include <QTimer>
#include <QWidget>

class KRSpinner : public QWidget {
    Q_OBJECT
public:
    explicit KRSpinner(QWidget* parent = nullptr);

    void startAnimation();
    void stopAnimation();
    bool isAnimating() const { return m_timer.isActive(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QTimer m_timer;
    int m_step = 0;
};
