import QtQuick
// The module's C++ types (the singletons) reach its own files only by name.
import Kuvo.Ui
import QtQuick.Shapes

// One path in a view box, mapped onto the icon's box by one uniform factor from the
// box's top-left corner. The stroke scales with the path and is centred on it, so it
// may reach half its width past the box; nothing is clipped.
Item {
    id: icon

    property string commands: ""
    property real viewbox_x: 0
    property real viewbox_y: 0
    property real viewbox_width: 0
    property real viewbox_height: 0
    property color fill: "transparent"
    property color stroke: "transparent"
    property real stroke_width: 0
    property bool round_caps: false
    // Fixed icons set their own caps and joins; a plain VectorIcon follows round_caps.
    property int cap_style: icon.round_caps ? ShapePath.RoundCap : ShapePath.FlatCap
    property int join_style: ShapePath.RoundJoin

    // The view box's scale onto the box (named so as not to hide Item.scale).
    readonly property real icon_scale: UiGeometry.icon_scale(icon.width, icon.height, icon.viewbox_width,
                                                             icon.viewbox_height)
    readonly property real stroke_pixels: icon.stroke_width * icon.icon_scale

    Shape {
        objectName: "icon_path"
        x: -icon.stroke_pixels / 2
        y: -icon.stroke_pixels / 2
        width: icon.width + icon.stroke_pixels
        height: icon.height + icon.stroke_pixels
        visible: icon.icon_scale > 0
        antialiasing: true
        transform: Matrix4x4 {
            matrix: Qt.matrix4x4(icon.icon_scale, 0, 0, icon.stroke_pixels / 2 - icon.viewbox_x * icon.icon_scale,
                                 0, icon.icon_scale, 0, icon.stroke_pixels / 2 - icon.viewbox_y * icon.icon_scale,
                                 0, 0, 1, 0,
                                 0, 0, 0, 1)
        }

        ShapePath {
            fillColor: icon.fill
            fillRule: ShapePath.OddEvenFill
            strokeColor: icon.stroke
            // In view-box units: the transform scales it. Zero would mean a hairline.
            strokeWidth: icon.stroke_width > 0 ? icon.stroke_width : -1
            capStyle: icon.cap_style
            joinStyle: icon.join_style
            miterLimit: 4

            PathSvg {
                path: icon.commands
            }
        }
    }
}
