// Precompiled for targets with windows.
#pragma once
#ifdef __cplusplus
#include <QApplication>
#include <QPainter>
#include <QWidget>
#endif
