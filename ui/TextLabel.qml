import QtQuick
// The module's C++ types (the singletons) reach its own files only by name.
import Kuvo.Ui

// The one-line body text: #D9DCE3, 14 px, weight 400, centred in a 21-pixel line.
// Plain text (markup shows as typed), never wrapped: a line feed still gives one line.
// `align` applies as given: a left-aligned label stays left in right-to-left languages.
Item {
    id: label

    property string text: ""
    property color color: "#D9DCE3"
    property real font_size: 14
    property int font_weight: 400
    property int align: Text.AlignLeft
    // Text.ElideNone cuts the text at the label's edge; Text.ElideRight ends it in an ellipsis.
    property int overflow: Text.ElideNone
    readonly property bool truncated: label_text.truncated

    height: 21
    implicitWidth: label_text.implicitWidth
    implicitHeight: label_text.implicitHeight

    Text {
        id: label_text

        objectName: "label_text"
        width: label.width
        height: label.height
        text: label.text
        textFormat: Text.PlainText
        color: label.color
        // The text engine here lays text out at whole pixel sizes only.
        font.pixelSize: Math.round(label.font_size)
        font.weight: label.font_weight
        font.family: UiText.font_family
        horizontalAlignment: label.align
        verticalAlignment: Text.AlignVCenter
        elide: label.overflow
        clip: label.overflow === Text.ElideNone
        wrapMode: Text.NoWrap
        maximumLineCount: 1
        Accessible.role: Accessible.StaticText
        Accessible.name: label.text
    }
}
