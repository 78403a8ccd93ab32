// A speech balloon: a frameless, always-on-top window whose arrow points up at a screen point,
// with a one-pixel border, a 10-pixel margin around its text and a white background. It never
// takes the focus and never activates the application. A click on it is reported (`clicked`);
// the balloon does not close by itself.
#pragma once

#include <QLabel>
#include <QPainterPath>
#include <QWidget>

class KRBalloon : public QWidget {
    Q_OBJECT
public:
    static constexpr int arrowHeight = 8;
    static constexpr int margin = 10;
    // Between the arrow's tip and the anchor.
    static constexpr int distance = 3;
    static constexpr int maxTextWidth = 240;

    explicit KRBalloon(const QString& text);

    QString text() const { return m_label->text(); }
    // Places the balloon below `icon` (a screen rectangle), its arrow at the middle of the icon's
    // lower edge, moved sideways to stay on the screen; above the icon, pointing down, when the
    // icon sits at the bottom of the screen. Then shows it.
    void showUnder(const QRect& icon);
    bool pointsUp() const { return m_arrowUp; }

signals:
    void clicked();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QPainterPath outline() const;

    QLabel* m_label;
    // The arrow's tip, in the balloon's coordinates.
    int m_arrowX = 0;
    bool m_arrowUp = true;
};
