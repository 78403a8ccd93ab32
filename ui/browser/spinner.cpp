/*
 * Advances the bright spoke one place per timer tick and redraws all twelve from it, a full turn
 * taking 960 ms; stopping keeps m_step, so a restart goes on from the same spoke.
 */
#include "ui/browser/spinner.h"

#include <QPainter>

namespace {
constexpr int kSpokes = 12;
constexpr int kStepMillis = 80;
}

KRSpinner::KRSpinner(QWidget* parent)
    : QWidget(parent)
{
    setFixedSize(40, 40);
    m_timer.setInterval(kStepMillis);
    connect(&m_timer, &QTimer::timeout, this, [this] {
        m_step = (m_step + 1) % kSpokes;
        update();
    });
}

void KRSpinner::startAnimation()
{
    m_timer.start();
}

void KRSpinner::stopAnimation()
{
    m_timer.stop();
}

void KRSpinner::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(width() / 2.0, height() / 2.0);
    const qreal outer = qMin(width(), height()) / 2.0 - 2;
    QColor color = palette().color(QPalette::WindowText);
    for (int i = 0; i < kSpokes; ++i) {
        // The spoke at m_step is the brightest; the ones behind it fade out.
        const int age = (m_step - i + kSpokes) % kSpokes;
        // With age from 0 to 11 the opacity falls from 1.0 to 0.23, so no spoke vanishes.
        color.setAlphaF(1.0 - age * 0.07);
        painter.setPen(QPen(color, 3, Qt::SolidLine, Qt::RoundCap));
        painter.save();
        // Spokes stand 30 degrees apart: i = 3 points right.
        painter.rotate(i * 360.0 / kSpokes);
        painter.drawLine(QPointF(0, -outer * 0.5), QPointF(0, -outer));
        painter.restore();
    }
}
