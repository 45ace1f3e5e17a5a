/*
 * Gives a window a dark, translucent HUD look and lets the user move and resize it without a title
 * bar. corvelTransparentWindow() asks compositorAvailable() and records the answer as the window's
 * translucent attribute. The paint code reads that attribute, not the compositor, to choose
 * between see-through and opaque material, so fill and window agree. A CorvelWindowFrame filter
 * then lives as long as the window: it requests blur on show, turns presses in the edge band into
 * resizes and unhandled presses into moves. The X11 helpers are compiled only with
 * CORVEL_HAVE_XCB.
 */
#include "CorvelHudBackground.h"

#include "CorvelDesignSystem.h"
#include "CorvelGlassBackground.h"
#include "CorvelPainting.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QWindow>

#if CORVEL_HAVE_XCB
#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>
#endif

namespace CorvelWindowGlass {

namespace {
// When set, overrides detection in compositorAvailable(); an empty optional brings detection back.
// Windows already set up keep the attribute they were given.
std::optional<bool> g_forced;

#if CORVEL_HAVE_XCB
xcb_connection_t *x11Connection()
{
    // qGuiApp is null before the application object exists, and nativeInterface() returns null on
    // other platforms, so callers must handle a null connection. The connection belongs to Qt and
    // must not be closed here.
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

xcb_atom_t internAtom(xcb_connection_t *connection, const QByteArray &name)
{
    // Waits for the server's reply. The 0 for only-if-exists makes the server create a missing
    // atom, so XCB_ATOM_NONE means that the request failed.
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, uint16_t(name.size()), name.constData()), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(reply);
    return atom;
}

bool x11CompositorRuns()
{
    xcb_connection_t *connection = x11Connection();
    if (!connection)
        return false;
    // A compositing manager owns _NET_WM_CM_S<screen> while it runs.
    const int screen = 0;
    const xcb_atom_t atom = internAtom(connection, "_NET_WM_CM_S" + QByteArray::number(screen));
    if (atom == XCB_ATOM_NONE)
        return false;
    // The caller has to free the reply, which is null on failure; that counts as no compositor.
    xcb_get_selection_owner_reply_t *reply = xcb_get_selection_owner_reply(
        connection, xcb_get_selection_owner(connection, atom), nullptr);
    const bool owned = reply && reply->owner != XCB_NONE;
    free(reply);
    return owned;
}

// KWin (and compositors that follow it) blur behind a window that carries this property;
// an empty region means the whole window.
void requestX11BlurBehind(QWidget &window)
{
    xcb_connection_t *connection = x11Connection();
    if (!connection)
        return;
    const xcb_atom_t atom = internAtom(connection, "_KDE_NET_WM_BLUR_BEHIND_REGION");
    if (atom == XCB_ATOM_NONE)
        return;
    // Zero elements make the empty region. winId() creates the native window if there is none yet,
    // and the flush is needed because xcb only queues a request that has no reply to wait for.
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, xcb_window_t(window.winId()), atom, XCB_ATOM_CARDINAL, 32, 0,
                        nullptr);
    xcb_flush(connection);
}
#endif
} // namespace

bool compositorAvailable()
{
    if (g_forced)
        return *g_forced;
    const QString platform = QGuiApplication::platformName();
    if (platform.startsWith(QLatin1String("wayland")))
        return true;
#if CORVEL_HAVE_XCB
    if (platform == QLatin1String("xcb"))
        return x11CompositorRuns();
#endif
    // Other platforms, and X11 in a build without xcb support, get the opaque look.
    return false;
}

void setCompositorAvailableForTesting(std::optional<bool> available)
{
    g_forced = available;
}

void requestBlurBehind(QWidget &window)
{
#if CORVEL_HAVE_XCB
    if (QGuiApplication::platformName() == QLatin1String("xcb"))
        requestX11BlurBehind(window);
#else
    Q_UNUSED(window);
#endif
}

} // namespace CorvelWindowGlass

