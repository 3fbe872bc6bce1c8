pragma ComponentBehavior: Bound
import QtQuick
// The module's C++ types (the singletons) reach its own files only by name.
import Kuvo.Ui

// Lines whose breaks come from the translation tables: one row per entry of `lines`,
// each row `line_height` tall with its text centred in it, never wrapped. Left turns
// into right while the language is written right to left; centre stays centre.
Item {
    id: block

    property var lines: []
    property color color: "#D9DCE3"
    property real font_size: 14
    property int font_weight: 400
    property int align: Text.AlignLeft
    property real line_height: 21
    readonly property int resolved_align: block.align === Text.AlignLeft && UiText.right_to_left
                                          ? Text.AlignRight : block.align

    height: rows.count * block.line_height
    implicitWidth: column.implicitWidth

    Column {
        id: column

        width: block.width

        Repeater {
            id: rows

            model: block.lines

            delegate: Text {
                required property string modelData
                required property int index

                objectName: "line_" + index
                width: block.width
                height: block.line_height
                text: modelData
                textFormat: Text.PlainText
                color: block.color
                font.pixelSize: Math.round(block.font_size)
                font.weight: block.font_weight
                font.family: UiText.font_family
                horizontalAlignment: block.resolved_align
                verticalAlignment: Text.AlignVCenter
                wrapMode: Text.NoWrap
                maximumLineCount: 1
                Accessible.role: Accessible.StaticText
                Accessible.name: modelData
            }
        }
    }
}
