#pragma once
// The overlay's window style "Midnight Express": a dark style sheet over the Fusion style,
// in the controller's font (Tahoma 11 pixels, or the nearest installed sans font).

#include <QString>

class QApplication;

namespace orvane {

// The family used for the controller's font: Tahoma when installed, else what the font
// system offers in its place, else any sans-serif family.
QString ControllerFontFamily();

// The style sheet of the style.
QString MidnightExpressStyleSheet(const QString& FontFamily);

// Applies the style to the whole application; a style that cannot be applied leaves the
// default look.
void ApplyMidnightExpress(QApplication& App);

}  // namespace orvane
