#pragma once

#include <QColor>
#include <QSize>
#include <QWidget>

#include <optional>

// Whether windows can be translucent over the desktop: a compositor runs (always on
// Wayland; on X11 when a compositing manager owns the screen's selection). Tests may force
// the answer.
namespace CorvelWindowGlass {
bool compositorAvailable();
void setCompositorAvailableForTesting(std::optional<bool> available);
// Asks the desktop to blur what lies behind the window, where it offers that (KWin-style
// blur on X11); elsewhere it does nothing.
void requestBlurBehind(QWidget &window);
} // namespace CorvelWindowGlass

// The vibrancy layer: the HUD-window material over whatever lies behind. Over a
// compositor it is a translucent dark veil (and the desktop blurs behind it where it can);
// without one it is the same colour, opaque.
class CorvelVisualEffectView : public QWidget
{
    Q_OBJECT

public:
    enum class Material { hudWindow, ultraThin };
    enum class BlendingMode { behindWindow, withinWindow };

    explicit CorvelVisualEffectView(Material material = Material::hudWindow,
                                    BlendingMode blendingMode = BlendingMode::behindWindow, QWidget *parent = nullptr);

    Material material() const { return m_material; }
    BlendingMode blendingMode() const { return m_blendingMode; }
    void setMaterial(Material material);
    void setBlendingMode(BlendingMode mode);

    // The colour the layer paints for these settings.
    static QColor materialColor(Material material, BlendingMode blendingMode, bool composited);
    static void paint(QPainter &painter, const QRectF &rect, Material material, BlendingMode blendingMode,
                      bool composited);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    Material m_material;
    BlendingMode m_blendingMode;
};

// The HUD background: the vibrancy layer with a tint of `color` at `opacity` over it
// (a colour with its own alpha multiplies with `opacity`). A container: give it a layout
// or wrap a widget with corvelHudBackground().
class CorvelHudBackground : public QWidget
{
    Q_OBJECT

public:
    explicit CorvelHudBackground(const QColor &color = Qt::black, qreal opacity = 0.5, QWidget *parent = nullptr);

    QColor color() const { return m_color; }
    qreal opacity() const { return m_opacity; }
    void setTint(const QColor &color, qreal opacity);

    // The two layers over the whole of `widget`, for widgets that paint the HUD themselves.
    static void paint(QPainter &painter, const QWidget &widget, const QColor &color, qreal opacity);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor m_color;
    qreal m_opacity;
};

CorvelHudBackground *corvelHudBackground(QWidget *content, const QColor &color, qreal opacity);

// Makes `widget`'s window frameless and, over a compositor, translucent with the desktop
// blurred behind it where the desktop offers blur; without a compositor the window stays
// opaque. The kit then moves the window when the pointer drags an empty part of it
// (double-click zooms) and resizes it from a 6-pixel band along its edges. `minSize`, when
// given, is set once. Applied once per window; call it before the window is first shown
// (a visible window is shown again to take the new flags).
void corvelTransparentWindow(QWidget &widget, std::optional<QSize> minSize = std::nullopt);
