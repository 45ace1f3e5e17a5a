#pragma once

class QApplication;
class QPalette;

namespace CorvelDesignKit {

// Gives the whole application the kit's one dark look, whatever the desktop theme: loads
// the kit's faces, sets the Fusion style, a fixed dark palette and the default font. Call
// once at start, before any window is built.
void applyApplicationStyle(QApplication &application);

// The fixed dark palette.
QPalette darkPalette();

} // namespace CorvelDesignKit
