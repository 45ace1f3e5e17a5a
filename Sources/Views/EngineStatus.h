#pragma once

#include "Enumerations.h"

#include <QColor>
#include <QString>

#include <optional>

class ParakeetService;
class VadEnhancedParakeetService;

// How the main window names engines and sources. Menus, badges and the status panel all
// take their texts and symbols from here.
namespace EngineLabels {
QString icon(TranscriptionEngine engine);
// The short label of the engine menu and the status panel ("Parakeet+VAD", no spaces).
QString shortLabel(TranscriptionEngine engine);
// Menu items and the transcript badge show the raw value.
QString itemText(TranscriptionEngine engine);
} // namespace EngineLabels

namespace SourceLabels {
QString icon(AudioSource source);
// The menu label and the status panel value ("Microphone", "System", "Mic + System").
QString shortLabel(AudioSource source);
QString itemText(AudioSource source);
} // namespace SourceLabels

// The observable loading state of the two on-device recognizer services, read at once so
// that the status rules below are plain functions. An empty message counts as none.
struct RecognizerState
{
    bool isLoading = false;
    bool isModelLoaded = false;
    bool modelsExist = false;
    std::optional<QString> errorMessage;
    QString loadingStatus;

    static RecognizerState of(const ParakeetService &service);
    static RecognizerState of(const VadEnhancedParakeetService &service);
};

// The two readings of an engine's model state: the engine menu's dot and hint, and the
// status panel's Model row. They differ on purpose (the panel's chunked engine turns blue
// when files exist, its gated engine names the loading step), so each has one function.
namespace EngineStatus {

struct MenuIndicator
{
    QColor color;
    QString hint;
};
// The dot and hint of the engine menu's label; shown only for the two Parakeet engines.
MenuIndicator menuIndicator(TranscriptionEngine engine, const RecognizerState &parakeet, const RecognizerState &vad);

// The state text of a menu row, none for the platform engine.
struct RowState
{
    QString text;
    QColor color;
};
std::optional<RowState> menuRowState(TranscriptionEngine engine, const RecognizerState &parakeet,
                                     const RecognizerState &vad);

struct PanelStatus
{
    QColor color;
    QString text;
    std::optional<QString> errorMessage;
};
PanelStatus panelStatus(TranscriptionEngine engine, const RecognizerState &parakeet, const RecognizerState &vad);

} // namespace EngineStatus
