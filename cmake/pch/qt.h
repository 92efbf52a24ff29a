// Precompiled for targets that use Qt's core classes.
#pragma once
#ifdef __cplusplus
#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#endif