CorvelVisualEffectView::CorvelVisualEffectView(Material material, BlendingMode blendingMode, QWidget *parent)
    : QWidget(parent)
    , m_material(material)
    , m_blendingMode(blendingMode)
{
    // Mouse events pass to whatever lies beneath, so the layer can cover a window without blocking
    // clicks or drags.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void CorvelVisualEffectView::setMaterial(Material material)
{
    m_material = material;
    update();
}

void CorvelVisualEffectView::setBlendingMode(BlendingMode mode)
{
    m_blendingMode = mode;
    update();
}

QColor CorvelVisualEffectView::materialColor(Material material, BlendingMode blendingMode, bool composited)
{
    if (material == Material::ultraThin)
        return CorvelGlassBackground::ultraThinMaterial();
    // The HUD material is a dark neutral grey; behind-window blending lets the desktop show
    // through where a compositor can show it.
    QColor hud = QColor::fromRgbF(0.12f, 0.12f, 0.13f, 1.0f);
    if (blendingMode == BlendingMode::behindWindow && composited)
        hud.setAlphaF(0.6f);
    return hud;
}

void CorvelVisualEffectView::paint(QPainter &painter, const QRectF &rect, Material material, BlendingMode blendingMode,
                                   bool composited)
{
    // save() and restore() keep Source mode from leaking to the caller, whose next fill, such as
    // the tint in CorvelHudBackground::paint(), has to blend rather than replace.
    painter.save();
    // Behind-window material replaces whatever the window held there, so that the desktop,
    // not a stale buffer, shows through.
    if (blendingMode == BlendingMode::behindWindow)
        painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(rect, materialColor(material, blendingMode, composited));
    painter.restore();
}

void CorvelVisualEffectView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    paint(painter, rect(), m_material, m_blendingMode, window()->testAttribute(Qt::WA_TranslucentBackground));
}

CorvelHudBackground::CorvelHudBackground(const QColor &color, qreal opacity, QWidget *parent)
    : QWidget(parent)
    , m_color(color)
    , m_opacity(opacity)
{
}

void CorvelHudBackground::setTint(const QColor &color, qreal opacity)
{
    m_color = color;
    m_opacity = opacity;
    update();
}

void CorvelHudBackground::paint(QPainter &painter, const QWidget &widget, const QColor &color, qreal opacity)
{
    CorvelVisualEffectView::paint(painter, widget.rect(), CorvelVisualEffectView::Material::hudWindow,
                                  CorvelVisualEffectView::BlendingMode::behindWindow,
                                  widget.window()->testAttribute(Qt::WA_TranslucentBackground));
    // Blended over the material, so the alphas build up: over a compositor, black at 0.5 on the
    // 0.6 material gives 0.5 + 0.6 × 0.5 = 0.8, leaving a fifth of the desktop visible.
    painter.fillRect(widget.rect(), Color::withOpacity(color, opacity));
}

void CorvelHudBackground::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    paint(painter, *this, m_color, m_opacity);
}

CorvelHudBackground *corvelHudBackground(QWidget *content, const QColor &color, qreal opacity)
{
    auto *background = new CorvelHudBackground(color, opacity);
    corvelWrap(background, content);
    return background;
}

namespace {

constexpr int kResizeBand = 6;
constexpr char kAppliedProperty[] = "corvelTransparentWindowApplied";

// Moves and resizes a frameless window through the window system (so it works the same on
// X11 and Wayland). Presses that no child took reach the window and start a move; presses
// in the edge band start a resize before any child sees them.
class CorvelWindowFrame : public QObject
{
public:
    explicit CorvelWindowFrame(QWidget *window)
        : QObject(window)
        , m_window(window)
    {
        // Filters on the application, because the window's QWindow may not exist yet;
        // windowHandle() is looked up at each event instead. Events for other objects pass through
        // here too, so the early tests in eventFilter() must stay cheap.
        qApp->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // The QPointer clears when the window starts being destroyed, before this child object is
        // deleted.
        if (!m_window)
            return false;
        // The window-system window sees every pointer event before any widget does: the
        // edge band is handled there, so no child can swallow a resize.
        if (watched == m_window->windowHandle()) {
            if (event->type() == QEvent::MouseMove)
                updateCursor(static_cast<QMouseEvent *>(event));
            else if (event->type() == QEvent::MouseButtonPress)
                return startResize(static_cast<QMouseEvent *>(event));
            return false;
        }
        if (watched != m_window)
            return false;
        switch (event->type()) {
        // Asked on each show, since new window flags can give the widget a new native window that
        // lacks the property.
        case QEvent::Show:
            if (m_window->testAttribute(Qt::WA_TranslucentBackground))
                CorvelWindowGlass::requestBlurBehind(*m_window);
            return false;
        case QEvent::MouseButtonPress:
            // A press that bubbled up unhandled to the window itself moves it.
            if (static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton && m_window->windowHandle()) {
                m_window->windowHandle()->startSystemMove();
                return true;
            }
            return false;
        case QEvent::MouseButtonDblClick:
            if (static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) {
                m_window->isMaximized() ? m_window->showNormal() : m_window->showMaximized();
                return true;
            }
            return false;
        default: return false;
        }
    }

private:
    // Two bands meet at a corner, which gives two edges. For a width of 800 the left band is x 0
    // to 5 and the right band 794 to 799. Maximized and full-screen windows have no band, so their
    // edge presses reach the children.
    Qt::Edges edgesAt(const QPoint &globalPos) const
    {
        if (m_window->isMaximized() || m_window->isFullScreen())
            return {};
        const QPoint p = m_window->mapFromGlobal(globalPos);
        const QRect r = m_window->rect();
        Qt::Edges edges;
        if (p.x() < kResizeBand)
            edges |= Qt::LeftEdge;
        if (p.x() >= r.width() - kResizeBand)
            edges |= Qt::RightEdge;
        if (p.y() < kResizeBand)
            edges |= Qt::TopEdge;
        if (p.y() >= r.height() - kResizeBand)
            edges |= Qt::BottomEdge;
        return edges;
    }

