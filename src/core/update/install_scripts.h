#pragma once
// The two scripts that outlive the client: each waits for the client's process to end,
// then starts the next client. Paths never go into the text: they are the scripts'
// positional arguments, so no file name can become shell code. Both are byte for byte
// what the installed clients expect.
#include <string>
#include <string_view>

namespace kuvo_client {

// sh -c SCRIPT sh PID PACKAGE INSTALLER APP RESUME PKEXEC
inline constexpr std::string_view kInstallScript =
    "\n"
    "pid=$1; pkg=$2; helper=$3; app=$4; resume=$5; pkexec=$6\n"
    "log=\"${pkg%/*}/install.log\"\n"
    "n=0\n"
    "while kill -0 \"$pid\" 2>/dev/null && [ $n -lt 300 ]; do sleep 0.2; n=$((n+1)); done\n"
    "date > \"$log\"\n"
    "\"$pkexec\" \"$helper\" \"$pkg\" >> \"$log\" 2>&1\n"
    "rc=$?\n"
    "echo \"итог: $rc\" >> \"$log\"\n"
    "case $rc in\n"
    "0)   rm -f \"$pkg\"; KUVO_RESUME_CONNECT=$resume exec \"$app\" ;;\n"
    "126) KUVO_RESUME_CONNECT=$resume exec \"$app\" ;;\n"
    "127) case $pkg in\n"
    "     *.rpm) for i in rpminstall; do command -v $i >/dev/null 2>&1 && exec $i \"$pkg\"; done ;;\n"
    "     *.deb) for i in captain gdebi-gtk; do command -v $i >/dev/null 2>&1 && exec $i \"$pkg\"; done ;;\n"
    "     esac\n"
    "     command -v gnome-software >/dev/null 2>&1 && exec gnome-software --local-filename \"$pkg\"\n"
    "     exec xdg-open \"$pkg\" ;;\n"
    "*)   KUVO_RESUME_CONNECT=$resume KUVO_UPDATE_FAILED=1 exec \"$app\" ;;\n"
    "esac\n";

// The AppImage relaunch: only the decimal process id goes into the text.
std::string relaunch_script(long pid);

}  // namespace kuvo_client
