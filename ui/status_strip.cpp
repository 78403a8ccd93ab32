/*
 * Paints one line of text and a thin progress bar from two cached values. The constructor copies
 * the presenter's current text and progress, then two connections bring later changes to slots
 * that store the value and repaint just the rectangle it affects.
 */
#include "ui/status_strip.h"

#include "ui/status_presenter.h"

#include <QPainter>
#include <cmath>

KRStatusStrip::KRStatusStrip(const KRStatusPresenter& presenter, QWidget* parent)
    : QWidget(parent)
    , m_text(presenter.statusText())
    , m_progress(presenter.progress().value_or(-1))
{
    setObjectName(QStringLiteral("KestruneStatusStrip"));
    setAccessibleName(tr("Status"));
    setFixedHeight(stripHeight);
    setMinimumWidth(200);
    connect(&presenter, &KRStatusPresenter::statusTextChanged, this, &KRStatusStrip::showText);
    connect(&presenter, &KRStatusPresenter::progressChanged, this, &KRStatusStrip::showProgress);
}

std::optional<double> KRStatusStrip::progress() const
{
    // A negative value stands for no progress, so the marker does not leave the class as a number.
    if (m_progress < 0)
        return std::nullopt;
    return m_progress;
}

void KRStatusStrip::showText(const QString& text)
{
    m_text = text;
    update(textRect());
}

void KRStatusStrip::showProgress(double fraction)
{
    m_progress = fraction;
    update(progressRect());
}

QRect KRStatusStrip::textRect() const
{
    return QRect(5, 10, width() - 10, 20);
}

QRect KRStatusStrip::progressRect() const
{
    return QRect(5, height() - 10, width() - 10, 3);
}

void KRStatusStrip::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(textRect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
        fontMetrics().elidedText(m_text, Qt::ElideMiddle, textRect().width()));
    if (m_progress < 0)
        return;
    const QRect bar = progressRect();
    painter.fillRect(bar, QColor(200, 200, 200));
    // The filled part is rounded to whole pixels: a strip 200 wide has a 190-pixel bar, and at
    // 0.25 its 47.5 becomes 48.
    painter.fillRect(
        QRect(bar.left(), bar.top(), std::lround(bar.width() * m_progress), bar.height()), QColor(0x1e, 0x88, 0xe5));
}
