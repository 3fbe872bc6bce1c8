import QtQuick
import Kuvo.Ui

// Every shared widget once, for the gallery golden and for a person to look at.
Rectangle {
    width: 646
    height: 889
    color: "#191A1F"

    Grid {
        objectName: "icon_grid"
        x: 24
        y: 24
        columns: 8
        spacing: 32

        CloseIcon { width: 40; height: 40; color: "#FAED5D" }
        ChevronRightIcon { width: 20; height: 40; color: "#FAED5D" }
        BackIcon { width: 24; height: 40; color: "#FAED5D" }
        ExitIcon { width: 38; height: 40; color: "#D9DCE3" }
        CopyIcon { width: 34; height: 40; color: "#D9DCE3" }
        CheckIcon { width: 40; height: 40; color: "#D9DCE3" }
        KeyIcon { width: 40; height: 40; color: "#D9DCE3" }
        GlobeIcon { width: 40; height: 40; color: "#D9DCE3" }
        GlobeOutlineIcon { width: 40; height: 40; color: "#D9DCE3" }
        WelcomeArtIcon { width: 40; height: 40; color: "#FAED5D" }
        HomeIcon { width: 40; height: 40; color: "#D9DCE3" }
        GearIcon { width: 40; height: 40; color: "#D9DCE3" }
        PadlockIcon { width: 40; height: 40; color: "#D9DCE3" }
        StarIcon { width: 40; height: 40; color: "#FAED5D" }
        InfoIcon { width: 40; height: 40; color: "#D9DCE3" }
        MinimiseIcon { width: 40; height: 40; color: "#D9DCE3" }
        TitleCloseIcon { width: 40; height: 40; color: "#D9DCE3" }
        ArrowUpIcon { width: 40; height: 40; color: "#FAED5C" }
        TrashIcon { width: 40; height: 40; color: "#D9DCE3" }
        ModeIcon { width: 40; height: 40; color: "#FAED5D" }
        DotGridIcon { width: 40; height: 40; color: "#B9C2CB" }
        CloudIcon { width: 40; height: 40; color: "#D9DCE3" }
        HeadsetIcon { width: 40; height: 40; color: "#D9DCE3" }
        PlaneIcon { width: 40; height: 40; color: "#D9DCE3" }
        BeetleIcon { width: 40; height: 40; color: "#D9DCE3" }
        SearchIcon { width: 40; height: 40 }
        CardTileIcon { width: 40; height: 40 }
        SuccessIcon { width: 40; height: 40 }
        MailIcon { width: 40; height: 40 }
        Spinner { width: 40; height: 40 }
        Spinner { width: 18; height: 30; color: "#6F6F78" }
    }

    TextLabel {
        objectName: "gallery_label"
        x: 24
        y: 420
        width: 300
        text: "Kuvo Connect · Подключено"
    }

    TextLabel {
        x: 24
        y: 450
        width: 120
        overflow: Text.ElideRight
        text: "A label far too long for its width"
    }

    TextLines {
        objectName: "gallery_lines"
        x: 24
        y: 490
        width: 300
        align: Text.AlignHCenter
        color: "#C6C6C8"
        font_size: 18
        font_weight: 600
        line_height: 26
        lines: ["Выйти из аккаунта?", "Two lines, centred"]
    }
}
