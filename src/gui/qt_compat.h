#pragma once
// The few calls whose form differs between Qt 5.15 and Qt 6, so the rest of the code is
// written once and builds with either (CMake option K9_QT_VERSION).

#include <QMouseEvent>
#include <QPoint>
#include <QtGlobal>

namespace k9 {

// Position of a mouse event on the screen, in whole device-independent pixels.
inline QPoint global_pos(const QMouseEvent& event) {
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    return event.globalPosition().toPoint();
#else
    return event.globalPos();
#endif
}

}  // namespace k9