    void updateCursor(QMouseEvent *event)
    {
        // With a button held a drag may be under way, so the cursor shape stays as it is.
        if (event->buttons() != Qt::NoButton)
            return;
        const Qt::Edges edges = edgesAt(event->globalPosition().toPoint());
        if (edges == m_cursorEdges)
            return;
        m_cursorEdges = edges;
        if (!edges) {
            m_window->unsetCursor();
            return;
        }
        const bool horizontal = edges & (Qt::LeftEdge | Qt::RightEdge);
        const bool vertical = edges & (Qt::TopEdge | Qt::BottomEdge);
        if (horizontal && vertical) {
            // The top-left and bottom-right corners resize along the falling diagonal, the other
            // two along the rising one.
            const bool mainDiagonal = ((edges & Qt::LeftEdge) && (edges & Qt::TopEdge))
                                      || ((edges & Qt::RightEdge) && (edges & Qt::BottomEdge));
            m_window->setCursor(mainDiagonal ? Qt::SizeFDiagCursor : Qt::SizeBDiagCursor);
        } else {
            m_window->setCursor(horizontal ? Qt::SizeHorCursor : Qt::SizeVerCursor);
        }
    }

    // Returns true only when a resize was requested, which keeps the press from reaching a widget.
    // A press outside the band, or with another button, returns false and goes on as usual.
    bool startResize(QMouseEvent *event)
    {
        if (event->button() != Qt::LeftButton || !m_window->windowHandle())
            return false;
        const Qt::Edges edges = edgesAt(event->globalPosition().toPoint());
        if (!edges)
            return false;
        m_window->windowHandle()->startSystemResize(edges);
        return true;
    }

    QPointer<QWidget> m_window;
    Qt::Edges m_cursorEdges;
};

} // namespace

void corvelTransparentWindow(QWidget &widget, std::optional<QSize> minSize)
{
    QWidget *window = widget.window();
    // The marker lives on the window, so calls through different widgets of one window take effect
    // once; a minSize in a later call is ignored.
    if (window->property(kAppliedProperty).toBool()) {
        return;
    }
    window->setProperty(kAppliedProperty, true);
    // Read before setWindowFlag(), which hides a visible window.
    const bool wasVisible = window->isVisible();
    window->setWindowFlag(Qt::FramelessWindowHint, true);
    const bool composited = CorvelWindowGlass::compositorAvailable();
    window->setAttribute(Qt::WA_TranslucentBackground, composited);
    window->setAttribute(Qt::WA_NoSystemBackground, composited);
    if (!composited) {
        // Opaque: the window's own background is the HUD material.
        window->setAutoFillBackground(true);
        QPalette palette = window->palette();
        palette.setColor(QPalette::Window, CorvelVisualEffectView::materialColor(
                                               CorvelVisualEffectView::Material::hudWindow,
                                               CorvelVisualEffectView::BlendingMode::behindWindow, false));
        window->setPalette(palette);
    }
    if (minSize)
        window->setMinimumSize(*minSize);
    window->setMouseTracking(true);
    new CorvelWindowFrame(window);
    // Shown last, so that the filter is in place for the Show event and can request blur.
    if (wasVisible)
        window->show();
}
