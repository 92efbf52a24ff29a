#include "MidnightExpress.h"

#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QStyle>
#include <QStyleFactory>

namespace orvane {

QString ControllerFontFamily()
{
    if (QFontDatabase::families().contains("Tahoma"))
        return "Tahoma";
    // The font system's substitute for the family (fontconfig matches by likeness).
    QFont f("Tahoma");
    f.setStyleHint(QFont::SansSerif);
    const QString family = QFontInfo(f).family();
    return family.isEmpty() ? QString("Sans Serif") : family;
}

QString MidnightExpressStyleSheet(const QString& FontFamily)
{
    return QString(R"(
* { font-family: "%1"; font-size: 11px; }
QWidget { background-color: #1e2028; color: #d5d9e3; }
QToolTip { background-color: #2a2d38; color: #e8ebf2; border: 1px solid #4a5064; }
QLabel { background: transparent; }
QLineEdit, QComboBox { background-color: #14161c; color: #d5d9e3; border: 1px solid #3b4050;
    border-radius: 2px; padding: 1px 3px; selection-background-color: #35609e; }
QLineEdit:read-only { color: #aab0bf; }
QComboBox::drop-down { border: 0; width: 14px; }
QComboBox QAbstractItemView { background-color: #14161c; selection-background-color: #35609e; }
QPushButton, QToolButton { background-color: #2b2f3b; color: #d5d9e3; border: 1px solid #3b4050;
    border-radius: 2px; padding: 1px 6px; }
QToolButton { padding: 0; }
QPushButton:hover, QToolButton:hover { background-color: #343a4a; border-color: #5471a6; }
QPushButton:pressed, QToolButton:pressed { background-color: #35609e; }
QPushButton:disabled, QToolButton:disabled, QRadioButton:disabled, QCheckBox:disabled { color: #666b78; }
QGroupBox { border: 1px solid #3b4050; border-radius: 3px; margin-top: 7px; padding-top: 2px; }
QGroupBox::title { subcontrol-origin: margin; left: 7px; padding: 0 3px; color: #9fb6dc; }
QCheckBox, QRadioButton { background: transparent; spacing: 4px; }
QCheckBox::indicator, QRadioButton::indicator { width: 11px; height: 11px; border: 1px solid #5a6070;
    background-color: #14161c; }
QRadioButton::indicator { border-radius: 6px; }
QCheckBox::indicator:checked, QRadioButton::indicator:checked { background-color: #4c7fd0; }
QSlider::groove:horizontal { height: 4px; background: #3b4050; border-radius: 2px; }
QSlider::handle:horizontal { background: #5b8bd6; width: 9px; margin: -5px 0; border-radius: 2px; }
)")
        .arg(FontFamily);
}

void ApplyMidnightExpress(QApplication& App)
{
    if (QStyle* fusion = QStyleFactory::create("Fusion"))
        App.setStyle(fusion);
    App.setStyleSheet(MidnightExpressStyleSheet(ControllerFontFamily()));
}

}  // namespace orvane
