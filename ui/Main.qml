// The main window's root until the pages arrive: the 646 × 889 design surface, scaled
// by AppState.ui_scale, in the window's font.
import QtQuick
// The module's C++ types (the singletons) reach its own files only by name.
import Kuvo.Ui

Item {
    width: Math.round(646 * AppState.ui_scale)
    height: Math.round(889 * AppState.ui_scale)

    Rectangle {
        anchors.fill: parent
        color: "#101418"
    }

    Item {
        width: 646
        height: 889
        scale: AppState.ui_scale
        transformOrigin: Item.TopLeft

        Text {
            anchors.centerIn: parent
            text: "Kuvo Connect"
            color: "#f2f4f7"
            font.family: UiText.font_family
            font.pixelSize: 32
        }
    }
}
