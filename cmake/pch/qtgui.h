// Precompiled for targets that draw or hold pictures.
#pragma once
#ifdef __cplusplus
#include <QImage>
#endif
