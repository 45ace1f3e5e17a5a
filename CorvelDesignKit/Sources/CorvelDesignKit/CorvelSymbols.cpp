#include "CorvelSymbols.h"

#include "CorvelFontResolver.h"

#include <QPainter>
#include <QPixmap>

namespace CorvelSymbols {

namespace {
// Symbol names the views use, mapped to the nearest Material icon.
constexpr Entry kTable[] = {
    {"apple.logo", "computer", 0xe30a},
    {"arrow.clockwise", "refresh", 0xe5d5},
    {"arrow.counterclockwise", "undo", 0xe166},
    {"arrow.down.circle", "arrow_circle_down", 0xf181},
    {"arrow.down.circle.fill", "download_for_offline", 0xf000},
    {"arrow.triangle.2.circlepath", "sync", 0xe627},
    {"arrow.up.left.and.arrow.down.right", "open_in_full", 0xf1ce},
    {"brain.head.profile", "psychology", 0xea4a},
    {"checkmark", "check", 0xe5ca},
    {"checkmark.circle.fill", "check_circle", 0xe86c},
    {"chevron.down", "expand_more", 0xe5cf},
    {"chevron.up", "expand_less", 0xe5ce},
    {"chevron.up.chevron.down", "unfold_more", 0xe5d7},
    {"circle", "radio_button_unchecked", 0xe836},
    {"circle.fill", "circle", 0xef4a},
    {"doc.on.doc", "content_copy", 0xe14d},
    {"doc.text", "description", 0xe873},
    {"doc.text.magnifyingglass", "find_in_page", 0xe880},
    {"envelope.badge", "mark_email_unread", 0xf18a},
    {"envelope.fill", "email", 0xe0be},
    {"exclamationmark.circle.fill", "error", 0xe000},
    {"exclamationmark.triangle.fill", "warning", 0xe002},
    {"eye", "visibility", 0xe8f4},
    {"gearshape.fill", "settings", 0xe8b8},
    {"info.circle", "info_outline", 0xe88f},
    {"mic.fill", "mic", 0xe029},
    {"minus", "remove", 0xe15b},
    {"note.text", "sticky_note_2", 0xf1fc},
    {"pause.fill", "pause", 0xe034},
    {"pencil", "edit", 0xe3c9},
    {"play.fill", "play_arrow", 0xe037},
    {"plus", "add", 0xe145},
    {"plus.circle", "add_circle_outline", 0xe148},
    {"questionmark.circle.fill", "help", 0xe887},
    {"record.circle", "fiber_manual_record", 0xe061},
    {"server.rack", "dns", 0xe875},
    {"sidebar.leading", "menu", 0xe5d2},
    {"sidebar.left", "menu_open", 0xe9bd},
    {"sparkle", "auto_fix_high", 0xe663},
    {"sparkles", "auto_awesome", 0xe65f},
    {"speaker.wave.2.circle.fill", "volume_up", 0xe050},
    {"speaker.wave.2.fill", "volume_up", 0xe050},
    {"square.and.arrow.down", "save_alt", 0xe171},
    {"square.and.arrow.up", "ios_share", 0xe6b8},
    {"stop.fill", "stop", 0xe047},
    {"trash", "delete_outline", 0xe92e},
    {"waveform", "graphic_eq", 0xe1b8},
    {"waveform.badge.magnifyingglass", "troubleshoot", 0xe1d2},
    {"waveform.badge.mic", "settings_voice", 0xe8c8},
    {"waveform.circle.fill", "graphic_eq", 0xe1b8},
    {"waveform.path.ecg", "monitor_heart", 0xeaa2},
    {"xmark", "close", 0xe5cd},
    {"xmark.circle.fill", "cancel", 0xe5c9},
};
} // namespace

std::span<const Entry> table()
{
    return kTable;
}

char32_t codepoint(QStringView symbolName)
{
    for (const Entry &entry : kTable) {
        if (symbolName == QLatin1String(entry.symbolName))
            return entry.codepoint;
    }
    return 0;
}

QString text(QStringView symbolName)
{
    const char32_t cp = codepoint(symbolName);
    if (cp == 0)
        return {};
    return QString::fromUcs4(&cp, 1);
}

QFont symbolFont(qreal pixelSize)
{
    return CorvelFontResolver::resolve(CorvelFontResolver::symbolFamily(), pixelSize, QFont::Normal);
}

QSize boxSize(qreal pixelSize)
{
    const int side = qCeil(pixelSize) + 2;
    return {side, side};
}

void paint(QPainter &painter, const QRectF &rect, QStringView symbolName, qreal pixelSize, const QColor &color)
{
    const QString glyph = text(symbolName);
    if (glyph.isEmpty())
        return;
    painter.save();
    painter.setFont(symbolFont(pixelSize));
    painter.setPen(color);
    painter.drawText(rect, Qt::AlignCenter, glyph);
    painter.restore();
}

QIcon icon(QStringView symbolName, qreal pixelSize, const QColor &color, qreal devicePixelRatio)
{
    const int side = qCeil(pixelSize * devicePixelRatio);
    QPixmap pixmap(side, side);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::TextAntialiasing);
    paint(painter, QRectF(0, 0, pixelSize, pixelSize), symbolName, pixelSize, color);
    painter.end();
    return QIcon(pixmap);
}

} // namespace CorvelSymbols
