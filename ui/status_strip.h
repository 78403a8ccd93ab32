// The status strip along the bottom of the main window: a one-line text and a thin progress bar,
// 40 pixels high, showing what the status presenter says. The window creates and owns it; the
// presenter outlives every window, so a new window's strip shows at once what the presenter
// shows.
#pragma once

#include <QWidget>
#include <optional>

class KRStatusPresenter;

class KRStatusStrip : public QWidget {
    Q_OBJECT
public:
    static constexpr int stripHeight = 40;

    explicit KRStatusStrip(const KRStatusPresenter& presenter, QWidget* parent = nullptr);

    // What is drawn.
    const QString& statusText() const { return m_text; }
    std::optional<double> progress() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void showText(const QString& text);
    void showProgress(double fraction);
    QRect progressRect() const;
    QRect textRect() const;

    QString m_text;
    double m_progress = -1;
};
